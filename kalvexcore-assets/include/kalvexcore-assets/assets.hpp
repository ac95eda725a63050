#pragma once
// The logo images compiled into the program (agents, model vendors and
// clouds, brands, tools) and their route, GET /api/assets/logos/{*asset_path},
// which the application mounts without sign-in. Answers carry the SHA-256 of
// the bytes as ETag, honour If-None-Match with 304 and may be cached a year.
//
//   tree.open.push_back(kalvexcore_assets::asset_routes(kalvexcore_assets::AssetRouterState::make_default()));
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kalvexcore-http/router.hpp"

namespace kalvexcore_assets {

// The embedded table: exact, case-sensitive keys "<folder>/<file>"; every
// "\" of a key is read as "/".
class LogoAssets {
 public:
  static std::optional<std::string_view> get(std::string_view key);
  static std::size_t count();
};

struct LogoAsset {
  std::string bytes;
  std::string content_type;
  std::string etag;  // "\"<64 hex digits>\""
};

struct LogoLookupError {
  enum class Kind { NotFound, RejectedPath, InvalidHeader };
  Kind kind;
  std::string message;
};

class AssetService {
 public:
  // A path with "\" or ":", a root, or a ".." part is refused; "." parts
  // are dropped.
  std::expected<LogoAsset, LogoLookupError> get_logo(std::string_view path) const;
  // The first If-None-Match value holds "*" or the ETag itself (weak
  // validators never match).
  static bool etag_matches(std::optional<std::string_view> if_none_match, std::string_view etag);
};

struct AssetRouterState {
  std::shared_ptr<const AssetService> service;
  static std::shared_ptr<AssetRouterState> make_default();
};

kalvex::http::RouteGroup asset_routes(std::shared_ptr<AssetRouterState> state);

}  // namespace kalvexcore_assets

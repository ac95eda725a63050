// The logo table's lookup, the service and the route.
#include "kalvexcore-assets/assets.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "kalvexcore-common/error.hpp"
#include "kalvexcore-extension/routes.hpp"
#include "kalvexcore-http/extract.hpp"
#include "logo_table.hpp"

namespace kalvexcore_assets {

namespace http = kalvex::http;

std::optional<std::string_view> LogoAssets::get(std::string_view key) {
  std::string wanted(key);
  std::replace(wanted.begin(), wanted.end(), '\\', '/');
  for (std::size_t i = 0; i < detail::kEmbeddedLogoCount; ++i) {
    const auto& logo = detail::kEmbeddedLogos[i];
    if (wanted == logo.key) return std::string_view(reinterpret_cast<const char*>(logo.bytes), logo.size);
  }
  return std::nullopt;
}

std::size_t LogoAssets::count() { return detail::kEmbeddedLogoCount; }

namespace {

std::string sha256_etag(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  out.push_back('"');
  return out;
}

bool visible_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u < 0x7f);
  });
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::expected<LogoAsset, LogoLookupError> AssetService::get_logo(std::string_view path) const {
  const LogoLookupError rejected{LogoLookupError::Kind::RejectedPath,
                                 "Asset path escapes logos root: " + std::string(path)};
  if (path.find('\\') != std::string_view::npos || path.find(':') != std::string_view::npos)
    return std::unexpected(rejected);
  if (path.starts_with('/')) return std::unexpected(rejected);
  std::vector<std::string_view> parts;
  std::string_view rest = path;
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part == "..") return std::unexpected(rejected);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (parts.empty()) return std::unexpected(rejected);
  std::string key;
  for (const auto& p : parts) {
    if (!key.empty()) key.push_back('/');
    key.append(p);
  }
  const auto bytes = LogoAssets::get(key);
  if (!bytes) return std::unexpected(LogoLookupError{LogoLookupError::Kind::NotFound, "Logo asset not found"});
  LogoAsset asset;
  asset.bytes = std::string(*bytes);
  asset.content_type = kalvexcore_extension::routes::content_type_for_path(std::filesystem::path(key));
  asset.etag = sha256_etag(asset.bytes);
  if (!visible_ascii(asset.etag) || !visible_ascii(asset.content_type))
    return std::unexpected(LogoLookupError{LogoLookupError::Kind::InvalidHeader, "invalid header value"});
  return asset;
}

bool AssetService::etag_matches(std::optional<std::string_view> if_none_match, std::string_view etag) {
  if (!if_none_match) return false;
  if (!visible_ascii(*if_none_match) || !visible_ascii(etag)) return false;
  std::string_view rest = *if_none_match;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view entry = trim_blanks(rest.substr(0, comma));
    if (entry == "*" || entry == etag) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

std::shared_ptr<AssetRouterState> AssetRouterState::make_default() {
  auto state = std::make_shared<AssetRouterState>();
  state->service = std::make_shared<const AssetService>();
  return state;
}

namespace {

constexpr std::string_view kLogoCacheControl = "public, max-age=31536000, immutable";

boost::asio::awaitable<http::Response> get_logo_asset(AssetRouterState& st, http::Request& req) {
  auto path = http::path_param(req, "asset_path");
  if (!path) co_return std::move(path.error());
  auto asset = st.service->get_logo(*path);
  if (!asset) {
    const auto& e = asset.error();
    const kalvex::ApiError error = e.kind == LogoLookupError::Kind::NotFound       ? kalvex::ApiError::not_found(e.message)
                                   : e.kind == LogoLookupError::Kind::RejectedPath ? kalvex::ApiError::forbidden(e.message)
                                                                                   : kalvex::ApiError::internal(e.message);
    co_return http::Response::from(error.into_response());
  }
  // The raw first value (not only visible text), so a value with bytes
  // above 126 is seen and refused rather than taken as absent.
  if (AssetService::etag_matches(req.headers.first("if-none-match"), asset->etag)) {
    auto res = http::Response::empty(304);
    res.headers.set("cache-control", std::string(kLogoCacheControl));
    res.headers.set("etag", asset->etag);
    co_return res;
  }
  http::Response res;
  res.status = 200;
  res.headers.set("content-type", asset->content_type);
  res.headers.set("cache-control", std::string(kLogoCacheControl));
  res.headers.set("etag", asset->etag);
  res.body = std::move(asset->bytes);
  co_return res;
}

}  // namespace

http::RouteGroup asset_routes(std::shared_ptr<AssetRouterState> state) {
  http::RouteGroup g;
  g.get("/api/assets/logos/{*asset_path}", http::with_state(std::move(state), get_logo_asset));
  return g;
}

}  // namespace kalvexcore_assets

#pragma once
// Repository of the OAuth tokens of HTTP MCP servers, one row per server
// URL. The token columns hold the stored-secret form the callers produce;
// the repository passes them through unchanged and never puts one into an
// error text.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "kalvexcore-db/error.hpp"
#include "kalvexcore-db/models/agents.hpp"

namespace kalvex::db {

struct OAuthTokenUpsert {
  std::string server_url;
  std::string access_token;
  // Refresh responses often carry no refresh token; an absent one keeps the
  // refresh token already stored for the URL.
  std::optional<std::string> refresh_token;
  std::string token_type = "bearer";
  std::optional<std::int64_t> expires_at;  // absent clears the stored expiry
};

class IOAuthTokenRepository {
 public:
  template <class T>
  using Result = boost::asio::awaitable<std::expected<T, DbError>>;

  virtual ~IOAuthTokenRepository() = default;

  // The URL is matched byte for byte.
  virtual Result<std::optional<OAuthTokenRow>> get_by_url(std::string server_url) = 0;
  // Inserts, or replaces the token of the URL keeping created_at.
  virtual Result<OAuthTokenRow> upsert(OAuthTokenUpsert token) = 0;
  // NotFound "OAuth token for '{}' not found" when the URL has no row.
  virtual Result<void> remove(std::string server_url) = 0;
  // Every URL with a row, expired or not, oldest first.
  virtual Result<std::vector<std::string>> list_authenticated_urls() = 0;
};

}  // namespace kalvex::db

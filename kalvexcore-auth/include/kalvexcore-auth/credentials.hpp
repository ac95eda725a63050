#pragma once
// How credentials are read from request headers, and the two cookies the
// server writes: the session cookie carrying the token and the CSRF cookie of
// the double-submit check. A header counts only when it is visible text
// (tab or 32..126), and only its first occurrence is read.
#include <optional>
#include <string>
#include <string_view>

#include "kalvexcore-http/headers.hpp"
#include "kalvexcore-http/request.hpp"

namespace kalvex::auth {

inline constexpr std::string_view kSessionCookie = "kalvexcore-session";
inline constexpr std::string_view kCsrfCookie = "kalvexcore-csrf-token";
inline constexpr std::string_view kCsrfHeader = "x-csrf-token";
inline constexpr long kCookieMaxAgeSecs = 2592000;  // 30 days

namespace extract {

// "Bearer <token>" (case-sensitive scheme, one space, at least one byte).
std::optional<std::string> extract_bearer_token(const http::Headers& headers);
// The first non-empty value of the named cookie in the first Cookie header.
std::optional<std::string> extract_cookie_value(const http::Headers& headers, std::string_view name);
// HTTP requests: the bearer token, else the session cookie.
std::optional<std::string> extract_token_from_headers(const http::Headers& headers);
// WebSocket upgrades: as above, else the first entry of Sec-WebSocket-Protocol.
std::optional<std::string> extract_token_from_ws_headers(const http::Headers& headers);
// What the forwarding headers claim the client is ("unknown" when none).
// For logs only: nothing decides on it, since any client can write them.
std::string extract_client_ip_from_headers(const http::Headers& headers);

}  // namespace extract

// The key under which rate limits count a client: the peer address of its
// connection. This server sits behind no proxy, so forwarding headers are
// never trusted for it.
std::string client_address(const http::Request& req);

namespace csrf {
// 32 random bytes as 64 lowercase hex digits.
std::optional<std::string> generate_csrf_token();
}  // namespace csrf

struct CookieConfig {
  std::string same_site = "Lax";
  bool secure = false;

  // KALVEX_HTTPS set to "1", or to "true" in any letter case: SameSite=Strict
  // and Secure; anything else (absent, "yes", " true"): Lax, not Secure.
  // from_env logs which of the two is in force (a warning for a value set
  // but not understood).
  static CookieConfig from_env();
  static CookieConfig from_https_value(std::optional<std::string_view> value);

  std::string build_session_cookie(std::string_view token) const;
  std::string build_clear_session_cookie() const;
  std::string build_csrf_cookie(std::string_view token) const;
};

namespace security {
// Paths under "/api/ppt-proxy/" and "/api/office-watch-proxy/".
bool allows_same_origin_embedding(std::string_view path);
// "/api/extensions/<any>/assets/..." (leading slashes ignored).
bool allows_embedding(std::string_view path);
}  // namespace security

}  // namespace kalvex::auth

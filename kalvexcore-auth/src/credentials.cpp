#include "kalvexcore-auth/credentials.hpp"

#include <cstdlib>

#include "kalvexcore-auth/random.hpp"
#include "kalvexcore-common/log.hpp"

namespace kalvex::auth {

namespace {

constexpr std::string_view kCredentialsTarget = "kalvexcore::auth::credentials";

std::string_view trim_ascii(std::string_view s) {
  // Cookie pieces are trimmed of the white space an HTTP header may hold.
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string cookie_suffix(const CookieConfig& c) {
  return "; SameSite=" + c.same_site + (c.secure ? "; Secure" : "");
}

}  // namespace

namespace extract {

std::optional<std::string> extract_bearer_token(const http::Headers& headers) {
  auto value = headers.first_text("authorization");
  if (!value || value->size() <= 7 || value->substr(0, 7) != "Bearer ") return std::nullopt;
  return std::string(value->substr(7));
}

std::optional<std::string> extract_cookie_value(const http::Headers& headers, std::string_view name) {
  auto value = headers.first_text("cookie");
  if (!value) return std::nullopt;
  std::string_view rest = *value;
  for (;;) {
    const auto semi = rest.find(';');
    const std::string_view piece = trim_ascii(rest.substr(0, semi));
    if (const auto eq = piece.find('='); eq != std::string_view::npos) {
      if (trim_ascii(piece.substr(0, eq)) == name) {
        const std::string_view v = trim_ascii(piece.substr(eq + 1));
        if (!v.empty()) return std::string(v);
      }
    }
    if (semi == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(semi + 1);
  }
}

std::optional<std::string> extract_token_from_headers(const http::Headers& headers) {
  if (auto bearer = extract_bearer_token(headers)) return bearer;
  return extract_cookie_value(headers, kSessionCookie);
}

std::optional<std::string> extract_token_from_ws_headers(const http::Headers& headers) {
  if (auto token = extract_token_from_headers(headers)) return token;
  auto protocols = headers.first_text("sec-websocket-protocol");
  if (!protocols) return std::nullopt;
  const std::string_view first = trim_ascii(protocols->substr(0, protocols->find(',')));
  if (first.empty()) return std::nullopt;
  return std::string(first);
}

std::string extract_client_ip_from_headers(const http::Headers& headers) {
  if (auto fwd = headers.first_text("x-forwarded-for")) {
    const std::string_view first = trim_ascii(fwd->substr(0, fwd->find(',')));
    if (!first.empty()) return std::string(first);
  }
  if (auto real = headers.first_text("x-real-ip")) {
    const std::string_view v = trim_ascii(*real);
    if (!v.empty()) return std::string(v);
  }
  return "unknown";
}

}  // namespace extract

std::string client_address(const http::Request& req) {
  return req.remote.address.empty() ? std::string("unknown") : req.remote.address;
}

namespace csrf {
std::optional<std::string> generate_csrf_token() {
  auto token = random_hex(32);
  if (!token) return std::nullopt;
  return std::move(*token);
}
}  // namespace csrf

CookieConfig CookieConfig::from_https_value(std::optional<std::string_view> value) {
  // "1" is the usual form of an on/off variable; a secured deployment that wrote it must not end up with
  // cookies a plain-HTTP page can carry, so it counts as "true" does.
  auto is_true = [](std::string_view v) {
    if (v == "1") return true;
    if (v.size() != 4) return false;
    for (std::size_t i = 0; i < 4; ++i)
      if ((v[i] | 0x20) != "true"[i]) return false;
    return true;
  };
  if (value && is_true(*value)) return CookieConfig{"Strict", true};
  return CookieConfig{"Lax", false};
}

CookieConfig CookieConfig::from_env() {
  const char* v = std::getenv("KALVEX_HTTPS");
  const std::optional<std::string_view> value = v ? std::optional<std::string_view>(v) : std::nullopt;
  auto config = from_https_value(value);
  // Said once at start-up, so that a deployment can see which cookies it hands out; a value that was set
  // but is not understood is a warning, since whoever set it meant to secure the cookies.
  if (config.secure)
    log::info(kCredentialsTarget, "KALVEX_HTTPS is on: session cookies are Secure and SameSite=Strict",
              {{"KALVEX_HTTPS", *value}});
  else if (!value)
    log::info(kCredentialsTarget, "KALVEX_HTTPS is unset: session cookies are SameSite=Lax, not Secure");
  else
    log::warn(kCredentialsTarget,
              "KALVEX_HTTPS is neither 1 nor true: session cookies are SameSite=Lax, not Secure",
              {{"KALVEX_HTTPS", *value}});
  return config;
}

std::string CookieConfig::build_session_cookie(std::string_view token) const {
  return std::string(kSessionCookie) + "=" + std::string(token) + "; Path=/; HttpOnly" + cookie_suffix(*this) +
         "; Max-Age=" + std::to_string(kCookieMaxAgeSecs);
}

std::string CookieConfig::build_clear_session_cookie() const {
  return std::string(kSessionCookie) + "=; Path=/; HttpOnly" + cookie_suffix(*this) + "; Max-Age=0";
}

std::string CookieConfig::build_csrf_cookie(std::string_view token) const {
  return std::string(kCsrfCookie) + "=" + std::string(token) + "; Path=/" + cookie_suffix(*this) +
         "; Max-Age=" + std::to_string(kCookieMaxAgeSecs);
}

namespace security {

bool allows_same_origin_embedding(std::string_view path) {
  return path.starts_with("/api/ppt-proxy/") || path.starts_with("/api/office-watch-proxy/");
}

bool allows_embedding(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string_view segments[4];
  for (int i = 0; i < 4; ++i) {
    const auto slash = path.find('/');
    segments[i] = path.substr(0, slash);
    if (slash == std::string_view::npos) {
      if (i < 3) return false;
      break;
    }
    path.remove_prefix(slash + 1);
  }
  return segments[0] == "api" && segments[1] == "extensions" && segments[3] == "assets";
}

}  // namespace security

}  // namespace kalvex::auth

#include "kalvexcore-auth/layers.hpp"

#include <arpa/inet.h>

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/text.hpp"

namespace kalvex::auth {

namespace net = boost::asio;
using http::Next;
using http::Request;
using http::Response;

namespace {

constexpr std::string_view kLayersTarget = "kalvexcore::auth::middleware";

Response api_error(const ApiError& e) { return Response::from(e.into_response()); }

Response rate_limited(const Request& req, const std::string& key) {
  log::debug(kLayersTarget, "rate limit exceeded",
             {{"key", key}, {"path", req.path}, {"forwarded_for", extract::extract_client_ip_from_headers(req.headers)}});
  return api_error(AuthError::rate_limit_exceeded().to_api_error());
}

bool is_checked_method(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE"; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// The host of a Host header value or of an origin's authority: without the
// port, and without the brackets of an IPv6 literal.
std::string_view host_part(std::string_view authority) {
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    return close == std::string_view::npos ? authority : authority.substr(1, close - 1);
  }
  return authority.substr(0, authority.find(':'));
}

}  // namespace

net::awaitable<Response> security_headers_middleware(Request& req, Next next) {
  const std::string path = req.path.empty() ? std::string("/") : req.path;
  Response res = co_await next(req);
  if (security::allows_same_origin_embedding(path)) {
    res.headers.set("x-frame-options", "SAMEORIGIN");
    res.headers.append("content-security-policy", "frame-ancestors 'self'");
  } else if (!security::allows_embedding(path)) {
    res.headers.set("x-frame-options", "DENY");
  }
  res.headers.set("x-content-type-options", "nosniff");
  res.headers.set("x-xss-protection", "1; mode=block");
  res.headers.set("referrer-policy", "strict-origin-when-cross-origin");
  co_return res;
}

http::Layer csrf_middleware(std::shared_ptr<const CookieConfig> cookies) {
  return [cookies = std::move(cookies)](Request& req, Next next) -> net::awaitable<Response> {
    const std::optional<std::string> cookie = extract::extract_cookie_value(req.headers, kCsrfCookie);
    const bool exempt = req.path == "/login" || req.path == "/api/auth/qr-login";
    if (is_checked_method(req.method) && !exempt) {
      const auto header = req.headers.first_text(kCsrfHeader);
      if (!header || !cookie || *header != *cookie)
        co_return api_error(ApiError::csrf_invalid("CSRF token validation failed"));
    }
    Response res = co_await next(req);
    if (!cookie) {
      if (auto token = csrf::generate_csrf_token()) {
        res.headers.append("set-cookie", cookies->build_csrf_cookie(*token));
      } else {
        log::error(kLayersTarget, "could not issue a CSRF token: OS entropy source unavailable");
      }
    }
    co_return res;
  };
}

http::Layer auth_rate_limit_middleware(std::shared_ptr<RateLimiter> limiter) {
  return [limiter = std::move(limiter)](Request& req, Next next) -> net::awaitable<Response> {
    const std::string key = client_address(req);
    if (!limiter->check(key)) co_return rate_limited(req, key);
    Response res = co_await next(req);
    if (res.status < 200 || res.status > 299) limiter->record_attempt(key);
    co_return res;
  };
}

http::Layer api_rate_limit_middleware(std::shared_ptr<RateLimiter> limiter) {
  return [limiter = std::move(limiter)](Request& req, Next next) -> net::awaitable<Response> {
    const std::string key = client_address(req);
    if (!limiter->check_and_increment(key)) co_return rate_limited(req, key);
    co_return co_await next(req);
  };
}

http::Layer authenticated_action_rate_limit_middleware(std::shared_ptr<RateLimiter> limiter) {
  return [limiter = std::move(limiter)](Request& req, Next next) -> net::awaitable<Response> {
    const CurrentUser* user = req.extensions.get<CurrentUser>();
    const std::string key = user ? "user:" + user->id : "ip:" + client_address(req);
    if (!limiter->check_and_increment(key)) co_return rate_limited(req, key);
    co_return co_await next(req);
  };
}

bool is_loopback_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (lowered(host) == "localhost") return true;
  const std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // ::ffff:127.x.x.x
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

bool origin_allowed_in_local_mode(std::string_view origin, const LocalOriginPolicy& policy) {
  const std::string lower = lowered(origin);
  // The opaque origin of sandboxed frames, data: documents and redirects
  // across sites: any web page can send it.
  if (lower == "null") return policy.allow_null_origin;
  const auto sep = lower.find("://");
  if (sep == std::string::npos || sep == 0) return false;
  const std::string_view scheme = std::string_view(lower).substr(0, sep);
  if (!(scheme.front() >= 'a' && scheme.front() <= 'z')) return false;
  for (const char c : scheme) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return false;
  }
  if (scheme == "http" || scheme == "https") {
    std::string_view authority = std::string_view(origin).substr(sep + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    return is_loopback_host(host_part(authority));
  }
  // Extensions are code from the web with their own origins.
  for (std::string_view extension : {"chrome-extension", "moz-extension", "safari-web-extension", "ms-browser-extension"}) {
    if (scheme == extension) return false;
  }
  return true;  // file:// and a desktop shell's own scheme
}

namespace {

// The first Origin value the policy refuses, if any.
std::optional<std::string_view> refused_origin(const Request& req, const LocalOriginPolicy& policy) {
  for (const auto& value : req.headers.all("origin")) {
    if (!http::is_visible_text(value) || !origin_allowed_in_local_mode(value, policy)) return value;
  }
  return std::nullopt;
}

}  // namespace

bool local_host_allowed(std::string_view host_header, std::string_view bind_host, std::string_view local_address) {
  // A bind host is a bare name or address, never an authority: "::1" is whole.
  const bool bare_ipv6 = !bind_host.starts_with('[') && bind_host.find(':') != bind_host.rfind(':');
  const std::string bound = lowered(bare_ipv6 ? bind_host : host_part(bind_host));
  const std::string name = lowered(host_part(host_header));
  if (name.empty()) return false;
  return is_loopback_host(name) || name == bound || name == lowered(local_address);
}

http::Layer local_request_guard(std::string bind_host, LocalOriginPolicy policy) {
  return [bind_host = std::move(bind_host), policy](Request& req, Next next) -> net::awaitable<Response> {
    if (req.headers.contains("host")) {
      const auto host = req.headers.first_text("host");
      if (!host || !local_host_allowed(*host, bind_host, req.local.address)) {
        log::warn(kLayersTarget, "request refused: Host is not a local address", {{"path", req.path}});
        co_return api_error(ApiError::forbidden("Host not allowed in local mode"));
      }
    }
    if (const auto origin = refused_origin(req, policy)) {
      log::warn(kLayersTarget, "request refused: cross-site Origin in local mode",
                {{"path", req.path}, {"origin", text::lossy_utf8(*origin)}});
      co_return api_error(ApiError::forbidden("Origin not allowed in local mode"));
    }
    co_return co_await next(req);
  };
}

}  // namespace kalvex::auth

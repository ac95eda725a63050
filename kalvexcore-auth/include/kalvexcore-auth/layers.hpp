#pragma once
// Request guard layers without account lookups: security headers, the CSRF
// double-submit check, the three rate-limit layers and the local-mode request
// guard. (The authentication layer is in session.hpp.)
//
// Global pipeline, outermost first: [local guard, CORS in local mode], access
// log, error normaliser, security headers, CSRF (not in local mode, API tree
// only), then each module group's auth_middleware.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "kalvexcore-auth/credentials.hpp"
#include "kalvexcore-auth/rate_limit.hpp"
#include "kalvexcore-http/router.hpp"

namespace kalvex::auth {

// The signed-in account, attached to the request by auth_middleware and read
// by handlers with http::extension<CurrentUser>(req).
struct CurrentUser {
  std::string id;
  std::string username;
};

// X-Frame-Options (DENY, SAMEORIGIN for the office proxies, none for
// extension assets), nosniff, XSS protection and the referrer policy.
boost::asio::awaitable<http::Response> security_headers_middleware(http::Request& req, http::Next next);

// POST, PUT, PATCH and DELETE need the x-csrf-token header equal to the CSRF
// cookie (except "/login" and "/api/auth/qr-login"); answers without a CSRF
// cookie get a new one.
http::Layer csrf_middleware(std::shared_ptr<const CookieConfig> cookies);

// Sign-in routes: checked before, counted only when the answer is not 2xx.
http::Layer auth_rate_limit_middleware(std::shared_ptr<RateLimiter> limiter);
// Every request, keyed by client address.
http::Layer api_rate_limit_middleware(std::shared_ptr<RateLimiter> limiter);
// Keyed "user:<id>" behind auth_middleware, else "ip:<address>".
http::Layer authenticated_action_rate_limit_middleware(std::shared_ptr<RateLimiter> limiter);

// Which browser origins local mode admits. A desktop shell whose pages can
// only send the opaque origin "null" turns allow_null_origin on (the server
// reads KALVEX_LOCAL_ALLOW_NULL_ORIGIN); any web page can send "null" too.
struct LocalOriginPolicy {
  bool allow_null_origin = false;
};

// Local mode turns authentication off, so any web page the user visits could
// drive the API. This guard, outermost in local mode, answers 403 FORBIDDEN to
//  - requests (and /ws upgrades) with an Origin that origin_allowed_in_local_mode
//    refuses (every Origin header given is checked; no Origin passes: the
//    desktop app's own HTTP client, the CLI);
//  - requests whose Host names anything but a loopback address, "localhost",
//    the configured bind host or the address the connection came in on
//    (against DNS rebinding).
// It stands outside CORS, so a refused origin's answer carries no allow
// headers and its preflight fails in the browser.
http::Layer local_request_guard(std::string bind_host, LocalOriginPolicy policy = {});

// The pieces of the guard, for tests and logs.
bool is_loopback_host(std::string_view host);
// Admitted: http(s) on a loopback host, file://, and any other scheme (a desktop
// shell's own, "app://x"). Refused: http(s) elsewhere, the browser-extension
// schemes, "null" (unless the policy admits it) and anything that is no origin.
bool origin_allowed_in_local_mode(std::string_view origin, const LocalOriginPolicy& policy = {});
// host_header: a Host value ("[::1]:3000"); bind_host: the configured host, bare or
// bracketed ("::1", "[::1]", "192.168.1.5"); local_address: the connection's own.
bool local_host_allowed(std::string_view host_header, std::string_view bind_host, std::string_view local_address);

}  // namespace kalvex::auth

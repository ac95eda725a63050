#pragma once
// The global layers of the route tree that belong to the application: the
// access log, the error normaliser and the CORS layer of local mode. The
// guard layers (security headers, CSRF, authentication, rate limits) belong
// to the authentication package; the route tree (routes.hpp) stacks both.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kalvexcore-auth/layers.hpp"
#include "kalvexcore-http/router.hpp"

namespace kalvex::app::router {

inline constexpr std::string_view kAccessLogTarget = "kalvexcore::router::access_log";

// ---- access log

// The parameter names of a raw query, without values: split on "&", the text
// before the first "=", trimmed, empty names skipped, at most 16, joined by
// ",". Empty without a query.
std::string query_keys(std::optional<std::string_view> query);

// The client's x-request-id when it is visible text and not blank (kept
// untrimmed), else a fresh 8-digit hexadecimal id. Only ever logged.
std::string request_id_for(const http::Request& req);

// One "http response" event per request: INFO below 400, WARN from 400 and
// ERROR from 500 with the error code and message of the response's
// ApiErrorLogContext. Changes neither request nor response.
http::Layer access_log();

// ---- error normaliser

struct BoundaryError {
  std::string_view code;
  std::string_view message;
};

// The fixed code and message with which a plain or empty error response of
// this status is replaced; none for statuses that pass unchanged.
std::optional<BoundaryError> boundary_error_for(std::uint16_t status);

// True when the Content-Type marks the body as JSON already: visible text,
// beginning with exactly "application/json" (case and all).
bool is_json_response_type(std::optional<std::string_view> content_type);

// Replaces every plain or empty error response of a status listed by
// boundary_error_for with the error envelope, keeping the status and the
// other headers; JSON answers and 2xx pass untouched.
http::Layer normalize_boundary_error_response();

// ---- CORS (local mode)

inline constexpr std::string_view kCorsAllowMethods = "GET,POST,PUT,PATCH,DELETE,OPTIONS";

// The caller's own Origin back (with "Vary: Origin"), any request header, the
// six methods; no credentials, no exposed headers, no max-age. Only an origin
// the local policy admits is named, never "*": a refused one gets no allow
// header at all, so the browser fails its preflight and hides its answers.
// Every OPTIONS request is answered here with an empty 200. Whether a refused
// origin may call at all is the local request guard's decision, which stands
// outside this layer and answers it 403.
http::Layer cors_layer(auth::LocalOriginPolicy policy = {});

}  // namespace kalvex::app::router

#include "kalvexcore/router/layers.hpp"

#include <array>
#include <chrono>
#include <utility>

#include "kalvexcore-common/error.hpp"
#include "kalvexcore-common/http_response.hpp"
#include "kalvexcore-common/id.hpp"
#include "kalvexcore-common/log.hpp"

namespace kalvex::app::router {
namespace {

using boost::asio::awaitable;
using http::Next;
using http::Request;
using http::Response;

constexpr std::size_t kMaxQueryKeys = 16;

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

struct BoundaryEntry {
  std::uint16_t status;
  BoundaryError error;
};

constexpr std::array<BoundaryEntry, 14> kBoundaryErrors{{
    {400, {"BAD_REQUEST", "Bad request."}},
    {401, {"UNAUTHORIZED", "Unauthorized."}},
    {403, {"FORBIDDEN", "Forbidden."}},
    {404, {"NOT_FOUND", "Route not found."}},
    {405, {"METHOD_NOT_ALLOWED", "Method not allowed."}},
    {409, {"CONFLICT", "Conflict."}},
    {410, {"GONE", "Gone."}},
    {413, {"PAYLOAD_TOO_LARGE", "Request body is too large."}},
    {415, {"UNSUPPORTED_MEDIA_TYPE", "Unsupported media type."}},
    {422, {"UNPROCESSABLE_ENTITY", "Unprocessable entity."}},
    {429, {"RATE_LIMITED", "Rate limited"}},
    {500, {"INTERNAL_ERROR", "Internal server error."}},
    {502, {"BAD_GATEWAY", "Upstream service unavailable."}},
    {504, {"GATEWAY_TIMEOUT", "Request timed out."}},
}};

// The envelope of each listed status, written once.
const std::string& boundary_body(std::uint16_t status, const BoundaryError& error) {
  static const auto bodies = [] {
    std::array<std::string, kBoundaryErrors.size()> out;
    for (std::size_t i = 0; i < kBoundaryErrors.size(); ++i) {
      const auto& e = kBoundaryErrors[i].error;
      out[i] = to_json_text(ErrorBody::create(std::string(e.message), std::string(e.code)));
    }
    return out;
  }();
  for (std::size_t i = 0; i < kBoundaryErrors.size(); ++i)
    if (kBoundaryErrors[i].status == status) return bodies[i];
  // Only called for listed statuses.
  static const std::string none;
  return none;
}

Response boundary_replacement(const Response& inner, const BoundaryError& error) {
  Response out;
  out.status = inner.status;
  out.headers.reserve(inner.headers.size() + 1);
  for (const auto& [name, value] : inner.headers) {
    if (http::iequals(name, "content-length") || http::iequals(name, "content-type")) continue;
    out.headers.append(name, value);
  }
  out.headers.append("content-type", "application/json");
  out.body = boundary_body(inner.status, error);
  out.extensions.insert(ApiErrorLogContext{std::string(error.message), std::string(error.code)});
  return out;
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  const auto d = std::chrono::steady_clock::now() - since;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

std::string query_keys(std::optional<std::string_view> query) {
  if (!query) return {};
  std::string out;
  std::size_t kept = 0;
  std::string_view rest = *query;
  while (kept < kMaxQueryKeys) {
    const auto amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    const std::string_view key = trim_ascii(piece.substr(0, piece.find('=')));
    if (!key.empty()) {
      if (kept > 0) out += ',';
      out += key;
      ++kept;
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

namespace {

// The client's request id when usable, else nothing (a fresh one is made
// only when an event is written).
std::optional<std::string> client_request_id(const Request& req) {
  if (auto id = req.headers.first_text("x-request-id"); id && !trim_ascii(*id).empty()) return std::string(*id);
  return std::nullopt;
}

}  // namespace

std::string request_id_for(const Request& req) {
  if (auto id = client_request_id(req)) return std::move(*id);
  return id::generate_short_id();
}

http::Layer access_log() {
  return [](Request& req, Next next) -> awaitable<Response> {
    const auto started = std::chrono::steady_clock::now();
    // Copied before the inner layers run: they may move parts of the request.
    std::string method = req.method;
    std::string path = req.path.empty() ? std::string("/") : req.path;
    std::string keys = query_keys(req.query);
    std::optional<std::string> client_id = client_request_id(req);

    Response res = co_await next(req);

    const std::uint64_t latency = elapsed_ms(started);
    const std::uint16_t status = res.status;
    const log::Level level = status >= 500 ? log::Level::error : status >= 400 ? log::Level::warn : log::Level::info;
    // Most requests log at INFO; skip building the fields when that is off.
    if (!log::enabled(level, kAccessLogTarget)) co_return res;
    std::string request_id = client_id ? std::move(*client_id) : id::generate_short_id();
    if (level == log::Level::info) {
      log::write(level, kAccessLogTarget, "http response",
                 {{"request_id", std::move(request_id)},
                  {"method", std::move(method)},
                  {"path", std::move(path)},
                  {"query_keys", std::move(keys)},
                  {"status", status},
                  {"latency_ms", latency}});
    } else {
      const auto* context = res.extensions.get<ApiErrorLogContext>();
      log::write(level, kAccessLogTarget, "http response",
                 {{"request_id", std::move(request_id)},
                  {"method", std::move(method)},
                  {"path", std::move(path)},
                  {"query_keys", std::move(keys)},
                  {"status", status},
                  {"latency_ms", latency},
                  {"error_code", context ? context->code : std::string()},
                  {"error_message", context ? context->public_message : std::string()}});
    }
    co_return res;
  };
}

std::optional<BoundaryError> boundary_error_for(std::uint16_t status) {
  for (const auto& e : kBoundaryErrors)
    if (e.status == status) return e.error;
  return std::nullopt;
}

bool is_json_response_type(std::optional<std::string_view> content_type) {
  static constexpr std::string_view kJson = "application/json";
  return content_type && http::is_visible_text(*content_type) && content_type->starts_with(kJson);
}

http::Layer normalize_boundary_error_response() {
  return [](Request& req, Next next) -> awaitable<Response> {
    Response res = co_await next(req);
    if (res.status >= 200 && res.status <= 299) co_return res;
    if (is_json_response_type(res.headers.first("content-type"))) co_return res;
    const auto error = boundary_error_for(res.status);
    if (!error) co_return res;
    co_return boundary_replacement(res, *error);
  };
}

http::Layer cors_layer(auth::LocalOriginPolicy policy) {
  return [policy](Request& req, Next next) -> awaitable<Response> {
    // The answer names the caller's own origin, so it differs per Origin;
    // an Origin the local policy refuses (or any second one) is never named.
    std::optional<std::string> allowed;
    if (const auto origins = req.headers.all("origin"); origins.size() == 1 && http::is_visible_text(origins[0]) &&
                                                        auth::origin_allowed_in_local_mode(origins[0], policy)) {
      allowed.emplace(origins[0]);
    }
    const auto mark = [&](Response& res) {
      res.headers.append("vary", "Origin");
      if (allowed) res.headers.set("access-control-allow-origin", *allowed);
    };
    if (req.method == "OPTIONS") {
      Response preflight = Response::empty(200);
      mark(preflight);
      if (allowed || !req.headers.contains("origin")) {
        preflight.headers.append("access-control-allow-methods", std::string(kCorsAllowMethods));
        preflight.headers.append("access-control-allow-headers", "*");
      }
      co_return preflight;
    }
    Response res = co_await next(req);
    mark(res);
    co_return res;
  };
}

}  // namespace kalvex::app::router

#include "kalvexcore/router/health.hpp"

#include "kalvexcore-common/version.hpp"

#ifndef KALVEX_BUILD_TIME
#error "KALVEX_BUILD_TIME is set by the build"
#endif

namespace kalvex::app::router {

KALVEX_RECORD_FIELDS(HealthResponse) {
  f.field(&R::status, "status");
  f.field(&R::version, "version");
  f.field(&R::build_time, "build_time");
}

std::string_view build_time() { return KALVEX_BUILD_TIME; }

const std::string& health_body() {
  // Constant for the life of the process: written once.
  static const std::string body =
      to_json_text(HealthResponse{"ok", std::string(kalvex::kVersion), std::string(build_time())});
  return body;
}

namespace {
boost::asio::awaitable<http::Response> health_check(http::Request&) {
  co_return http::Response::json_text(200, health_body());
}
}  // namespace

http::RouteGroup health_routes() {
  http::RouteGroup g;
  g.get("/health", health_check);
  return g;
}

}  // namespace kalvex::app::router

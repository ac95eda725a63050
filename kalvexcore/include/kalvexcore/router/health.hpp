#pragma once
// GET /health: the server is serving, and which build answers.
#include <string>
#include <string_view>

#include "kalvexcore-common/record.hpp"
#include "kalvexcore-http/router.hpp"

namespace kalvex::app::router {

// Seconds since the epoch at which this program was built, as decimal text.
std::string_view build_time();

// Written as a plain object, without the success envelope.
struct HealthResponse {
  std::string status;
  std::string version;
  std::string build_time;
};
KALVEX_RECORD(HealthResponse);

// {"status":"ok","version":<program version>,"build_time":<build time>}
const std::string& health_body();

// The route group with GET /health (HEAD answered as for every GET).
http::RouteGroup health_routes();

}  // namespace kalvex::app::router

#pragma once
// The scheduled-job route group: the job routes under /api/cron/jobs, the
// routes through which an agent manages the jobs of its own conversation
// (/api/internal/conversation-cron), and the system-resume notice. Mounted
// behind sign-in; answers are the success envelope (create with 201) or the
// ApiError of the CronError.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "kalvexcore-common/error.hpp"
#include "kalvexcore-cron/state.hpp"
#include "kalvexcore-http/headers.hpp"
#include "kalvexcore-http/router.hpp"

namespace kalvexcore_cron::routes {

kalvex::http::RouteGroup cron_routes(std::shared_ptr<CronRouterState> state);

// The first value of the header, trimmed, when every byte is a tab or
// visible ASCII and something is left; else 400 "missing required header: <name>".
std::expected<std::string, kalvex::ApiError> header_value(const kalvex::http::Headers& headers, std::string_view name);

}  // namespace kalvexcore_cron::routes

#pragma once
// The shell route group: the five desktop-opener routes under /api/shell and
// the one-shot speech route POST /api/stt, on one shared state.
#include <memory>

#include "kalvexcore-http/router.hpp"
#include "kalvexcore-shell/state.hpp"

namespace kalvexcore_shell::routes {

kalvex::http::RouteGroup shell_routes(std::shared_ptr<ShellRouterState> state);

}  // namespace kalvexcore_shell::routes

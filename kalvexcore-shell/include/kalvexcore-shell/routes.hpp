#pragma once
// The shell route group: the five desktop-opener routes under /api/shell, the
// one-shot speech route POST /api/stt and the live one GET /api/stt/stream, on
// one shared state.
#include <memory>

#include "kalvexcore-http/router.hpp"
#include "kalvexcore-shell/state.hpp"

namespace kalvexcore_shell::routes {

kalvex::http::RouteGroup shell_routes(std::shared_ptr<ShellRouterState> state);

}  // namespace kalvexcore_shell::routes

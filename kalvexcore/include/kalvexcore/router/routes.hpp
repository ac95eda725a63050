#pragma once
// The route tree: every module's route group, the sign-in guard on the
// module groups, the routes that stand outside it, and the global layers.
//
// A request passes, outermost first:
//   [local mode: local request guard, CORS]   (every OPTIONS ends at CORS)
//   access log, error normaliser, 10 MiB body limit, security headers,
//   [API tree only, not in local mode: CSRF]
//   [module groups only: auth_middleware]
//   the group's own layers, the handler.
// The API tree is /health, the auth routes and the module groups; `/ws`, the
// runtime team-tool routes, the office proxies and the logo assets are
// joined outside CSRF and sign-in. Unmatched paths meet only the global
// layers: they are neither authenticated nor CSRF-checked.
//
// Adding a module: build its group from its member of ModuleStates in
// create_router_with_states (routes.cpp), in the place its row has in the
// route table, and push it onto `guarded` (or `open` for the few routes
// that check their callers themselves).
#include <boost/asio/any_io_executor.hpp>

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "kalvexcore-auth/credentials.hpp"
#include "kalvexcore-auth/session.hpp"
#include "kalvexcore-common/shutdown.hpp"
#include "kalvexcore-http/router.hpp"
#include "kalvexcore-realtime/handler.hpp"
#include "kalvexcore/app/build_error.hpp"
#include "kalvexcore/app/module_states.hpp"
#include "kalvexcore/app/services.hpp"

namespace kalvex::app::router {

// The groups of the tree, each in the order of the route table.
struct RouteTree {
  http::RouteGroup health;               // GET /health
  http::RouteGroup auth;                 // the auth routes, with their own layers
  std::vector<http::RouteGroup> guarded; // module groups: each gets the sign-in layer
  std::vector<http::RouteGroup> open;    // /ws, runtime team tools, office proxies, logo assets
};

struct RouteTreeLayers {
  bool local = false;
  std::string bind_host;                             // local mode: a Host the guard accepts
  auth::LocalOriginPolicy origins;                   // local mode: the Origins the guard and CORS admit
  std::shared_ptr<const auth::CookieConfig> cookies; // the CSRF check (outside local mode)
  auth::AuthState auth;                              // the module groups' sign-in check
};

// The layers' settings as the services give them.
RouteTreeLayers route_tree_layers(const AppServices& services);

// Stacks the tree and its layers; fails only on a path registered twice.
std::expected<http::Router, std::string> assemble_route_tree(RouteTree tree, const RouteTreeLayers& layers);

// GET /ws with its state.
http::RouteGroup ws_routes(std::shared_ptr<realtime::WsHandlerState> state);

// The whole tree from the services and the module states, with its start-up
// lines. `executor` runs the auth routes' limiter clean-up tasks, which end
// with `shutdown`.
std::expected<http::Router, RouterBuildError> create_router_with_states(
    const AppServices& services, ModuleStates states, boost::asio::any_io_executor executor,
    ShutdownSignal& shutdown = process_shutdown());

}  // namespace kalvex::app::router

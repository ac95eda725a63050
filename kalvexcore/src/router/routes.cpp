#include "kalvexcore/router/routes.hpp"

#include "kalvexcore-assistant/routes.hpp"
#include "kalvexcore-auth/layers.hpp"
#include "kalvexcore-auth/routes.hpp"
#include "kalvexcore-assets/assets.hpp"
#include "kalvexcore-conversation/routes.hpp"
#include "kalvexcore-cron/routes.hpp"
#include "kalvexcore-extension/hub_routes.hpp"
#include "kalvexcore-extension/routes.hpp"
#include "kalvexcore-extension/skill_routes.hpp"
#include "kalvexcore-shell/routes.hpp"
#include "kalvexcore-team/routes.hpp"
#include "kalvexcore/app/module_builders.hpp"
#include "kalvexcore/app/startup_clock.hpp"
#include "kalvexcore/router/health.hpp"
#include "kalvexcore/router/layers.hpp"
#include "kalvexcore/router/runtime_team_tools.hpp"

namespace kalvex::app::router {

std::expected<http::Router, std::string> assemble_route_tree(RouteTree tree, const RouteTreeLayers& layers) {
  // The API tree; CSRF covers it only outside local mode.
  http::RouteGroup api;
  if (!layers.local) api.layer(auth::csrf_middleware(layers.cookies));
  api.merge(std::move(tree.health));
  api.merge(std::move(tree.auth));
  for (auto& group : tree.guarded) {
    // The sign-in check wraps the group, outside the group's own layers.
    http::RouteGroup guarded;
    guarded.layer(auth::auth_middleware(layers.auth));
    guarded.merge(std::move(group));
    api.merge(std::move(guarded));
  }

  http::RouteGroup root;
  root.merge(std::move(api));
  for (auto& group : tree.open) root.merge(std::move(group));

  http::RouterOptions options;
  if (layers.local) {
    options.layers.push_back(auth::local_request_guard(layers.bind_host, layers.origins));
    options.layers.push_back(cors_layer(layers.origins));
  }
  options.layers.push_back(access_log());
  options.layers.push_back(normalize_boundary_error_response());
  // The body limit sits here: the router applies it while the body is read,
  // and the extractors answer 413 inside the security headers.
  options.body_limit = http::kDefaultBodyLimit;
  options.layers.push_back(auth::security_headers_middleware);
  return http::Router::build(std::move(root), std::move(options));
}

http::RouteGroup ws_routes(std::shared_ptr<realtime::WsHandlerState> state) {
  http::RouteGroup g;
  g.get("/ws", http::with_state(std::move(state), realtime::ws_upgrade_handler));
  return g;
}

RouteTreeLayers route_tree_layers(const AppServices& services) {
  RouteTreeLayers layers;
  layers.local = services.local;
  layers.bind_host = services.host;
  layers.origins.allow_null_origin = services.allow_null_origin;
  layers.cookies = services.cookie_config;
  layers.auth = auth::AuthState{services.jwt_service, services.user_repo, services.local};
  return layers;
}

std::expected<http::Router, RouterBuildError> create_router_with_states(const AppServices& services,
                                                                      ModuleStates states,
                                                                      boost::asio::any_io_executor executor,
                                                                      ShutdownSignal& shutdown) {
  // 1.
  const StartupClock clock;
  log::info(kRouterTarget, "startup: route tree build with states started");

  // 2.
  const RouteTreeLayers layers = route_tree_layers(services);
  auth::AuthRouterState auth_state{services.jwt_service, services.user_repo, services.cookie_config,
                                   services.qr_token_store, services.sso_verifier, services.local};

  // 3. The module groups, in the order of the route table: system,
  //    conversation, conversation operations, remote agents, agents,
  //    connection test, files, MCP, extensions, hub, skills, channels, teams,
  //    scheduled jobs, office, shell, assistants, WeChat login. Each comes
  //    from its member of `states` as its subsystem lands.
  RouteTree tree;
  tree.guarded.push_back(kalvexcore_system::routes::system_routes(states.system));
  if (states.conversation) {
    tree.guarded.push_back(kalvexcore_conversation::routes::conversation_routes(*states.conversation));
    tree.guarded.push_back(kalvexcore_conversation::routes_aux::conversation_ops_routes(*states.conversation));
  }
  if (states.remote_agent)
    tree.guarded.push_back(kalvexcore_ai_agent::routes::remote_agent_routes(states.remote_agent));
  if (states.agent) tree.guarded.push_back(kalvexcore_ai_agent::routes::agent_routes(states.agent));
  tree.guarded.push_back(kalvexcore_system::bedrock_probe::routes::connection_test_routes(states.connection_test));
  if (states.file) tree.guarded.push_back(kalvexcore_file::routes::file_routes(states.file));
  if (states.mcp) tree.guarded.push_back(kalvexcore_mcp::routes::mcp_routes(states.mcp));
  if (states.extension_registry) {
    tree.guarded.push_back(kalvexcore_extension::routes::extension_routes(
        std::make_shared<kalvexcore_extension::routes::ExtensionRouterState>(
            kalvexcore_extension::routes::ExtensionRouterState{*states.extension_registry})));
  }
  if (states.hub) tree.guarded.push_back(kalvexcore_extension::hub_routes::hub_routes(states.hub));
  if (states.skill) tree.guarded.push_back(kalvexcore_extension::skill_routes::skill_routes(states.skill));
  if (states.channel) tree.guarded.push_back(kalvex::channel::routes::channel_routes(states.channel));
  if (states.team) tree.guarded.push_back(kalvexcore_team::routes::team_routes(states.team));
  if (states.cron) tree.guarded.push_back(kalvexcore_cron::routes::cron_routes(states.cron));
  if (states.office) tree.guarded.push_back(kalvexcore_office::routes::office_routes(states.office));
  if (states.shell) tree.guarded.push_back(kalvexcore_shell::routes::shell_routes(states.shell));
  if (states.assistant) tree.guarded.push_back(kalvexcore_assistant::routes::assistant_routes(states.assistant));
  if (states.channel) tree.guarded.push_back(kalvex::channel::routes::weixin_login_route(states.channel));

  // 4. The groups outside sign-in and CSRF, in the order /ws, runtime team
  //    tools, office proxies, logo assets.
  tree.open.push_back(ws_routes(build_ws_state(services)));
  if (states.team && states.team->service) {
    tree.open.push_back(runtime_team_tools_routes(states.team->service, services.runtime_tokens));
  }
  // The preview proxies: frames of a preview carry no session, so the port
  // check is their only gate.
  if (states.office) tree.open.push_back(kalvexcore_office::routes::office_proxy_routes(states.office));
  tree.open.push_back(kalvexcore_assets::asset_routes(kalvexcore_assets::AssetRouterState::make_default()));

  // 5.
  clock.milestone("startup: route groups built");

  // 6-9.
  tree.health = health_routes();
  tree.auth = auth::auth_routes(std::move(auth_state), std::move(executor), shutdown);
  auto router = assemble_route_tree(std::move(tree), layers);
  if (!router)
    return std::unexpected(RouterBuildError("router.routes", "failed to build the route tree").with_source(router.error()));

  // 10-11. (CORS of local mode is part of the stack above.)
  clock.milestone("startup: route tree build with states completed");

  // 12. Members the tree did not take end with `states` here.
  (void)states;
  return std::move(*router);
}

}  // namespace kalvex::app::router

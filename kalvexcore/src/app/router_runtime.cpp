#include "kalvexcore/app/router_runtime.hpp"

#include <boost/asio/this_coro.hpp>

#include "kalvexcore-realtime/forwarder.hpp"
#include "kalvexcore/app/module_states.hpp"
#include "kalvexcore/app/startup_clock.hpp"
#include "kalvexcore/router/routes.hpp"

namespace kalvex::app {

boost::asio::awaitable<std::expected<RouterAssembly, RouterBuildError>> create_router_with_runtime(
    AppServices& services, ShutdownSignal& shutdown) {
  const auto executor = co_await boost::asio::this_coro::executor;

  // 1.
  const StartupClock clock;
  log::info(kRouterTarget, "startup: router assembly started");

  // 2. Subscribed now: everything published from here on reaches the
  //    clients. A lag costs the lost messages only; the forwarder goes on.
  realtime::spawn_event_forwarder(executor, *services.event_bus, services.ws_manager, shutdown);
  // Catalogue updates of running agents are written back from here on.
  if (services.agent_registry) services.agent_registry->start_catalog_consumer(executor, shutdown);

  // 3-4.
  auto states = co_await build_module_states(services);
  if (!states) co_return std::unexpected(std::move(states.error()));
  clock.milestone("startup: module states built");

  // 5-6. The IM channel orchestrator's run loop, then the restore of the
  //      enabled plugins, both detached: restored plugins find a consumer.
  std::shared_ptr<ShutdownSignal> channels_stopped;
  if (states->channel_runtime) {
    auto& runtime = *states->channel_runtime;
    channels_stopped = kalvex::channel::spawn_channel_orchestrator(executor, runtime, shutdown);
    clock.milestone("startup: channel orchestrator spawned");
    kalvex::channel::spawn_channel_restore(executor, runtime.manager, runtime.plugin_factory);
    clock.milestone("startup: channel plugin restore scheduled");
    states->channel_runtime.reset();
  }

  // 7.
  clock.milestone("startup: route tree build started");
  std::optional<kalvexcore_system::ClientPrefService> client_prefs;
  if (states->system) client_prefs = states->system->client_prefs;
  std::shared_ptr<kalvexcore_extension::ExtensionStateStore> extension_states;
  if (states->extension_registry) extension_states = states->extension_registry->state_store();
  auto team = states->team;
  auto router = router::create_router_with_states(services, std::move(*states), executor, shutdown);
  if (!router) co_return std::unexpected(std::move(router.error()));

  // 8.
  clock.milestone("startup: router assembly completed");
  RouterAssembly assembly{std::move(*router), std::move(client_prefs), std::move(extension_states),
                          std::move(channels_stopped), std::move(team)};
  co_return assembly;
}

}  // namespace kalvex::app

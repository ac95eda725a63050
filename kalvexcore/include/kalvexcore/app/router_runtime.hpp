#pragma once
// Router assembly, the stage of server start-up between AppServices and
// serving: connects the event bus to the realtime clients, builds the module
// states and the route tree, and logs each milestone with the time spent
// since the stage began.
//
//   auto assembled = co_await create_router_with_runtime(services);
//   if (!assembled) -> start-up fails with assembled.error()
//   server.serve(std::move(assembled->router));
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>

#include "kalvexcore-common/shutdown.hpp"
#include "kalvexcore-http/router.hpp"
#include "kalvexcore-extension/state.hpp"
#include "kalvexcore-system/client_pref.hpp"
#include "kalvexcore/app/build_error.hpp"
#include "kalvexcore-team/idle_cleanup.hpp"
#include "kalvexcore/app/services.hpp"

namespace kalvex::app {

// What the start-up keeps: the router to serve, and (as their subsystems
// land) the handles its shutdown needs from the module states: the channel
// orchestrator and manager, the team session service, the client preference
// service.
struct RouterAssembly {
  http::Router router;
  // The system state's preferences: graceful shutdown switches keep-awake
  // off through them.
  std::optional<kalvexcore_system::ClientPrefService> client_prefs;
  // The extension state store: the shutdown tail writes what its writer
  // has not yet written.
  std::shared_ptr<kalvexcore_extension::ExtensionStateStore> extension_states;
  // Triggered once the IM channels have stopped (null without them): the
  // shutdown tail waits for it before the database closes.
  std::shared_ptr<ShutdownSignal> channels_stopped;
  // The team state: its idle clean-up coordinator joins the idle scanner.
  std::shared_ptr<kalvexcore_team::TeamRouterState> team;
};

// Runs once, on the start-up task (its executor runs the background tasks
// started here). The event-bus forwarder keeps running whatever happens
// after it starts; it and the other background tasks end with `shutdown`.
boost::asio::awaitable<std::expected<RouterAssembly, RouterBuildError>> create_router_with_runtime(
    AppServices& services, ShutdownSignal& shutdown = process_shutdown());

}  // namespace kalvex::app

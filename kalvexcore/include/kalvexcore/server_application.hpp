#pragma once
// What the server run and its shutdown need of the application: the services
// built once at start-up and the pieces of router assembly. The composition
// root implements it over AppServices and the module states; the run sequence
// itself never sees those types, so it stays the same while modules arrive.
//
// The defaults describe an application without the subsystem in question:
// no conversation can hold a turn, no agent task exists, there is no
// keep-awake controller to switch off and no idle scanner to join. Each
// default is one seam; an override replaces it once the module exists.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api-types/runtime.hpp"
#include "kalvexcore-common/shutdown.hpp"
#include "kalvexcore-db/database.hpp"
#include "kalvexcore-http/router.hpp"
#include "kalvexcore-runtime/acp_tool_runtime.hpp"
#include "kalvexcore-runtime/node_runtime.hpp"
#include "kalvexcore/app/build_error.hpp"
#include "kalvexcore/config.hpp"

namespace kalvex::app {

class ServerApplication {
 public:
  virtual ~ServerApplication() = default;

  // The shared database handle; closed by the shutdown tail.
  virtual const db::Database& database() const = 0;

  // ---- preflight (user repository)
  // True when at least one user has a password. nullopt: no user repository.
  virtual boost::asio::awaitable<std::optional<std::expected<bool, std::string>>> has_users();

  // ---- router assembly: event-bus forwarder, module states, channel
  // orchestrator and plugin restore, route tree, each milestone logged.
  // Keeps what the shutdown needs of the module states (keep-awake, the
  // team sessions of the idle scanner).
  virtual boost::asio::awaitable<std::expected<http::Router, RouterBuildError>> create_router_with_runtime() = 0;

  // ---- managed runtime preparation (progress as "runtime.statusChanged")
  virtual kalvexcore_runtime::node_runtime::NodeRuntimeProgressReporter node_runtime_reporter(
      const api::RuntimeStatusScope& scope);
  virtual boost::asio::awaitable<std::expected<void, std::string>> ensure_managed_acp_tool(
      const api::RuntimeStatusScope& scope, kalvexcore_runtime::acp_tool_runtime::ManagedAcpToolId id);

  // ---- idle scanner: ends once `stop` is triggered
  virtual void start_idle_scanner(std::shared_ptr<ShutdownSignal> stop) {}
  // nullopt when no scanner was started; else its join outcome.
  virtual boost::asio::awaitable<std::optional<std::expected<void, std::string>>> join_idle_scanner();

  // ---- graceful shutdown
  // Refuses new conversation turns; the number of turns claimed right now.
  virtual std::size_t mark_shutting_down() { return 0; }
  virtual std::size_t active_task_count() { return 0; }
  // Kills every agent task; the caller bounds the wait.
  virtual boost::asio::awaitable<void> clear_tasks();
  // The turns still claimed, and a wait until none is: a turn whose agent was
  // stopped stores what it has shown and closes its message before the
  // database closes. The caller bounds the wait; cancelling it ends it.
  virtual std::size_t claimed_turn_count() { return 0; }
  virtual boost::asio::awaitable<void> wait_for_turns();
  // Switches keep-awake off and logs the outcome.
  virtual boost::asio::awaitable<void> shutdown_keep_awake();
  // Writes the extension states the background writer has not written yet
  // (a change made just before exit); bounded by the implementation.
  virtual boost::asio::awaitable<void> flush_extension_states();
  // Waits until the IM channels have stopped (the replies already on their
  // way sent and marked); bounded by the implementation.
  virtual boost::asio::awaitable<void> stop_channels();
};

// Builds the application over the opened database: AppServices and what the
// run reads of them. A failure ends start-up with "services.init".
boost::asio::awaitable<std::expected<std::unique_ptr<ServerApplication>, std::string>> compose_application(
    const AppConfig& config, db::Database database);

}  // namespace kalvex::app

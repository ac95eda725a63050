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
#include "kalvexcore/environment.hpp"

namespace kalvex::app {

// A module state that could not be built: shown as the stage, ": " and the
// message.
struct RouterBuildFailure {
  std::string stage;
  std::string message;
  std::optional<std::string> source;
};

class ServerApplication {
 public:
  virtual ~ServerApplication() = default;

  // The shared database handle; closed by the shutdown tail.
  virtual const db::Database& database() const = 0;

  // ---- preflight (user repository)
  // True when at least one user has a password. nullopt: no user repository.
  virtual boost::asio::awaitable<std::optional<std::expected<bool, std::string>>> has_users();

  // ---- router assembly, in the order the run calls them
  virtual void start_event_bus_forwarder() {}
  virtual boost::asio::awaitable<std::expected<void, RouterBuildFailure>> build_module_states();
  virtual void spawn_channel_orchestrator() {}
  // Runs in a detached task; a failure only degrades start-up.
  virtual boost::asio::awaitable<std::expected<void, std::string>> restore_channel_plugins();
  // Keeps the team session and client preference services for the run, then
  // builds the route tree (routes and global layers) from the module states.
  virtual std::expected<http::Router, RouterBuildFailure> create_router_with_states();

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
  // Switches keep-awake off and logs the outcome.
  virtual boost::asio::awaitable<void> shutdown_keep_awake();
};

// Builds the application over the opened database: AppServices and what the
// run reads of them. A failure ends start-up with "services.init".
boost::asio::awaitable<std::expected<std::unique_ptr<ServerApplication>, std::string>> compose_application(
    const AppConfig& config, db::Database database);

}  // namespace kalvex::app

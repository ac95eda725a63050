#pragma once
// The server command: start-up up to a bound, announced socket and a ready
// data layer, then the run (router, background work, serving) and the
// shutdown tail.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "kalvexcore-http/router.hpp"
#include "kalvexcore/cli.hpp"
#include "kalvexcore/environment.hpp"
#include "kalvexcore/failure.hpp"
#include "kalvexcore/listener.hpp"
#include "kalvexcore/server_application.hpp"
#include "kalvexcore/shutdown.hpp"

namespace kalvex::app {

// Makes sure the managed Node.js and both managed ACP tools exist, codex-acp
// first; the first failure ends it and is logged at WARN as degraded
// start-up. The run starts it detached and ends it with the process-wide
// shutdown.
boost::asio::awaitable<void> prepare_managed_runtime(std::shared_ptr<ServerApplication> app);

struct ServerRunOptions {
  std::chrono::milliseconds task_clear_limit = kTaskClearLimit;
};

// Preflight, router, background work, serving until a shutdown reason, then
// the shutdown tail. Success is a clean stop.
boost::asio::awaitable<std::expected<void, BootstrapError>> run_server(BoundListener listener, ServerEnvironment env,
                                                                       std::shared_ptr<ServerApplication> app,
                                                                       std::optional<ParentWatch> parent_watch,
                                                                       ServerRunOptions options = {});

// The whole server command: environment, bind, announcement, data layer,
// services, parent watch, run. 0 after a clean shutdown.
boost::asio::awaitable<std::expected<int, BootstrapError>> run_server_command(const cli::Cli& cli,
                                                                              std::string path_text);

}  // namespace kalvex::app

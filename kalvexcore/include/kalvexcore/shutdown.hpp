#pragma once
// How the server learns that it should stop (SIGINT, SIGTERM, or the desktop
// parent going away) and the steps taken while it still answers requests.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "kalvexcore-common/oneshot.hpp"
#include "kalvexcore-common/shutdown.hpp"
#include "kalvexcore/failure.hpp"
#include "kalvexcore/server_application.hpp"

namespace kalvex::app {

enum class ShutdownReason { interrupt, terminate, parent_exit };

// Completes when the desktop parent has gone away.
using ParentWatch = std::function<boost::asio::awaitable<void>()>;

inline constexpr std::chrono::milliseconds kParentCheckPeriod{250};
inline constexpr std::chrono::seconds kTaskClearLimit{5};

// Polls getppid(): completes at the first check (made at once) that finds a
// parent other than `parent_pid` (the parent died and this process was
// handed to another one), then every 250 ms.
ParentWatch wait_for_parent_exit(std::uint32_t parent_pid, std::chrono::milliseconds period = kParentCheckPeriod);

// Installs the SIGINT and SIGTERM handlers and waits for the first of them or
// the parent watch. The handlers stay installed for the rest of the process,
// so a second signal during shutdown does not end the process early. A
// handler that cannot be installed fails with "shutdown.signal_handler".
boost::asio::awaitable<std::expected<ShutdownReason, BootstrapError>> shutdown_signal(
    std::optional<ParentWatch> parent_watch);

// The text logged when a reason arrives.
std::string_view reason_message(ShutdownReason reason);

struct GracefulShutdown {
  std::optional<ParentWatch> parent_watch;
  std::shared_ptr<ServerApplication> app;
  // Triggered once the agents are stopped: the idle scanner and every other
  // long-lived task end on it.
  std::shared_ptr<ShutdownSignal> shutdown_flag;
  // A handler failure is handed to the run here; dropped unsent otherwise.
  std::optional<OneShotSender<BootstrapError>> error_tx;
  std::chrono::milliseconds clear_limit = kTaskClearLimit;
};

// Waits for a reason, refuses new conversation turns, clears the agent tasks
// and lets the turns they ran store their output and end (both within
// `clear_limit`), then sets the shutdown flag and triggers the process-wide
// shutdown. The HTTP server stops accepting once this completes.
boost::asio::awaitable<void> graceful_shutdown(GracefulShutdown in);

// Keeps the signal handlers installed until the process ends.
void keep_signal_handlers_installed(std::shared_ptr<void> handlers);

}  // namespace kalvex::app

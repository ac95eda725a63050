#include "kalvexcore/shutdown.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <csignal>
#include <exception>
#include <mutex>
#include <vector>

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/serialized.hpp"

namespace kalvex::app {
namespace {

constexpr std::string_view kShutdownTarget = "kalvexcore::bootstrap::shutdown";

boost::asio::awaitable<void> parent_watch_loop(std::uint32_t parent_pid, std::chrono::milliseconds period) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    const pid_t ppid = ::getppid();
    // A parent that died hands this process to another (init or a
    // subreaper), so any other parent id means the desktop process is gone.
    if (ppid <= 0 || static_cast<std::uint32_t>(ppid) != parent_pid) co_return;
    timer.expires_after(period);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

boost::asio::awaitable<int> next_signal(std::shared_ptr<boost::asio::signal_set> signals) {
  auto [ec, number] = co_await signals->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) throw boost::system::system_error(ec);
  co_return number;
}

boost::asio::awaitable<void> clear_tasks_and_report(std::shared_ptr<ServerApplication> app, OneShotSender<bool> done) {
  try {
    co_await app->clear_tasks();
  } catch (const std::exception& e) {
    log::warn(kShutdownTarget, "worker task manager clear failed", {{"error", e.what()}});
  }
  (void)done.send(true);
}

// The turns whose agents were just stopped end on their own: each stores the
// text its clients were shown and closes its message. Waited for within what
// is left of the clear's limit, so that the database is still open for them.
// `turns` were claimed when the stop began (no turn is claimed after it); some
// may have ended already.
boost::asio::awaitable<void> settle_turns(ServerApplication& app, boost::asio::steady_timer& limit,
                                          std::size_t turns) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (turns == 0) co_return;
  auto settled = co_await serialized(app.wait_for_turns() || limit.async_wait(boost::asio::use_awaitable));
  if (settled.index() == 0) {
    log::info(kShutdownTarget, "conversation turns ended during shutdown", {{"active_turn_count", turns}});
  } else {
    log::warn(kShutdownTarget, "conversation turns still running at shutdown",
              {{"active_turn_count", app.claimed_turn_count()}});
  }
}

}  // namespace

ParentWatch wait_for_parent_exit(std::uint32_t parent_pid, std::chrono::milliseconds period) {
  return [parent_pid, period] { return parent_watch_loop(parent_pid, period); };
}

void keep_signal_handlers_installed(std::shared_ptr<void> handlers) {
  static std::mutex mu;
  // Never destroyed: dropping a signal set would put the default action back
  // and let a late second signal end the process without its shutdown.
  static auto* kept = new std::vector<std::shared_ptr<void>>;
  std::lock_guard lock(mu);
  kept->push_back(std::move(handlers));
}

std::string_view reason_message(ShutdownReason reason) {
  switch (reason) {
    case ShutdownReason::interrupt: return "Received SIGINT, shutting down...";
    case ShutdownReason::terminate: return "Received SIGTERM, shutting down...";
    case ShutdownReason::parent_exit: return "Detected desktop parent exit, shutting down...";
  }
  return "shutting down...";
}

boost::asio::awaitable<std::expected<ShutdownReason, BootstrapError>> shutdown_signal(
    std::optional<ParentWatch> parent_watch) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto signals = std::make_shared<boost::asio::signal_set>(co_await boost::asio::this_coro::executor);
  boost::system::error_code ec;
  signals->add(SIGINT, ec);
  if (!ec) signals->add(SIGTERM, ec);
  if (ec) {
    co_return std::unexpected(BootstrapError(BootstrapCode::shutdown_failed, "shutdown.signal_handler",
                                             "failed to install shutdown signal handler")
                                  .with_source(ec.message()));
  }
  keep_signal_handlers_installed(signals);

  int number = 0;
  if (parent_watch && *parent_watch) {
    auto first = co_await serialized(next_signal(signals) || (*parent_watch)());
    if (first.index() == 1) co_return ShutdownReason::parent_exit;
    number = std::get<0>(first);
  } else {
    number = co_await next_signal(signals);
  }
  co_return number == SIGINT ? ShutdownReason::interrupt : ShutdownReason::terminate;
}

boost::asio::awaitable<void> graceful_shutdown(GracefulShutdown in) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto reason = co_await shutdown_signal(std::move(in.parent_watch));
  if (!reason) {
    reason.error().log_source();
    log::error(kShutdownTarget, "shutdown signal handler failed", {{"error", reason.error().stderr_line()}});
    if (in.error_tx) (void)in.error_tx->send(std::move(reason.error()));
  } else {
    log::info(kShutdownTarget, reason_message(*reason));

    const std::size_t turns = in.app->mark_shutting_down();
    log::info(kShutdownTarget, "conversation runtime shutdown prepared",
              {{"reason", "graceful_shutdown"}, {"active_turn_count", turns}});

    // The clear runs on its own; after the limit it is abandoned, not
    // awaited, so an agent that will not die cannot hold up the shutdown.
    const std::size_t tasks = in.app->active_task_count();
    auto [done_tx, done_rx] = OneShot<bool>::make();
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(executor, clear_tasks_and_report(in.app, std::move(done_tx)), [](std::exception_ptr) {});
    boost::asio::steady_timer limit(executor);
    limit.expires_after(in.clear_limit);
    auto first = co_await serialized(done_rx.async_recv() || limit.async_wait(boost::asio::use_awaitable));
    if (first.index() == 0) {
      log::info(kShutdownTarget, "worker task manager shutdown completed", {{"active_task_count", tasks}});
      co_await settle_turns(*in.app, limit, turns);
    } else {
      log::warn(kShutdownTarget, "worker task manager shutdown timed out", {{"active_task_count", tasks}});
    }
  }
  // A closed error channel tells the run that no handler failed.
  in.error_tx.reset();
  if (in.shutdown_flag) in.shutdown_flag->trigger();
  process_shutdown().trigger();
}

}  // namespace kalvex::app

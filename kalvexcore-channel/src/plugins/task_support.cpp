#include "task_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "kalvexcore-common/log.hpp"

namespace kalvex::channel::plugins {

namespace net = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

net::awaitable<bool> sleep_unless_stopped(std::chrono::steady_clock::duration d, ShutdownSignal& shutdown) {
  if (stopping(shutdown)) co_return false;
  net::steady_timer timer(co_await net::this_coro::executor, d);
  auto ticking = timer.async_wait(net::use_awaitable);
  auto stop = shutdown.async_wait();
  auto process_stop = process_shutdown().async_wait();
  auto race = std::move(ticking) || std::move(stop) || std::move(process_stop);
  auto won = co_await serialized(std::move(race));
  co_return won.index() == 0;
}

net::awaitable<bool> hand_on(const MpscSender<UnifiedIncomingMessage>& tx, const std::shared_ptr<InboundJournal>& journal,
                             std::string key, UnifiedIncomingMessage message, ShutdownSignal& shutdown) {
  if (!journal || key.empty()) {
    // A closed queue drops it, as a stop does; polling goes on. An update
    // without a key cannot be told from another.
    (void)co_await deliver(tx, std::move(message), shutdown);
    co_return true;
  }
  auto kept = co_await journal->keep(message, key);
  if (!kept) {
    log::error("kalvexcore_channel::inbound", "failed to keep an inbound update, not confirming it",
               {{"platform", to_string(message.platform)}, {"key", key}, {"error", kept.error().to_string()}});
    co_return false;
  }
  if (*kept) (void)co_await deliver(tx, std::move(message), shutdown);
  co_return true;
}

namespace {
net::awaitable<void> run_reporting(net::awaitable<void> task, OneShotSender<bool> done, std::string_view target,
                                   std::string_view name) {
  try {
    co_await std::move(task);
  } catch (const std::exception& e) {
    log::error(target, "plugin background task failed", {{"task", name}, {"error", e.what()}});
  }
  (void)done.send(true);
}
}  // namespace

void spawn_reporting(const net::any_io_executor& executor, net::awaitable<void> task,
                     std::optional<OneShotReceiver<bool>>& done, std::string_view target, std::string_view name) {
  auto [done_tx, done_rx] = OneShot<bool>::make();
  done.emplace(std::move(done_rx));
  net::co_spawn(executor, run_reporting(std::move(task), std::move(done_tx), target, name), net::detached);
}

net::awaitable<void> wait_done(std::optional<OneShotReceiver<bool>>& done, std::chrono::steady_clock::duration limit) {
  if (!done) co_return;
  net::steady_timer timer(co_await net::this_coro::executor, limit);
  auto finished = done->async_recv();
  auto ticking = timer.async_wait(net::use_awaitable);
  auto race = std::move(finished) || std::move(ticking);
  (void)co_await serialized(std::move(race));
  done.reset();
}

net::awaitable<void> reconnect_loop(ReconnectLoop loop) {
  constexpr std::uint32_t kMaxFailures = 10;
  const std::string platform(loop.platform);
  const std::string loop_name = platform + " " + std::string(loop.loop_name);
  std::uint32_t consecutive_errors = 0;
  std::optional<std::string> gave_up;
  for (;;) {
    if (loop.over()) {
      log::debug(loop.target, loop_name + " received shutdown signal");
      break;
    }
    StreamRound round = co_await loop.round();
    if (round.end == StreamRound::End::stopped) break;
    if (round.end == StreamRound::End::closed_by_server) {
      log::debug(loop.target, platform + " WS connection closed cleanly");
      gave_up = std::string(loop.server_closed);
      break;
    }
    if (round.end == StreamRound::End::setup_failed) {
      ++consecutive_errors;
      log::warn(loop.target, loop.setup_failed, {{"error", round.error}, {"consecutive_errors", consecutive_errors}});
    } else {
      // The set-up went through: only this connection's failure counts.
      consecutive_errors = 1;
      log::warn(loop.target, loop.round_failed.empty() ? platform + " WS connection error" : std::string(loop.round_failed),
                {{"error", round.error}, {"consecutive_errors", consecutive_errors}});
    }
    if (consecutive_errors >= kMaxFailures) {
      log::error(loop.target, loop.gave_up_line.empty() ? platform + " max reconnect attempts reached"
                                                        : std::string(loop.gave_up_line));
      gave_up = platform + " max reconnect attempts reached: " + round.error;
      break;
    }
    const std::chrono::seconds wait(std::min<std::int64_t>(std::int64_t{1} << consecutive_errors, 30));
    const bool waited = co_await loop.wait(wait);
    if (!waited) {
      if (!loop.wait_stopped.empty()) log::debug(loop.target, loop.wait_stopped);
      break;
    }
  }
  // A loop that gave up leaves the plugin unable to receive: say so, unless
  // the plugin is being stopped anyway.
  if (gave_up && !loop.over()) {
    loop.live->set_error(*gave_up);
    loop.live->status = PluginStatus::Error;
  }
  log::debug(loop.target, loop_name + " exited");
}

std::int64_t unix_seconds() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return std::max<std::int64_t>(s.count(), 0);
}

std::int64_t unix_millis() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return std::max<std::int64_t>(ms.count(), 0);
}

}  // namespace kalvex::channel::plugins

#pragma once
// What the plugins' background tasks share: waits that end on the plugin's
// shutdown or the process's, sends into the core's queues that a shutdown
// interrupts, and the bounded wait for a task's end. Only the plugin sources
// include it.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kalvexcore-channel/inbound.hpp"
#include "kalvexcore-channel/plugins/live_state.hpp"

#include "kalvexcore-common/mpsc.hpp"
#include "kalvexcore-common/oneshot.hpp"
#include "kalvexcore-common/serialized.hpp"
#include "kalvexcore-common/shutdown.hpp"

namespace kalvex::channel::plugins {

inline bool stopping(ShutdownSignal& shutdown) { return shutdown.triggered() || process_shutdown().triggered(); }

// True once `d` has passed; false as soon as either shutdown comes.
boost::asio::awaitable<bool> sleep_unless_stopped(std::chrono::steady_clock::duration d, ShutdownSignal& shutdown);

// Puts a value on a core queue, waiting for room, unless a shutdown comes
// first; a closed queue drops it. False when it did not go.
template <class T>
boost::asio::awaitable<bool> deliver(const MpscSender<T>& tx, T value, ShutdownSignal& shutdown) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (stopping(shutdown)) co_return false;
  if (auto now = tx.try_send(std::move(value)); now) {
    co_return true;
  } else if (now.error().code != ChannelErrc::full) {
    co_return false;
  } else {
    value = std::move(now.error().value);
  }
  auto sending = tx.async_send(std::move(value));
  auto stop = shutdown.async_wait();
  auto process_stop = process_shutdown().async_wait();
  auto race = std::move(sending) || std::move(stop) || std::move(process_stop);
  auto done = co_await serialized(std::move(race));
  co_return done.index() == 0 && std::get<0>(done).has_value();
}

// Hands an inbound update on: kept in the journal (when the core gave one
// and the update has a key) under the platform's `key` of it, then queued. True once the update may be
// confirmed to the platform: kept (a stop that comes while the queue is full
// leaves it to the next start), kept before (the platform sent it again:
// nothing is queued), or, without a journal, always (a closed queue drops it).
// False when it could not be kept (a database failure, logged): do not
// confirm it.
boost::asio::awaitable<bool> hand_on(const MpscSender<UnifiedIncomingMessage>& tx,
                                     const std::shared_ptr<InboundJournal>& journal, std::string key,
                                     UnifiedIncomingMessage message, ShutdownSignal& shutdown);

// Starts a background task that reports its end into `done`, whichever way
// it ends (a failure is logged under `target` with the task's `name`; both
// texts must outlive the task).
void spawn_reporting(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
                     std::optional<OneShotReceiver<bool>>& done, std::string_view target, std::string_view name);
// Waits at most `limit` for a task's end report; forgets the report either way.
boost::asio::awaitable<void> wait_done(std::optional<OneShotReceiver<bool>>& done,
                                       std::chrono::steady_clock::duration limit);

// What one round of a reconnecting event stream came to: the round sets the
// stream up (fetches its address, registers) and then listens on it.
struct StreamRound {
  enum class End { stopped, closed_by_server, setup_failed, connection_failed };
  End end = End::stopped;
  std::string error;  // the failure's text

  static StreamRound failed_setup(std::string text) { return {End::setup_failed, std::move(text)}; }
  static StreamRound failed_connection(std::string text) { return {End::connection_failed, std::move(text)}; }
};

// A platform's event stream kept up: rounds follow each other with a back-off
// of 2, 4, 8, 16, then 30 s after failures; a set-up that succeeds counts the
// failures afresh. It ends when `over` says so (before a round and after a
// wait), or for good on a close by the server or the tenth failure in a row:
// those two leave the plugin in "error" with the reason, unless it is being
// stopped anyway.
struct ReconnectLoop {
  std::string_view target;          // log target
  std::string_view platform;        // "Lark": its log lines start with it
  std::string_view setup_failed;    // the WARN line of a failed set-up
  std::string_view server_closed;   // the last error after a close by the server
  std::function<bool()> over;
  std::function<boost::asio::awaitable<StreamRound>()> round;
  std::function<boost::asio::awaitable<bool>(std::chrono::seconds)> wait;  // false: end
  std::shared_ptr<PluginLiveState> live;
  // A loop of another kind (a long poll) names itself in its own words.
  std::string_view loop_name = "WS loop";  // "<platform> <loop_name> exited"
  std::string_view round_failed;           // the WARN line of a failure after a set-up (empty: "<platform> WS connection error")
  std::string_view gave_up_line;           // the ERROR line of the tenth failure (empty: "<platform> max reconnect attempts reached")
  std::string_view wait_stopped;           // a DEBUG line when a stop cuts a wait short (empty: none)
};
boost::asio::awaitable<void> reconnect_loop(ReconnectLoop loop);

// Whole seconds and milliseconds since the Unix epoch, 0 before it.
std::int64_t unix_seconds();
std::int64_t unix_millis();

}  // namespace kalvex::channel::plugins

#pragma once
// What the plugins' background tasks share: waits that end on the plugin's
// shutdown or the process's, sends into the core's queues that a shutdown
// interrupts, and the bounded wait for a task's end. Only the plugin sources
// include it.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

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

// Runs a background task and reports its end, whichever way it ends.
boost::asio::awaitable<void> run_reporting(boost::asio::awaitable<void> task, OneShotSender<bool> done,
                                           std::string_view target, std::string_view name);
// Waits at most `limit` for a task's end report; forgets the report either way.
boost::asio::awaitable<void> wait_done(std::optional<OneShotReceiver<bool>>& done,
                                       std::chrono::steady_clock::duration limit);

// Whole seconds and milliseconds since the Unix epoch, 0 before it.
std::int64_t unix_seconds();
std::int64_t unix_millis();

}  // namespace kalvex::channel::plugins

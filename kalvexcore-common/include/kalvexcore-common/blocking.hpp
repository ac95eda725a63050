#pragma once
// Blocking work (SQLite, bcrypt, file walks, flock waits, libgit2, archives,
// waiting on children) must never run on the I/O threads. It runs on one
// process-wide pool and is awaited from coroutines through blocking().
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace kalvex {

// The shared pool. Created on first use with max(4, hardware threads) threads.
boost::asio::thread_pool& blocking_pool();

// Stops the pool and joins its threads. Called once at process shutdown;
// later blocking() calls fail with an exception from Asio.
void shutdown_blocking_pool();

// Runs f on the blocking pool and resumes the caller on its own executor
// with f's result (or f's exception rethrown).
//
// Deliberately not a coroutine itself: g++ 12 destroys a lambda temporary
// that has by-value captures twice when it is created inside a co_await
// expression (see ARCHITECTURE.md), and here that lambda would be the one
// wrapping `f`. Callers hit the same bug: bind a lambda whose captures own
// something (a string, a shared_ptr) to a local first and
// co_await blocking(std::move(local)); reference captures are not affected.
template <class F>
auto blocking(F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  return boost::asio::co_spawn(
      blocking_pool(),
      [fn = std::move(f)]() mutable -> boost::asio::awaitable<R> { co_return fn(); },
      boost::asio::use_awaitable);
}

}  // namespace kalvex

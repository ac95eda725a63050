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
// g++ 12 miscompiles a lambda temporary whose captures own something (a
// string, a shared_ptr, a moved-in resource) when it is written inside a
// co_await expression: the captures are destroyed twice. Bind such a lambda
// to a local first and co_await blocking(std::move(local)); lambdas that
// capture only references or trivial values are not affected.
template <class F>
auto blocking(F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto task = [fn = std::move(f)]() mutable -> boost::asio::awaitable<R> { co_return fn(); };
  co_return co_await boost::asio::co_spawn(blocking_pool(), std::move(task), boost::asio::use_awaitable);
}

}  // namespace kalvex

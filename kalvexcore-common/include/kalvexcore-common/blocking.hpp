#pragma once
// Blocking work (SQLite, bcrypt, file walks, flock waits, libgit2, archives,
// waiting on children) must never run on the I/O threads. It runs on one
// process-wide pool and is awaited from coroutines through blocking().
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <type_traits>
#include <utility>

namespace kalvex {

// The shared pool. Created on first use with max(4, usable_cpus()) threads
// (cpus.hpp: the CPUs the process may run on, not the machine's).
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
//
// A started function cannot be interrupted, so the caller's cancellation is
// not handed to the pool: a cancelled caller resumes once f has returned and
// sees its cancellation at its next co_await. (Handing it over would also
// hit a fault of this Asio version: a cancellation that reaches the pool
// before the work starts is thrown on the pool thread and ends the process.)
//
// The work is type-erased before it reaches co_spawn: co_spawn's machinery is
// then instantiated once per result type, not once per call site (there are
// hundreds, and each instantiation is a large share of a unit's build time).
namespace detail {
template <class R>
auto blocking_erased(std::move_only_function<R()> fn) -> boost::asio::awaitable<R> {
  return boost::asio::co_spawn(
      blocking_pool(),
      [fn = std::move(fn)]() mutable -> boost::asio::awaitable<R> { co_return fn(); },
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
}
}  // namespace detail

template <class F>
auto blocking(F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  return detail::blocking_erased<R>(std::move_only_function<R()>(std::move(f)));
}

}  // namespace kalvex

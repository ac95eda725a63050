#pragma once
// Racing or joining awaitables safely on a multi-threaded runtime.
//
//   auto first = co_await serialized(process.wait_for_exit() || timer.async_wait(use_awaitable));
//
// The awaitable operators (a || b, a && b) start each branch on the awaiting
// coroutine's executor and, once one branch decides the group, cancel the
// others from the thread that branch finished on. On the plain io_context
// executor the branches run on different threads, so that cancellation races
// the loser's own thread as it installs or clears its cancellation handler,
// and the slot is corrupted (a crash at shutdown, when a shutdown wait wins
// against busy work). serialized() runs the whole group on a strand of the
// caller's executor: branches, their completions and the cancellations
// between them then never overlap. Every group is awaited through it.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <type_traits>
#include <utility>

namespace kalvex {

namespace detail {

// co_spawn hands a default-constructed T to its handler when the coroutine
// throws, so results travel in an optional (an Outcome or a variant of
// them need not be default-constructible).
template <class T>
boost::asio::awaitable<std::optional<T>> hold_result(boost::asio::awaitable<T> op) {
  std::optional<T> out;
  out.emplace(co_await std::move(op));
  co_return out;
}

}  // namespace detail

// Awaits `op` on a fresh strand of the caller's executor and resumes the
// caller on its own executor with op's result (or its exception). The
// caller's cancellation reaches `op` through the strand too.
template <class T>
boost::asio::awaitable<T> serialized(boost::asio::awaitable<T> op) {
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  if constexpr (std::is_void_v<T>) {
    co_await boost::asio::co_spawn(strand, std::move(op), boost::asio::use_awaitable);
  } else {
    auto held = co_await boost::asio::co_spawn(strand, detail::hold_result(std::move(op)), boost::asio::use_awaitable);
    co_return std::move(*held);
  }
}

}  // namespace kalvex

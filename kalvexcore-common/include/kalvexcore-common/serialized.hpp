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
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace kalvex {

namespace detail {

// The cancellation a hop forwards, owned by both sides. Only touched on the
// target executor, so `done` needs no lock: once it is set no cancellation
// reaches the finished work.
struct HopCancellation {
  boost::asio::cancellation_signal signal;
  bool done = false;
};

// Marks the hop done as its body ends, whichever way: on the target
// executor, before the caller can resume.
struct MarkDone {
  std::shared_ptr<HopCancellation> cancel;
  ~MarkDone() { cancel->done = true; }
};

// co_spawn hands a default-constructed T to its handler when the coroutine
// throws, so results travel in an optional (an Outcome or a variant of
// them need not be default-constructible).
template <class T>
boost::asio::awaitable<std::optional<T>> hop_body(boost::asio::awaitable<T> op, std::shared_ptr<HopCancellation> c) {
  MarkDone mark{std::move(c)};
  std::optional<T> out;
  out.emplace(co_await std::move(op));
  co_return out;
}

inline boost::asio::awaitable<void> hop_body(boost::asio::awaitable<void> op, std::shared_ptr<HopCancellation> c) {
  MarkDone mark{std::move(c)};
  co_await std::move(op);
}

struct SlotRelease {
  boost::asio::cancellation_slot slot;
  ~SlotRelease() {
    if (slot.is_connected()) slot.clear();
  }
};

}  // namespace detail

// Awaits `op` on `target` (a strand, say) and resumes the caller on its own
// executor with op's result or exception. The caller's cancellation reaches
// `op` on `target`. (Not through co_spawn's own forwarding: that posts a
// pointer into the awaiting operation, which is gone if `op` finished in
// the meantime.)
template <class T, class Executor>
boost::asio::awaitable<T> await_on(Executor target, boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  auto cancel = std::make_shared<detail::HopCancellation>();
  asio::cancellation_state caller_state = co_await asio::this_coro::cancellation_state;
  auto caller_slot = caller_state.slot();
  if (caller_slot.is_connected()) {
    caller_slot.assign([cancel, target](asio::cancellation_type_t type) {
      asio::post(target, [cancel, type] {
        if (!cancel->done) cancel->signal.emit(type);
      });
    });
  }
  // Whichever way the hop ends, the caller's slot is free again before the
  // caller resumes.
  detail::SlotRelease release{caller_slot};
  auto body = detail::hop_body(std::move(op), cancel);
  auto token = asio::bind_cancellation_slot(cancel->signal.slot(), asio::use_awaitable);
  if constexpr (std::is_void_v<T>) {
    co_await asio::co_spawn(target, std::move(body), std::move(token));
  } else {
    auto held = co_await asio::co_spawn(target, std::move(body), std::move(token));
    co_return std::move(*held);
  }
}

// Awaits `op` on a fresh strand of the caller's executor.
template <class T>
boost::asio::awaitable<T> serialized(boost::asio::awaitable<T> op) {
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  co_return co_await await_on(std::move(strand), std::move(op));
}

}  // namespace kalvex

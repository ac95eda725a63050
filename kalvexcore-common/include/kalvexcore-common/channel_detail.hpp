#pragma once
// Machinery behind the channel types: pending asynchronous operations that
// any thread may complete, and their per-operation cancellation.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kalvexcore-common/channel.hpp"

#include <atomic>
#include <mutex>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace kalvex::detail {

// The executor completions are routed through on this thread (see
// kalvex::CompletionsThrough); none outside such a scope.
inline const boost::asio::any_io_executor*& completion_route() {
  static thread_local const boost::asio::any_io_executor* route = nullptr;
  return route;
}

}  // namespace kalvex::detail

namespace kalvex {

// While alive, channel operations this thread completes for waiters of the
// same execution context as `ex` (a strand, say) are queued on `ex` and run
// from there, after what `ex` already has queued, instead of on the context's
// own queue. A producer on a strand that wakes a consumer at each burst keeps
// the consumer behind its own next step that way: on a pool of threads the
// two would otherwise both be ready at once, another thread would be woken
// for one of them, and the strand would move between threads at every burst.
// The consumer then runs on the thread the strand runs on, without delaying
// anything the strand has queued, and what it completes until it waits again
// (its own pass through the executor after a run of ready values, a value it
// hands on) takes the same route. A waiter on a strand of its own is left to
// that strand: run from the route, it would run inside whichever strand the
// route runs within. The scope must not span a suspension (the coroutine may
// resume on another thread): open it around synchronous sends. Scopes nest:
// leaving one, however, puts back the route before it.
class CompletionsThrough {
 public:
  explicit CompletionsThrough(const boost::asio::any_io_executor& ex) : saved_(detail::completion_route()) {
    detail::completion_route() = &ex;
  }
  ~CompletionsThrough() { detail::completion_route() = saved_; }
  CompletionsThrough(const CompletionsThrough&) = delete;
  CompletionsThrough& operator=(const CompletionsThrough&) = delete;

 private:
  const boost::asio::any_io_executor* saved_;
};

}  // namespace kalvex

namespace kalvex::detail {

// One operation waiting for its result R. Completing it never runs the
// handler inline: the completing thread may hold no lock of the waiter's, and
// a send cannot run a receiver's code on its own stack. On a thread of the
// operation's own execution context the handler joins that thread's queue and
// runs once the calling handler has returned, so no other thread is woken for
// it (two tasks handing a queue back and forth, a decoder and its consumer,
// would otherwise wake a thread and move to it at every hand-over); from any
// other thread it is posted. Inside a kalvex::CompletionsThrough scope it
// instead joins the queue of that scope's executor and runs from there. Until
// then the executor counts the operation as outstanding work, like any Asio
// operation in flight.
template <class R>
class PendingOp {
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;

 public:
  template <class Handler>
  explicit PendingOp(Handler&& handler)
      : work_(tracked(boost::asio::get_associated_executor(handler, boost::asio::system_executor()))),
        handler_(std::forward<Handler>(handler)) {}

  // The type-erased handler's own slot, which forwards the original handler's.
  boost::asio::cancellation_slot cancellation_slot() const {
    return boost::asio::get_associated_cancellation_slot(handler_);
  }

  void complete(R result) && {
    auto work = std::move(work_);
    auto run = [h = std::move(handler_), r = std::move(result)]() mutable { std::move(h)(std::move(r)); };
    // A waiter on a strand of its own is left to that strand (see
    // kalvex::CompletionsThrough).
    if (auto* strand = std::get_if<Strand>(&work)) {
      boost::asio::defer(*strand, std::move(run));
      return;
    }
    auto& ex = std::get<boost::asio::any_io_executor>(work);
    const auto* route = completion_route();
    if (route && &boost::asio::query(*route, boost::asio::execution::context) ==
                     &boost::asio::query(ex, boost::asio::execution::context)) {
      // Run from the route's queue, on whichever of the context's threads
      // runs it: dispatch then calls the handler there and then. What the
      // woken waiter completes before it waits again (its own turn through
      // the executor after a run of ready values) keeps to the same route.
      auto routed = [route = *route, ex = std::move(ex), run = std::move(run)]() mutable {
        const CompletionsThrough scope(route);
        boost::asio::dispatch(ex, std::move(run));
      };
      if (const auto* strand = route->template target<Strand>()) {
        boost::asio::defer(*strand, std::move(routed));
      } else {
        boost::asio::defer(*route, std::move(routed));
      }
      return;
    }
    boost::asio::defer(ex, std::move(run));
  }

 private:
  // The waiter's executor, counting the operation as its outstanding work. A
  // strand, the executor of most waiters, is kept as itself: wrapped in an
  // any_io_executor it is too large to be held in place, and each use
  // through the wrapper (taking the work, each property a defer asks for)
  // would allocate another.
  template <class Executor>
  static std::variant<boost::asio::any_io_executor, Strand> tracked(const Executor& ex) {
    if constexpr (std::is_same_v<Executor, boost::asio::any_io_executor>) {
      if (const auto* strand = ex.template target<Strand>()) {
        return Strand(boost::asio::prefer(*strand, boost::asio::execution::outstanding_work.tracked));
      }
    }
    return boost::asio::any_io_executor(boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked));
  }

  std::variant<boost::asio::any_io_executor, Strand> work_;
  boost::asio::any_completion_handler<void(R)> handler_;
};

struct NoPayload {};

// Waiting operations in arrival order, each under the id it was started with,
// so that a late cancellation finds out whether its operation still waits.
template <class R, class Payload = NoPayload>
class WaitQueue {
 public:
  struct Entry {
    PendingOp<R> op;
    Payload payload;
  };

  bool empty() const noexcept { return entries_.empty(); }
  std::size_t size() const noexcept { return entries_.size(); }

  void push(std::uint64_t id, PendingOp<R> op, Payload payload = {}) {
    entries_.emplace(id, Entry{std::move(op), std::move(payload)});
  }

  std::optional<Entry> pop_front() {
    if (entries_.empty()) return std::nullopt;
    auto node = entries_.extract(entries_.begin());
    return std::move(node.mapped());
  }

  std::optional<Entry> take(std::uint64_t id) {
    auto node = entries_.extract(id);
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
  }

  template <class Pred>
  std::optional<Entry> take_first_if(Pred pred) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (pred(it->second.payload)) return std::move(entries_.extract(it).mapped());
    }
    return std::nullopt;
  }

 private:
  std::map<std::uint64_t, Entry> entries_;
};

// Receives at once, or queues `op` when `take()` (run under `mu`) finds
// nothing yet.
template <class T, class Payload, class Take>
void recv_or_wait(std::mutex& mu, WaitQueue<RecvResult<T>, Payload>& waiters, PendingOp<RecvResult<T>> op,
                  std::uint64_t id, Payload payload, Take take) {
  std::unique_lock lock(mu);
  RecvResult<T> r = take();
  if (!r && r.error().code == ChannelErrc::empty) {
    waiters.push(id, std::move(op), std::move(payload));
    return;
  }
  lock.unlock();
  std::move(op).complete(std::move(r));
}

// Completes the receive queued under `id` as cancelled, if it still waits.
template <class T, class Payload>
bool cancel_recv(std::mutex& mu, WaitQueue<RecvResult<T>, Payload>& waiters, std::uint64_t id) {
  std::unique_lock lock(mu);
  auto e = waiters.take(id);
  lock.unlock();
  if (!e) return false;
  std::move(e->op).complete(std::unexpected(RecvError{ChannelErrc::cancelled}));
  return true;
}

// Installed in an operation's cancellation slot. It may fire after the
// operation has completed or the channel is gone; `cancel` then finds
// nothing under the id.
template <class State>
struct CancelPending {
  std::weak_ptr<State> state;
  std::uint64_t id;

  void operator()(boost::asio::cancellation_type) const {
    if (auto s = state.lock()) s->cancel(id);
  }
};

// Starts an asynchronous operation with result R on `state`, which must have
// an atomic `next_op_id` and `cancel(id)`. `start(state, op, id)` either
// completes `op` at once or queues it under `id`. Any cancellation type is
// honoured: a cancelled wait has had no effect.
template <class R, class State, class Token, class Start>
auto async_op(std::shared_ptr<State> state, Token&& token, Start start) {
  return boost::asio::async_initiate<Token, void(R)>(
      [](auto handler, std::shared_ptr<State> st, Start fn) {
        const std::uint64_t id = st->next_op_id.fetch_add(1, std::memory_order_relaxed);
        PendingOp<R> op(std::move(handler));
        // Installed before the operation becomes visible to other threads: a
        // completion on another thread may resume the waiter, which then owns
        // its slot again. The type erasure puts a slot of its own in front of
        // the handler's, so it is that one that receives the handler.
        auto slot = op.cancellation_slot();
        if (slot.is_connected()) slot.template emplace<CancelPending<State>>(std::weak_ptr<State>(st), id);
        fn(*st, std::move(op), id);
      },
      token, std::move(state), std::move(start));
}

// Receives taken at once in a row by the awaitable form before one goes
// through the executor.
inline constexpr unsigned kReadyStreak = 64;

// The awaitable form of a receive. A value (or an end) that is already there
// is taken without suspending: no handler, nothing posted, no thread woken, so
// a reader that keeps up with a burst pays for none of that per value. After
// kReadyStreak of those in a row, or when nothing is there, the receive is the
// asynchronous operation `start` begins, which lets the thread's other work
// run first. `streak` belongs to the receiving side; relaxed order suffices, it
// only paces one receiver.
//
// Its coroutine frame holds the receiver's lambdas and T, which may have no
// linkage or internal linkage in the including unit; the frame is then local
// to that unit as well, so g++'s warning about it does not apply.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
template <class T, class State, class TryTake, class Start>
boost::asio::awaitable<RecvResult<T>> recv_ready_or_wait(std::shared_ptr<State> st, std::atomic<unsigned>* streak,
                                                         TryTake try_take, Start start) {
  const unsigned n = streak->load(std::memory_order_relaxed);
  if (n < kReadyStreak) {
    RecvResult<T> r = try_take(*st);
    if (r || r.error().code != ChannelErrc::empty) {
      streak->store(n + 1, std::memory_order_relaxed);
      co_return r;
    }
  }
  streak->store(0, std::memory_order_relaxed);
  co_return co_await async_op<RecvResult<T>>(std::move(st), boost::asio::use_awaitable, std::move(start));
}
#pragma GCC diagnostic pop

}  // namespace kalvex::detail

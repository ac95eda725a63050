#pragma once
// Mpsc<T>: a bounded FIFO queue. Senders (copyable) and one receiver.
//
// - async_send waits for room; try_send fails with `full` instead. A send
//   that does not deliver hands the value back in SendError.
// - close() (from either side), or dropping the last sender, closes the
//   queue: waiting senders get `closed`, and the receiver drains what is
//   queued before it gets RecvError{closed}.
// - Dropping the receiver closes the queue and destroys what is queued.
// - A producer and a consumer that move values in batches can wait for room
//   (async_wait_room) and for values (async_wait_ready) without handing one
//   over, and then send or take a whole batch: a batch sent into an empty
//   queue with no value awaited is queued as its array, and a receiver that
//   takes all into an empty vector gets that array, so a batch crosses
//   without a move of each value.
// Thread-safe; async operations complete on the awaiting handler's executor
// and honour its cancellation slot (`cancelled`; nothing sent or consumed).
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include "kalvexcore-common/channel.hpp"
#include "kalvexcore-common/channel_detail.hpp"

namespace kalvex {

namespace detail {

// The queued values, in order, from `head_` on in one array; the values
// before it were taken and are cleared with the array once it is used up. A
// busy queue therefore allocates nothing per value (a deque would allocate and
// free a node every few values), and a receiver that takes all there is can
// have the array itself instead of each value moved out of it.
template <class T>
class QueuedValues {
 public:
  explicit QueuedValues(std::size_t limit = 0) : limit_(limit) {}

  bool empty() const noexcept { return head_ == items_.size(); }
  std::size_t size() const noexcept { return items_.size() - head_; }
  T& front() { return value(items_[head_]); }

  // The array can be handed over as a vector of T, both ways (bools are
  // boxed, see Stored): a batch becomes it once nothing is stored, not even
  // values already taken.
  static constexpr bool kAdoptable = !std::is_same_v<T, bool>;
  bool unused() const noexcept { return items_.empty(); }

  // Takes `values` as the queued values, in order, handing the unused array
  // back in its place (empty, with its room). Only when unused().
  void adopt(std::vector<T>& values) {
    items_.swap(values);
    head_ = 0;
  }

  // The caller keeps size() below the limit it was made with.
  void push_back(T&& v) {
    // Taken values are dropped from a full array only once they are half of
    // it or more, so at most one value is moved forward per value queued; a
    // fuller array grows instead, which keeps it within four times the limit.
    if (items_.size() == items_.capacity() && head_ > 0 && head_ * 2 >= items_.size()) {
      if constexpr (std::is_move_assignable_v<Stored>) {
        items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      } else {
        std::vector<Stored> kept;
        kept.reserve(items_.capacity());
        for (std::size_t i = head_; i < items_.size(); ++i) kept.push_back(std::move(items_[i]));
        items_.swap(kept);
      }
      head_ = 0;
    }
    if (items_.empty()) items_.reserve(std::min<std::size_t>(limit_, 8));
    if constexpr (std::is_same_v<Stored, T>) {
      items_.push_back(std::move(v));
    } else {
      items_.push_back(Stored{std::move(v)});
    }
  }
  void pop_front() {
    if (++head_ == items_.size()) clear();
  }

  // Appends up to `max` values to `out`. When `out` is empty and all there is
  // goes, the arrays are swapped: `out` has the values without a move, and
  // the queue keeps `out`'s room for what comes next.
  std::size_t take_into(std::vector<T>& out, std::size_t max) {
    const std::size_t n = std::min(max, size());
    if (n == 0) return 0;
    if constexpr (kAdoptable) {
      if (out.empty() && head_ == 0 && n == items_.size()) {
        out.swap(items_);
        return n;
      }
    }
    for (std::size_t i = 0; i < n; ++i) out.push_back(std::move(value(items_[head_ + i])));
    head_ += n;
    if (head_ == items_.size()) clear();
    return n;
  }

 private:
  void clear() {
    items_.clear();
    head_ = 0;
  }

  // A vector of bool holds no bools to refer to.
  struct Boxed {
    T v;
  };
  using Stored = std::conditional_t<std::is_same_v<T, bool>, Boxed, T>;
  static T& value(Stored& s) {
    if constexpr (std::is_same_v<Stored, T>) {
      return s;
    } else {
      return s.v;
    }
  }

  std::vector<Stored> items_;
  std::size_t head_ = 0;
  std::size_t limit_;
};

template <class T>
struct MpscState {
  using RecvOp = PendingOp<RecvResult<T>>;
  using SendOp = PendingOp<SendResult<T>>;

  explicit MpscState(std::size_t cap) : capacity(std::max<std::size_t>(cap, 1)), queue(capacity) {}

  std::mutex mu;
  const std::size_t capacity;
  QueuedValues<T> queue;
  std::size_t senders = 1;
  bool closed = false;
  std::atomic<std::uint64_t> next_op_id{0};
  std::atomic<unsigned> ready_streak{0};  // the receiver's; see recv_ready_or_wait
  WaitQueue<RecvResult<T>> receivers;
  WaitQueue<SendResult<T>, T> blocked_senders;
  WaitQueue<ChannelErrc> close_waiters;  // senders waiting for the queue to close
  WaitQueue<WaitResult> ready_waiters;   // the receiver, waiting for a value to be queued
  WaitQueue<WaitResult> room_waiters;    // senders waiting for room

  using WaitOps = std::vector<PendingOp<WaitResult>>;

  // Under the lock, once values were queued: the receiver waiting for them.
  void wake_ready_locked(WaitOps& out) {
    while (auto w = ready_waiters.pop_front()) out.push_back(std::move(w->op));
  }
  // Under the lock, once values were taken: the senders waiting for room.
  void wake_room_locked(WaitOps& out) {
    if (queue.size() >= capacity) return;
    while (auto w = room_waiters.pop_front()) out.push_back(std::move(w->op));
  }
  static void complete_all(WaitOps& ops, WaitResult r) {
    for (auto& op : ops) std::move(op).complete(r);
  }

  // Delivers `v` under the lock if the queue is open and not full; otherwise
  // returns it with the reason. `ready` receives a waiting receiver to complete.
  std::optional<SendError<T>> offer_locked(T&& v, std::optional<std::pair<RecvOp, T>>& ready) {
    if (closed) return SendError<T>{ChannelErrc::closed, std::move(v)};
    if (auto r = receivers.pop_front()) {
      ready.emplace(std::move(r->op), std::move(v));
      return std::nullopt;
    }
    if (queue.size() >= capacity) return SendError<T>{ChannelErrc::full, std::move(v)};
    queue.push_back(std::move(v));
    return std::nullopt;
  }

  SendResult<T> try_send(T&& v) {
    std::optional<std::pair<RecvOp, T>> ready;
    WaitOps woken;
    std::unique_lock lock(mu);
    auto err = offer_locked(std::move(v), ready);
    if (!err && !ready_waiters.empty()) wake_ready_locked(woken);
    lock.unlock();
    if (ready) std::move(ready->first).complete(std::move(ready->second));
    complete_all(woken, {});
    if (err) return std::unexpected(std::move(*err));
    return {};
  }

  // Queues values[from...] in order under one lock while there is room (the
  // first may go straight to a waiting receiver). Returns the index of the
  // first value left in `values` (its size when all went), or `closed`. All
  // of `values` that fits in an unused queue, with no receive waiting, is
  // queued as its array: `values` is then the queue's old one, empty.
  std::expected<std::size_t, ChannelErrc> try_send_many(std::vector<T>& values, std::size_t from) {
    std::optional<std::pair<RecvOp, T>> ready;
    WaitOps woken;
    std::unique_lock lock(mu);
    if (closed) return std::unexpected(ChannelErrc::closed);
    std::size_t i = from;
    if constexpr (QueuedValues<T>::kAdoptable) {
      if (from == 0 && !values.empty() && values.size() <= capacity && queue.unused() && receivers.empty() &&
          blocked_senders.empty()) {
        queue.adopt(values);
        wake_ready_locked(woken);
        lock.unlock();
        complete_all(woken, {});
        return 0;
      }
    }
    if (i < values.size()) {
      if (auto r = receivers.pop_front()) ready.emplace(std::move(r->op), std::move(values[i++]));
    }
    const std::size_t queued_from = i;
    for (; i < values.size() && queue.size() < capacity; ++i) queue.push_back(std::move(values[i]));
    if (i > queued_from) wake_ready_locked(woken);
    lock.unlock();
    if (ready) std::move(ready->first).complete(std::move(ready->second));
    complete_all(woken, {});
    return i;
  }

  void start_send(T&& v, SendOp op, std::uint64_t id) {
    std::optional<std::pair<RecvOp, T>> ready;
    WaitOps woken;
    std::unique_lock lock(mu);
    auto err = offer_locked(std::move(v), ready);
    if (err && err->code == ChannelErrc::full) {
      blocked_senders.push(id, std::move(op), std::move(err->value));
      return;
    }
    if (!err && !ready_waiters.empty()) wake_ready_locked(woken);
    lock.unlock();
    if (ready) std::move(ready->first).complete(std::move(ready->second));
    complete_all(woken, {});
    if (err) {
      std::move(op).complete(std::unexpected(std::move(*err)));
    } else {
      std::move(op).complete({});
    }
  }

  // Once the front value is taken: lets the oldest blocked sender into the
  // room, returning its operation to complete.
  std::optional<SendOp> let_in_locked() {
    auto s = blocked_senders.pop_front();
    if (!s) return std::nullopt;
    queue.push_back(std::move(s->payload));
    return std::move(s->op);
  }

  // Takes the front value and lets the oldest blocked sender into the room.
  RecvResult<T> take_locked(std::optional<SendOp>& unblocked, WaitOps& woken) {
    if (queue.empty()) return std::unexpected(RecvError{closed ? ChannelErrc::closed : ChannelErrc::empty});
    RecvResult<T> r(std::move(queue.front()));
    queue.pop_front();
    unblocked = let_in_locked();
    if (!room_waiters.empty()) wake_room_locked(woken);
    return r;
  }

  // Moves up to `max` queued values to the end of `out` under one lock, and
  // lets as many blocked senders into the room. Returns how many were moved;
  // with none, why (empty or closed).
  std::expected<std::size_t, RecvError> try_recv_many(std::vector<T>& out, std::size_t max) {
    std::vector<SendOp> unblocked;
    std::unique_lock lock(mu);
    // Moved straight from the queue (or handed over as its array), not
    // through a RecvResult of each. A blocked sender is let in per value
    // taken, behind what is left, and what it brought is taken too while
    // `max` allows: as if each value had been taken on its own.
    std::size_t n = 0;
    while (n < max) {
      const std::size_t got = queue.take_into(out, max - n);
      n += got;
      std::size_t let_in = 0;
      for (; let_in < got; ++let_in) {
        auto op = let_in_locked();
        if (!op) break;
        unblocked.push_back(std::move(*op));
      }
      if (let_in == 0) break;
    }
    const bool was_closed = closed;
    WaitOps woken;
    if (n > 0 && !room_waiters.empty()) wake_room_locked(woken);
    lock.unlock();
    for (auto& op : unblocked) std::move(op).complete({});
    complete_all(woken, {});
    if (n == 0) return std::unexpected(RecvError{was_closed ? ChannelErrc::closed : ChannelErrc::empty});
    return n;
  }

  RecvResult<T> try_recv() {
    std::optional<SendOp> unblocked;
    WaitOps woken;
    std::unique_lock lock(mu);
    RecvResult<T> r = take_locked(unblocked, woken);
    lock.unlock();
    if (unblocked) std::move(*unblocked).complete({});
    complete_all(woken, {});
    return r;
  }

  void start_recv(RecvOp op, std::uint64_t id) {
    std::optional<SendOp> unblocked;
    WaitOps woken;
    std::unique_lock lock(mu);
    RecvResult<T> r = take_locked(unblocked, woken);
    if (!r && r.error().code == ChannelErrc::empty) {
      receivers.push(id, std::move(op));
      return;
    }
    lock.unlock();
    if (unblocked) std::move(*unblocked).complete({});
    complete_all(woken, {});
    std::move(op).complete(std::move(r));
  }

  // Success once a value is queued (at once if one is), `closed` once the
  // queue is closed with nothing left in it.
  void start_wait_ready(PendingOp<WaitResult> op, std::uint64_t id) {
    std::unique_lock lock(mu);
    if (queue.empty() && !closed) {
      ready_waiters.push(id, std::move(op));
      return;
    }
    const bool ready = !queue.empty();
    lock.unlock();
    std::move(op).complete(ready ? WaitResult{} : std::unexpected(ChannelErrc::closed));
  }

  // Success once the queue has room (at once if it has), `closed` once it
  // is closed.
  void start_wait_room(PendingOp<WaitResult> op, std::uint64_t id) {
    std::unique_lock lock(mu);
    if (!closed && queue.size() >= capacity) {
      room_waiters.push(id, std::move(op));
      return;
    }
    const bool was_closed = closed;
    lock.unlock();
    std::move(op).complete(was_closed ? std::unexpected(ChannelErrc::closed) : WaitResult{});
  }

  // `drop_queued`: the receiver is gone, so nothing queued can be read.
  void close(bool drop_queued) {
    QueuedValues<T> dropped(capacity);
    std::vector<typename WaitQueue<SendResult<T>, T>::Entry> senders_out;
    std::vector<RecvOp> receivers_out;
    std::vector<PendingOp<ChannelErrc>> closed_out;
    WaitOps waits_out;
    {
      std::lock_guard lock(mu);
      closed = true;
      if (drop_queued) std::swap(dropped, queue);
      while (auto s = blocked_senders.pop_front()) senders_out.push_back(std::move(*s));
      // Receivers only wait on an empty queue, for values as for readiness.
      while (auto r = receivers.pop_front()) receivers_out.push_back(std::move(r->op));
      while (auto w = close_waiters.pop_front()) closed_out.push_back(std::move(w->op));
      wake_ready_locked(waits_out);
      while (auto w = room_waiters.pop_front()) waits_out.push_back(std::move(w->op));
    }
    for (auto& op : closed_out) std::move(op).complete(ChannelErrc::closed);
    complete_all(waits_out, std::unexpected(ChannelErrc::closed));
    for (auto& s : senders_out) {
      std::move(s.op).complete(std::unexpected(SendError<T>{ChannelErrc::closed, std::move(s.payload)}));
    }
    for (auto& op : receivers_out) std::move(op).complete(std::unexpected(RecvError{ChannelErrc::closed}));
  }

  void start_wait_closed(PendingOp<ChannelErrc> op, std::uint64_t id) {
    std::unique_lock lock(mu);
    if (!closed) {
      close_waiters.push(id, std::move(op));
      return;
    }
    lock.unlock();
    std::move(op).complete(ChannelErrc::closed);
  }

  void cancel(std::uint64_t id) {
    if (cancel_recv(mu, receivers, id)) return;
    std::unique_lock lock(mu);
    auto s = blocked_senders.take(id);
    auto w = s ? std::nullopt : close_waiters.take(id);
    auto ready = s || w ? std::nullopt : ready_waiters.take(id);
    auto room = s || w || ready ? std::nullopt : room_waiters.take(id);
    lock.unlock();
    if (s) std::move(s->op).complete(std::unexpected(SendError<T>{ChannelErrc::cancelled, std::move(s->payload)}));
    if (w) std::move(w->op).complete(ChannelErrc::cancelled);
    if (ready) std::move(ready->op).complete(std::unexpected(ChannelErrc::cancelled));
    if (room) std::move(room->op).complete(std::unexpected(ChannelErrc::cancelled));
  }
};

}  // namespace detail

template <class T>
class MpscSender {
 public:
  MpscSender(const MpscSender& o) : state_(o.state_) {
    std::lock_guard lock(state_->mu);
    ++state_->senders;
  }
  MpscSender(MpscSender&&) noexcept = default;
  MpscSender& operator=(MpscSender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~MpscSender() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mu);
      last = --state_->senders == 0;
    }
    if (last) state_->close(false);
  }

  // Delivers at once or fails with `full` or `closed`, handing the value back.
  SendResult<T> try_send(T value) const { return state_->try_send(std::move(value)); }
  // Moves values[from...] in while there is room, in order, under one lock.
  // Returns the index of the first value still in `values` (its size once
  // all went), or `closed` (nothing moved). All of `values` (from 0) that
  // fits in a queue holding nothing, with no receive waiting, becomes the
  // queue's array: `values` is then the old array, empty, and 0 is returned.
  std::expected<std::size_t, ChannelErrc> try_send_many(std::vector<T>& values, std::size_t from = 0) const {
    return state_->try_send_many(values, from);
  }

  // Waits for room. Completes with success, or SendError{closed|cancelled}.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto async_send(T value, Token&& token = {}) const {
    using State = detail::MpscState<T>;
    return detail::async_op<SendResult<T>>(
        state_, std::forward<Token>(token),
        [v = std::move(value)](State& s, detail::PendingOp<SendResult<T>> op, std::uint64_t id) mutable {
          s.start_send(std::move(v), std::move(op), id);
        });
  }

  // Completes once the queue has room (at once if it has), with `closed`
  // once it is closed, or with `cancelled`; it sends nothing, and another
  // sender may take the room first. A producer of batches waits so between
  // its try_send_many calls.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto async_wait_room(Token&& token = {}) const {
    using State = detail::MpscState<T>;
    return detail::async_op<WaitResult>(
        state_, std::forward<Token>(token),
        [](State& s, detail::PendingOp<WaitResult> op, std::uint64_t id) { s.start_wait_room(std::move(op), id); });
  }

  // Completes with `closed` once the queue is closed (the receiver dropped
  // or closed it, or close() was called), or with `cancelled`. A producer
  // that waits on something else races this to notice a departed reader.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto async_wait_closed(Token&& token = {}) const {
    using State = detail::MpscState<T>;
    return detail::async_op<ChannelErrc>(
        state_, std::forward<Token>(token),
        [](State& s, detail::PendingOp<ChannelErrc> op, std::uint64_t id) { s.start_wait_closed(std::move(op), id); });
  }

  void close() const { state_->close(false); }
  bool is_closed() const {
    std::lock_guard lock(state_->mu);
    return state_->closed;
  }

 private:
  template <class>
  friend struct Mpsc;
  explicit MpscSender(std::shared_ptr<detail::MpscState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::MpscState<T>> state_;
};

template <class T>
class MpscReceiver {
 public:
  MpscReceiver(MpscReceiver&&) noexcept = default;
  MpscReceiver& operator=(MpscReceiver&& o) noexcept {
    if (this != &o) {
      if (state_) state_->close(true);
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~MpscReceiver() {
    if (state_) state_->close(true);
  }

  // A value, or RecvError{empty} / {closed}.
  RecvResult<T> try_recv() { return state_->try_recv(); }
  // Up to `max` queued values appended to `out` under one lock, blocked
  // senders let in behind them. How many, or RecvError{empty} / {closed}.
  std::expected<std::size_t, RecvError> try_recv_many(std::vector<T>& out, std::size_t max) {
    return state_->try_recv_many(out, max);
  }

  // Completes with the next value, or RecvError{closed} once the queue is
  // closed and drained, or RecvError{cancelled}.
  template <class Token>
  auto async_recv(Token&& token) {
    return detail::async_op<RecvResult<T>>(state_, std::forward<Token>(token), start_recv());
  }
  // The same as an awaitable; what is already queued is taken without a
  // suspension (see detail::recv_ready_or_wait).
  boost::asio::awaitable<RecvResult<T>> async_recv(boost::asio::use_awaitable_t<> = {}) {
    return detail::recv_ready_or_wait<T>(
        state_, &state_->ready_streak, [](detail::MpscState<T>& s) { return s.try_recv(); }, start_recv());
  }

  // Completes once a value is queued (at once if one is), taking nothing,
  // with `closed` once the queue is closed and drained, or with `cancelled`.
  // A consumer of batches waits so and then takes with try_recv_many, which
  // lets a batch sent meanwhile into the empty queue arrive as its array.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto async_wait_ready(Token&& token = {}) {
    using State = detail::MpscState<T>;
    return detail::async_op<WaitResult>(
        state_, std::forward<Token>(token),
        [](State& s, detail::PendingOp<WaitResult> op, std::uint64_t id) { s.start_wait_ready(std::move(op), id); });
  }

  // Refuses further sends; what is queued can still be received.
  void close() { state_->close(false); }

 private:
  template <class>
  friend struct Mpsc;
  explicit MpscReceiver(std::shared_ptr<detail::MpscState<T>> s) : state_(std::move(s)) {}
  static auto start_recv() {
    return [](detail::MpscState<T>& s, detail::PendingOp<RecvResult<T>> op, std::uint64_t id) {
      s.start_recv(std::move(op), id);
    };
  }
  std::shared_ptr<detail::MpscState<T>> state_;
};

template <class T>
struct Mpsc {
  using Sender = MpscSender<T>;
  using Receiver = MpscReceiver<T>;

  // A capacity of 0 is taken as 1.
  static std::pair<Sender, Receiver> make(std::size_t capacity) {
    auto state = std::make_shared<detail::MpscState<T>>(capacity);
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace kalvex

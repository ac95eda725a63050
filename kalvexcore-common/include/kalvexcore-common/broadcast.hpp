#pragma once
// Broadcast<T>: a bounded ring of N values with any number of receivers.
//
// - send() never waits. It returns how many receivers the value reached; with
//   none it is dropped and 0 is returned.
// - A receiver sees the values sent after it subscribed, in send order.
// - A receiver that falls more than N values behind gets RecvError{lagged,
//   skipped} once, then continues from the oldest value still in the ring.
// - After close() (explicit, or the last Broadcast handle dropped) receivers
//   drain what is left and then get RecvError{closed}.
// Values are copied to each receiver; the last receiver to read a value gets
// it moved, and the ring slot is emptied then. Thread-safe; async_recv
// completes on the awaiting handler's executor and honours its cancellation
// slot (RecvError{cancelled}, nothing consumed).
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <mutex>
#include <span>
#include <type_traits>
#include <vector>

#include "kalvexcore-common/channel.hpp"
#include "kalvexcore-common/channel_detail.hpp"

namespace kalvex {

template <class T>
class BroadcastReceiver;

namespace detail {

template <class T>
struct BroadcastState {
  struct Slot {
    std::optional<T> value;
    std::uint64_t seq = 0;
    std::size_t unread = 0;  // receivers that may still read this seq
  };
  struct Cursor {
    std::uint64_t next = 0;
    std::size_t at = 0;  // next's slot, kept beside it so that a read needs no division
    std::atomic<unsigned> ready_streak{0};  // see recv_ready_or_wait
  };
  using Result = RecvResult<T>;
  using Ready = std::vector<std::pair<PendingOp<Result>, Result>>;
  using Room = std::expected<void, ChannelErrc>;

  explicit BroadcastState(std::size_t capacity) : ring(std::max<std::size_t>(capacity, 1)) {}

  std::mutex mu;
  std::vector<Slot> ring;
  std::uint64_t tail = 0;  // seq of the next value sent
  std::size_t tail_at = 0;  // its slot
  // Slots holding a value some receiver has yet to read. Changed under the
  // lock only, so without a read-modify-write (which would cost more than
  // the rest of a send); a sender pacing itself reads it without one.
  std::atomic<std::size_t> held{0};
  void add_held(std::ptrdiff_t d) {
    held.store(held.load(std::memory_order_relaxed) + static_cast<std::size_t>(d), std::memory_order_relaxed);
  }
  std::size_t senders = 1;
  std::size_t receivers = 0;
  bool closed = false;
  std::atomic<std::uint64_t> next_op_id{0};
  WaitQueue<Result, Cursor*> waiters;
  WaitQueue<Room, std::size_t> room_waiters;  // each with the level it waits for

  // Under the lock, once `held` went down: wakes those waiting for it. The
  // handlers are only posted, so nothing of theirs runs under the lock.
  void release_room_locked() {
    if (room_waiters.empty()) return;
    while (auto e = room_waiters.take_first_if([&](std::size_t level) { return held <= level; })) {
      std::move(e->op).complete({});
    }
  }

  std::uint64_t oldest() const { return tail > ring.size() ? tail - ring.size() : 0; }
  std::size_t slot_of(std::uint64_t seq) const { return static_cast<std::size_t>(seq % ring.size()); }
  std::size_t after(std::size_t at) const { return at + 1 == ring.size() ? 0 : at + 1; }

  Result take_locked(Cursor& c) {
    if (c.next == tail) return std::unexpected(RecvError{closed ? ChannelErrc::closed : ChannelErrc::empty});
    if (c.next < oldest()) {
      const std::uint64_t skipped = oldest() - c.next;
      c.next = oldest();
      c.at = slot_of(c.next);
      return std::unexpected(RecvError{ChannelErrc::lagged, skipped});
    }
    Slot& s = ring[c.at];
    assert(s.seq == c.next && s.value);
    ++c.next;
    c.at = after(c.at);
    if (--s.unread == 0) {
      add_held(-1);
      release_room_locked();
      // The value moves straight into the caller's result (a named result
      // would be moved once more on its way out); the slot is emptied after.
      const EmptiedAfter emptied{s.value};
      return Result(std::move(*s.value));
    }
    return Result(*s.value);
  }

  struct EmptiedAfter {
    std::optional<T>& value;
    ~EmptiedAfter() { value.reset(); }
  };

  static void complete_all(Ready& ready) {
    for (auto& [op, r] : ready) std::move(op).complete(std::move(r));
  }

  template <class U>
  void place_locked(U&& v) {
    Slot& s = ring[tail_at];
    if (!s.value) add_held(1);  // else a lagging receiver loses the value it held
    s.value.emplace(std::forward<U>(v));
    s.seq = tail++;
    tail_at = after(tail_at);
    s.unread = receivers;
  }

  std::size_t send(T&& v) { return send_many(std::span<T>(&v, 1)); }

  template <class U>
  std::size_t send_many(std::span<U> values) {
    Ready ready;
    std::size_t reached;
    {
      std::lock_guard lock(mu);
      if (closed || receivers == 0 || values.empty()) return 0;
      for (U& v : values) place_locked(std::move(v));
      reached = receivers;
      while (auto e = waiters.pop_front()) ready.emplace_back(std::move(e->op), take_locked(*e->payload));
    }
    complete_all(ready);
    return reached;
  }

  void close() {
    Ready ready;
    std::vector<PendingOp<Room>> room_out;
    {
      std::lock_guard lock(mu);
      closed = true;
      while (auto e = waiters.pop_front()) ready.emplace_back(std::move(e->op), take_locked(*e->payload));
      while (auto e = room_waiters.pop_front()) room_out.push_back(std::move(e->op));
    }
    complete_all(ready);
    for (auto& op : room_out) std::move(op).complete(std::unexpected(ChannelErrc::closed));
  }

  void start_wait_room(std::size_t level, PendingOp<Room> op, std::uint64_t id) {
    std::unique_lock lock(mu);
    if (!closed && held > level) {
      room_waiters.push(id, std::move(op), level);
      return;
    }
    const bool was_closed = closed && held > level;
    lock.unlock();
    if (was_closed) {
      std::move(op).complete(std::unexpected(ChannelErrc::closed));
    } else {
      std::move(op).complete({});
    }
  }

  void start_recv(Cursor& c, PendingOp<Result> op, std::uint64_t id) {
    recv_or_wait(mu, waiters, std::move(op), id, &c, [&] { return take_locked(c); });
  }

  void cancel(std::uint64_t id) {
    if (cancel_recv(mu, waiters, id)) return;
    std::unique_lock lock(mu);
    auto e = room_waiters.take(id);
    lock.unlock();
    if (e) std::move(e->op).complete(std::unexpected(ChannelErrc::cancelled));
  }

  // A receiver going away gives up its claim on every value it has not read,
  // so that those are freed once the others have read them.
  void unsubscribe(Cursor& c) {
    Ready ready;
    {
      std::lock_guard lock(mu);
      --receivers;
      for (std::uint64_t seq = std::max(c.next, oldest()); seq < tail; ++seq) {
        Slot& s = ring[slot_of(seq)];
        if (s.seq == seq && s.unread > 0 && --s.unread == 0 && s.value) {
          s.value.reset();
          add_held(-1);
        }
      }
      release_room_locked();
      while (auto e = waiters.take_first_if([&](Cursor* p) { return p == &c; })) {
        ready.emplace_back(std::move(e->op), std::unexpected(RecvError{ChannelErrc::closed}));
      }
    }
    complete_all(ready);
  }
};

}  // namespace detail

// The sending side; copies share one channel. Dropping the last copy closes it.
template <class T>
class Broadcast {
 public:
  explicit Broadcast(std::size_t capacity) : state_(std::make_shared<detail::BroadcastState<T>>(capacity)) {}
  Broadcast(const Broadcast& o) : state_(o.state_) { retain(); }
  Broadcast(Broadcast&& o) noexcept = default;
  Broadcast& operator=(Broadcast o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Broadcast() { release(); }

  // Called on a thread of a waiting receiver's own context, the receiver
  // resumes once the calling handler has returned (see detail::PendingOp): a
  // sender emitting many values in one go wakes it once, and it then takes
  // the whole burst.
  std::size_t send(T&& value) const { return state_->send(std::move(value)); }
  std::size_t send(const T& value) const { return state_->send(T(value)); }
  // Sends a value made from each of `values` (moved from) in order under one
  // lock, as many sends would; a waiting receiver is woken once, with the
  // first. Each value is made where the ring keeps it, so making it must not
  // throw. A receiver falls behind by the whole run at once: a run longer
  // than the capacity makes a receiver that was waiting lag.
  template <class U>
    requires std::is_nothrow_constructible_v<T, U&&>
  std::size_t send_many(std::span<U> values) const {
    return state_->send_many(values);
  }
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }
  void close() const { state_->close(); }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mu);
    return state_->receivers;
  }
  bool is_closed() const {
    std::lock_guard lock(state_->mu);
    return state_->closed;
  }
  std::size_t capacity() const noexcept { return state_->ring.size(); }
  // Values some receiver has yet to read: how far the slowest one is behind
  // (at most the capacity).
  std::size_t unread() const { return state_->held.load(std::memory_order_relaxed); }

  // Completes once at most `level` values are unread (the slowest receiver
  // has caught up that far; with no receivers nothing is unread), or with
  // `closed` (closed while more were unread) or `cancelled`. A sender that
  // must not outrun its receivers waits on it; the channel itself never waits.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto async_wait_unread_at_most(std::size_t level, Token&& token = {}) const {
    using State = detail::BroadcastState<T>;
    return detail::async_op<typename State::Room>(
        state_, std::forward<Token>(token),
        [level](State& s, detail::PendingOp<typename State::Room> op, std::uint64_t id) {
          s.start_wait_room(level, std::move(op), id);
        });
  }

 private:
  void retain() {
    std::lock_guard lock(state_->mu);
    ++state_->senders;
  }
  void release() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mu);
      last = --state_->senders == 0;
    }
    if (last) state_->close();
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
      cursor_ = std::move(o.cursor_);
    }
    return *this;
  }
  ~BroadcastReceiver() { release(); }

  RecvResult<T> try_recv() {
    std::lock_guard lock(state_->mu);
    return state_->take_locked(*cursor_);
  }

  // Completes with a value, RecvError{lagged, n}, {closed} or {cancelled}.
  template <class Token>
  auto async_recv(Token&& token) {
    return detail::async_op<RecvResult<T>>(state_, std::forward<Token>(token), start_recv());
  }
  // The same as an awaitable; what is already there is taken without a
  // suspension (see detail::recv_ready_or_wait).
  boost::asio::awaitable<RecvResult<T>> async_recv(boost::asio::use_awaitable_t<> = {}) {
    using State = detail::BroadcastState<T>;
    return detail::recv_ready_or_wait<T>(
        state_, &cursor_->ready_streak,
        [c = cursor_.get()](State& s) {
          std::lock_guard lock(s.mu);
          return s.take_locked(*c);
        },
        start_recv());
  }

 private:
  friend class Broadcast<T>;
  using Cursor = typename detail::BroadcastState<T>::Cursor;

  auto start_recv() const {
    return [c = cursor_.get()](detail::BroadcastState<T>& s, detail::PendingOp<RecvResult<T>> op, std::uint64_t id) {
      s.start_recv(*c, std::move(op), id);
    };
  }

  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mu);
    cursor_ = std::make_unique<Cursor>();
    cursor_->next = state_->tail;
    cursor_->at = state_->tail_at;
    ++state_->receivers;
  }
  void release() {
    if (state_ && cursor_) state_->unsubscribe(*cursor_);
    state_.reset();
    cursor_.reset();
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::unique_ptr<Cursor> cursor_;
};

}  // namespace kalvex

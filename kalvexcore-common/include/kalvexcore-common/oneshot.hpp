#pragma once
// OneShot<T>: a single result handed from one task to another.
//
// The sender sets the value once; the receiver awaits it once. A sender
// dropped without sending makes the receiver get RecvError{closed}; a send to
// a dropped receiver fails and hands the value back. Thread-safe; async_recv
// completes on the awaiting handler's executor and honours its cancellation
// slot (RecvError{cancelled}; a later receive still gets the value).
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <vector>

#include "kalvexcore-common/channel.hpp"
#include "kalvexcore-common/channel_detail.hpp"

namespace kalvex {

namespace detail {

template <class T>
struct OneShotState {
  std::mutex mu;
  std::optional<T> value;
  bool sent = false;
  bool sender_alive = true;
  bool receiver_alive = true;
  std::atomic<std::uint64_t> next_op_id{0};
  WaitQueue<RecvResult<T>> waiters;

  RecvResult<T> take_locked() {
    if (value) {
      RecvResult<T> r(std::move(*value));
      value.reset();
      return r;
    }
    if (sent || !sender_alive) return std::unexpected(RecvError{ChannelErrc::closed});
    return std::unexpected(RecvError{ChannelErrc::empty});
  }

  SendResult<T> send(T&& v) {
    std::unique_lock lock(mu);
    if (sent || !receiver_alive) return std::unexpected(SendError<T>{ChannelErrc::closed, std::move(v)});
    sent = true;
    auto w = waiters.pop_front();
    if (!w) {
      value.emplace(std::move(v));
      return {};
    }
    lock.unlock();
    std::move(w->op).complete(std::move(v));
    return {};
  }

  void drop_sender() {
    std::vector<PendingOp<RecvResult<T>>> out;
    {
      std::lock_guard lock(mu);
      sender_alive = false;
      if (sent) return;
      while (auto w = waiters.pop_front()) out.push_back(std::move(w->op));
    }
    for (auto& op : out) std::move(op).complete(std::unexpected(RecvError{ChannelErrc::closed}));
  }

  void start_recv(PendingOp<RecvResult<T>> op, std::uint64_t id) {
    recv_or_wait(mu, waiters, std::move(op), id, NoPayload{}, [&] { return take_locked(); });
  }

  void cancel(std::uint64_t id) { cancel_recv(mu, waiters, id); }
};

}  // namespace detail

template <class T>
class OneShotSender {
 public:
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      if (state_) state_->drop_sender();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneShotSender() {
    if (state_) state_->drop_sender();
  }

  // Fails with `closed`, handing the value back, when a value was already
  // sent or the receiver is gone.
  SendResult<T> send(T value) { return state_->send(std::move(value)); }

  // The receiver is gone: nobody will read a result.
  bool is_closed() const {
    std::lock_guard lock(state_->mu);
    return !state_->receiver_alive;
  }

 private:
  template <class>
  friend struct OneShot;
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneShotReceiver() { release(); }

  // The value, or RecvError{empty} while none was sent, or {closed} when none
  // will come (sender dropped, or the value was already taken).
  RecvResult<T> try_recv() {
    std::lock_guard lock(state_->mu);
    return state_->take_locked();
  }

  template <class Token = boost::asio::use_awaitable_t<>>
  auto async_recv(Token&& token = {}) {
    using State = detail::OneShotState<T>;
    return detail::async_op<RecvResult<T>>(
        state_, std::forward<Token>(token),
        [](State& s, detail::PendingOp<RecvResult<T>> op, std::uint64_t id) { s.start_recv(std::move(op), id); });
  }

 private:
  template <class>
  friend struct OneShot;
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
  void release() {
    if (!state_) return;
    std::optional<T> dropped;
    {
      std::lock_guard lock(state_->mu);
      state_->receiver_alive = false;
      if (state_->value) {
        dropped.emplace(std::move(*state_->value));
        state_->value.reset();
      }
    }
    state_.reset();
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
struct OneShot {
  using Sender = OneShotSender<T>;
  using Receiver = OneShotReceiver<T>;

  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<detail::OneShotState<T>>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace kalvex

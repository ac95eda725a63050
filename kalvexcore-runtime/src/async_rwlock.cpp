#include "kalvexcore-runtime/async_rwlock.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>

namespace kalvexcore_runtime {

namespace asio = boost::asio;

// As with AsyncMutex, a grant travels through the waiter's own one-slot
// channel, so it is never lost between the decision and the wait.
struct AsyncRwLock::Waiter {
  Waiter(const asio::any_io_executor& ex, bool w) : ch(ex, 1), writer(w) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch;
  const bool writer;
  bool granted = false;  // guarded by the lock's m_
};

AsyncRwLock::ReadGuard& AsyncRwLock::ReadGuard::operator=(ReadGuard&& o) noexcept {
  if (this != &o) {
    unlock();
    l_ = o.l_;
    o.l_ = nullptr;
  }
  return *this;
}

void AsyncRwLock::ReadGuard::unlock() {
  if (l_) {
    l_->release_read();
    l_ = nullptr;
  }
}

AsyncRwLock::WriteGuard& AsyncRwLock::WriteGuard::operator=(WriteGuard&& o) noexcept {
  if (this != &o) {
    unlock();
    l_ = o.l_;
    o.l_ = nullptr;
  }
  return *this;
}

void AsyncRwLock::WriteGuard::unlock() {
  if (l_) {
    l_->release_write();
    l_ = nullptr;
  }
}

AsyncRwLock::ReadGuard AsyncRwLock::try_read() {
  std::lock_guard lk(m_);
  if (writer_ || !waiters_.empty()) return ReadGuard{};
  ++readers_;
  return ReadGuard{this};
}

AsyncRwLock::WriteGuard AsyncRwLock::try_write() {
  std::lock_guard lk(m_);
  if (writer_ || readers_ > 0 || !waiters_.empty()) return WriteGuard{};
  writer_ = true;
  return WriteGuard{this};
}

asio::awaitable<void> AsyncRwLock::wait(bool writer) {
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lk(m_);
    const bool free_now = waiters_.empty() && !writer_ && (!writer || readers_ == 0);
    if (free_now) {
      if (writer) {
        writer_ = true;
      } else {
        ++readers_;
      }
      co_return;
    }
    w = std::make_shared<Waiter>(co_await asio::this_coro::executor, writer);
    waiters_.push_back(w);
  }
  boost::system::error_code ec;
  co_await w->ch.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  std::deque<std::shared_ptr<Waiter>> granted;
  {
    std::lock_guard lk(m_);
    if (w->granted) co_return;
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
    // A writer leaving the head may unblock readers queued behind it.
    grant_locked(granted);
  }
  wake(granted);
  throw boost::system::system_error(ec ? ec : asio::error::operation_aborted);
}

asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  co_await wait(false);
  co_return ReadGuard{this};
}

asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  co_await wait(true);
  co_return WriteGuard{this};
}

void AsyncRwLock::grant_locked(std::deque<std::shared_ptr<Waiter>>& granted) {
  while (!waiters_.empty() && !writer_) {
    auto& head = waiters_.front();
    if (head->writer) {
      if (readers_ > 0) return;
      writer_ = true;
    } else {
      ++readers_;
    }
    head->granted = true;
    granted.push_back(std::move(head));
    waiters_.pop_front();
  }
}

void AsyncRwLock::wake(std::deque<std::shared_ptr<Waiter>>& granted) {
  for (auto& w : granted) w->ch.try_send(boost::system::error_code{});
}

void AsyncRwLock::release_read() {
  std::deque<std::shared_ptr<Waiter>> granted;
  {
    std::lock_guard lk(m_);
    --readers_;
    grant_locked(granted);
  }
  wake(granted);
}

void AsyncRwLock::release_write() {
  std::deque<std::shared_ptr<Waiter>> granted;
  {
    std::lock_guard lk(m_);
    writer_ = false;
    grant_locked(granted);
  }
  wake(granted);
}

}  // namespace kalvexcore_runtime

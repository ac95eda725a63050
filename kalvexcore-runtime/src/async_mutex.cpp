#include "kalvexcore-runtime/async_mutex.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>

namespace kalvexcore_runtime {

namespace asio = boost::asio;

// Ownership is handed to a waiter through its own one-slot channel: a grant
// that arrives before the waiter starts waiting stays buffered, and a waiter
// that is cancelled either leaves the queue or, if the grant won the race,
// takes the mutex after all.
struct AsyncMutex::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : ch(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch;
  bool granted = false;  // guarded by the mutex's m_
};

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    unlock();
    m_ = o.m_;
    o.m_ = nullptr;
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  if (m_) {
    m_->release();
    m_ = nullptr;
  }
}

bool AsyncMutex::locked() const {
  std::lock_guard lk(m_);
  return locked_;
}

AsyncMutex::Guard AsyncMutex::try_lock() {
  std::lock_guard lk(m_);
  if (locked_) return Guard{};
  locked_ = true;
  return Guard{this};
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lk(m_);
    if (!locked_) {
      locked_ = true;
      co_return Guard{this};
    }
    w = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    waiters_.push_back(w);
  }
  boost::system::error_code ec;
  co_await w->ch.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  {
    std::lock_guard lk(m_);
    if (w->granted) co_return Guard{this};
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
  }
  throw boost::system::system_error(ec ? ec : asio::error::operation_aborted);
}

void AsyncMutex::release() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lk(m_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // Ownership passes straight to the first waiter; the mutex stays locked.
    next = std::move(waiters_.front());
    waiters_.pop_front();
    next->granted = true;
  }
  next->ch.try_send(boost::system::error_code{});
}

}  // namespace kalvexcore_runtime

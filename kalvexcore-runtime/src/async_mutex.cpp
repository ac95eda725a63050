#include "kalvexcore-runtime/async_mutex.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>

namespace kalvexcore_runtime {

namespace asio = boost::asio;

struct AsyncMutex::Waiter {
  asio::any_completion_handler<void(boost::system::error_code)> handler;
};

namespace {

void complete_waiter(asio::any_completion_handler<void(boost::system::error_code)> h,
                     boost::system::error_code ec) {
  auto ex = asio::prefer(asio::get_associated_executor(h), asio::execution::blocking.never);
  ex.execute([h = std::move(h), ec]() mutable { std::move(h)(ec); });
}

}  // namespace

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
  {
    std::lock_guard lk(m_);
    if (!locked_) {
      locked_ = true;
      co_return Guard{this};
    }
  }
  auto initiate = [this](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto waiter = std::make_shared<Waiter>();
    std::unique_lock lk(m_);
    if (!locked_) {
      // Released between the fast path and here: take it at once.
      locked_ = true;
      lk.unlock();
      complete_waiter(std::move(handler), {});
      return;
    }
    if (slot.is_connected()) {
      std::weak_ptr<Waiter> weak = waiter;
      slot.assign([this, weak](asio::cancellation_type) {
        auto w = weak.lock();
        if (!w) return;
        std::unique_lock lk2(m_);
        auto it = std::find(waiters_.begin(), waiters_.end(), w);
        if (it == waiters_.end()) return;  // already granted
        waiters_.erase(it);
        auto h = std::move(w->handler);
        lk2.unlock();
        complete_waiter(std::move(h), asio::error::operation_aborted);
      });
    }
    waiter->handler = std::move(handler);
    waiters_.push_back(std::move(waiter));
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
      initiate, asio::use_awaitable);
  co_return Guard{this};
}

void AsyncMutex::release() {
  std::unique_lock lk(m_);
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // Ownership passes straight to the first waiter; the mutex stays locked.
  auto w = std::move(waiters_.front());
  waiters_.pop_front();
  auto h = std::move(w->handler);
  lk.unlock();
  complete_waiter(std::move(h), {});
}

}  // namespace kalvexcore_runtime

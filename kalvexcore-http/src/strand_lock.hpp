#pragma once
// A lock for coroutines on one strand: the writes of all kinds (data, ping,
// close) to one WebSocket stream must not overlap. Taken at once when free;
// waiters get it in the order they asked.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>

namespace kalvex::http::detail {

class StrandLock {
 public:
  boost::asio::awaitable<void> acquire() {
    if (!locked_) {
      locked_ = true;
      co_return;
    }
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this](auto handler) { waiters_.emplace_back(std::move(handler)); }, boost::asio::use_awaitable);
  }
  // Hands the lock to the next waiter, which resumes later on the strand.
  template <class Strand>
  void release(const Strand& strand) {
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    boost::asio::post(strand, [h = std::move(next)]() mutable { std::move(h)(); });
  }

 private:
  bool locked_ = false;
  std::deque<boost::asio::any_completion_handler<void()>> waiters_;
};

}  // namespace kalvex::http::detail

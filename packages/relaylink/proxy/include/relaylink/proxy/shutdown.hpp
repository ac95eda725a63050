#pragma once
// `shutdown`: a one-shot completion signal. complete() fires it once; every
// waiter, those already waiting and later ones, then proceeds. Any thread.
//
//   auto done = std::make_shared<Shutdown>();
//   co_await done->async_wait(asio::use_awaitable);   // in a coroutine
//   done->wait();                                     // on a thread of the host
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace relaylink::proxy {

class Shutdown {
 public:
  void complete() {
    std::vector<std::function<void()>> waiters;
    {
      std::lock_guard lock(mu_);
      if (fired_) return;
      fired_ = true;
      waiters.swap(waiters_);
    }
    cv_.notify_all();
    for (auto& w : waiters) w();
  }

  bool done() const {
    std::lock_guard lock(mu_);
    return fired_;
  }

  // Blocks the calling thread; never call it on a thread of the library.
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return fired_; });
  }

  // Completes on the waiter's executor once fired. Not cancellable: whoever
  // waits must be sure that the signal fires.
  template <class Token>
  auto async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, void()>(
        [this](auto handler) {
          auto ex = boost::asio::get_associated_executor(handler);
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          std::unique_lock lock(mu_);
          if (fired_) {
            lock.unlock();
            boost::asio::post(ex, [h] { std::move (*h)(); });
            return;
          }
          waiters_.push_back([ex, h] { boost::asio::post(ex, [h] { std::move (*h)(); }); });
        },
        token);
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
  std::vector<std::function<void()>> waiters_;
};

using ShutdownPtr = std::shared_ptr<Shutdown>;

}  // namespace relaylink::proxy

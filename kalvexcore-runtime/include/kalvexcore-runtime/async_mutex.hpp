#pragma once
// A mutex for coroutines: a task that waits for it suspends instead of
// blocking its thread, and a waiting task that is cancelled (its caller
// abandoned the call) leaves the queue without ever owning the mutex.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace kalvexcore_runtime {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
    Guard& operator=(Guard&& o) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }
    void unlock();
    bool owns_lock() const { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Suspends until the mutex is owned; throws operation_aborted when the
  // calling coroutine is cancelled while it waits.
  boost::asio::awaitable<Guard> lock();
  // Takes the mutex when it is free; never waits.
  Guard try_lock();
  bool locked() const;

 private:
  struct Waiter;
  void release();

  mutable std::mutex m_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace kalvexcore_runtime

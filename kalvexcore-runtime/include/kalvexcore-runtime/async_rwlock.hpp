#pragma once
// A reader-writer lock for coroutines. Readers share it, a writer owns it
// alone; waiters are served in arrival order (a waiting writer holds back
// readers that come after it, so a stream of readers cannot starve it).
// A waiting task that is cancelled leaves the queue without ever owning the
// lock; the try_ forms never wait, for callers that must not block (kill).
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

namespace kalvexcore_runtime {

class AsyncRwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard() = default;
    explicit ReadGuard(AsyncRwLock* l) : l_(l) {}
    ReadGuard(ReadGuard&& o) noexcept : l_(o.l_) { o.l_ = nullptr; }
    ReadGuard& operator=(ReadGuard&& o) noexcept;
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    ~ReadGuard() { unlock(); }
    void unlock();
    bool owns_lock() const { return l_ != nullptr; }

   private:
    AsyncRwLock* l_ = nullptr;
  };

  class WriteGuard {
   public:
    WriteGuard() = default;
    explicit WriteGuard(AsyncRwLock* l) : l_(l) {}
    WriteGuard(WriteGuard&& o) noexcept : l_(o.l_) { o.l_ = nullptr; }
    WriteGuard& operator=(WriteGuard&& o) noexcept;
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    ~WriteGuard() { unlock(); }
    void unlock();
    bool owns_lock() const { return l_ != nullptr; }

   private:
    AsyncRwLock* l_ = nullptr;
  };

  AsyncRwLock() = default;
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  // Suspend until the lock is held; throw operation_aborted when the
  // calling coroutine is cancelled while it waits.
  boost::asio::awaitable<ReadGuard> read();
  boost::asio::awaitable<WriteGuard> write();
  // Take the lock when it is free now; an empty guard otherwise.
  ReadGuard try_read();
  WriteGuard try_write();

 private:
  struct Waiter;
  void release_read();
  void release_write();
  // Grants the lock to the waiters at the head of the queue that can have it.
  void grant_locked(std::deque<std::shared_ptr<Waiter>>& granted);
  static void wake(std::deque<std::shared_ptr<Waiter>>& granted);
  boost::asio::awaitable<void> wait(bool writer);

  std::mutex m_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace kalvexcore_runtime

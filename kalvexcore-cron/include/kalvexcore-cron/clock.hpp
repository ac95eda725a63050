#pragma once
// The time source of the scheduled-job timers and leases: the wall clock
// that plans occurrences and a monotonic clock that timers wait on. Tests
// drive both by hand (tests/support/manual_clock.hpp).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>

namespace kalvexcore_cron {

class CronClock {
 public:
  // One waiter at a time. cancel() may be called from any thread, also before
  // or while a wait runs, and ends it (and every later wait) with false.
  class Sleeper {
   public:
    virtual ~Sleeper() = default;
    // True once steady_ms() >= at; false when cancelled.
    virtual boost::asio::awaitable<bool> sleep_until(std::int64_t steady_at) = 0;
    virtual void cancel() = 0;
  };

  virtual ~CronClock() = default;
  // Milliseconds since the Unix epoch (timestamp::now_ms for the system).
  virtual std::int64_t now_ms() const = 0;
  // Monotonic milliseconds from an arbitrary start.
  virtual std::int64_t steady_ms() const = 0;
  // A sleeper whose waits complete on `executor` (a strand for the timers).
  virtual std::shared_ptr<Sleeper> make_sleeper(boost::asio::any_io_executor executor) = 0;
};

std::shared_ptr<CronClock> system_cron_clock();

}  // namespace kalvexcore_cron

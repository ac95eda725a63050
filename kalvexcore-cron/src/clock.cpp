#include "kalvexcore-cron/clock.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "kalvexcore-common/timestamp.hpp"

namespace kalvexcore_cron {

namespace {

std::int64_t steady_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Waits on an Asio timer. The wait and the cancellation meet on the
// executor the sleeper was made for (a strand), so a cancel that arrives
// between the flag check and the start of the wait still stops it.
class TimerSleeper final : public CronClock::Sleeper, public std::enable_shared_from_this<TimerSleeper> {
 public:
  explicit TimerSleeper(boost::asio::any_io_executor ex) : ex_(ex), timer_(ex) {}

  boost::asio::awaitable<bool> sleep_until(std::int64_t steady_at) override {
    while (!cancelled_.load()) {
      const std::int64_t left = steady_at - steady_now_ms();
      if (left <= 0) co_return true;
      // Long waits in pieces: no duration overflows the timer's clock.
      timer_.expires_after(std::chrono::milliseconds(std::min<std::int64_t>(left, 86'400'000)));
      if (cancelled_.load()) break;
      boost::system::error_code ec;
      co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    co_return false;
  }

  void cancel() override {
    cancelled_.store(true);
    boost::asio::post(ex_, [self = shared_from_this()] { self->timer_.cancel(); });
  }

 private:
  boost::asio::any_io_executor ex_;
  boost::asio::steady_timer timer_;
  std::atomic<bool> cancelled_{false};
};

class SystemCronClock final : public CronClock {
 public:
  std::int64_t now_ms() const override { return kalvex::timestamp::now_ms(); }
  std::int64_t steady_ms() const override { return steady_now_ms(); }
  std::shared_ptr<Sleeper> make_sleeper(boost::asio::any_io_executor executor) override {
    return std::make_shared<TimerSleeper>(std::move(executor));
  }
};

}  // namespace

std::shared_ptr<CronClock> system_cron_clock() {
  static const auto clock = std::make_shared<SystemCronClock>();
  return clock;
}

}  // namespace kalvexcore_cron

#pragma once
// A clock that moves only when the test says so: advance() moves the wall and
// the monotonic clock together and wakes the sleepers whose time has come,
// earliest first. set_wall() jumps the wall clock alone.
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "kalvexcore-cron/clock.hpp"

namespace kalvexcore_cron::testing {

class ManualCronClock final : public CronClock, public std::enable_shared_from_this<ManualCronClock> {
 public:
  explicit ManualCronClock(std::int64_t wall) : wall_(wall) {}

  std::int64_t now_ms() const override { return wall_.load(); }
  std::int64_t steady_ms() const override { return steady_.load(); }

  class ManualSleeper final : public Sleeper, public std::enable_shared_from_this<ManualSleeper> {
   public:
    ManualSleeper(std::shared_ptr<ManualCronClock> clock, boost::asio::any_io_executor ex)
        : clock_(std::move(clock)), ex_(ex), timer_(ex) {}

    boost::asio::awaitable<bool> sleep_until(std::int64_t at) override {
      while (!cancelled_.load()) {
        if (clock_->steady_ms() >= at) co_return true;
        timer_.expires_at(boost::asio::steady_timer::time_point::max());
        clock_->enlist(shared_from_this(), at);
        if (cancelled_.load() || clock_->steady_ms() >= at) {
          clock_->drop(this);
          continue;
        }
        boost::system::error_code ec;
        co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        clock_->drop(this);
      }
      co_return false;
    }
    void cancel() override {
      cancelled_.store(true);
      wake();
    }
    void wake() {
      boost::asio::post(ex_, [self = shared_from_this()] { self->timer_.cancel(); });
    }

   private:
    std::shared_ptr<ManualCronClock> clock_;
    boost::asio::any_io_executor ex_;
    boost::asio::steady_timer timer_;
    std::atomic<bool> cancelled_{false};
  };

  std::shared_ptr<Sleeper> make_sleeper(boost::asio::any_io_executor ex) override {
    return std::make_shared<ManualSleeper>(shared_from_this(), std::move(ex));
  }

  void advance(std::int64_t ms) {
    std::vector<std::pair<std::int64_t, std::shared_ptr<ManualSleeper>>> due;
    {
      std::lock_guard lock(mu_);
      steady_ += ms;
      wall_ += ms;
      for (auto it = waiting_.begin(); it != waiting_.end();) {
        if (it->first <= steady_.load()) {
          due.push_back(*it);
          it = waiting_.erase(it);
        } else {
          ++it;
        }
      }
    }
    std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [at, sleeper] : due) sleeper->wake();
  }
  void set_wall(std::int64_t wall) { wall_.store(wall); }
  std::size_t waiting() const {
    std::lock_guard lock(mu_);
    return waiting_.size();
  }

 private:
  void enlist(std::shared_ptr<ManualSleeper> s, std::int64_t at) {
    std::lock_guard lock(mu_);
    waiting_.emplace_back(at, std::move(s));
  }
  void drop(ManualSleeper* s) {
    std::lock_guard lock(mu_);
    std::erase_if(waiting_, [s](const auto& e) { return e.second.get() == s; });
  }

  std::atomic<std::int64_t> wall_;
  std::atomic<std::int64_t> steady_{1'000'000};
  mutable std::mutex mu_;
  std::vector<std::pair<std::int64_t, std::shared_ptr<ManualSleeper>>> waiting_;
};

}  // namespace kalvexcore_cron::testing

#include "kalvexcore-common/blocking.hpp"

#include <chrono>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <string>
#include <thread>

#include "kalvex-testing/run_coroutine.hpp"
#include "kalvexcore-common/serialized.hpp"

namespace {

namespace asio = boost::asio;

struct LifeCount {
  static inline std::atomic<int> alive = 0;
  std::string text;
  explicit LifeCount(std::string t) : text(std::move(t)) { ++alive; }
  LifeCount(const LifeCount& o) : text(o.text) { ++alive; }
  LifeCount(LifeCount&& o) noexcept : text(std::move(o.text)) { ++alive; }
  ~LifeCount() { --alive; }
};

// A work function owning non-trivial state must be destroyed exactly once,
// and run off the caller's thread.
TEST(BlockingTest, RunsOnThePoolAndDestroysItsWorkOnce) {
  asio::io_context ctx;
  std::thread::id io_thread;
  std::thread::id work_thread;
  std::string result;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        io_thread = std::this_thread::get_id();
        auto work = [state = LifeCount(std::string(64, 'x')), &work_thread] {
          work_thread = std::this_thread::get_id();
          return state.text;
        };
        result = co_await kalvex::blocking(std::move(work));
        EXPECT_EQ(std::this_thread::get_id(), io_thread) << "resumed on the caller's executor";
      },
      kalvex::testkit::report_exception);
  ASSERT_TRUE(kalvex::testkit::run_context(ctx, {.threads = 1}));
  EXPECT_EQ(result, std::string(64, 'x'));
  EXPECT_NE(work_thread, io_thread);
  // The pool thread may still be dropping its copy just after the caller has
  // resumed; a double destroy would drive the count below zero instead.
  for (int i = 0; i < 500 && LifeCount::alive > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(LifeCount::alive, 0);
}

// A caller cancelled while its work waits for a pool thread (here: the other
// branch of a race finishes first) must get the work's result or its own
// cancellation, never take the process down with an exception thrown on the
// pool.
TEST(BlockingTest, ACallerCancelledBeforeTheWorkStartsIsSafe) {
  using namespace boost::asio::experimental::awaitable_operators;
  asio::io_context ctx;
  int rounds = 0;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto ready = []() -> asio::awaitable<int> { co_return 2; };
        for (int i = 0; i < 300; ++i) {
          auto slow = [] {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            return 1;
          };
          // Usually the ready branch wins and the work is cancelled while
          // it waits for a pool thread; either winner is fine.
          auto first = co_await kalvex::serialized(kalvex::blocking(std::move(slow)) || ready());
          EXPECT_EQ(first.index() == 0 ? std::get<0>(first) : std::get<1>(first), first.index() == 0 ? 1 : 2);
          ++rounds;
        }
      },
      kalvex::testkit::report_exception);
  ASSERT_TRUE(kalvex::testkit::run_context(ctx, {.threads = 2}));
  EXPECT_EQ(rounds, 300);
}

}  // namespace

// Groups of awaitables (a || b, a && b) awaited on a multi-threaded runtime.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "kalvex-testing/run_coroutine.hpp"
#include "kalvexcore-common/serialized.hpp"
#include "kalvexcore-common/shutdown.hpp"

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using kalvex::serialized;
using kalvex::ShutdownSignal;
using kalvex::testkit::report_exception;
using kalvex::testkit::run_context;

// Work that keeps re-arming a timer, so its cancellation handler is
// installed and cleared over and over while the other branch may win.
asio::awaitable<void> busy_work() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(1us);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<int> value_after(std::chrono::milliseconds delay, int value) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  co_return value;
}

asio::awaitable<int> fails_after(std::chrono::milliseconds delay) {
  co_await value_after(delay, 0);
  throw std::runtime_error("branch failed");
}

// Busy work raced against a shutdown triggered from another thread, many
// times over on six threads, with every task spawned on the plain
// executor: without the strand the loser's cancellation lands while its
// own thread is re-arming the timer, and the process crashes within a few
// rounds.
TEST(Serialized, RacesEndCleanlyWhenTheWinnerFinishesOnAnotherThread) {
  for (int round = 0; round < 200; ++round) {
    asio::io_context ctx;
    ShutdownSignal shutdown;
    std::atomic<int> ended = 0;
    constexpr int kTasks = 16;
    for (int i = 0; i < kTasks; ++i) {
      asio::co_spawn(
          ctx, [&]() -> asio::awaitable<void> { co_await serialized(busy_work() || shutdown.async_wait()); },
          [&](std::exception_ptr e) {
            report_exception(e);
            ++ended;
          });
    }
    std::thread trigger([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(100 + (round % 7) * 50));
      shutdown.trigger();
    });
    const bool finished = run_context(ctx, {.threads = 6});
    trigger.join();
    ASSERT_TRUE(finished) << "round " << round;
    ASSERT_EQ(ended, kTasks) << "round " << round;
  }
}

asio::awaitable<void> tick(std::chrono::microseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

// Nested groups whose branches finish at nearly the same moment: the outer
// winner cancels an inner group that is finishing on its own strand just
// then. The cancellation must reach the inner group while it runs and must
// do nothing once it has finished (forwarding it through a pointer into the
// finished operation crashed).
TEST(Serialized, CancellationRacingTheEndOfANestedGroupIsHarmless) {
  asio::io_context ctx;
  std::atomic<int> ended = 0;
  constexpr int kTasks = 16;
  for (int t = 0; t < kTasks; ++t) {
    asio::co_spawn(
        ctx,
        [t]() -> asio::awaitable<void> {
          for (int i = 0; i < 300; ++i) {
            const auto a = std::chrono::microseconds((i + t) % 5 * 10);
            const auto b = std::chrono::microseconds((i * 7 + t) % 5 * 10);
            co_await serialized(serialized(tick(a) || tick(b)) || tick(std::chrono::microseconds(20)));
          }
        },
        [&](std::exception_ptr e) {
          report_exception(e);
          ++ended;
        });
  }
  ASSERT_TRUE(run_context(ctx, {.threads = 6}));
  EXPECT_EQ(ended, kTasks);
}

TEST(Serialized, ResultsAndExceptionsReachTheCaller) {
  asio::io_context ctx;
  asio::co_spawn(
      ctx,
      []() -> asio::awaitable<void> {
        auto first = co_await serialized(value_after(1ms, 1) || value_after(10s, 2));
        EXPECT_EQ(first.index(), 0u);
        EXPECT_EQ(std::get<0>(first), 1);

        auto both = co_await serialized(value_after(2ms, 3) && value_after(1ms, 4));
        EXPECT_EQ(both, std::make_tuple(3, 4));

        // A failing branch of && cancels the other, and the failure reaches
        // the caller (with the loser's abort, as Asio bundles them).
        const auto start = std::chrono::steady_clock::now();
        EXPECT_ANY_THROW(co_await serialized(fails_after(1ms) && value_after(10s, 5)));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

        co_await serialized(busy_work() || value_after(1ms, 6));
      },
      report_exception);
  EXPECT_TRUE(run_context(ctx, {.threads = 4}));
}

TEST(Serialized, TheCallersCancellationReachesTheGroup) {
  asio::io_context ctx;
  asio::cancellation_signal cancel;
  std::atomic<bool> resumed = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        try {
          co_await serialized(value_after(1h, 1) || value_after(1h, 2));
        } catch (const std::exception&) {
          // Both branches were aborted.
        }
        resumed = true;
      },
      asio::bind_cancellation_slot(cancel.slot(), report_exception));
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    asio::post(ctx, [&] { cancel.emit(asio::cancellation_type::terminal); });
  });
  EXPECT_TRUE(run_context(ctx, {.limit = std::chrono::seconds(10), .threads = 4}));
  canceller.join();
  EXPECT_TRUE(resumed);
}

}  // namespace

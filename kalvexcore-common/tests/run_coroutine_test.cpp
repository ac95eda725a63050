// The shared coroutine runner of the tests: results and exceptions come back,
// and a coroutine that hangs fails its test instead of the whole run.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <stdexcept>

#include "kalvex-testing/run_coroutine.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kalvex::testkit::CoroutineTimeout;
using kalvex::testkit::run_coroutine;

asio::awaitable<int> answer_after(std::chrono::milliseconds delay) {
  asio::steady_timer t(co_await asio::this_coro::executor, delay);
  co_await t.async_wait(asio::use_awaitable);
  co_return 42;
}

asio::awaitable<void> throws() {
  co_await answer_after(1ms);
  throw std::runtime_error("boom");
}

// Waits an hour; records that it was unwound.
asio::awaitable<void> hangs(bool& unwound) {
  struct Mark {
    bool& flag;
    ~Mark() { flag = true; }
  } mark{unwound};
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await t.async_wait(asio::use_awaitable);
}

TEST(RunCoroutine, ReturnsResultsAndRethrowsExceptions) {
  EXPECT_EQ(run_coroutine(answer_after(1ms)), 42);
  EXPECT_EQ(run_coroutine(answer_after(1ms), {.threads = 3}), 42);
  EXPECT_THROW(run_coroutine(throws()), std::runtime_error);
  // The test's own context can serve one coroutine after another.
  asio::io_context ctx;
  EXPECT_EQ(run_coroutine(ctx, answer_after(1ms)), 42);
  EXPECT_EQ(run_coroutine(ctx, answer_after(2ms)), 42);
}

TEST(RunCoroutine, AHangingCoroutineFailsTheTestAndIsCancelled) {
  bool unwound = false;
  bool ended_body = false;
  EXPECT_NONFATAL_FAILURE(
      {
        try {
          run_coroutine(hangs(unwound), {.limit = 200ms});
          ended_body = true;
        } catch (const CoroutineTimeout&) {
        }
      },
      "the coroutine did not finish within 200 ms");
  EXPECT_FALSE(ended_body) << "the test body does not go on with a missing result";
  EXPECT_TRUE(unwound) << "the coroutine was cancelled and unwound";
  // The suite runs on: the next coroutine is served as usual.
  EXPECT_EQ(run_coroutine(answer_after(1ms)), 42);
}

TEST(RunCoroutine, WorkLeftRunningAfterTheCoroutineFailsTheTest) {
  bool unwound = false;  // outlives the context, which ends the task
  asio::io_context ctx;
  EXPECT_NONFATAL_FAILURE(
      run_coroutine(ctx,
                    [&]() -> asio::awaitable<void> {
                      asio::co_spawn(ctx, hangs(unwound), asio::detached);
                      co_return;
                    }(),
                    {.limit = 200ms}),
      "work the coroutine started was still running 200 ms after the start");
}

TEST(RunContext, ReportsWhetherTheContextRanOutOfWork) {
  bool unwound = false;  // outlives the context, which ends the task
  asio::io_context ctx;
  int got = 0;
  asio::co_spawn(ctx, answer_after(1ms), [&](std::exception_ptr, int v) { got = v; });
  EXPECT_TRUE(kalvex::testkit::run_context(ctx, {.threads = 2}));
  EXPECT_EQ(got, 42);
  ctx.restart();
  asio::co_spawn(ctx, hangs(unwound), asio::detached);
  EXPECT_FALSE(kalvex::testkit::run_context(ctx, {.limit = 100ms}));
  EXPECT_TRUE(ctx.stopped());
}

}  // namespace

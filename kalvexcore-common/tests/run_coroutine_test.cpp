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

#include "kalvex-testing/fixtures.hpp"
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

// A context run by threads of its own (a server under test): coroutines sent
// there come back, a hang fails its test within the limit, and so does work
// that outlives the end of the threads.
TEST(RunCoroutineOn, BackgroundThreadsServeAndAHangFailsInTime) {
  asio::io_context ctx;
  kalvex::testkit::ContextThreads threads(ctx, 2);
  EXPECT_EQ(kalvex::testkit::run_coroutine_on(ctx.get_executor(), answer_after(1ms)), 42);
  kalvex::testkit::RemoteCoroutine later(ctx.get_executor(), answer_after(20ms));
  EXPECT_THROW(kalvex::testkit::run_coroutine_on(ctx.get_executor(), throws()), std::runtime_error);
  EXPECT_EQ(later.get(), 42);

  bool unwound = false;
  bool ended_body = false;
  EXPECT_NONFATAL_FAILURE(
      {
        try {
          kalvex::testkit::run_coroutine_on(ctx.get_executor(), hangs(unwound), {.limit = 200ms});
          ended_body = true;
        } catch (const CoroutineTimeout&) {
        }
      },
      "the coroutine did not finish within 200 ms");
  EXPECT_FALSE(ended_body);
  EXPECT_TRUE(unwound) << "the coroutine was cancelled and unwound";
  EXPECT_TRUE(threads.join(1s));

  bool left = false;  // outlives the context, which ends the task
  asio::io_context busy;
  kalvex::testkit::ContextThreads busy_threads(busy, 1);
  asio::co_spawn(busy, hangs(left), asio::detached);
  bool in_time = true;
  EXPECT_NONFATAL_FAILURE(in_time = busy_threads.join(100ms), "was still running 100 ms after it was asked to end");
  EXPECT_FALSE(in_time);
  EXPECT_TRUE(busy.stopped());
}

TEST(TestFixtures, ScratchDirectoryVariablesAndLogCapture) {
  std::filesystem::path where;
  {
    kalvex::testkit::TempDir dir;
    where = dir.path();
    EXPECT_TRUE(std::filesystem::is_directory(where));
    EXPECT_EQ(where, std::filesystem::canonical(where));
    const auto file = dir.write("a/b/c.txt", "text");
    EXPECT_EQ(file, dir / "a/b/c.txt");
    // A directory without write permission is still removed.
    std::filesystem::permissions(dir / "a", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  }
  EXPECT_FALSE(std::filesystem::exists(where));

  ::setenv("KALVEX_FIXTURE_A", "old", 1);
  ::unsetenv("KALVEX_FIXTURE_B");
  {
    kalvex::testkit::ScopedEnv env("KALVEX_FIXTURE_A", std::nullopt);
    env.set("KALVEX_FIXTURE_B", "new").set("KALVEX_FIXTURE_B", "newer");
    EXPECT_EQ(std::getenv("KALVEX_FIXTURE_A"), nullptr);
    EXPECT_STREQ(std::getenv("KALVEX_FIXTURE_B"), "newer");
  }
  EXPECT_STREQ(std::getenv("KALVEX_FIXTURE_A"), "old");
  EXPECT_EQ(std::getenv("KALVEX_FIXTURE_B"), nullptr);
  ::unsetenv("KALVEX_FIXTURE_A");

  kalvex::testkit::LogCapture logs(kalvex::log::Level::debug);
  kalvex::log::trace("t1", "hidden");
  kalvex::log::debug("t1", "first", {{"n", 1}});
  kalvex::log::warn("t2", "second");
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(logs.messages(kalvex::log::Level::warn), (std::vector<std::string>{"second"}));
  EXPECT_EQ(logs.messages_of("t1"), (std::vector<std::string>{"first"}));
  EXPECT_EQ(logs.find("first")->fields["n"], 1);
  EXPECT_EQ(logs.at_least(kalvex::log::Level::warn).size(), 1u);
  EXPECT_FALSE(logs.contains("hidden"));
}

}  // namespace

// Fixed-window limiters and one-time QR tokens, with a clock moved by hand.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <thread>

#include "kalvex-testing/run_coroutine.hpp"
#include "auth_test_support.hpp"

namespace kalvex::auth {
namespace {

using testing::ManualClock;
using namespace std::chrono_literals;

TEST(RateLimiter, SignInSettingsRefuseAfterFiveAttemptsUntilTheWindowEnds) {
  ManualClock clock;
  RateLimiter limiter(900s, 5, clock.millis());
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(limiter.check("1.2.3.4"));
    limiter.record_attempt("1.2.3.4");
    clock.advance(10s);
  }
  EXPECT_FALSE(limiter.check("1.2.3.4"));
  EXPECT_TRUE(limiter.check("5.6.7.8")) << "per key";
  clock.advance(900s - 50s);  // 900 s after the first attempt
  EXPECT_TRUE(limiter.check("1.2.3.4"));
  limiter.record_attempt("1.2.3.4");  // a new window, count 1
  for (int i = 0; i < 3; ++i) limiter.record_attempt("1.2.3.4");
  EXPECT_TRUE(limiter.check("1.2.3.4"));
  limiter.record_attempt("1.2.3.4");
  EXPECT_FALSE(limiter.check("1.2.3.4"));
}

TEST(RateLimiter, CountingLimiterRefusesTheSixtyFirstWithoutMovingTheWindow) {
  ManualClock clock;
  RateLimiter limiter(60s, 60, clock.millis());
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(limiter.check_and_increment("k")) << i;
  clock.advance(59s);
  EXPECT_EQ(limiter.check_and_increment("k"), std::unexpected(AuthError::rate_limit_exceeded()));
  clock.advance(1s);
  EXPECT_TRUE(limiter.check_and_increment("k"));
  for (int i = 1; i < 60; ++i) ASSERT_TRUE(limiter.check_and_increment("k"));
  EXPECT_FALSE(limiter.check_and_increment("k")) << "the new window counted from 1";
}

TEST(RateLimiter, CheckCreatesNothingAndCleanupDropsEndedWindows) {
  ManualClock clock;
  RateLimiter limiter(60s, 1, clock.millis());
  EXPECT_TRUE(limiter.check("only-checked"));
  EXPECT_EQ(limiter.size(), 0u);
  limiter.record_attempt("a");
  clock.advance(30s);
  limiter.record_attempt("b");
  clock.advance(30s);
  EXPECT_EQ(limiter.cleanup(), 1u);
  EXPECT_EQ(limiter.size(), 1u);
}

TEST(RateLimiter, CleanupTaskRunsAtOnceAndEndsOnShutdown) {
  ManualClock clock;
  auto limiter = std::make_shared<RateLimiter>(60s, 1, clock.millis());
  limiter->record_attempt("a");
  clock.advance(61s);
  boost::asio::io_context ctx;
  ShutdownSignal shutdown;
  RateLimiter::start_cleanup_task(limiter, ctx.get_executor(), 3600s, shutdown);
  ctx.run_for(200ms);
  EXPECT_EQ(limiter->size(), 0u) << "the first tick fires at once";
  shutdown.trigger();
  ctx.restart();
  EXPECT_TRUE(kalvex::testkit::run_context(ctx, {.limit = 5s})) << "no task is left once shutdown fires";
  EXPECT_EQ(limiter.use_count(), 1);
}

TEST(QrTokens, EachTokenSignsInOnceWithinFiveMinutes) {
  ManualClock clock;
  QrTokenStore store(clock.millis());
  auto issued = store.generate_with_expiry();
  ASSERT_TRUE(issued);
  EXPECT_EQ(issued->first.size(), 64u);
  EXPECT_EQ(issued->second, clock.ms->load() + 300000);

  auto late = store.generate_with_expiry().value();
  clock.advance(300000ms);
  EXPECT_TRUE(store.validate_and_consume(issued->first)) << "exactly at the limit";
  EXPECT_EQ(store.validate_and_consume(issued->first), std::unexpected(AuthError::token_invalid("QR token already used")));
  clock.advance(1ms);
  EXPECT_EQ(store.validate_and_consume(late.first), std::unexpected(AuthError::token_invalid("QR token expired")));
  EXPECT_EQ(store.validate_and_consume(late.first), std::unexpected(AuthError::token_invalid("QR token expired")))
      << "an expired token stays unused";
  EXPECT_EQ(store.validate_and_consume(issued->first), std::unexpected(AuthError::token_invalid("QR token already used")))
      << "used wins over expired";
  EXPECT_EQ(store.validate_and_consume("never"), std::unexpected(AuthError::token_invalid("Invalid QR token")));
}

TEST(QrTokens, TwoRedemptionsAtOnceSucceedExactlyOnce) {
  QrTokenStore store;
  for (int round = 0; round < 50; ++round) {
    const std::string token = store.generate_with_expiry()->first;
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&] { ok += store.validate_and_consume(token) ? 1 : 0; });
    for (auto& t : threads) t.join();
    ASSERT_EQ(ok.load(), 1);
  }
}

TEST(QrTokens, StaleTokensAreDroppedSoTheStoreDoesNotGrowForever) {
  ManualClock clock;
  QrTokenStore store(clock.millis());
  for (int i = 0; i < 20; ++i) (void)store.generate_with_expiry();
  EXPECT_EQ(store.size(), 20u);
  clock.advance(600000ms);
  EXPECT_EQ(store.purge_stale(), 0u) << "within the grace period a late attempt still hears \"expired\"";
  clock.advance(1ms);
  auto fresh = store.generate_with_expiry();  // generation sweeps by itself
  EXPECT_EQ(store.size(), 1u);
  EXPECT_TRUE(store.validate_and_consume(fresh->first));
}

}  // namespace
}  // namespace kalvex::auth

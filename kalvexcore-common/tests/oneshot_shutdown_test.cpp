#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <memory>
#include <thread>

#include "kalvex-testing/run_coroutine.hpp"
#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/broadcast.hpp"
#include "kalvexcore-common/hooks.hpp"
#include "kalvexcore-common/mpsc.hpp"
#include "kalvexcore-common/oneshot.hpp"
#include "kalvexcore-common/serialized.hpp"
#include "kalvexcore-common/shutdown.hpp"

namespace {

namespace asio = boost::asio;
using kalvex::ChannelErrc;
using kalvex::OneShot;
using kalvex::RecvError;
using kalvex::ShutdownSignal;
using kalvex::testkit::report_exception;
using kalvex::testkit::run_context;

TEST(OneShotTest, ValueSetBeforeTheWaitIsTakenOnce) {
  auto [tx, rx] = OneShot<std::string>::make();
  EXPECT_EQ(rx.try_recv().error(), RecvError{ChannelErrc::empty});
  ASSERT_TRUE(tx.send("done"));
  auto again = tx.send("twice");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().value, "twice");
  EXPECT_EQ(rx.try_recv(), "done");
  EXPECT_EQ(rx.try_recv().error(), RecvError{ChannelErrc::closed});
}

TEST(OneShotTest, WaiterResumesOnItsOwnExecutorWhenAnotherThreadSends) {
  asio::io_context ctx;
  auto [tx, rx] = OneShot<int>::make();
  std::atomic<bool> waiting = false;
  std::thread::id sender_thread;
  std::thread::id resumed_on;
  asio::co_spawn(
      ctx,
      [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
        waiting = true;
        auto v = co_await rx.async_recv();
        resumed_on = std::this_thread::get_id();
        EXPECT_EQ(v, 7);
      },
      report_exception);
  std::thread sender([&, tx = std::move(tx)]() mutable {
    sender_thread = std::this_thread::get_id();
    while (!waiting) std::this_thread::yield();
    EXPECT_TRUE(tx.send(7));
  });
  ASSERT_TRUE(run_context(ctx, {.threads = 2}));
  sender.join();
  EXPECT_NE(resumed_on, sender_thread);
}

TEST(OneShotTest, EitherSideGoingAwayIsReported) {
  asio::io_context ctx;
  {
    auto [tx, rx] = OneShot<int>::make();
    std::optional<kalvex::RecvResult<int>> got;
    asio::co_spawn(ctx, rx.async_recv(), [&](std::exception_ptr e, kalvex::RecvResult<int> r) {
      report_exception(e);
      got = r;
    });
    ctx.poll();
    { auto gone = std::move(tx); }
    ctx.restart();
    ASSERT_TRUE(run_context(ctx, {.threads = 1}));
    EXPECT_EQ(got, std::unexpected(RecvError{ChannelErrc::closed}));
  }
  {
    auto [tx, rx] = OneShot<std::unique_ptr<int>>::make();
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    auto r = tx.send(std::make_unique<int>(5));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ChannelErrc::closed);
    EXPECT_EQ(*r.error().value, 5);
  }
}

TEST(OneShotTest, CancelledWaitLeavesTheValueForTheNextOne) {
  asio::io_context ctx;
  auto strand = asio::make_strand(ctx);
  auto [tx, rx] = OneShot<int>::make();
  asio::cancellation_signal cancel;
  std::optional<kalvex::RecvResult<int>> first;
  asio::co_spawn(strand, rx.async_recv(),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, kalvex::RecvResult<int> r) {
                   report_exception(e);
                   first = r;
                 }));
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_TRUE(run_context(ctx, {.threads = 2}));
  EXPECT_EQ(first, std::unexpected(RecvError{ChannelErrc::cancelled}));
  ASSERT_TRUE(tx.send(9));
  EXPECT_EQ(rx.try_recv(), 9);
}

TEST(ShutdownSignalTest, TriggerWakesEveryWaiterAndStopsTheToken) {
  asio::io_context ctx;
  ShutdownSignal shutdown;
  std::atomic<int> waiting = 0;
  std::atomic<int> woken = 0;
  int callbacks = 0;
  std::stop_callback on_stop(shutdown.stop_token(), [&] { ++callbacks; });
  for (int i = 0; i < 6; ++i) {
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          ++waiting;
          EXPECT_TRUE(co_await shutdown.async_wait());
          ++woken;
        },
        report_exception);
  }
  std::thread trigger([&] {
    while (waiting < 6) std::this_thread::yield();
    EXPECT_FALSE(shutdown.triggered());
    shutdown.trigger();
    shutdown.trigger();
  });
  ASSERT_TRUE(run_context(ctx, {.threads = 3}));
  trigger.join();
  EXPECT_EQ(woken, 6);
  EXPECT_EQ(callbacks, 1);
  EXPECT_TRUE(shutdown.triggered());
  EXPECT_TRUE(shutdown.stop_token().stop_requested());

  // Waiting after the fact completes at once.
  ctx.restart();
  bool late = false;
  asio::co_spawn(ctx, shutdown.async_wait(), [&](std::exception_ptr e, bool r) {
    report_exception(e);
    late = r;
  });
  ASSERT_TRUE(run_context(ctx, {.threads = 1}));
  EXPECT_TRUE(late);
}

TEST(ShutdownSignalTest, CancelledOrAbandonedWaitsCompleteWithFalse) {
  asio::io_context ctx;
  auto strand = asio::make_strand(ctx);
  std::optional<ShutdownSignal> shutdown(std::in_place);
  asio::cancellation_signal cancel;
  std::optional<bool> cancelled;
  std::optional<bool> abandoned;
  asio::co_spawn(strand, shutdown->async_wait(),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, bool r) {
                   report_exception(e);
                   cancelled = r;
                 }));
  asio::co_spawn(strand, shutdown->async_wait(), [&](std::exception_ptr e, bool r) {
    report_exception(e);
    abandoned = r;
  });
  asio::post(strand, [&] {
    cancel.emit(asio::cancellation_type::terminal);
    EXPECT_FALSE(shutdown->triggered());
    shutdown.reset();
  });
  ASSERT_TRUE(run_context(ctx, {.threads = 2}));
  EXPECT_EQ(cancelled, false);
  EXPECT_EQ(abandoned, false);
}

// The shape every long-lived task takes: serve until shutdown, whichever way
// its inputs arrive.
TEST(ShutdownSignalTest, LongLivedTasksEndOnShutdown) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context ctx;
  ShutdownSignal shutdown;
  kalvex::Broadcast<int> events(8);
  auto [jobs_tx, jobs_rx] = kalvex::Mpsc<int>::make(4);
  // The queue is closed by a stop callback; the event loop races its receive
  // against the signal, which cancels the receive.
  std::stop_callback close_jobs(shutdown.stop_token(), [tx = jobs_tx] { tx.close(); });
  std::atomic<int> handled = 0;
  std::atomic<int> ended = 0;
  asio::co_spawn(
      ctx,
      [&, rx = events.subscribe()]() mutable -> asio::awaitable<void> {
        for (;;) {
          auto r = co_await kalvex::serialized(rx.async_recv() || shutdown.async_wait());
          if (r.index() == 1) break;
          auto& v = std::get<0>(r);
          if (v) ++handled;
        }
        ++ended;
      },
      report_exception);
  asio::co_spawn(
      ctx,
      [&, rx = std::move(jobs_rx)]() mutable -> asio::awaitable<void> {
        while (auto job = co_await rx.async_recv()) ++handled;
        ++ended;
      },
      report_exception);
  std::thread driver([&] {
    while (events.receiver_count() == 0) std::this_thread::yield();
    events.send(1);
    EXPECT_TRUE(jobs_tx.try_send(2));
    while (handled < 2) std::this_thread::yield();
    shutdown.trigger();
  });
  ASSERT_TRUE(run_context(ctx, {.threads = 4}));
  driver.join();
  EXPECT_EQ(handled, 2);
  EXPECT_EQ(ended, 2);
}

class RecordingHook : public kalvex::hooks::OnConversationDelete {
 public:
  asio::awaitable<void> on_conversation_deleted(std::string conversation_id) override {
    // Clean-up of stored rows would run on the blocking pool like this. The
    // lambda is named first: g++ 12 destroys a capturing lambda temporary
    // written inside a co_await expression twice.
    auto work = [id = std::move(conversation_id)] { return id; };
    auto id = co_await kalvex::blocking(std::move(work));
    std::lock_guard lock(mu);
    seen.push_back(std::move(id));
  }
  std::mutex mu;
  std::vector<std::string> seen;
};

TEST(HooksTest, DeleteHooksAreAwaitedThroughSharedHandles) {
  asio::io_context ctx;
  auto a = std::make_shared<RecordingHook>();
  auto b = std::make_shared<RecordingHook>();
  std::vector<std::shared_ptr<kalvex::hooks::OnConversationDelete>> hooks{a, b};
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        std::string id = "conv-1";
        for (const auto& h : hooks) co_await h->on_conversation_deleted(id);
      },
      report_exception);
  ASSERT_TRUE(run_context(ctx, {.threads = 2}));
  EXPECT_EQ(a->seen, std::vector<std::string>{"conv-1"});
  EXPECT_EQ(b->seen, std::vector<std::string>{"conv-1"});
}

}  // namespace

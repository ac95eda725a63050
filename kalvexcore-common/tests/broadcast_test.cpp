#include "kalvexcore-common/broadcast.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <optional>
#include <span>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "kalvex-testing/run_coroutine.hpp"

namespace {

namespace asio = boost::asio;
using kalvex::Broadcast;
using kalvex::ChannelErrc;
using kalvex::RecvError;
using kalvex::testkit::report_exception;
using kalvex::testkit::run_context;

TEST(BroadcastTest, LaggingReceiverLearnsExactlyHowManyItMissedThenResumesAtTheOldest) {
  struct Case {
    std::size_t capacity;
    int read_first;  // values read before the rest are sent
    int sent;
    std::uint64_t skipped;  // 0: no lag expected
  };
  const Case cases[] = {
      {4, 0, 4, 0}, {4, 0, 5, 1}, {4, 0, 10, 6}, {1, 0, 3, 2}, {4, 2, 10, 4}, {256, 0, 1000, 744}, {256, 100, 300, 0},
  };
  // A run sent at once reads as the same values sent one by one.
  for (const bool in_runs : {false, true})
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "capacity=" << c.capacity << " read_first=" << c.read_first << " sent=" << c.sent
                                    << " in_runs=" << in_runs);
    Broadcast<int> bus(c.capacity);
    auto rx = bus.subscribe();
    int i = 0;
    // The receiver never waits for the sender, nor the sender for it.
    for (; i < c.read_first; ++i) {
      bus.send(i);
      ASSERT_EQ(rx.try_recv(), i);
    }
    while (i < c.sent && in_runs) {
      std::vector<int> run;
      for (int k = 0; k < 3 && i < c.sent; ++k) run.push_back(i++);
      ASSERT_EQ(bus.send_many(std::span<int>(run)), 1u);
    }
    for (; i < c.sent; ++i) ASSERT_EQ(bus.send(i), 1u);
    int expect = c.read_first;
    if (c.skipped > 0) {
      ASSERT_EQ(rx.try_recv(), std::unexpected(RecvError{ChannelErrc::lagged, c.skipped}));
      expect = c.sent - static_cast<int>(c.capacity);
    }
    for (; expect < c.sent; ++expect) ASSERT_EQ(rx.try_recv(), expect);
    EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError{ChannelErrc::empty}));
  }
}

TEST(BroadcastTest, LagIsReportedAgainEachTimeTheReceiverFallsBehind) {
  Broadcast<int> bus(2);
  auto rx = bus.subscribe();
  for (int i = 0; i < 5; ++i) bus.send(i);
  EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError{ChannelErrc::lagged, 3}));
  EXPECT_EQ(rx.try_recv(), 3);
  for (int i = 5; i < 9; ++i) bus.send(i);
  EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError{ChannelErrc::lagged, 3}));
  EXPECT_EQ(rx.try_recv(), 7);
  EXPECT_EQ(rx.try_recv(), 8);
}

TEST(BroadcastTest, AReceiverReadsTheRightValuesWhereverTheRingStoodWhenItSubscribed) {
  // A receiver joins after `before` sends (the ring has wrapped for most),
  // then `after` more are sent: it reads them all, or learns of the lag and
  // reads the newest `capacity` of them.
  constexpr std::size_t kCapacity = 3;
  for (int before = 0; before < 8; ++before) {
    for (int after : {1, 3, 4, 7}) {
      SCOPED_TRACE(testing::Message() << "before=" << before << " after=" << after);
      Broadcast<int> bus(kCapacity);
      auto early = bus.subscribe();  // keeps the ring moving and reads as it goes
      int sent = 0;
      for (; sent < before; ++sent) {
        bus.send(sent);
        ASSERT_EQ(early.try_recv(), sent);
      }
      auto late = bus.subscribe();
      for (int i = 0; i < after; ++i, ++sent) bus.send(sent);
      int expect = before;
      if (after > static_cast<int>(kCapacity)) {
        ASSERT_EQ(late.try_recv(),
                  std::unexpected(RecvError{ChannelErrc::lagged, static_cast<std::uint64_t>(after) - kCapacity}));
        expect = sent - static_cast<int>(kCapacity);
      }
      for (; expect < sent; ++expect) ASSERT_EQ(late.try_recv(), expect);
      EXPECT_EQ(late.try_recv(), std::unexpected(RecvError{ChannelErrc::empty}));
    }
  }
}

TEST(BroadcastTest, ReceiversSeeOnlyWhatIsSentAfterTheySubscribe) {
  Broadcast<std::string> bus(8);
  EXPECT_EQ(bus.send("nobody"), 0u);
  auto a = bus.subscribe();
  EXPECT_EQ(bus.send("one"), 1u);
  auto b = bus.subscribe();
  EXPECT_EQ(bus.send("two"), 2u);
  EXPECT_EQ(bus.receiver_count(), 2u);
  EXPECT_EQ(a.try_recv(), "one");
  EXPECT_EQ(a.try_recv(), "two");
  EXPECT_EQ(b.try_recv(), "two");
  EXPECT_EQ(b.try_recv(), std::unexpected(RecvError{ChannelErrc::empty}));
  { auto gone = std::move(a); }
  EXPECT_EQ(bus.send("three"), 1u);
}

TEST(BroadcastTest, ValuesAreReleasedOnceEveryReceiverHasReadOrLeft) {
  Broadcast<std::shared_ptr<int>> bus(4);
  std::weak_ptr<int> dropped;
  {
    auto p = std::make_shared<int>(0);
    dropped = p;
    EXPECT_EQ(bus.send(std::move(p)), 0u);
  }
  EXPECT_TRUE(dropped.expired()) << "a value sent to nobody is not kept";

  auto a = bus.subscribe();
  auto b = bus.subscribe();
  std::weak_ptr<int> w;
  {
    auto c = bus.subscribe();
    auto p = std::make_shared<int>(1);
    w = p;
    bus.send(std::move(p));
  }  // c leaves without reading
  { auto v = a.try_recv(); }
  EXPECT_FALSE(w.expired()) << "b has not read it yet";
  {
    auto v = b.try_recv();
    ASSERT_TRUE(v);
    EXPECT_EQ(v->use_count(), 1) << "the last reader gets the value itself";
  }
  EXPECT_TRUE(w.expired());
}

TEST(BroadcastTest, CloseLetsReceiversDrainThenReportsClosed) {
  Broadcast<int> bus(4);
  auto rx = bus.subscribe();
  {
    Broadcast<int> copy = bus;
    copy.send(1);
  }
  EXPECT_FALSE(bus.is_closed()) << "another sender handle remains";
  bus.send(2);
  bus.close();
  EXPECT_EQ(bus.send(3), 0u);
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError{ChannelErrc::closed}));

  std::optional<Broadcast<int>> last(std::in_place, 2);
  auto rx2 = last->subscribe();
  last.reset();
  EXPECT_EQ(rx2.try_recv(), std::unexpected(RecvError{ChannelErrc::closed}));
}

// Producers on plain threads and on the io threads, receivers as coroutines
// on a 4-thread io_context. Every receiver accounts for every value sent
// after it subscribed: received plus reported as skipped, with each
// producer's values in order and none twice.
void run_broadcast_stress(std::size_t capacity, bool slow_receivers, bool expect_lossless) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 3000;
  constexpr int kReceivers = 4;
  asio::io_context ctx;
  Broadcast<std::pair<int, int>> bus(capacity);
  std::vector<kalvex::BroadcastReceiver<std::pair<int, int>>> rxs;
  for (int r = 0; r < kReceivers; ++r) rxs.push_back(bus.subscribe());

  struct Tally {
    std::uint64_t received = 0;
    std::uint64_t skipped = 0;
    bool in_order = true;
  };
  std::vector<Tally> tallies(kReceivers);
  for (int r = 0; r < kReceivers; ++r) {
    asio::co_spawn(
        ctx,
        [&, r]() -> asio::awaitable<void> {
          std::vector<int> last(kProducers, -1);
          Tally& t = tallies[r];
          for (;;) {
            auto v = co_await rxs[r].async_recv();
            if (!v) {
              if (v.error().code == ChannelErrc::lagged) {
                t.skipped += v.error().skipped;
                std::fill(last.begin(), last.end(), -1);  // order restarts after a gap
                continue;
              }
              EXPECT_EQ(v.error().code, ChannelErrc::closed);
              co_return;
            }
            auto [p, seq] = *v;
            if (seq <= last[p]) t.in_order = false;
            last[p] = seq;
            ++t.received;
            if (slow_receivers) co_await asio::post(ctx, asio::use_awaitable);
          }
        },
        report_exception);
  }
  std::atomic<int> producers_left = kProducers;
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    auto produce = [&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        bus.send({p, i});
        if (i % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
      if (--producers_left == 0) bus.close();
    };
    if (p % 2 == 0) {
      threads.emplace_back(produce);
    } else {
      asio::post(ctx, produce);
    }
  }
  ASSERT_TRUE(run_context(ctx, {.threads = 4}));
  for (auto& t : threads) t.join();
  for (const auto& t : tallies) {
    EXPECT_EQ(t.received + t.skipped, std::uint64_t{kProducers} * kPerProducer);
    EXPECT_TRUE(t.in_order);
    if (expect_lossless) {
      EXPECT_EQ(t.skipped, 0u);
    }
  }
}

TEST(BroadcastTest, StressManyProducersAndReceiversWithoutLag) {
  run_broadcast_stress(4 * 3000, false, true);
}

TEST(BroadcastTest, StressSlowReceiversLagButAccountForEveryValue) {
  run_broadcast_stress(16, true, false);
}

TEST(BroadcastTest, CloseWakesEveryWaitingReceiver) {
  asio::io_context ctx;
  Broadcast<int> bus(4);
  std::atomic<int> woken = 0;
  std::atomic<int> waiting = 0;
  for (int r = 0; r < 8; ++r) {
    asio::co_spawn(
        ctx,
        [&, rx = bus.subscribe()]() mutable -> asio::awaitable<void> {
          ++waiting;
          auto v = co_await rx.async_recv();
          EXPECT_EQ(v, std::unexpected(RecvError{ChannelErrc::closed}));
          ++woken;
        },
        report_exception);
  }
  std::thread closer([&] {
    while (waiting < 8) std::this_thread::yield();
    bus.close();
  });
  ASSERT_TRUE(run_context(ctx, {.threads = 4}));
  closer.join();
  EXPECT_EQ(woken, 8);
}

TEST(BroadcastTest, CancelledReceiveConsumesNothing) {
  asio::io_context ctx;
  auto strand = asio::make_strand(ctx);
  Broadcast<int> bus(4);
  auto rx = bus.subscribe();
  asio::cancellation_signal cancel;
  std::optional<kalvex::RecvResult<int>> first;
  asio::co_spawn(strand, rx.async_recv(), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, auto r) {
    report_exception(e);
    first = r;
    // Sent after the cancellation: the same receiver still gets it.
    bus.send(42);
    asio::co_spawn(strand, rx.async_recv(), [&](std::exception_ptr e2, auto r2) {
      report_exception(e2);
      EXPECT_EQ(r2, 42);
    });
  }));
  // The emission must come from the waiter's own strand.
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_TRUE(run_context(ctx, {.threads = 2}));
  EXPECT_EQ(first, std::unexpected(RecvError{ChannelErrc::cancelled}));
}

}  // namespace

namespace {

TEST(BroadcastTest, UnreadIsWhatTheSlowestReceiverHasYetToRead) {
  Broadcast<int> bus(4);
  bus.send(0);
  EXPECT_EQ(bus.unread(), 0u) << "a value sent to nobody is not held";
  auto a = bus.subscribe();
  auto b = bus.subscribe();
  bus.send(1);
  bus.send(2);
  EXPECT_EQ(bus.unread(), 2u);
  ASSERT_EQ(a.try_recv(), 1);
  ASSERT_EQ(a.try_recv(), 2);
  EXPECT_EQ(bus.unread(), 2u) << "b has read neither";
  ASSERT_EQ(b.try_recv(), 1);
  EXPECT_EQ(bus.unread(), 1u);
  for (int i = 3; i < 9; ++i) bus.send(i);
  EXPECT_EQ(bus.unread(), 4u) << "never more than the ring holds";
  { auto gone = std::move(b); }
  EXPECT_EQ(bus.unread(), 4u) << "a has not read them either";
  ASSERT_EQ(a.try_recv(), std::unexpected(RecvError{ChannelErrc::lagged, 2}));
  for (int i = 5; i < 9; ++i) ASSERT_EQ(a.try_recv(), i);
  EXPECT_EQ(bus.unread(), 0u);
}

// The values of a run are made where the ring keeps them, from what they are
// made of; a waiting receiver wakes with the first and finds the rest there.
TEST(BroadcastTest, ARunIsMadeInPlaceAndWakesAWaitingReceiverWithItsFirst) {
  struct Counted {
    int v = 0;
    int moves = 0;
    Counted() = default;
    explicit Counted(int x) : v(x) {}
    Counted(Counted&& o) noexcept : v(o.v), moves(o.moves + 1) {}
    Counted(const Counted&) = default;
  };
  struct MakeCounted {
    int v;
    operator Counted() const noexcept { return Counted(v); }
  };
  asio::io_context ctx;
  Broadcast<Counted> bus(8);
  std::vector<MakeCounted> run{{1}, {2}, {3}};
  EXPECT_EQ(bus.send_many(std::span<MakeCounted>(run)), 0u) << "no receiver";
  auto rx = bus.subscribe();
  EXPECT_EQ(bus.send_many(std::span<MakeCounted>()), 0u) << "an empty run";
  std::optional<kalvex::RecvResult<Counted>> first;
  asio::co_spawn(ctx, rx.async_recv(), [&](std::exception_ptr e, kalvex::RecvResult<Counted> r) {
    report_exception(e);
    first.emplace(std::move(r));
  });
  ctx.poll();
  ASSERT_FALSE(first);
  EXPECT_EQ(bus.send_many(std::span<MakeCounted>(run)), 1u);
  EXPECT_EQ(bus.unread(), 2u) << "the first went to the waiting receiver";
  ctx.restart();
  ctx.poll();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->v, 1);
  for (int want : {2, 3}) {
    auto r = rx.try_recv();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->v, want);
    EXPECT_EQ(r->moves, 1) << "moved once, out of the ring";
  }
  EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError{ChannelErrc::empty}));
  bus.close();
  EXPECT_EQ(bus.send_many(std::span<MakeCounted>(run)), 0u) << "closed";
}

// A sender waiting for room wakes once the receivers have read enough, at
// once when they already have, and with `closed` or `cancelled` otherwise.
TEST(BroadcastTest, WaitForUnreadCompletesAsTheReceiversCatchUp) {
  asio::io_context ctx;
  Broadcast<int> bus(8);
  auto rx = bus.subscribe();
  bool at_once = false;
  std::optional<std::size_t> caught_up_at;
  int read = 0;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        at_once = (co_await bus.async_wait_unread_at_most(2)).has_value();
        for (int i = 0; i < 6; ++i) bus.send(i);
        asio::co_spawn(
            ctx,
            [&]() -> asio::awaitable<void> {
              for (int i = 0; i < 6; ++i, ++read) EXPECT_EQ(co_await rx.async_recv(), i);
            },
            report_exception);
        if (co_await bus.async_wait_unread_at_most(2)) caught_up_at = bus.unread();
        for (int i = 6; i < 9; ++i) bus.send(i);  // never read
        asio::cancellation_signal cancel;
        asio::post(ctx, [&] { cancel.emit(asio::cancellation_type::terminal); });
        auto cancelled =
            co_await bus.async_wait_unread_at_most(0, asio::bind_cancellation_slot(cancel.slot(), asio::use_awaitable));
        EXPECT_EQ(cancelled, std::unexpected(ChannelErrc::cancelled));
        asio::post(ctx, [&] { bus.close(); });
        auto closed = co_await bus.async_wait_unread_at_most(0);
        EXPECT_EQ(closed, std::unexpected(ChannelErrc::closed));
      },
      report_exception);
  ASSERT_TRUE(run_context(ctx, {.threads = 1}));
  EXPECT_TRUE(at_once);
  ASSERT_TRUE(caught_up_at.has_value());
  EXPECT_LE(*caught_up_at, 2u);
  EXPECT_EQ(read, 6);
}

}  // namespace

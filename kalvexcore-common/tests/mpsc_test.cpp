#include "kalvexcore-common/mpsc.hpp"

#include "kalvexcore-common/broadcast.hpp"
#include "kalvexcore-common/oneshot.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kalvex-testing/run_coroutine.hpp"

namespace {

namespace asio = boost::asio;
using kalvex::ChannelErrc;
using kalvex::Mpsc;
using kalvex::RecvError;
using kalvex::testkit::report_exception;
using kalvex::testkit::run_context;

TEST(MpscTest, TrySendKeepsOrderAndHandsBackWhatDoesNotFit) {
  auto [tx, rx] = Mpsc<std::unique_ptr<int>>::make(2);
  ASSERT_TRUE(tx.try_send(std::make_unique<int>(1)));
  ASSERT_TRUE(tx.try_send(std::make_unique<int>(2)));
  auto third = std::make_unique<int>(3);
  int* raw = third.get();
  auto full = tx.try_send(std::move(third));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().code, ChannelErrc::full);
  EXPECT_EQ(full.error().value.get(), raw) << "the very value comes back";

  EXPECT_EQ(**rx.try_recv(), 1);
  ASSERT_TRUE(tx.try_send(std::move(full.error().value)));
  EXPECT_EQ(**rx.try_recv(), 2);
  EXPECT_EQ(**rx.try_recv(), 3);
  EXPECT_EQ(rx.try_recv().error(), RecvError{ChannelErrc::empty});
}

TEST(MpscTest, CloseRefusesSendersAndLetsTheReceiverDrain) {
  asio::io_context ctx;
  auto [tx, rx] = Mpsc<int>::make(2);
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx.try_send(2));
  std::optional<kalvex::SendResult<int>> blocked;
  asio::co_spawn(ctx, tx.async_send(3), [&](std::exception_ptr e, kalvex::SendResult<int> r) {
    report_exception(e);
    blocked = std::move(r);
  });
  ctx.poll();  // the send is now waiting for room
  ASSERT_FALSE(blocked);
  rx.close();
  ctx.restart();
  ASSERT_TRUE(run_context(ctx, {.threads = 1}));
  ASSERT_TRUE(blocked && !*blocked);
  EXPECT_EQ(blocked->error().code, ChannelErrc::closed);
  EXPECT_EQ(blocked->error().value, 3);
  EXPECT_EQ(tx.try_send(4).error().code, ChannelErrc::closed);
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv().error(), RecvError{ChannelErrc::closed});
}

TEST(MpscTest, DroppingTheLastSenderClosesAfterDrain) {
  auto [tx, rx] = Mpsc<int>::make(4);
  {
    auto copy = tx;
    ASSERT_TRUE(copy.try_send(1));
  }
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv().error(), RecvError{ChannelErrc::empty}) << "another sender remains";
  ASSERT_TRUE(tx.try_send(2));
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv().error(), RecvError{ChannelErrc::closed});
}

TEST(MpscTest, DroppingTheReceiverClosesAndFreesWhatWasQueued) {
  auto [tx, rx] = Mpsc<std::shared_ptr<int>>::make(4);
  auto p = std::make_shared<int>(1);
  std::weak_ptr<int> w = p;
  ASSERT_TRUE(tx.try_send(std::move(p)));
  { auto gone = std::move(rx); }
  EXPECT_TRUE(w.expired());
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.try_send(std::make_shared<int>(2)).error().code, ChannelErrc::closed);
}

// The queue against a plain deque, over capacities whose storage grows and
// is reused in different steps: sends fill it to exactly its capacity, receives
// drain part of it, a blocked sender's value joins the back when a receive
// makes room, and a closed queue hands out what it held, in order.
TEST(MpscTest, QueuedValuesKeepTheirOrderAsTheStorageGrowsAndIsReused) {
  for (const std::size_t capacity : {1u, 2u, 3u, 7u, 8u, 13u, 64u}) {
    SCOPED_TRACE(capacity);
    asio::io_context ctx;
    auto [tx, rx] = Mpsc<std::unique_ptr<int>>::make(capacity);
    std::deque<int> model;
    int next = 0;
    std::uint32_t seed = 12345;
    const auto rand_below = [&](std::uint32_t n) {
      seed = seed * 1664525u + 1013904223u;
      return (seed >> 8) % n;
    };
    const auto take = [&] {
      auto v = rx.try_recv();
      ASSERT_TRUE(v);
      ASSERT_FALSE(model.empty());
      EXPECT_EQ(**v, model.front());
      model.pop_front();
    };
    for (int round = 0; round < 60; ++round) {
      const std::size_t sends = rand_below(static_cast<std::uint32_t>(capacity) + 2);
      if (round % 3 == 1) {
        // Several at once: what fits goes in order, the rest stays put.
        std::vector<std::unique_ptr<int>> batch;
        for (std::size_t i = 0; i < sends; ++i) batch.push_back(std::make_unique<int>(next + static_cast<int>(i)));
        const std::size_t fits = std::min(sends, capacity - model.size());
        // All of a batch that fits in a queue holding nothing is taken as
        // the queue's array; `batch` is then the queue's old one, empty.
        const bool adopted = sends > 0 && model.empty() && sends <= capacity;
        auto at = tx.try_send_many(batch);
        ASSERT_TRUE(at);
        ASSERT_EQ(batch.empty(), adopted || sends == 0);
        if (adopted) {
          ASSERT_EQ(*at, 0u);
          for (std::size_t i = 0; i < sends; ++i) model.push_back(next++);
        } else {
          ASSERT_EQ(*at, fits);
          for (std::size_t i = 0; i < sends; ++i) {
            if (i < fits) {
              EXPECT_EQ(batch[i], nullptr);
              model.push_back(next++);
            } else {
              ASSERT_NE(batch[i], nullptr);
              EXPECT_EQ(*batch[i], next + static_cast<int>(i - fits));
            }
          }
        }
      }
      for (std::size_t i = 0; round % 3 != 1 && i < sends; ++i) {
        auto r = tx.try_send(std::make_unique<int>(next));
        if (model.size() < capacity) {
          ASSERT_TRUE(r);
          model.push_back(next++);
        } else {
          ASSERT_FALSE(r);
          EXPECT_EQ(r.error().code, ChannelErrc::full);
          EXPECT_EQ(*r.error().value, next);
        }
      }
      if (round % 5 == 4 && model.size() == capacity) {
        // A waiting sender moves in with the next receive, behind the rest.
        bool delivered = false;
        asio::co_spawn(ctx, tx.async_send(std::make_unique<int>(next)),
                       [&](std::exception_ptr e, kalvex::SendResult<std::unique_ptr<int>> r) {
                         report_exception(e);
                         delivered = r.has_value();
                       });
        ctx.poll();  // the sender waits (its pending send keeps the context busy)
        EXPECT_FALSE(delivered);
        take();
        model.push_back(next++);
        ctx.restart();
        ctx.poll();
        EXPECT_TRUE(delivered);
      }
      const std::size_t receives = rand_below(static_cast<std::uint32_t>(model.size()) + 1);
      if (round % 2 == 0) {
        // Several at once, appended behind what the vector already holds;
        // every other time into an empty one, which may take the queue's
        // array as it is.
        std::vector<std::unique_ptr<int>> got;
        const bool into_empty = round % 4 == 0;
        if (!into_empty) got.push_back(nullptr);
        auto n = rx.try_recv_many(got, receives);
        if (receives == 0 || model.empty()) {
          ASSERT_FALSE(n);
          EXPECT_EQ(n.error(), RecvError{ChannelErrc::empty});
        } else {
          ASSERT_TRUE(n);
          ASSERT_EQ(*n, receives);
          ASSERT_EQ(got.size(), receives + (into_empty ? 0 : 1));
          for (std::size_t i = into_empty ? 0 : 1; i < got.size(); ++i) {
            EXPECT_EQ(*got[i], model.front());
            model.pop_front();
          }
        }
      } else {
        for (std::size_t i = 0; i < receives; ++i) take();
      }
    }
    tx.close();
    while (!model.empty()) take();
    EXPECT_EQ(rx.try_recv().error(), RecvError{ChannelErrc::closed});
  }
}

// A batch send hands its first value to a receiver already waiting and
// queues the rest; a batch receive lets blocked senders in behind what it
// takes, in order, and reports the end once the queue is closed and drained.
TEST(MpscTest, BatchesMeetWaitingReceiversAndBlockedSenders) {
  asio::io_context ctx;
  auto [tx, rx] = Mpsc<int>::make(2);
  std::optional<kalvex::RecvResult<int>> first;
  asio::co_spawn(ctx, rx.async_recv(), [&](std::exception_ptr e, kalvex::RecvResult<int> r) {
    report_exception(e);
    first = std::move(r);
  });
  ctx.poll();
  ASSERT_FALSE(first);
  std::vector<int> batch{1, 2, 3, 4};
  EXPECT_EQ(tx.try_send_many(batch), 3u) << "one to the waiting receiver, two queued";
  ctx.restart();
  ctx.poll();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, 1);

  bool sent = false;
  asio::co_spawn(ctx, tx.async_send(batch[3]), [&](std::exception_ptr e, kalvex::SendResult<int> r) {
    report_exception(e);
    sent = r.has_value();
  });
  ctx.restart();
  ctx.poll();
  ASSERT_FALSE(sent);
  std::vector<int> got;
  EXPECT_EQ(rx.try_recv_many(got, 8), 3u) << "the blocked sender's value joins behind the two";
  EXPECT_EQ(got, (std::vector<int>{2, 3, 4}));
  ctx.restart();
  ctx.poll();
  EXPECT_TRUE(sent);

  // With no receive waiting, the drained queue takes a batch as its array,
  // and a receiver taking all into an empty vector gets that array.
  std::vector<int> more{5, 6};
  const int* array = more.data();
  EXPECT_EQ(tx.try_send_many(more), 0u);
  EXPECT_TRUE(more.empty());
  tx.close();
  more.push_back(7);
  EXPECT_EQ(tx.try_send_many(more, 0).error(), ChannelErrc::closed);
  got.clear();
  EXPECT_EQ(rx.try_recv_many(got, 8), 2u);
  EXPECT_EQ(got.data(), array);
  EXPECT_EQ(rx.try_recv_many(got, 8).error(), RecvError{ChannelErrc::closed});
  EXPECT_EQ(got, (std::vector<int>{5, 6}));
}

// The producer may run at most `capacity` values ahead of the consumer (plus
// the one sender that a receive lets in); a send that does not wait breaks it.
TEST(MpscTest, AsyncSendWaitsForRoom) {
  constexpr std::size_t kCapacity = 3;
  constexpr int kCount = 2000;
  asio::io_context ctx;
  auto [tx, rx] = Mpsc<int>::make(kCapacity);
  std::atomic<int> sent = 0;
  int received = 0;
  asio::co_spawn(
      ctx,
      [&, tx = std::move(tx)]() -> asio::awaitable<void> {
        for (int i = 0; i < kCount; ++i) {
          auto r = co_await tx.async_send(i);
          EXPECT_TRUE(r);
          ++sent;
        }
      },
      report_exception);
  asio::co_spawn(
      ctx,
      [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
        for (;;) {
          auto v = co_await rx.async_recv();
          if (!v) {
            EXPECT_EQ(v.error().code, ChannelErrc::closed);
            co_return;
          }
          EXPECT_EQ(*v, received);
          EXPECT_LE(sent.load(), received + static_cast<int>(kCapacity) + 2);
          ++received;
          if (received % 3 == 0) co_await asio::post(ctx, asio::use_awaitable);
        }
      },
      report_exception);
  ASSERT_TRUE(run_context(ctx, {.threads = 4}));
  EXPECT_EQ(received, kCount);
}

// Waiting for values or for room takes and sends nothing: it completes once
// a send or a receive changed what the queue holds, at once when it already
// has what the wait wants, with `closed` once the queue is closed (for a
// receiver only once it is drained too), and with `cancelled`.
TEST(MpscTest, WaitsForValuesAndForRoomTakeAndSendNothing) {
  asio::io_context ctx;
  auto [tx, rx] = Mpsc<int>::make(2);
  std::vector<std::string> seen;
  const auto note = [&](std::string what) {
    return asio::bind_executor(ctx, [&seen, what](kalvex::WaitResult r) {
      seen.push_back(what + ":" + (r ? "ok" : std::string(kalvex::to_string(r.error()))));
    });
  };
  const auto settle = [&] {
    ctx.restart();
    ctx.poll();
  };

  rx.async_wait_ready(note("ready"));
  settle();
  EXPECT_TRUE(seen.empty()) << "nothing queued yet";
  ASSERT_TRUE(tx.try_send(1));
  settle();
  EXPECT_EQ(seen, std::vector<std::string>{"ready:ok"});
  rx.async_wait_ready(note("ready again"));
  tx.async_wait_room(note("room"));
  settle();
  EXPECT_EQ(seen.size(), 3u) << "a value is there, and room for one more";

  ASSERT_TRUE(tx.try_send(2));
  tx.async_wait_room(note("room when full"));
  settle();
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(rx.try_recv(), 1) << "the waits took nothing";
  settle();
  EXPECT_EQ(seen.back(), "room when full:ok");
  ASSERT_TRUE(tx.try_send(3));
  tx.async_wait_room(note("room after a batch receive"));
  settle();
  std::vector<int> got;
  EXPECT_EQ(rx.try_recv_many(got, 8), 2u);
  settle();
  EXPECT_EQ(seen.back(), "room after a batch receive:ok");
  EXPECT_EQ(got, (std::vector<int>{2, 3})) << "the wait for room sent nothing";

  const auto cancelled = [&](auto start, const std::string& what) {
    asio::cancellation_signal cancel;
    start(asio::bind_cancellation_slot(cancel.slot(), note(what)));
    settle();
    cancel.emit(asio::cancellation_type::terminal);
    settle();
    EXPECT_EQ(seen.back(), what + ":cancelled");
  };
  cancelled([&](auto token) { rx.async_wait_ready(std::move(token)); }, "ready");
  ASSERT_TRUE(tx.try_send(4));
  ASSERT_TRUE(tx.try_send(5));
  cancelled([&](auto token) { tx.async_wait_room(std::move(token)); }, "room");

  tx.async_wait_room(note("room at close"));
  settle();
  tx.close();
  settle();
  EXPECT_EQ(seen.back(), "room at close:closed");
  rx.async_wait_ready(note("ready when closed with values"));
  settle();
  EXPECT_EQ(seen.back(), "ready when closed with values:ok");
  got.clear();
  EXPECT_EQ(rx.try_recv_many(got, 8), 2u);
  EXPECT_EQ(got, (std::vector<int>{4, 5}));
  rx.async_wait_ready(note("ready when drained"));
  settle();
  EXPECT_EQ(seen.back(), "ready when drained:closed");

  {
    auto [tx2, rx2] = Mpsc<int>::make(1);
    auto sender = std::make_unique<kalvex::MpscSender<int>>(std::move(tx2));
    rx2.async_wait_ready(note("ready, then the last sender goes"));
    settle();
    sender.reset();
    settle();
    EXPECT_EQ(seen.back(), "ready, then the last sender goes:closed");
  }
  {
    auto [tx3, rx3] = Mpsc<int>::make(1);
    auto receiver = std::make_unique<kalvex::MpscReceiver<int>>(std::move(rx3));
    ASSERT_TRUE(tx3.try_send(1));
    tx3.async_wait_room(note("room, then the receiver goes"));
    settle();
    receiver.reset();
    settle();
    EXPECT_EQ(seen.back(), "room, then the receiver goes:closed");
  }
}

// A producer of batches that waits for room and a consumer that waits for
// values and takes all, on four threads: every value arrives once and in
// order, and the producer is never more than the capacity ahead.
TEST(MpscTest, BatchesAndWaitsKeepOrderAndTheCapacity) {
  constexpr std::size_t kCapacity = 8;
  constexpr int kCount = 4000;
  asio::io_context ctx;
  auto strand = asio::make_strand(ctx);
  auto [tx, rx] = Mpsc<int>::make(kCapacity);
  std::atomic<int> queued = 0;
  int received = 0;
  asio::co_spawn(
      strand,
      [&, tx = std::move(tx)]() -> asio::awaitable<void> {
        std::vector<int> batch;
        int next = 0;
        while (next < kCount) {
          batch.clear();
          const int n = 1 + next % static_cast<int>(kCapacity);
          for (int i = 0; i < n && next < kCount; ++i) batch.push_back(next++);
          const std::size_t size = batch.size();
          std::size_t at = 0;
          for (;;) {
            auto r = tx.try_send_many(batch, at);
            EXPECT_TRUE(r);
            if (!r) co_return;
            at = *r;
            if (at == batch.size()) break;
            EXPECT_TRUE(co_await tx.async_wait_room());
          }
          queued += static_cast<int>(size);
        }
      },
      report_exception);
  asio::co_spawn(
      ctx,
      [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
        std::vector<int> got;
        for (;;) {
          got.clear();
          auto n = rx.try_recv_many(got, kCapacity);
          if (!n) {
            if (n.error().code == ChannelErrc::closed) co_return;
            auto ready = co_await rx.async_wait_ready();
            if (!ready) {
              EXPECT_EQ(ready.error(), ChannelErrc::closed);
              co_return;
            }
            continue;
          }
          for (const int v : got) {
            EXPECT_EQ(v, received);
            ++received;
          }
          EXPECT_LE(queued.load(), received + static_cast<int>(kCapacity));
          if (received % 3 == 0) co_await asio::post(ctx, asio::use_awaitable);
        }
      },
      report_exception);
  ASSERT_TRUE(run_context(ctx, {.threads = 4}));
  EXPECT_EQ(received, kCount);
}

TEST(MpscTest, WaitClosedCompletesWhenTheReceiverGoesAndHonoursCancellation) {
  asio::io_context ctx;
  auto [tx, rx] = Mpsc<int>::make(1);
  auto receiver = std::make_unique<kalvex::MpscReceiver<int>>(std::move(rx));
  std::vector<ChannelErrc> seen;
  asio::cancellation_signal cancel;
  asio::co_spawn(ctx, tx.async_wait_closed(asio::use_awaitable), [&](std::exception_ptr, ChannelErrc c) { seen.push_back(c); });
  tx.async_wait_closed(asio::bind_executor(
      ctx, asio::bind_cancellation_slot(cancel.slot(), [&](ChannelErrc c) { seen.push_back(c); })));
  ctx.poll();
  EXPECT_TRUE(seen.empty()) << "an open queue keeps both waits pending";
  cancel.emit(asio::cancellation_type::terminal);
  ctx.poll();
  ASSERT_EQ(seen, std::vector<ChannelErrc>{ChannelErrc::cancelled});
  EXPECT_TRUE(tx.try_send(1)) << "a cancelled wait leaves the queue as it was";
  receiver.reset();
  ctx.run();
  EXPECT_EQ(seen, (std::vector<ChannelErrc>{ChannelErrc::cancelled, ChannelErrc::closed}));
  // Once closed, a new wait completes at once.
  tx.async_wait_closed(asio::bind_executor(ctx, [&](ChannelErrc c) { seen.push_back(c); }));
  ctx.restart();
  ctx.run();
  EXPECT_EQ(seen.back(), ChannelErrc::closed);
  EXPECT_EQ(seen.size(), 3u);
}

TEST(MpscTest, StressManyProducersTwoReceiveLoops) {
  constexpr int kProducers = 8;
  constexpr int kPerProducer = 2000;
  asio::io_context ctx;
  auto [tx, rx] = Mpsc<std::pair<int, int>>::make(16);
  std::mutex mu;
  std::vector<std::vector<int>> seen(kProducers);
  for (int p = 0; p < kProducers; ++p) {
    asio::co_spawn(
        ctx,
        [&, p, tx = tx]() -> asio::awaitable<void> {
          for (int i = 0; i < kPerProducer; ++i) {
            if (i % 2 == 0) {
              EXPECT_TRUE(co_await tx.async_send({p, i}));
            } else {
              // try_send, falling back to waiting when full
              auto r = tx.try_send({p, i});
              if (!r) {
                EXPECT_EQ(r.error().code, ChannelErrc::full);
                EXPECT_TRUE(co_await tx.async_send(std::move(r.error().value)));
              }
            }
          }
        },
        report_exception);
  }
  { auto drop = std::move(tx); }  // the producers hold the remaining senders
  // Two loops share the one receiver; each value goes to exactly one.
  for (int c = 0; c < 2; ++c) {
    asio::co_spawn(
        ctx,
        [&, r = &rx]() -> asio::awaitable<void> {
          for (;;) {
            auto v = co_await r->async_recv();
            if (!v) {
              EXPECT_EQ(v.error().code, ChannelErrc::closed);
              co_return;
            }
            std::lock_guard lock(mu);
            seen[v->first].push_back(v->second);
          }
        },
        report_exception);
  }
  ASSERT_TRUE(run_context(ctx, {.threads = 4}));
  for (auto& s : seen) {
    ASSERT_EQ(s.size(), static_cast<std::size_t>(kPerProducer));
    std::sort(s.begin(), s.end());
    for (int i = 0; i < kPerProducer; ++i) ASSERT_EQ(s[i], i);
  }
}

TEST(MpscTest, SingleReceiverSeesEachProducersValuesInOrder) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 3000;
  asio::io_context ctx;
  auto [tx, rx] = Mpsc<std::pair<int, int>>::make(8);
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    // Plain threads spin on try_send: a full queue never blocks a thread.
    threads.emplace_back([p, tx = tx] {
      for (int i = 0; i < kPerProducer; ++i) {
        std::pair<int, int> v{p, i};
        for (;;) {
          auto r = tx.try_send(v);
          if (r) break;
          ASSERT_EQ(r.error().code, ChannelErrc::full);
          std::this_thread::yield();
        }
      }
    });
  }
  { auto drop = std::move(tx); }
  std::vector<int> next(kProducers, 0);
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto v = co_await rx.async_recv();
          if (!v) co_return;
          EXPECT_EQ(v->second, next[v->first]);
          next[v->first] = v->second + 1;
        }
      },
      report_exception);
  ASSERT_TRUE(run_context(ctx, {.threads = 4}));
  for (auto& t : threads) t.join();
  for (int n : next) EXPECT_EQ(n, kPerProducer);
}

TEST(MpscTest, CancelledOperationsTakeAndLeaveNothing) {
  asio::io_context ctx;
  auto strand = asio::make_strand(ctx);
  auto [tx, rx] = Mpsc<int>::make(1);
  asio::cancellation_signal cancel_recv;
  asio::cancellation_signal cancel_send;
  std::optional<kalvex::RecvResult<int>> recv_result;
  std::optional<kalvex::SendResult<int>> send_result;

  asio::co_spawn(strand, rx.async_recv(),
                 asio::bind_cancellation_slot(cancel_recv.slot(), [&](std::exception_ptr e, kalvex::RecvResult<int> r) {
                   report_exception(e);
                   recv_result = r;
                 }));
  asio::post(strand, [&] { cancel_recv.emit(asio::cancellation_type::terminal); });
  ASSERT_TRUE(run_context(ctx, {.threads = 2}));
  EXPECT_EQ(recv_result, std::unexpected(RecvError{ChannelErrc::cancelled}));

  ASSERT_TRUE(tx.try_send(1));  // now full
  ctx.restart();
  asio::co_spawn(strand, tx.async_send(2),
                 asio::bind_cancellation_slot(cancel_send.slot(), [&](std::exception_ptr e, kalvex::SendResult<int> r) {
                   report_exception(e);
                   send_result = std::move(r);
                 }));
  asio::post(strand, [&] { cancel_send.emit(asio::cancellation_type::terminal); });
  ASSERT_TRUE(run_context(ctx, {.threads = 2}));
  ASSERT_TRUE(send_result && !*send_result);
  EXPECT_EQ(send_result->error().code, ChannelErrc::cancelled);
  EXPECT_EQ(send_result->error().value, 2);

  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv().error(), RecvError{ChannelErrc::empty}) << "the cancelled send left nothing behind";
}

}  // namespace

namespace {

// Channel values need only be move-constructible (and copy-constructible for
// Broadcast); assignment is never required.
struct OnlyConstructible {
  std::unique_ptr<int> p;
  explicit OnlyConstructible(int v) : p(std::make_unique<int>(v)) {}
  OnlyConstructible(OnlyConstructible&&) noexcept = default;
  OnlyConstructible& operator=(OnlyConstructible&&) = delete;
};

struct CopyNoAssign {
  int v;
  explicit CopyNoAssign(int x) : v(x) {}
  CopyNoAssign(const CopyNoAssign&) = default;
  CopyNoAssign& operator=(const CopyNoAssign&) = delete;
};

TEST(ChannelValueTest, AssignmentIsNeverRequired) {
  asio::io_context ctx;
  auto [tx, rx] = Mpsc<OnlyConstructible>::make(1);
  auto [otx, orx] = kalvex::OneShot<OnlyConstructible>::make();
  kalvex::Broadcast<CopyNoAssign> bus(2);
  auto brx = bus.subscribe();
  int sum = 0;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        OnlyConstructible a(1);
        EXPECT_TRUE(co_await tx.async_send(std::move(a)));
        EXPECT_EQ(tx.try_send(OnlyConstructible(2)).error().code, ChannelErrc::full);
        auto v = co_await rx.async_recv();
        sum += *v->p;
        EXPECT_TRUE(otx.send(OnlyConstructible(10)));
        auto o = co_await orx.async_recv();
        sum += *o->p;
        bus.send(CopyNoAssign(100));
        auto b = co_await brx.async_recv();
        sum += b->v;
      },
      report_exception);
  ASSERT_TRUE(run_context(ctx, {.threads = 1}));
  EXPECT_EQ(sum, 111);
}

// A queue that is never drained keeps its order while it reuses its room,
// for values that can be moved but not assigned and for bools alike.
TEST(ChannelValueTest, AQueueNeverDrainedKeepsItsOrder) {
  auto [tx, rx] = Mpsc<OnlyConstructible>::make(5);
  auto [btx, brx] = Mpsc<bool>::make(5);
  int sent = 0;
  int taken = 0;
  for (int round = 0; round < 400; ++round) {
    // Up to the capacity, then one out per round, sometimes two in a batch.
    while (tx.try_send(OnlyConstructible(sent))) {
      ASSERT_TRUE(btx.try_send(sent % 3 == 0));
      ++sent;
    }
    std::vector<OnlyConstructible> got;
    ASSERT_TRUE(rx.try_recv_many(got, round % 7 == 0 ? 2 : 1));
    for (const auto& v : got) {
      EXPECT_EQ(*v.p, taken);
      auto b = brx.try_recv();
      ASSERT_TRUE(b);
      EXPECT_EQ(*b, taken % 3 == 0);
      ++taken;
    }
  }
  EXPECT_GT(taken, 400);
}

}  // namespace

namespace {

// Drains 1000 values that are already there through `recv` (the awaitable
// form of async_recv) on one thread, while a ticker re-posts itself on the
// same context. Returns how often the ticker ran during the drain.
template <class Recv>
int ticks_while_draining_ready_values(asio::io_context& ctx, Recv recv) {
  bool draining = true;
  int ticks = 0;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        while (draining) {
          ++ticks;
          co_await asio::post(ctx, asio::use_awaitable);
        }
      },
      report_exception);
  int ticks_at_start = -1;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        ticks_at_start = ticks;
        for (int i = 0; i < 1000; ++i) {
          auto v = co_await recv();
          if (!v || *v != i) {
            ADD_FAILURE() << "value " << i << " missing or out of order";
            break;
          }
        }
        draining = false;
      },
      report_exception);
  EXPECT_TRUE(run_context(ctx));
  return ticks - ticks_at_start;
}

}  // namespace

// Values already there are handed over without a trip through the executor
// each, yet a receiver that is always fed still yields now and then: the
// ticker on the same thread runs during the drain, but far less than once
// per value.
TEST(ChannelReadyValueTest, ReadyValuesSkipTheExecutorButTheReceiverStillYields) {
  // A yield about every 64 values: some 15 ticks for 1000 values.
  const auto check = [](int ticks) {
    EXPECT_GE(ticks, 5) << "the receiver hardly yielded";
    EXPECT_LE(ticks, 100) << "ready values went through the executor";
  };
  {
    SCOPED_TRACE("mpsc");
    asio::io_context ctx;
    auto [tx, rx] = Mpsc<int>::make(1000);
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.try_send(i));
    check(ticks_while_draining_ready_values(ctx, [&rx] { return rx.async_recv(); }));
  }
  {
    SCOPED_TRACE("broadcast");
    asio::io_context ctx;
    kalvex::Broadcast<int> bus(1000);
    auto rx = bus.subscribe();
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(bus.send(i), 1u);
    check(ticks_while_draining_ready_values(ctx, [&rx] { return rx.async_recv(); }));
  }
}

// A value sent from a handler of the receiver's own context wakes the
// receiver only once that handler has returned (no other thread is woken,
// though one is free), and then it gets every value in order; sent from any
// other thread, it wakes the receiver at once. The same for a broadcast and a
// queue.
TEST(ChannelReadyValueTest, SendWakesTheReceiverOnceTheSendingHandlerReturns) {
  struct Case {
    const char* name;
    std::function<std::pair<std::function<void(int)>, std::function<asio::awaitable<std::optional<int>>()>>()> make;
  };
  const Case cases[] = {
      {"broadcast",
       [] {
         auto bus = std::make_shared<kalvex::Broadcast<int>>(16);
         auto rx = std::make_shared<kalvex::BroadcastReceiver<int>>(bus->subscribe());
         return std::pair{std::function<void(int)>([bus](int v) { EXPECT_EQ(bus->send(v), 1u); }),
                          std::function<asio::awaitable<std::optional<int>>()>(
                              [bus, rx]() -> asio::awaitable<std::optional<int>> {
                                auto v = co_await rx->async_recv();
                                if (!v) co_return std::nullopt;
                                co_return *v;
                              })};
       }},
      {"queue",
       [] {
         auto [tx, rx] = kalvex::Mpsc<int>::make(16);
         auto sender = std::make_shared<kalvex::MpscSender<int>>(std::move(tx));
         auto receiver = std::make_shared<kalvex::MpscReceiver<int>>(std::move(rx));
         return std::pair{std::function<void(int)>([sender](int v) { EXPECT_TRUE(sender->try_send(std::move(v)).has_value()); }),
                          std::function<asio::awaitable<std::optional<int>>()>(
                              [sender, receiver]() -> asio::awaitable<std::optional<int>> {
                                auto v = co_await receiver->async_recv();
                                if (!v) co_return std::nullopt;
                                co_return *v;
                              })};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    auto [send, recv] = c.make();
    std::mutex mu;
    std::vector<int> got;
    const auto received = [&] {
      std::lock_guard lock(mu);
      return got;
    };
    asio::co_spawn(
        ctx,
        [&, recv]() -> asio::awaitable<void> {
          for (;;) {
            auto v = co_await recv();
            if (!v) co_return;
            std::lock_guard lock(mu);
            got.push_back(*v);
            if (got.size() == 4) co_return;
          }
        },
        report_exception);
    ctx.poll();  // the receiver now waits
    asio::co_spawn(
        ctx,
        [&, send]() -> asio::awaitable<void> {
          for (int i = 0; i < 3; ++i) send(i);
          // The other thread of the context is free, yet the receiver is not
          // resumed while this handler runs.
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          EXPECT_TRUE(received().empty());
          co_await asio::post(ctx, asio::use_awaitable);
          for (int n = 0; n < 200 && received().size() < 3; ++n) {
            asio::steady_timer t(ctx, std::chrono::milliseconds(5));
            co_await t.async_wait(asio::use_awaitable);
          }
          EXPECT_EQ(received(), (std::vector<int>{0, 1, 2}));
          // From a thread that is not the context's, a send wakes it at once.
          std::thread([&] { send(3); }).join();
          for (int n = 0; n < 200 && received().size() < 4; ++n) {
            asio::steady_timer t(ctx, std::chrono::milliseconds(5));
            co_await t.async_wait(asio::use_awaitable);
          }
          EXPECT_EQ(received(), (std::vector<int>{0, 1, 2, 3}));
        },
        report_exception);
    ASSERT_TRUE(run_context(ctx, {.threads = 2}));
  }
}

// Inside a CompletionsThrough scope, a receiver of the same context woken by
// a send runs from the strand's queue: behind what the strand already holds,
// with the strand running on its thread. Without the scope, or for a
// receiver of another context or on a strand of its own, it runs from its
// own executor's queue.
TEST(ChannelReadyValueTest, CompletionsThroughAStrandRunFromItsQueueBehindWhatItHolds) {
  struct Case {
    const char* name;
    bool routed;
    bool other_context;
    bool receiver_on_strand = false;
  };
  const Case cases[] = {{"not routed", false, false},
                        {"routed", true, false},
                        {"routed, other context", true, true},
                        {"routed, receiver on a strand", true, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    asio::io_context other;
    auto strand = asio::make_strand(ctx);
    const asio::any_io_executor through = strand;
    kalvex::Broadcast<int> bus(16);
    auto rx = bus.subscribe();
    std::mutex mu;
    std::vector<std::string> order;
    std::optional<bool> on_strand;
    asio::io_context& home = c.other_context ? other : ctx;
    const asio::any_io_executor receiver_ex =
        c.receiver_on_strand ? asio::any_io_executor(asio::make_strand(asio::any_io_executor(ctx.get_executor())))
                             : asio::any_io_executor(home.get_executor());
    asio::co_spawn(
        receiver_ex,
        [&]() -> asio::awaitable<void> {
          auto v = co_await rx.async_recv();
          EXPECT_EQ(v, 1);
          std::lock_guard lock(mu);
          order.push_back("receiver");
          on_strand = strand.running_in_this_thread();
        },
        report_exception);
    home.poll();  // the receiver now waits
    home.restart();
    asio::post(strand, [&] {
      asio::post(strand, [&] {
        std::lock_guard lock(mu);
        order.push_back("strand's next");
      });
      std::optional<kalvex::CompletionsThrough> scope;
      if (c.routed) scope.emplace(through);
      EXPECT_EQ(bus.send(1), 1u);
    });
    ASSERT_TRUE(run_context(ctx, {.threads = 2}));
    if (c.other_context) {
      ASSERT_TRUE(run_context(other));
    }
    ASSERT_TRUE(on_strand.has_value());
    const bool routed = c.routed && !c.other_context && !c.receiver_on_strand;
    EXPECT_EQ(*on_strand, routed);
    if (routed) {
      EXPECT_EQ(order, (std::vector<std::string>{"strand's next", "receiver"}));
    }
    EXPECT_EQ(order.size(), 2u);
  }
}

// A receiver woken through a route keeps to it until it waits again: what it
// completes meanwhile (here, a value for a second receiver) is queued on the
// route too, behind what the strand holds.
TEST(ChannelReadyValueTest, AReceiverWokenThroughARouteKeepsToItUntilItWaits) {
  asio::io_context ctx;
  auto strand = asio::make_strand(ctx);
  const asio::any_io_executor through = strand;
  kalvex::Broadcast<int> first(4);
  kalvex::Broadcast<int> second(4);
  auto rx1 = first.subscribe();
  auto rx2 = second.subscribe();
  std::mutex mu;
  std::vector<std::string> order;
  const auto note = [&](std::string what) {
    std::lock_guard lock(mu);
    order.push_back(std::move(what) + (strand.running_in_this_thread() ? " on the strand" : ""));
  };
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        EXPECT_EQ(co_await rx1.async_recv(), 1);
        note("first");
        asio::post(strand, [&] { note("strand's last"); });
        EXPECT_EQ(second.send(2), 1u);
      },
      report_exception);
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        EXPECT_EQ(co_await rx2.async_recv(), 2);
        note("second");
      },
      report_exception);
  ctx.poll();  // both receivers wait
  ctx.restart();
  asio::post(strand, [&] {
    const kalvex::CompletionsThrough scope(through);
    EXPECT_EQ(first.send(1), 1u);
  });
  ASSERT_TRUE(run_context(ctx, {.threads = 2}));
  EXPECT_EQ(order, (std::vector<std::string>{"first on the strand", "strand's last on the strand",
                                             "second on the strand"}));
}

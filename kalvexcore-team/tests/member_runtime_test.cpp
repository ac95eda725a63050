// The member runtime registry: its transitions, leases of other operations and
// generations, waiters woken by the transition that settles them.
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kalvexcore-team/member_runtime.hpp"
#include "team_test_support.hpp"

namespace kalvexcore_team {
namespace {

using boost::asio::awaitable;
using testing::run_coroutine;
using K = MemberRuntimeState::Kind;
using O = AttachOutcome::Kind;

AttachFailure failure(std::string code = "runtime_start_failed") {
  return AttachFailure{"Assistant runtime failed to start", std::move(code)};
}

O outcome_of(AttachWaiter w) { return run_coroutine(std::move(w).wait()).kind; }

TEST(MemberRuntime, ReserveCommitAndTheWaitersOfAnAttach) {
  MemberRuntimeRegistry r("gen-1");
  EXPECT_EQ(r.snapshot("a").kind, K::AttachRequired);
  auto first = r.reserve_attach("a", false);
  ASSERT_EQ(first.kind, ReserveAttach::Kind::Reserved);
  EXPECT_EQ(first.lease->operation_id, 1u);
  auto second = r.reserve_attach("a", false);
  ASSERT_EQ(second.kind, ReserveAttach::Kind::Pending);
  EXPECT_EQ(second.waiter->operation_id(), 1u);
  EXPECT_TRUE(r.owns_attach(*first.lease));
  EXPECT_EQ(r.snapshot("a").kind, K::Starting);
  // A waiter that is already waiting is woken by the commit.
  auto woken = run_coroutine([&]() -> awaitable<O> {
    auto w = std::move(*second.waiter);
    auto commit = [&]() -> awaitable<void> {
      EXPECT_TRUE(r.commit_ready(*first.lease));
      co_return;
    };
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, commit(), boost::asio::detached);
    co_return (co_await std::move(w).wait()).kind;
  }());
  EXPECT_EQ(woken, O::Ready);
  EXPECT_EQ(outcome_of(first.lease->waiter()), O::Ready);  // after the fact: at once
  EXPECT_FALSE(r.commit_ready(*first.lease));              // twice: stale
  EXPECT_EQ(r.reserve_attach("a", true).kind, ReserveAttach::Kind::Ready);
  EXPECT_TRUE(r.seed_ready("b"));
  EXPECT_EQ(r.snapshot("b").kind, K::Ready);
}

TEST(MemberRuntime, FailuresRetriesAndRemovalDuringAnAttach) {
  MemberRuntimeRegistry r("gen-1");
  auto lease = *r.reserve_attach("a", false).lease;
  EXPECT_TRUE(r.commit_failed(lease, failure()));
  auto again = r.reserve_attach("a", false);
  ASSERT_EQ(again.kind, ReserveAttach::Kind::Pending);
  auto seen = run_coroutine(std::move(*again.waiter).wait());
  EXPECT_EQ(seen.kind, O::Failed);
  EXPECT_EQ(seen.failure, failure());
  auto retry = r.reserve_attach("a", true);
  ASSERT_EQ(retry.kind, ReserveAttach::Kind::Reserved);
  EXPECT_GT(retry.lease->operation_id, lease.operation_id);

  auto waiting = r.reserve_attach("a", false);
  auto removal = r.begin_remove("a");
  ASSERT_EQ(removal.kind, BeginRemove::Kind::Lease);
  EXPECT_EQ(outcome_of(std::move(*waiting.waiter)), O::Removed);
  EXPECT_FALSE(r.commit_ready(*retry.lease));
  EXPECT_FALSE(r.commit_failed(*retry.lease, failure()));
  EXPECT_EQ(r.snapshot("a").kind, K::Removing);
  auto during = r.reserve_attach("a", false);
  EXPECT_EQ(during.kind, ReserveAttach::Kind::Removing);
  auto twice = r.begin_remove("a");
  ASSERT_EQ(twice.kind, BeginRemove::Kind::AlreadyRemoving);
  EXPECT_TRUE(r.restore_attach_required_after_remove_persist_error(
      *removal.lease, failure("membership_persist_failed")));
  EXPECT_EQ(outcome_of(std::move(*twice.waiter)), O::Failed);
  EXPECT_FALSE(r.finish_remove(*removal.lease));  // the entry is Failed now
  EXPECT_EQ(r.snapshot("a").failure->classification, "membership_persist_failed");

  auto removal2 = r.begin_remove("a");
  EXPECT_TRUE(r.finish_remove(*removal2.lease));
  EXPECT_EQ(r.snapshot("a").kind, K::AttachRequired);
  EXPECT_EQ(r.begin_remove("a").kind, BeginRemove::Kind::NotTracked);
  EXPECT_EQ(outcome_of(std::move(*during.waiter)), O::Failed);  // its removal was restored as failed
}

TEST(MemberRuntime, ForeignGenerationsSeedingAndStop) {
  MemberRuntimeRegistry r("gen-2");
  auto lease = *r.reserve_attach("a", false).lease;
  AttachLease foreign = lease;
  foreign.generation = "gen-1";
  EXPECT_FALSE(r.owns_attach(foreign));
  EXPECT_FALSE(r.commit_ready(foreign));
  EXPECT_FALSE(r.commit_failed(foreign, failure()));
  EXPECT_FALSE(r.seed_ready("a"));  // an attach runs
  EXPECT_EQ(r.snapshot("a").kind, K::Starting);

  auto b = *r.reserve_attach("b", false).lease;
  r.commit_failed(b, failure());
  auto failed_waiter = *r.reserve_attach("b", false).waiter;
  auto starting_waiter = *r.reserve_attach("a", false).waiter;
  (void)r.reserve_attach("c", false);
  auto removing = r.begin_remove("c");
  auto removing_waiter = *r.begin_remove("c").waiter;
  EXPECT_TRUE(r.stop());
  EXPECT_FALSE(r.stop());
  EXPECT_EQ(outcome_of(std::move(starting_waiter)), O::SessionStopped);
  EXPECT_EQ(outcome_of(std::move(removing_waiter)), O::SessionStopped);
  EXPECT_EQ(outcome_of(std::move(failed_waiter)), O::Failed);
  EXPECT_EQ(r.snapshot("a").kind, K::Stopped);
  EXPECT_EQ(r.reserve_attach("z", true).kind, ReserveAttach::Kind::Stopped);
  EXPECT_EQ(r.begin_remove("a").kind, BeginRemove::Kind::Stopped);
  EXPECT_FALSE(r.seed_ready("z"));
  EXPECT_FALSE(r.commit_ready(lease));
  EXPECT_FALSE(r.finish_remove(*removing.lease));
}

// Random operations from several slots, every reservation's waiter kept; after
// stop no waiter sleeps: each returns.
TEST(MemberRuntime, AfterRandomOperationsAndStopNoWaiterSleeps) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    MemberRuntimeRegistry r("g");
    std::mt19937 rng(seed);
    std::vector<AttachLease> attaches;
    std::vector<RemoveLease> removals;
    std::vector<AttachWaiter> waiters;
    const std::vector<std::string> slots{"a", "b", "c"};
    for (int step = 0; step < 200; ++step) {
      const auto& slot = slots[rng() % 3];
      switch (rng() % 7) {
        case 0: {
          auto res = r.reserve_attach(slot, rng() % 2);
          if (res.lease) {
            waiters.push_back(res.lease->waiter());
            attaches.push_back(*res.lease);
          }
          if (res.waiter) waiters.push_back(std::move(*res.waiter));
          break;
        }
        case 1:
          if (!attaches.empty()) r.commit_ready(attaches[rng() % attaches.size()]);
          break;
        case 2:
          if (!attaches.empty()) r.commit_failed(attaches[rng() % attaches.size()], failure());
          break;
        case 3: {
          auto b = r.begin_remove(slot);
          if (b.lease) removals.push_back(*b.lease);
          if (b.waiter) waiters.push_back(std::move(*b.waiter));
          break;
        }
        case 4:
          if (!removals.empty()) r.finish_remove(removals[rng() % removals.size()]);
          break;
        case 5:
          if (!removals.empty()) {
            r.restore_attach_required_after_remove_persist_error(removals[rng() % removals.size()], failure());
          }
          break;
        case 6: r.seed_ready(slot); break;
      }
    }
    r.stop();
    run_coroutine(
        [&]() -> awaitable<void> {
          for (auto& w : waiters) (void)co_await std::move(w).wait();
        }(),
        {.limit = std::chrono::seconds(10)});
  }
}

}  // namespace
}  // namespace kalvexcore_team

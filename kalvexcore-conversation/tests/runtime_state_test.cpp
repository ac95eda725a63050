// The conversation runtime state: claims, marks, shutdown, the runtime
// summary, waiting for a release, and the poisoned lock.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <random>
#include <thread>

#include "db_test_support.hpp"
#include "kalvexcore-conversation/runtime_persistence.hpp"
#include "kalvexcore-conversation/runtime_state.hpp"

namespace kalvexcore_conversation {
namespace {

using kalvex::ConversationStatus;
using kalvex::api::ConversationRuntimeStateKind;
using kalvex::db::testing::LogCapture;
using Service = ConversationRuntimeStateService;

std::shared_ptr<Service> make_state() { return std::make_shared<Service>(); }

// The log line with this message, or a failure.
kalvex::db::testing::LogLine line_of(const LogCapture& logs, std::string_view message) {
  for (const auto& l : logs.lines()) {
    if (l.message == message) return l;
  }
  ADD_FAILURE() << "not logged: " << message;
  return {};
}

TEST(RuntimeClaims, ClaimAndMarkCasesGiveTheirExactRefusals) {
  struct Case {
    const char* name;
    std::function<void(const std::shared_ptr<Service>&, std::vector<TurnClaim>&)> arrange;
    std::optional<std::string> busy;  // the refusal text; empty: the claim succeeds
  };
  const std::vector<Case> cases = {
      {"fresh conversation", [](auto&, auto&) {}, std::nullopt},
      {"another conversation's cancelled turn",
       [](const auto& s, auto& held) {
         held.push_back(*Service::try_claim_turn(s, "c2", "t9"));
         ASSERT_TRUE(s->mark_cancelling("c2"));
       },
       std::nullopt},
      {"deleting", [](const auto& s, auto&) { EXPECT_FALSE(s->mark_deleting("c1")); },
       "conversation c1 is being deleted"},
      {"already running",
       [](const auto& s, auto& held) { held.push_back(*Service::try_claim_turn(s, "c1", "t0")); },
       "conversation c1 is already running"},
      {"already running under the same turn id",
       [](const auto& s, auto& held) { held.push_back(*Service::try_claim_turn(s, "c1", "t1")); },
       "conversation c1 is already running"},
      {"shutting down", [](const auto& s, auto&) { EXPECT_EQ(s->mark_shutting_down(), 0u); },
       "conversation runtime is shutting down"},
      {"shutting down wins over deleting",
       [](const auto& s, auto&) {
         s->mark_deleting("c1");
         s->mark_shutting_down();
       },
       "conversation runtime is shutting down"},
      {"deleting mark cleared", [](const auto& s, auto&) {
         s->mark_deleting("c1");
         s->clear_deleting("c1");
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = make_state();
    std::vector<TurnClaim> held;
    c.arrange(state, held);
    auto claim = Service::try_claim_turn(state, "c1", "t1");
    if (!c.busy) {
      ASSERT_TRUE(claim) << claim.error().message();
      EXPECT_EQ(claim->conversation_id(), "c1");
      EXPECT_EQ(claim->turn_id(), "t1");
      EXPECT_EQ(state->active_turn_id_for("c1"), "t1");
    } else {
      ASSERT_FALSE(claim);
      EXPECT_EQ(claim.error(), ConversationError::busy(*c.busy));
    }
  }
}

TEST(RuntimeClaims, ARefusedClaimLogsTheActiveTurn) {
  auto state = make_state();
  auto first = Service::try_claim_turn(state, "c1", "t1");
  LogCapture logs;
  ASSERT_FALSE(Service::try_claim_turn(state, "c1", "t2"));
  const auto line = line_of(logs, "conversation runtime turn claim rejected");
  EXPECT_EQ(line.fields["turn_id"], "t2");
  EXPECT_EQ(line.fields["active_turn_id"], "t1");
}

TEST(RuntimeClaims, ReleasingIsIdempotentMatchesTheTurnAndTellsADeletion) {
  auto state = make_state();
  {
    auto claim = *Service::try_claim_turn(state, "c1", "t1");
    EXPECT_FALSE(claim.release_for_turn("other"));
    EXPECT_FALSE(claim.released());
    EXPECT_TRUE(state->is_claimed("c1"));
    EXPECT_TRUE(state->mark_deleting("c1"));  // a turn was claimed
    EXPECT_TRUE(state->mark_cancelling("c1", "t1"));
    EXPECT_EQ(state->lifecycle_for("c1"), RuntimeLifecycleState::Deleting);
    LogCapture logs;
    EXPECT_TRUE(claim.release_for_turn("t1"));
    EXPECT_EQ(line_of(logs, "conversation runtime turn claim released").fields["deleting"], true);
    const auto before = logs.lines().size();
    EXPECT_FALSE(claim.release());  // second release: false and silent
    EXPECT_EQ(logs.lines().size(), before);
  }
  EXPECT_FALSE(state->is_claimed("c1"));
  EXPECT_FALSE(state->is_deleting("c1"));
  EXPECT_FALSE(state->is_cancelling("c1"));
  EXPECT_EQ(state->lifecycle_for("c1"), RuntimeLifecycleState::Active);

  // Destroying an unreleased claim releases it; a moved-from claim does nothing.
  {
    auto claim = *Service::try_claim_turn(state, "c1", "t2");
    TurnClaim moved = std::move(claim);
    EXPECT_TRUE(state->is_claimed("c1"));
  }
  EXPECT_FALSE(state->is_claimed("c1"));

  // Move-assigning over a held claim releases the one it held.
  auto a = *Service::try_claim_turn(state, "a", "ta");
  auto b = *Service::try_claim_turn(state, "b", "tb");
  a = std::move(b);
  EXPECT_FALSE(state->is_claimed("a"));
  EXPECT_TRUE(state->is_claimed("b"));
  EXPECT_EQ(a.conversation_id(), "b");

  // A claim whose service is gone releases to nothing.
  auto orphan = *Service::try_claim_turn(state, "c9", "t9");
  state.reset();
  EXPECT_FALSE(orphan.release());
  EXPECT_TRUE(orphan.released());
}

TEST(RuntimeClaims, DeletingAndShutdownMarksReportWhatWasClaimed) {
  auto state = make_state();
  EXPECT_FALSE(state->mark_deleting("idle"));
  auto c1 = *Service::try_claim_turn(state, "c1", "t1");
  auto c2 = *Service::try_claim_turn(state, "c2", "t2");
  LogCapture logs;
  EXPECT_EQ(state->mark_shutting_down(), 2u);
  EXPECT_EQ(line_of(logs, "conversation runtime marked shutting down").fields["active_turn_count"], 2);
  EXPECT_EQ(state->lifecycle_for("anything"), RuntimeLifecycleState::ShuttingDown);
  // Running turns can still release.
  EXPECT_FALSE(c1.release());
  EXPECT_FALSE(state->is_claimed("c1"));
  EXPECT_EQ(state->mark_shutting_down(), 1u);
}

// A cancel that lands after its turn was released must not outlive it: the
// next turn would see its user message refused by the write policy.
TEST(RuntimeClaims, ACancelMarkAfterTheReleaseChangesNothing) {
  auto state = make_state();
  const RuntimePersistenceCoordinator policy(state);
  auto claim = *Service::try_claim_turn(state, "c1", "t1");
  claim.release();
  EXPECT_FALSE(state->mark_cancelling("c1"));
  EXPECT_FALSE(state->mark_cancelling("c1", "t1"));
  EXPECT_FALSE(state->is_cancelling("c1"));

  auto next = *Service::try_claim_turn(state, "c1", "t2");
  EXPECT_TRUE(policy.allows("c1", RuntimeWriteKind::UserMessage));
  // A late cancel that names the old turn leaves the new one alone.
  EXPECT_FALSE(state->mark_cancelling("c1", "t1"));
  EXPECT_EQ(state->lifecycle_for("c1"), RuntimeLifecycleState::Active);
  EXPECT_TRUE(state->mark_cancelling("c1", "t2"));
  EXPECT_EQ(state->lifecycle_for("c1"), RuntimeLifecycleState::Cancelling);
  state->clear_cancelling("c1");
  EXPECT_FALSE(state->is_cancelling("c1"));
}

TEST(RuntimeClaims, ManyThreadsNeverGiveOneConversationTwoClaims) {
  // 80,000 claims log 80,000 lines: keep them out of the test output.
  kalvex::log::set_filter([](kalvex::log::Level, std::string_view) { return false; });
  auto state = make_state();
  constexpr int kConversations = 100;
  std::array<std::atomic<int>, kConversations> holders{};
  std::atomic<int> overlaps{0};
  std::atomic<int> granted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::minstd_rand rng(static_cast<unsigned>(t) + 1);
      for (int i = 0; i < 10'000; ++i) {
        const int c = static_cast<int>(rng() % kConversations);
        auto claim = Service::try_claim_turn(state, "c" + std::to_string(c), std::to_string(t) + "-" + std::to_string(i));
        if (!claim) continue;
        ++granted;
        if (holders[static_cast<std::size_t>(c)].fetch_add(1) != 0) ++overlaps;
        holders[static_cast<std::size_t>(c)].fetch_sub(1);
        if (i % 2 == 0) claim->release();  // the others release on destruction
      }
    });
  }
  for (auto& th : threads) th.join();
  kalvex::log::set_filter({});
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_GT(granted.load(), 0);
  for (int c = 0; c < kConversations; ++c) EXPECT_FALSE(state->is_claimed("c" + std::to_string(c)));
}

TEST(RuntimeClaims, WaitingWakesOnTheMatchingReleaseOnly) {
  auto state = make_state();
  boost::asio::io_context ioc;
  auto settle = [&] {
    ioc.restart();
    ioc.poll();
  };

  // Unclaimed: completes at once.
  bool idle_done = false;
  boost::asio::co_spawn(ioc, state->wait_until_unclaimed("c1"), [&](std::exception_ptr) { idle_done = true; });
  settle();
  EXPECT_TRUE(idle_done);

  auto c1 = *Service::try_claim_turn(state, "c1", "t1");
  auto c2 = *Service::try_claim_turn(state, "c2", "t2");
  bool done = false;
  boost::asio::co_spawn(ioc, state->wait_until_unclaimed("c1"), [&](std::exception_ptr e) {
    EXPECT_FALSE(e);
    done = true;
  });
  // The stop's wait: until every turn has been given back.
  bool all_done = false;
  boost::asio::co_spawn(ioc, state->wait_until_no_turn_claimed(), [&](std::exception_ptr e) {
    EXPECT_FALSE(e);
    all_done = true;
  });
  settle();
  EXPECT_FALSE(done);
  EXPECT_FALSE(c1.release_for_turn("foreign"));  // mismatched: no wake-up, still claimed
  settle();
  EXPECT_FALSE(done);
  c2.release();  // another conversation: wakes, re-checks, waits on
  settle();
  EXPECT_FALSE(done);
  EXPECT_FALSE(all_done);
  EXPECT_EQ(state->claimed_turn_count(), 1u);
  c1.release();
  settle();
  EXPECT_TRUE(done);
  EXPECT_TRUE(all_done);
  EXPECT_EQ(state->claimed_turn_count(), 0u);
}

// A turn whose completion is stored after its release: the conversation
// may be claimed again at once, but the stop counts the turn and waits for it
// until the completion's hold ends, so that commit never meets a closed
// database.
TEST(RuntimeClaims, AReleasedTurnStillCompletingHoldsTheStopsWaitButNotTheNextClaim) {
  auto state = make_state();
  boost::asio::io_context ioc;
  auto settle = [&] {
    ioc.restart();
    ioc.poll();
  };
  auto claim = *Service::try_claim_turn(state, "c1", "t1");
  EXPECT_FALSE(claim.release_into_completion("foreign").completing.holds());
  EXPECT_TRUE(state->is_claimed("c1"));

  TurnClaim::Released released = claim.release_into_completion("t1");
  ASSERT_TRUE(released.completing.holds());
  EXPECT_FALSE(released.was_deleting);
  EXPECT_FALSE(state->is_claimed("c1"));
  EXPECT_EQ(state->claimed_turn_count(), 1u);
  auto next = Service::try_claim_turn(state, "c1", "t2");
  ASSERT_TRUE(next.has_value());
  next->release();

  EXPECT_EQ(state->mark_shutting_down(), 1u);
  bool all_done = false;
  boost::asio::co_spawn(ioc, state->wait_until_no_turn_claimed(), [&](std::exception_ptr e) {
    EXPECT_FALSE(e);
    all_done = true;
  });
  settle();
  EXPECT_FALSE(all_done);
  {
    TurnCompletionHold moved = std::move(released.completing);
    EXPECT_FALSE(released.completing.holds());
    settle();
    EXPECT_FALSE(all_done);
  }  // the hold ends with its last owner
  settle();
  EXPECT_TRUE(all_done);
  EXPECT_EQ(state->claimed_turn_count(), 0u);
}

TEST(RuntimeSummary, RulesInOrder) {
  struct Case {
    const char* name;
    bool claimed;
    bool cancelling;
    std::optional<ConversationStatus> task;
    std::uint64_t pending;
    ConversationRuntimeStateKind state;
  };
  using K = ConversationRuntimeStateKind;
  const std::vector<Case> cases = {
      {"confirmation without task or claim", false, false, std::nullopt, 1, K::WaitingConfirmation},
      {"confirmation over cancelling", true, true, ConversationStatus::Running, 2, K::WaitingConfirmation},
      {"cancelling over running", true, true, ConversationStatus::Running, 0, K::Cancelling},
      {"running task without claim", false, false, ConversationStatus::Running, 0, K::Running},
      {"claim with pending task", true, false, ConversationStatus::Pending, 0, K::Starting},
      {"claim with finished task", true, false, ConversationStatus::Finished, 0, K::Starting},
      {"claim without task", true, false, std::nullopt, 0, K::Starting},
      {"idle with finished task", false, false, ConversationStatus::Finished, 0, K::Idle},
      {"idle without task", false, false, std::nullopt, 0, K::Idle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = make_state();
    std::optional<TurnClaim> claim;
    if (c.claimed) claim.emplace(*Service::try_claim_turn(state, "c1", "t1"));
    if (c.cancelling) state->mark_cancelling("c1");
    const auto s = state->summary_from_parts("c1", c.task, c.task.has_value(), c.pending);
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.can_send_message, c.state == K::Idle);
    EXPECT_EQ(s.is_processing, !s.can_send_message);
    EXPECT_EQ(s.has_task, c.task.has_value());
    EXPECT_EQ(s.task_status, c.task);
    EXPECT_EQ(s.pending_confirmations, c.pending);
    EXPECT_EQ(s.turn_id, c.claimed ? std::optional<std::string>("t1") : std::nullopt);
  }
}

TEST(RuntimeState, APoisonedLockFollowsEachOperationsRule) {
  auto state = make_state();
  auto held = *Service::try_claim_turn(state, "c1", "t1");
  state->mark_cancelling("c1");
  EXPECT_THROW(state->run_locked_for_testing([](ConversationRuntimeState& s) {
    s.deleting.emplace("half-done");
    throw std::runtime_error("escaped");
  }),
               std::runtime_error);

  LogCapture logs;
  auto claim = Service::try_claim_turn(state, "c2", "t2");
  ASSERT_FALSE(claim);
  EXPECT_EQ(claim.error(), ConversationError::internal("conversation runtime state lock poisoned"));
  EXPECT_FALSE(state->is_claimed("c1"));
  EXPECT_FALSE(state->is_cancelling("c1"));
  EXPECT_FALSE(state->is_deleting("half-done"));
  EXPECT_EQ(state->active_turn_id_for("c1"), std::nullopt);
  EXPECT_EQ(state->lifecycle_for("c1"), RuntimeLifecycleState::ShuttingDown);
  EXPECT_FALSE(state->mark_deleting("c1"));
  state->clear_deleting("c1");
  EXPECT_FALSE(state->mark_cancelling("c1"));
  state->clear_cancelling("c1");
  EXPECT_EQ(state->mark_shutting_down(), 0u);
  EXPECT_FALSE(held.release());
  EXPECT_TRUE(held.released());
  const auto summary = state->summary_from_parts("c1", std::nullopt, false, 0);
  EXPECT_EQ(summary.state, ConversationRuntimeStateKind::Idle);
  EXPECT_EQ(summary.turn_id, std::nullopt);
  // Only user messages pass the write policy from now on.
  const RuntimePersistenceCoordinator policy(state);
  EXPECT_TRUE(policy.allows("c1", RuntimeWriteKind::UserMessage));
  EXPECT_FALSE(policy.allows("c1", RuntimeWriteKind::TerminalFinalize));

  std::vector<std::string> warnings = logs.messages(kalvex::log::Level::warn);
  for (const char* expected : {"conversation runtime state lock poisoned while claiming turn",
                               "conversation runtime state lock poisoned while reading lifecycle",
                               "conversation runtime state lock poisoned while marking delete",
                               "conversation runtime state lock poisoned while clearing delete",
                               "conversation runtime state lock poisoned while marking cancel",
                               "conversation runtime state lock poisoned while clearing cancel",
                               "conversation runtime state lock poisoned while marking shutdown",
                               "conversation runtime state lock poisoned while releasing turn"}) {
    EXPECT_NE(std::find(warnings.begin(), warnings.end(), expected), warnings.end()) << expected;
  }
}

}  // namespace
}  // namespace kalvexcore_conversation

// Team runs: binding, status derivation, events, payloads.
#include "kalvexcore-common/timestamp.hpp"
#include "kalvexcore-team/team_run.hpp"
#include "team_test_support.hpp"

namespace kalvexcore_team {
namespace {

using testing::event_names;
using testing::RecordingBroadcaster;

struct RunFixture : ::testing::Test {
  std::shared_ptr<RecordingBroadcaster> bus = std::make_shared<RecordingBroadcaster>();
  std::shared_ptr<TeamRunManager> runs =
      std::make_shared<TeamRunManager>("team-1", std::make_shared<TeamEventEmitter>("team-1", bus));
  SlotWorkCoordinator c{"team-1", "gen", runs};

  EnqueueCommit user_message(const std::string& slot, const std::string& message) {
    auto l = c.acquire_enqueue(EnqueueRequest{slot, RunCausality::user_request(), TeammateRole::Lead,
                                              WorkSource::UserMessage});
    return *c.commit_enqueue(*l, message);
  }
  std::vector<std::string> run_events() { return event_names(*bus, "team.run"); }
};

TEST_F(RunFixture, ARunGoesFromAcceptedToCompletedWithItsEvents) {
  c.set_runtime_constraint("lead", RuntimeConstraint::ready());
  kalvex::testkit::LogCapture logs;
  auto commit = user_message("lead", "m1");
  ASSERT_TRUE(commit.team_run_id);
  bool logged = false;
  for (const auto& e : logs.events()) logged |= e.message == "team run accepted";
  EXPECT_TRUE(logged);
  auto accepted = bus->named("team.runAccepted");
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0]["status"], "accepted");
  EXPECT_EQ(accepted[0]["queued_intent_count"], 1);
  EXPECT_EQ(accepted[0]["source"], "user_message");

  auto batch = *c.next("lead").batch;
  // A second user message while the run is live joins it.
  auto joined = user_message("lead", "m2");
  EXPECT_EQ(joined.team_run_id, commit.team_run_id);
  c.mark_started(batch, "turn-1");
  auto started = bus->named("team.runStarted");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["has_user_intervention"], true);
  c.terminalize_batch(batch, WorkIntentState::completed(), "completed");
  auto second = *c.next("lead").batch;
  c.mark_started(second, "turn-2");
  c.terminalize_batch(second, WorkIntentState::completed(), "completed");
  EXPECT_EQ(run_events().back(), "team.runCompleted");
  EXPECT_FALSE(runs->current_active_run_id());

  // After completion a new request makes a new run; the old one's summaries are ignored.
  auto next_run = user_message("lead", "m3");
  EXPECT_NE(next_run.team_run_id, commit.team_run_id);
  const auto count = bus->messages().size();
  runs->apply_work_summary(c.run_summary(*commit.team_run_id));
  EXPECT_EQ(bus->messages().size(), count);
}

TEST_F(RunFixture, AFirstSummaryWithoutWorkIsAnnouncedAsAcceptedCompleted) {
  auto l = c.acquire_enqueue(EnqueueRequest{"lead", RunCausality::user_request(), TeammateRole::Lead,
                                            WorkSource::UserMessage});
  RunWorkSummary empty;
  empty.team_run_id = *l->team_run_id;
  runs->apply_work_summary(empty);
  auto names = run_events();
  ASSERT_EQ(names, std::vector<std::string>{"team.runAccepted"});
  EXPECT_EQ(bus->named("team.runAccepted")[0]["status"], "completed");
}

TEST_F(RunFixture, AnAbortedOnlyLeaseLeavesNoRunAndNoEvent) {
  auto l = c.acquire_enqueue(EnqueueRequest{"lead", RunCausality::user_request(), TeammateRole::Lead,
                                            WorkSource::UserMessage});
  EXPECT_TRUE(runs->current_active_run_id());
  c.abort_enqueue(*l, "mailbox_write_failed");
  EXPECT_FALSE(runs->current_active_run_id());
  EXPECT_TRUE(run_events().empty());
  EXPECT_FALSE(runs->current_payload(c.snapshot()));
}

TEST_F(RunFixture, CancellingGoesThroughCancellingToCancelled) {
  c.set_runtime_constraint("lead", RuntimeConstraint::ready());
  auto commit = user_message("lead", "m1");
  const auto run = *commit.team_run_id;
  ASSERT_TRUE(runs->begin_cancel(run, "user"));
  EXPECT_EQ(bus->named("team.runUpdated").back()["status"], "cancelling");
  ASSERT_TRUE(runs->begin_cancel(run, "again"));  // still cancelling: allowed
  c.cancel_run(run);
  EXPECT_EQ(run_events().back(), "team.runCancelled");
  EXPECT_EQ(runs->begin_cancel(run, std::nullopt).error().message(),
            "Invalid request: team run is not active: " + run);
  EXPECT_EQ(runs->begin_cancel("other", std::nullopt).error().message(),
            "Invalid request: team run is not active: other");
  const auto count = bus->messages().size();
  runs->publish_snapshot_update(c.snapshot());  // finished: nothing
  EXPECT_EQ(bus->messages().size(), count);
}

TEST_F(RunFixture, FailedWorkFailsTheRunAtOnceAndPausedWorkHoldsIt) {
  c.set_runtime_constraint("lead", RuntimeConstraint::ready());
  user_message("lead", "m1");
  user_message("lead", "m2");
  auto batch = *c.next("lead").batch;  // both
  c.mark_started(batch, "t");
  c.terminalize_batch(batch, WorkIntentState::failed("turn_failed"), "turn_failed");
  EXPECT_EQ(run_events().back(), "team.runFailed");

  auto paused = user_message("lead", "p1");  // a new run
  c.pause_slot("lead");
  auto n = c.next("lead");
  EXPECT_EQ(n.kind, NextWork::Kind::Idle);
  runs->apply_work_summary(c.run_summary(*paused.team_run_id));
  EXPECT_EQ(runs->current_payload(c.snapshot())->status, kalvex::api::TeamRunStatus::Accepted);
}

TEST(SlotPayload, SlowFlagThresholdAndBlockedReason) {
  SlotWorkSnapshot s;
  s.slot_id = "a";
  s.constraint = RuntimeConstraint::runtime_starting(0);
  auto none = TeamRunManager::slot_payload(s);
  EXPECT_EQ(none.blocked_reason, kalvex::api::TeamSlotBlockedReason::RuntimeStarting);
  EXPECT_FALSE(none.active_turn_slow);
  EXPECT_FALSE(none.active_turn_slow_threshold_ms);
  auto json = kalvex::to_json_value(none);
  EXPECT_TRUE(json["active_turn_slow"].is_null());

  s.constraint = RuntimeConstraint::ready();
  s.active_turn_id = "t";
  const auto now = kalvex::timestamp::now_ms();
  struct Case {
    std::int64_t started;
    bool slow;
  } cases[] = {{now - 599000, false}, {now - 600000, true}, {now + 100000, false}};
  for (const auto& k : cases) {
    s.active_turn_started_at_ms = k.started;
    auto p = TeamRunManager::slot_payload(s);
    EXPECT_EQ(p.active_turn_slow, k.slow);
    EXPECT_EQ(p.active_turn_slow_threshold_ms, 600000u);
    EXPECT_FALSE(p.blocked_reason);
  }
  EXPECT_EQ(*TeamRunManager::slot_payload(s).active_turn_elapsed_ms, 0u);  // a start in the future
  s.active_turn_started_at_ms = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(*TeamRunManager::slot_payload(s).active_turn_elapsed_ms,
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
}

}  // namespace
}  // namespace kalvexcore_team

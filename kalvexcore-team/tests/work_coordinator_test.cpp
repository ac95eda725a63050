// The slot work coordinator and the team run manager, driven directly.
#include <random>
#include <set>

#include "kalvexcore-team/team_run.hpp"
#include "team_test_support.hpp"

namespace kalvexcore_team {
namespace {

using testing::event_names;
using testing::RecordingBroadcaster;
using testing::RecordingRunPort;
using State = kalvex::api::TeamSlotWorkState;

struct CoordinatorFixture : ::testing::Test {
  std::shared_ptr<RecordingRunPort> port = std::make_shared<RecordingRunPort>();
  SlotWorkCoordinator c{"team-1", "gen-1", port};

  EnqueueLease lease(const std::string& slot, WorkSource source, RunCausality causality = RunCausality::detached(),
                     TeammateRole role = TeammateRole::Teammate) {
    auto l = c.acquire_enqueue(EnqueueRequest{slot, causality, role, source});
    EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().message());
    return *l;
  }
  EnqueueCommit enqueue(const std::string& slot, WorkSource source, std::optional<std::string> message,
                        RunCausality causality = RunCausality::detached()) {
    auto l = lease(slot, source, causality);
    auto commit = c.commit_enqueue(l, std::move(message));
    EXPECT_TRUE(commit.has_value()) << (commit ? "" : commit.error().message());
    return *commit;
  }
  void ready(const std::string& slot) { c.set_runtime_constraint(slot, RuntimeConstraint::ready()); }
};

TEST_F(CoordinatorFixture, EnqueueRefusalsAndCommitChecksGiveTheirTexts) {
  // A fresh slot holds work until its runtime is ready.
  auto held = enqueue("a", WorkSource::UserMessage, "m1");
  EXPECT_EQ(held.disposition, EnqueueDisposition::Held);
  EXPECT_EQ(held.snapshot.state, State::Blocked);
  EXPECT_EQ(held.snapshot.queued_foreground_count, 1u);

  struct Case {
    RuntimeConstraint constraint;
    std::string text;
  } cases[] = {
      {RuntimeConstraint::runtime_failed(7, "runtime_start_failed"),
       "Invalid request: Team slot runtime failed (runtime_start_failed): b"},
      {RuntimeConstraint::removing(3), "Invalid request: Team slot is being removed: b"},
      {RuntimeConstraint::session_stopped(), "Invalid request: Team session stopped for slot: b"},
  };
  for (const auto& k : cases) {
    c.set_runtime_constraint("b", k.constraint);
    auto refused = c.acquire_enqueue(EnqueueRequest{"b", RunCausality::detached(), TeammateRole::Lead,
                                                    WorkSource::UserMessage});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), k.text);
  }
  EXPECT_EQ(c.slot_snapshot("b")->role, TeammateRole::Lead);  // set also when refused

  // A lease taken before the slot started removing cannot be committed; its abort still releases it.
  ready("c");
  auto l = lease("c", WorkSource::McpSendMessage);
  c.set_runtime_constraint("c", RuntimeConstraint::removing(1));
  EXPECT_EQ(c.commit_enqueue(l, "m").error().message(), "Invalid request: Team slot is being removed: c");
  EXPECT_TRUE(c.abort_enqueue(l, "enqueue_commit_failed"));
  EXPECT_FALSE(c.abort_enqueue(l, "enqueue_commit_failed"));

  ready("d");
  auto twice = lease("d", WorkSource::UserMessage);
  EXPECT_EQ(c.commit_enqueue(twice, std::nullopt).error().message(),
            "Invalid request: UserMessage requires a mailbox message");
  ASSERT_TRUE(c.commit_enqueue(twice, "m"));
  EXPECT_EQ(c.commit_enqueue(twice, "m").error().message(), "Invalid request: enqueue lease is no longer active");

  auto forged = lease("d", WorkSource::McpSendMessage);
  auto other = forged;
  other.slot_id = "x";
  EXPECT_EQ(c.commit_enqueue(other, "m").error().message(), "Invalid request: stale enqueue lease owner");
  EXPECT_FALSE(c.abort_enqueue(other, "x"));
  EXPECT_TRUE(c.abort_enqueue(forged, "x"));

  auto signal = lease("d", WorkSource::IdleNotification);
  EXPECT_TRUE(c.commit_enqueue(signal, std::nullopt));
}

TEST_F(CoordinatorFixture, DispositionsPauseAndItsClearing) {
  ready("a");
  EXPECT_EQ(enqueue("a", WorkSource::McpSendMessage, "m1").disposition, EnqueueDisposition::Idle);
  EXPECT_EQ(enqueue("a", WorkSource::McpSendMessage, "m2").disposition, EnqueueDisposition::Busy);
  auto paused = c.pause_slot("a");
  EXPECT_EQ(paused.snapshot.state, State::Paused);
  EXPECT_FALSE(paused.target);
  EXPECT_EQ(c.next("a").kind, NextWork::Kind::Idle);
  enqueue("a", WorkSource::McpSendMessage, "m3");
  EXPECT_EQ(c.slot_snapshot("a")->state, State::Paused);
  enqueue("a", WorkSource::UserIntervention, "m4");
  EXPECT_EQ(c.slot_snapshot("a")->state, State::Queued);
  EXPECT_EQ(c.slot_snapshot("a")->queued_background_count, 3u);

  auto fresh = c.pause_slot("never");
  EXPECT_EQ(fresh.snapshot.role, TeammateRole::Teammate);
  EXPECT_EQ(fresh.snapshot.constraint.kind, RuntimeConstraint::Kind::RuntimeStarting);
}

TEST_F(CoordinatorFixture, ClaimingFollowsPriorityAndLeavesSignals) {
  enqueue("a", WorkSource::McpSendMessage, "bg1");
  enqueue("a", WorkSource::IdleNotification, std::nullopt);
  enqueue("a", WorkSource::McpShutdownRequest, "ctl");
  enqueue("a", WorkSource::UserMessage, "fg");
  EXPECT_EQ(c.next("a").kind, NextWork::Kind::Blocked);
  ready("a");

  std::vector<std::vector<std::string>> taken;
  for (int i = 0; i < 3; ++i) {
    auto n = c.next("a");
    ASSERT_EQ(n.kind, NextWork::Kind::Batch);
    EXPECT_EQ(c.next("a").kind, NextWork::Kind::Busy);
    taken.push_back(n.batch->message_ids);
    EXPECT_FALSE(c.terminalize_batch(*n.batch, WorkIntentState::completed(), "completed"));
    EXPECT_TRUE(c.terminalize_batch(*n.batch, WorkIntentState::completed(), "completed"));  // stale
  }
  EXPECT_EQ(taken, (std::vector<std::vector<std::string>>{{"fg"}, {"ctl"}, {"bg1"}}));
  auto signals = c.next("a");
  ASSERT_EQ(signals.kind, NextWork::Kind::SignalIntents);
  ASSERT_EQ(signals.intent_ids.size(), 1u);
  EXPECT_EQ(c.next("a").kind, NextWork::Kind::SignalIntents);  // queue unchanged
  EXPECT_EQ(c.complete_signals("a", signals.intent_ids), SignalCompletion::Completed);
  EXPECT_EQ(c.next("a").kind, NextWork::Kind::Idle);
}

TEST_F(CoordinatorFixture, SignalCompletionRefusesAnyIntentThatIsNotAQueuedSignalOfTheSlot) {
  ready("a");
  ready("b");
  auto with_message = enqueue("a", WorkSource::McpSendMessage, "m").intent_id;
  auto other_slot = enqueue("b", WorkSource::IdleNotification, std::nullopt).intent_id;
  auto own = enqueue("a", WorkSource::IdleNotification, std::nullopt).intent_id;
  EXPECT_EQ(c.complete_signals("a", {own, with_message}), SignalCompletion::Refused);
  EXPECT_EQ(c.complete_signals("a", {own, other_slot}), SignalCompletion::Refused);
  EXPECT_EQ(c.intent(own)->state.kind, WorkIntentState::Kind::Queued);
  EXPECT_EQ(c.complete_signals("a", {}), SignalCompletion::Completed);
}

TEST_F(CoordinatorFixture, StartOutcomesAndRetryKeepTheBatchOrder) {
  ready("a");
  enqueue("a", WorkSource::McpSendMessage, "A");
  enqueue("a", WorkSource::McpSendMessage, "B");
  auto first = *c.next("a").batch;
  enqueue("a", WorkSource::McpSendMessage, "C");
  EXPECT_FALSE(c.retry_start(first, "batch_prepare_failed"));
  auto again = *c.next("a").batch;
  EXPECT_EQ(again.message_ids, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_NE(again.batch_id, first.batch_id);
  EXPECT_EQ(c.mark_started(first, "t0"), StartOutcome::Stale);

  c.pause_slot("a");
  EXPECT_EQ(c.mark_started(again, "t1"), StartOutcome::Cancel);
  auto snap = *c.slot_snapshot("a");
  EXPECT_EQ(snap.state, State::Paused);
  EXPECT_EQ(snap.active_turn_id, "t1");
  EXPECT_TRUE(snap.active_turn_started_at_ms);
  EXPECT_EQ(c.intent(again.intent_ids[0])->state.kind, WorkIntentState::Kind::Running);
}

TEST_F(CoordinatorFixture, ReconciliationFollowsTheUnreadMailbox) {
  ready("a");
  auto gone = enqueue("a", WorkSource::McpSendMessage, "read-elsewhere").intent_id;
  auto signal = enqueue("a", WorkSource::IdleNotification, std::nullopt).intent_id;
  auto running = enqueue("a", WorkSource::UserMessage, "running").intent_id;
  auto batch = *c.next("a").batch;  // takes "running" (foreground)
  ASSERT_EQ(batch.intent_ids, (std::vector<std::string>{running}));

  auto r = c.reconcile_mailbox("a", {"running", "left-over"}, TeammateRole::Teammate);
  EXPECT_EQ(r.cleared_intent_ids, (std::vector<std::string>{gone}));
  EXPECT_EQ(r.retained_intent_ids, (std::vector<std::string>{signal}));
  ASSERT_EQ(r.created_intent_ids.size(), 1u);
  auto recovery = *c.intent(r.created_intent_ids[0]);
  EXPECT_EQ(recovery.source, WorkSource::RecoveryDrain);
  EXPECT_EQ(recovery.message_id, "left-over");
  EXPECT_EQ(recovery.priority, WorkPriority::Background);
  EXPECT_TRUE(c.reconcile_mailbox("a", {"running", "left-over"}, TeammateRole::Teammate).created_intent_ids.empty());

  auto unseen = c.reconcile_mailbox("new", {"x"}, TeammateRole::Lead);
  EXPECT_EQ(unseen.created_intent_ids.size(), 1u);
  EXPECT_EQ(c.next("new").kind, NextWork::Kind::Blocked);
}

TEST_F(CoordinatorFixture, RunCancellationWithdrawsTheRunEverywhere) {
  port->bind_to = "run-r";
  ready("a");
  ready("b");
  enqueue("a", WorkSource::UserMessage, "r1", RunCausality::user_request());
  port->bind_to = "run-s";
  enqueue("a", WorkSource::UserMessage, "s1", RunCausality::user_request());
  auto batch = *c.next("a").batch;  // r1 and s1 together
  ASSERT_EQ(batch.team_run_ids, (std::vector<std::string>{"run-r", "run-s"}));
  c.mark_started(batch, "turn-1");
  port->bind_to = "run-r";
  enqueue("b", WorkSource::UserMessage, "r2", RunCausality::user_request());
  auto open = lease("b", WorkSource::UserMessage, RunCausality::user_request());

  auto out = c.cancel_run("run-r");
  ASSERT_EQ(out.targets.size(), 1u);
  EXPECT_EQ(out.targets[0].turn_id, "turn-1");
  EXPECT_EQ(std::set<std::string>(out.message_ids.begin(), out.message_ids.end()),
            (std::set<std::string>{"r1", "r2"}));
  EXPECT_EQ(out.summary.queued_intent_count + out.summary.starting_batch_count + out.summary.running_batch_count +
                out.summary.active_enqueue_lease_count,
            0u);
  EXPECT_EQ(c.commit_enqueue(open, "late").error().message(), "Invalid request: enqueue lease is no longer active");
  // The other run's intent is back at the front of its queue.
  auto retried = *c.next("a").batch;
  EXPECT_EQ(retried.message_ids, (std::vector<std::string>{"s1"}));
  // The cancelled batch's late start is answered with cancel.
  EXPECT_EQ(c.mark_started(batch, "turn-1"), StartOutcome::Stale);

  auto unknown = c.cancel_run("nothing");
  EXPECT_TRUE(unknown.targets.empty());
  EXPECT_EQ(port->summaries.back().team_run_id, "nothing");
}

TEST_F(CoordinatorFixture, LateStartOfAWhollyCancelledBatchIsCancel) {
  port->bind_to = "run-r";
  ready("a");
  enqueue("a", WorkSource::UserMessage, "r1", RunCausality::user_request());
  auto batch = *c.next("a").batch;
  c.cancel_run("run-r");
  EXPECT_EQ(c.mark_started(batch, "t"), StartOutcome::Cancel);
}

TEST_F(CoordinatorFixture, RuntimeFailureFailsRunWorkAndKeepsTheRest) {
  port->bind_to = "run-r";
  ready("a");
  enqueue("a", WorkSource::UserMessage, "r1", RunCausality::user_request());
  auto batch = *c.next("a").batch;
  c.mark_started(batch, "t");
  auto loose = enqueue("a", WorkSource::McpSendMessage, "bg").intent_id;
  auto update = c.set_runtime_constraint("a", RuntimeConstraint::runtime_failed(9, "runtime_start_failed"));
  EXPECT_EQ(update.message_ids, (std::vector<std::string>{"r1"}));
  ASSERT_EQ(update.summaries.size(), 1u);
  EXPECT_EQ(update.summaries[0].failed_intent_count, 1u);
  EXPECT_FALSE(update.snapshot.active_batch);
  EXPECT_EQ(update.snapshot.queued_background_count, 1u);
  EXPECT_EQ(c.intent(batch.intent_ids[0])->state, WorkIntentState::failed("runtime_start_failed"));
  EXPECT_EQ(c.intent(loose)->state.kind, WorkIntentState::Kind::Queued);

  auto stopped = c.set_runtime_constraint("a", RuntimeConstraint::session_stopped());
  EXPECT_EQ(stopped.message_ids, (std::vector<std::string>{"bg"}));
  EXPECT_EQ(c.intent(loose)->state, WorkIntentState::cancelled("session_stopped"));
  EXPECT_EQ(stopped.snapshot.queued_background_count, 0u);
  auto twice = c.set_runtime_constraint("z", RuntimeConstraint::ready());
  EXPECT_TRUE(twice.message_ids.empty());
  EXPECT_TRUE(twice.summaries.empty());
}

TEST_F(CoordinatorFixture, SnapshotsAndSummariesCountWhatTheyShow) {
  port->bind_to = "run-1";
  ready("a");
  ready("b");
  enqueue("a", WorkSource::UserMessage, "m1", RunCausality::user_request());
  // A Control intent of run-1 behind an active batch without runs.
  port->bind_to.reset();
  auto blank = lease("b", WorkSource::McpSendMessage, RunCausality::detached());
  ASSERT_TRUE(c.commit_enqueue(blank, "b0"));
  auto b_batch = *c.next("b").batch;
  auto from_a = c.acquire_enqueue(EnqueueRequest{"b", RunCausality::from_slot("a"), TeammateRole::Teammate,
                                                 WorkSource::McpShutdownRequest});
  EXPECT_FALSE(from_a->team_run_id);  // a has no active batch yet
  c.abort_enqueue(*from_a, "x");
  auto a_batch = *c.next("a").batch;
  auto inherit = c.acquire_enqueue(EnqueueRequest{"b", RunCausality::from_slot("a"), TeammateRole::Teammate,
                                                  WorkSource::McpShutdownRequest});
  EXPECT_EQ(inherit->team_run_id, "run-1");
  ASSERT_TRUE(c.commit_enqueue(*inherit, "ctl"));
  auto b = *c.slot_snapshot("b");
  EXPECT_EQ(b.state, State::Starting);
  EXPECT_EQ(b.team_run_id, "run-1");
  EXPECT_EQ(b.queued_background_count, 1u);

  auto snap = c.snapshot();
  ASSERT_TRUE(snap.active_run);
  EXPECT_EQ(snap.active_run->team_run_id, "run-1");
  EXPECT_EQ(snap.active_run->starting_batch_count, 1u);
  EXPECT_EQ(snap.active_run->queued_intent_count, 1u);
  ASSERT_EQ(snap.active_run->slot_work.size(), 2u);
  EXPECT_EQ(snap.active_run->slot_work[0].slot_id, "a");

  c.terminalize_batch(a_batch, WorkIntentState::failed("turn_failed"), "turn_failed");
  c.terminalize_batch(b_batch, WorkIntentState::completed(), "completed");
  auto ctl = *c.next("b").batch;
  c.terminalize_batch(ctl, WorkIntentState::completed(), "completed");
  auto done = c.snapshot();
  EXPECT_FALSE(done.active_run);  // one failed intent alone does not keep a run active
  EXPECT_EQ(c.all_run_ids(), (std::vector<std::string>{"run-1"}));
}

TEST_F(CoordinatorFixture, AbortReleasesABindingOnlyWhenNothingElseNeedsIt) {
  port->bind_to = "run-1";
  ready("a");
  auto one = lease("a", WorkSource::UserMessage, RunCausality::user_request());
  auto two = lease("a", WorkSource::UserMessage, RunCausality::user_request());
  c.abort_enqueue(one, "mailbox_write_failed");
  EXPECT_TRUE(port->aborted.empty());
  c.abort_enqueue(two, "mailbox_write_failed");
  ASSERT_EQ(port->aborted.size(), 1u);
  EXPECT_EQ(port->aborted[0].team_run_id, "run-1");
}

TEST_F(CoordinatorFixture, RemovedSlotSettlesItsWorkSoTheRunCanEnd) {
  auto bus = std::make_shared<RecordingBroadcaster>();
  auto runs = std::make_shared<TeamRunManager>("team-1", std::make_shared<TeamEventEmitter>("team-1", bus));
  SlotWorkCoordinator co("team-1", "gen", runs);
  co.set_runtime_constraint("a", RuntimeConstraint::ready());
  auto l = co.acquire_enqueue(EnqueueRequest{"a", RunCausality::user_request(), TeammateRole::Lead,
                                             WorkSource::UserMessage});
  ASSERT_TRUE(co.commit_enqueue(*l, "m1"));
  auto l2 = co.acquire_enqueue(EnqueueRequest{"a", RunCausality::user_request(), TeammateRole::Lead,
                                              WorkSource::UserMessage});
  ASSERT_TRUE(co.commit_enqueue(*l2, "m2"));
  auto batch = *co.next("a").batch;
  co.mark_started(batch, "t");
  co.set_runtime_constraint("a", RuntimeConstraint::removing(1));
  auto settled = co.settle_removed_slot("a");
  ASSERT_TRUE(settled.target);
  EXPECT_EQ(settled.target->turn_id, "t");
  EXPECT_EQ(settled.message_ids.size(), 2u);
  EXPECT_FALSE(runs->current_active_run_id());
  EXPECT_EQ(event_names(*bus, "team.run").back(), "team.runCompleted");
  EXPECT_FALSE(co.snapshot().active_run);
}

// Random interleavings of every operation keep the invariants (one queue per
// queued id, one active batch per slot owning its intents), every published
// summary matches a recount taken right after its operation, and no run is
// announced finished twice.
class CountingRunPort final : public RunCausalityPort {
 public:
  explicit CountingRunPort(std::shared_ptr<TeamRunManager> runs) : runs_(std::move(runs)) {}
  RunBinding bind_enqueue(const EnqueueRequest& r) override { return runs_->bind_enqueue(r); }
  void abort_binding(const RunBinding& b) override { runs_->abort_binding(b); }
  void apply_work_summary(RunWorkSummary s) override {
    published.push_back(s);
    runs_->apply_work_summary(std::move(s));
  }
  std::vector<RunWorkSummary> published;

 private:
  std::shared_ptr<TeamRunManager> runs_;
};

TEST(CoordinatorInterleaving, RandomOperationsKeepTheInvariants) {
  for (unsigned seed = 1; seed <= 40; ++seed) {
    auto bus = std::make_shared<RecordingBroadcaster>();
    auto runs = std::make_shared<TeamRunManager>("t", std::make_shared<TeamEventEmitter>("t", bus));
    auto port = std::make_shared<CountingRunPort>(runs);
    SlotWorkCoordinator c("t", "g", port);
    std::mt19937 rng(seed);
    const std::vector<std::string> slots{"a", "b", "c"};
    std::vector<EnqueueLease> leases;
    std::map<std::string, WorkBatch> batches;
    int message = 0;
    for (int step = 0; step < 500; ++step) {
      const auto& slot = slots[rng() % slots.size()];
      const std::size_t before = port->published.size();
      switch (rng() % 12) {
        case 0:
        case 1: {
          const auto src = static_cast<WorkSource>(rng() % 10);
          const unsigned k = rng() % 4;
          auto causality = k == 0   ? RunCausality::user_request()
                           : k == 1 ? RunCausality::from_slot(slots[rng() % 3])
                           : k == 2 ? RunCausality::active_run()
                                    : RunCausality::detached();
          if (auto l = c.acquire_enqueue(EnqueueRequest{slot, causality, TeammateRole::Teammate, src})) {
            leases.push_back(*l);
          }
          break;
        }
        case 2:
          if (!leases.empty()) {
            auto l = leases[rng() % leases.size()];
            std::erase(leases, l);
            std::optional<std::string> m;
            if (work_source_needs_message(l.source) || rng() % 2) m = "m" + std::to_string(message++);
            if (rng() % 6 == 0 || !c.commit_enqueue(l, m)) c.abort_enqueue(l, "enqueue_commit_failed");
          }
          break;
        case 3: {
          auto n = c.next(slot);
          if (n.kind == NextWork::Kind::Batch) batches[slot] = *n.batch;
          if (n.kind == NextWork::Kind::SignalIntents) {
            EXPECT_EQ(c.complete_signals(slot, n.intent_ids), SignalCompletion::Completed);
          }
          break;
        }
        case 4:
          if (batches.contains(slot)) c.mark_started(batches[slot], "turn-" + std::to_string(step));
          break;
        case 5:
          if (batches.contains(slot)) {
            c.terminalize_batch(batches[slot],
                                rng() % 4 ? WorkIntentState::completed() : WorkIntentState::failed("turn_failed"), "x");
            batches.erase(slot);
          }
          break;
        case 6:
          if (batches.contains(slot)) c.retry_start(batches[slot], "already_running");
          break;
        case 7:
          if (auto run = runs->current_active_run_id(); run && rng() % 3 == 0) {
            (void)runs->begin_cancel(*run, std::nullopt);
            c.cancel_run(*run);
          }
          break;
        case 8:
          c.set_runtime_constraint(slot, rng() % 5 ? RuntimeConstraint::ready()
                                                   : RuntimeConstraint::runtime_failed(1, "runtime_start_failed"));
          break;
        case 9: c.reconcile_mailbox(slot, {"m" + std::to_string(rng() % (message + 1))}, TeammateRole::Teammate); break;
        case 10:
          if (rng() % 4 == 0) c.pause_slot(slot);
          break;
        case 11:
          if (rng() % 8 == 0) c.settle_removed_slot(slot);
          break;
      }
      ASSERT_EQ(c.invariant_violation(), std::nullopt) << "seed " << seed << " step " << step;
      for (std::size_t i = before; i < port->published.size(); ++i) {
        const auto& s = port->published[i];
        const auto fresh = c.run_summary(s.team_run_id);
        ASSERT_EQ(s.queued_intent_count, fresh.queued_intent_count) << "seed " << seed << " step " << step;
        ASSERT_EQ(s.starting_batch_count, fresh.starting_batch_count);
        ASSERT_EQ(s.running_batch_count, fresh.running_batch_count);
        ASSERT_EQ(s.active_enqueue_lease_count, fresh.active_enqueue_lease_count);
        ASSERT_EQ(s.failed_intent_count, fresh.failed_intent_count);
        ASSERT_EQ(s.slot_work.size(), fresh.slot_work.size());
      }
    }
    std::map<std::string, int> terminal;
    for (const auto& m : bus->messages()) {
      if (m.name == "team.runCompleted" || m.name == "team.runCancelled" || m.name == "team.runFailed") {
        ++terminal[m.data["team_run_id"].get<std::string>()];
      }
    }
    for (const auto& [run, n] : terminal) EXPECT_EQ(n, 1) << "seed " << seed << " run " << run;
  }
}

}  // namespace
}  // namespace kalvexcore_team

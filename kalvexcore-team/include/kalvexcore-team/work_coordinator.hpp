#pragma once
// The single authority over the work of one team session's member slots:
// queued intents per slot and priority, each slot's one active batch, pauses
// and runtime constraints, and the binding of work to team runs.
//
// Every operation takes the one lock once and never waits while holding it
// (the run port's bind_enqueue is the only call out under it); run summaries
// are computed under the lock and handed to the run port after it is
// released, in ascending run id order.
#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-team/model.hpp"
#include "kalvexcore-team/work_source.hpp"

namespace kalvexcore_team {

struct WorkIntentState {
  enum class Kind : std::uint8_t { Queued, Claimed, Running, Completed, Failed, Cancelled };
  Kind kind = Kind::Queued;
  std::string batch_id;        // Claimed, Running
  std::string turn_id;         // Running
  std::uint64_t operation_id = 0;  // Claimed, Running
  std::string_view reason;     // Failed, Cancelled: a fixed text of the system

  static WorkIntentState queued() { return {}; }
  static WorkIntentState completed() { return {Kind::Completed, {}, {}, 0, {}}; }
  static WorkIntentState failed(std::string_view reason) { return {Kind::Failed, {}, {}, 0, reason}; }
  static WorkIntentState cancelled(std::string_view reason) { return {Kind::Cancelled, {}, {}, 0, reason}; }
  bool live() const { return kind == Kind::Queued || kind == Kind::Claimed || kind == Kind::Running; }
  friend bool operator==(const WorkIntentState&, const WorkIntentState&) = default;
};

struct WorkIntent {
  std::string intent_id;
  std::string session_generation;
  std::string slot_id;
  std::optional<std::string> message_id;
  std::optional<std::string> team_run_id;
  WorkIntentState state;
  std::int64_t created_at_ms = 0;
  TeammateRole role = TeammateRole::Teammate;
  WorkPriority priority = WorkPriority::Background;
  WorkSource source = WorkSource::UserMessage;
};

struct WorkBatch {
  std::string batch_id;
  std::string session_generation;
  std::string slot_id;
  std::vector<std::string> intent_ids;
  std::vector<std::string> message_ids;
  std::vector<std::string> team_run_ids;
  std::uint64_t operation_id = 0;
  WorkPriority priority = WorkPriority::Background;
  friend bool operator==(const WorkBatch&, const WorkBatch&) = default;
};

struct RuntimeConstraint {
  enum class Kind : std::uint8_t { Ready, RuntimeStarting, RuntimeFailed, Removing, SessionStopped };
  Kind kind = Kind::RuntimeStarting;
  std::uint64_t attach_token = 0;
  std::string_view reason;  // RuntimeFailed: a fixed text of the system

  static RuntimeConstraint ready() { return {Kind::Ready, 0, {}}; }
  static RuntimeConstraint runtime_starting(std::uint64_t token) { return {Kind::RuntimeStarting, token, {}}; }
  static RuntimeConstraint runtime_failed(std::uint64_t token, std::string_view reason) {
    return {Kind::RuntimeFailed, token, reason};
  }
  static RuntimeConstraint removing(std::uint64_t token) { return {Kind::Removing, token, {}}; }
  static RuntimeConstraint session_stopped() { return {Kind::SessionStopped, 0, {}}; }
  friend bool operator==(const RuntimeConstraint&, const RuntimeConstraint&) = default;
};

// The client-facing reason of a constraint; none for Ready.
std::optional<kalvex::api::TeamSlotBlockedReason> blocked_reason(const RuntimeConstraint& constraint);

struct SlotWorkSnapshot {
  std::string slot_id;
  TeammateRole role = TeammateRole::Teammate;
  kalvex::api::TeamSlotWorkState state = kalvex::api::TeamSlotWorkState::Idle;
  RuntimeConstraint constraint;
  std::optional<WorkBatch> active_batch;
  std::optional<std::string> active_turn_id;
  std::optional<std::int64_t> active_turn_started_at_ms;
  std::optional<std::string> team_run_id;
  std::uint64_t queued_foreground_count = 0;
  std::uint64_t queued_background_count = 0;  // Control and Background together
};

struct RunWorkSummary {
  std::string team_run_id;
  std::vector<SlotWorkSnapshot> slot_work;
  std::uint64_t queued_intent_count = 0;
  std::uint64_t starting_batch_count = 0;
  std::uint64_t running_batch_count = 0;
  std::uint64_t active_enqueue_lease_count = 0;
  std::uint64_t paused_intent_count = 0;
  std::uint64_t failed_intent_count = 0;
};

struct CoordinatorSnapshot {
  std::string session_generation;
  std::vector<SlotWorkSnapshot> slot_work;
  std::optional<RunWorkSummary> active_run;
};

struct EnqueueLease {
  std::string lease_id;
  std::string session_generation;
  std::string slot_id;
  std::optional<std::string> team_run_id;
  TeammateRole role = TeammateRole::Teammate;
  WorkSource source = WorkSource::UserMessage;
  friend bool operator==(const EnqueueLease&, const EnqueueLease&) = default;
};

enum class EnqueueDisposition : std::uint8_t { Idle = 0, Busy = 1, Held = 2 };

struct EnqueueCommit {
  SlotWorkSnapshot snapshot;
  std::string intent_id;
  std::optional<std::string> team_run_id;
  EnqueueDisposition disposition = EnqueueDisposition::Idle;
};

struct NextWork {
  enum class Kind : std::uint8_t { Batch, Busy, Blocked, SignalIntents, Idle };
  Kind kind = Kind::Idle;
  std::optional<WorkBatch> batch;        // Batch
  RuntimeConstraint constraint;          // Blocked
  std::vector<std::string> intent_ids;   // SignalIntents
};

enum class StartOutcome : std::uint8_t { Proceed = 0, Cancel = 1, Stale = 2 };
enum class SignalCompletion : std::uint8_t { Completed = 0, Refused = 2 };

struct MailboxReconciliation {
  std::vector<std::string> created_intent_ids;
  std::vector<std::string> retained_intent_ids;
  std::vector<std::string> cleared_intent_ids;
};

struct BatchCancelTarget {
  WorkBatch batch;
  std::optional<std::string> turn_id;
};

struct RunCancellation {
  std::vector<BatchCancelTarget> targets;
  std::vector<std::string> message_ids;
  RunWorkSummary summary;
};

struct RuntimeConstraintUpdate {
  SlotWorkSnapshot snapshot;
  std::vector<std::string> message_ids;
  std::vector<RunWorkSummary> summaries;
};

struct PauseResult {
  SlotWorkSnapshot snapshot;
  std::optional<BatchCancelTarget> target;
};

// How a slot's work is withdrawn when its member leaves the team: its live
// intents are cancelled as a session stop cancels them, so their runs can end.
struct SlotSettlement {
  std::optional<BatchCancelTarget> target;  // the batch that was active, with its turn
  std::vector<std::string> message_ids;
  std::vector<RunWorkSummary> summaries;
};

// Ties work to team runs (TeamRunManager). bind_enqueue runs under the
// coordinator's lock and must not call back into it.
class RunCausalityPort {
 public:
  virtual ~RunCausalityPort() = default;
  virtual RunBinding bind_enqueue(const EnqueueRequest& request) = 0;
  virtual void abort_binding(const RunBinding& binding) = 0;
  virtual void apply_work_summary(RunWorkSummary summary) = 0;
};

class SlotWorkCoordinator {
 public:
  SlotWorkCoordinator(std::string team_id, std::string session_generation, std::shared_ptr<RunCausalityPort> run_port);

  const std::string& team_id() const { return team_id_; }
  const std::string& session_generation() const { return session_generation_; }

  // ---- enqueue in two steps
  TeamResult<EnqueueLease> acquire_enqueue(const EnqueueRequest& request);
  TeamResult<EnqueueCommit> commit_enqueue(const EnqueueLease& lease, std::optional<std::string> message_id);
  // Whether the lease was released; `classification` is only logged.
  bool abort_enqueue(const EnqueueLease& lease, std::string_view classification);

  // ---- claiming, start, retry
  NextWork next(const std::string& slot_id);
  StartOutcome mark_started(const WorkBatch& batch, const std::string& turn_id);
  // Whether the batch was stale.
  bool retry_start(const WorkBatch& batch, std::string_view classification);

  // ---- ending work
  // Whether the batch was stale.
  bool terminalize_batch(const WorkBatch& batch, const WorkIntentState& state, std::string_view classification);
  SignalCompletion complete_signals(const std::string& slot_id, const std::vector<std::string>& intent_ids);
  MailboxReconciliation reconcile_mailbox(const std::string& slot_id, const std::vector<std::string>& unread_ids,
                                          TeammateRole role);

  // ---- from outside the loops
  RunCancellation cancel_run(const std::string& team_run_id);
  PauseResult pause_slot(const std::string& slot_id);
  RuntimeConstraintUpdate set_runtime_constraint(const std::string& slot_id, RuntimeConstraint constraint);
  // The slot with its member's role, so that views show the role before the
  // slot's first work.
  void ensure_slot(const std::string& slot_id, TeammateRole role);
  // Cancels every live intent of the slot ("slot_removed"), clears its queues
  // and active batch and publishes the summaries of the runs touched. For the
  // removal of a member, whose loop is stopped mid-turn.
  SlotSettlement settle_removed_slot(const std::string& slot_id);
  // Drops the slot from the views once its member has left the roster; the
  // slot stays (constrained as removing) until then, so no enqueue slips in
  // between the settlement and the roster change. Settle it first.
  void forget_slot(const std::string& slot_id);
  // The session's end, in one lock scope: every live intent cancelled
  // ("session_stopped"), every slot emptied and constrained as stopped, every
  // lease dropped; the touched runs' summaries are published after the lock
  // and returned. Again: nothing left to settle.
  std::vector<RunWorkSummary> stop_session();

  // ---- views
  std::optional<SlotWorkSnapshot> slot_snapshot(const std::string& slot_id) const;
  CoordinatorSnapshot snapshot() const;
  // Every run id any intent or lease refers to, ascending.
  std::vector<std::string> all_run_ids() const;

  // The run's summary as it stands.
  RunWorkSummary run_summary(const std::string& team_run_id) const;

  // For tests and checks: a copy of one intent, and the first broken
  // invariant of the state (queues against intent states, active batches).
  std::optional<WorkIntent> intent(const std::string& intent_id) const;
  std::optional<std::string> invariant_violation() const;

 private:
  struct ActiveBatch {
    std::optional<std::int64_t> started_at_ms;
    WorkBatch batch;
    std::optional<std::string> turn_id;
  };
  struct SlotState {
    std::optional<ActiveBatch> active_batch;
    RuntimeConstraint constraint = RuntimeConstraint::runtime_starting(0);
    std::array<std::deque<std::string>, 3> queues;  // by WorkPriority
    TeammateRole role = TeammateRole::Teammate;
    bool paused = false;
    bool any_queued() const { return !queues[0].empty() || !queues[1].empty() || !queues[2].empty(); }
  };
  struct LeaseRecord {
    EnqueueLease lease;
    RunBinding binding;
  };
  struct State {
    std::unordered_map<std::string, WorkIntent> intents;
    std::unordered_map<std::string, LeaseRecord> leases;
    std::map<std::string, SlotState> slots;
    std::uint64_t next_operation_id = 0;
  };

  SlotState& slot_locked(const std::string& slot_id, TeammateRole role);
  std::optional<TeamError> validate_enqueue_constraint(const std::string& slot_id, const SlotState& slot) const;
  bool is_current_batch_locked(const WorkBatch& batch) const;
  void log_stale_batch(const WorkBatch& batch, std::string_view operation) const;
  void log_batch(kalvex::log::Level level, std::string_view message, const WorkBatch& batch,
                 std::string_view classification) const;
  SlotWorkSnapshot slot_snapshot_locked(const std::string& slot_id, const SlotState& slot) const;
  RunWorkSummary run_summary_locked(const std::string& run_id) const;
  std::vector<RunWorkSummary> run_summaries_locked(std::vector<std::string> run_ids) const;
  std::vector<std::string> all_run_ids_locked() const;
  void publish(std::vector<RunWorkSummary> summaries);
  static void remove_from_queues(SlotState& slot, const std::string& intent_id);

  std::string team_id_;
  std::string session_generation_;
  std::shared_ptr<RunCausalityPort> run_port_;
  mutable std::mutex mu_;
  State state_;
};

}  // namespace kalvexcore_team

#include "kalvexcore-team/work_coordinator.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <unordered_set>

#include "kalvexcore-common/id.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/timestamp.hpp"

namespace kalvexcore_team {

namespace {

constexpr std::string_view kCoordinatorTarget = "kalvexcore_team::work_coordinator";

std::size_t queue_index(WorkPriority p) { return static_cast<std::size_t>(p); }


}  // namespace

std::optional<kalvex::api::TeamSlotBlockedReason> blocked_reason(const RuntimeConstraint& constraint) {
  using R = kalvex::api::TeamSlotBlockedReason;
  switch (constraint.kind) {
    case RuntimeConstraint::Kind::Ready: return std::nullopt;
    case RuntimeConstraint::Kind::RuntimeStarting: return R::RuntimeStarting;
    case RuntimeConstraint::Kind::RuntimeFailed: return R::RuntimeFailed;
    case RuntimeConstraint::Kind::Removing: return R::Removing;
    case RuntimeConstraint::Kind::SessionStopped: return R::SessionStopped;
  }
  return std::nullopt;
}

SlotWorkCoordinator::SlotWorkCoordinator(std::string team_id, std::string session_generation,
                                         std::shared_ptr<RunCausalityPort> run_port)
    : team_id_(std::move(team_id)), session_generation_(std::move(session_generation)), run_port_(std::move(run_port)) {}

SlotWorkCoordinator::SlotState& SlotWorkCoordinator::slot_locked(const std::string& slot_id, TeammateRole role) {
  auto it = state_.slots.find(slot_id);
  if (it == state_.slots.end()) {
    SlotState fresh;
    fresh.role = role;
    it = state_.slots.emplace(slot_id, std::move(fresh)).first;
  }
  return it->second;
}

std::optional<TeamError> SlotWorkCoordinator::validate_enqueue_constraint(const std::string& slot_id,
                                                                          const SlotState& slot) const {
  switch (slot.constraint.kind) {
    case RuntimeConstraint::Kind::Ready:
    case RuntimeConstraint::Kind::RuntimeStarting: return std::nullopt;
    case RuntimeConstraint::Kind::RuntimeFailed:
      return TeamError::invalid_request("Team slot runtime failed (" + std::string(slot.constraint.reason) +
                                        "): " + slot_id);
    case RuntimeConstraint::Kind::Removing: return TeamError::invalid_request("Team slot is being removed: " + slot_id);
    case RuntimeConstraint::Kind::SessionStopped:
      return TeamError::invalid_request("Team session stopped for slot: " + slot_id);
  }
  return std::nullopt;
}

void SlotWorkCoordinator::remove_from_queues(SlotState& slot, const std::string& intent_id) {
  for (auto& q : slot.queues) {
    auto it = std::find(q.begin(), q.end(), intent_id);
    if (it != q.end()) q.erase(it);
  }
}

void SlotWorkCoordinator::publish(std::vector<RunWorkSummary> summaries) {
  if (!run_port_) return;
  for (auto& s : summaries) run_port_->apply_work_summary(std::move(s));
}

// ---------------------------------------------------------------------------
// Enqueue

TeamResult<EnqueueLease> SlotWorkCoordinator::acquire_enqueue(const EnqueueRequest& request) {
  std::lock_guard lock(mu_);
  SlotState& slot = slot_locked(request.slot_id, request.role);
  slot.role = request.role;
  if (auto refused = validate_enqueue_constraint(request.slot_id, slot)) return std::unexpected(std::move(*refused));

  RunBinding binding;
  switch (request.causality.kind) {
    case RunCausality::Kind::UserRequest:
    case RunCausality::Kind::ActiveRun:
      if (run_port_) binding = run_port_->bind_enqueue(request);
      break;
    case RunCausality::Kind::FromSlot: {
      auto from = state_.slots.find(request.causality.slot_id);
      if (from != state_.slots.end() && from->second.active_batch &&
          !from->second.active_batch->batch.team_run_ids.empty()) {
        binding.team_run_id = from->second.active_batch->batch.team_run_ids.front();
      }
      break;
    }
    case RunCausality::Kind::Detached: break;
  }

  EnqueueLease lease{kalvex::id::generate_id(), session_generation_, request.slot_id, binding.team_run_id,
                     request.role, request.source};
  state_.leases.emplace(lease.lease_id, LeaseRecord{lease, binding});
  return lease;
}

TeamResult<EnqueueCommit> SlotWorkCoordinator::commit_enqueue(const EnqueueLease& lease,
                                                              std::optional<std::string> message_id) {
  EnqueueCommit commit;
  std::vector<RunWorkSummary> summaries;
  WorkPriority priority{};
  {
    std::lock_guard lock(mu_);
    auto rec = state_.leases.find(lease.lease_id);
    if (rec == state_.leases.end()) {
      return std::unexpected(TeamError::invalid_request("enqueue lease is no longer active"));
    }
    if (!(rec->second.lease == lease) || lease.session_generation != session_generation_) {
      return std::unexpected(TeamError::invalid_request("stale enqueue lease owner"));
    }
    if (work_source_needs_message(lease.source) && !message_id) {
      return std::unexpected(TeamError::invalid_request(std::string(work_source_debug_name(lease.source)) +
                                                        " requires a mailbox message"));
    }
    auto slot_it = state_.slots.find(lease.slot_id);
    if (slot_it == state_.slots.end()) return std::unexpected(TeamError::agent_not_found(lease.slot_id));
    SlotState& slot = slot_it->second;
    if (auto refused = validate_enqueue_constraint(lease.slot_id, slot)) return std::unexpected(std::move(*refused));

    if (slot.constraint.kind == RuntimeConstraint::Kind::RuntimeStarting) {
      commit.disposition = EnqueueDisposition::Held;
    } else if (!slot.active_batch && !slot.any_queued()) {
      commit.disposition = EnqueueDisposition::Idle;
    } else {
      commit.disposition = EnqueueDisposition::Busy;
    }

    state_.leases.erase(rec);
    priority = work_source_priority(lease.source);
    WorkIntent intent{kalvex::id::generate_id(),
                      session_generation_,
                      lease.slot_id,
                      std::move(message_id),
                      lease.team_run_id,
                      WorkIntentState::queued(),
                      kalvex::timestamp::now_ms(),
                      lease.role,
                      priority,
                      lease.source};
    commit.intent_id = intent.intent_id;
    commit.team_run_id = lease.team_run_id;
    state_.intents.emplace(intent.intent_id, std::move(intent));
    if (work_source_clears_pause(lease.source)) slot.paused = false;
    slot.queues[queue_index(priority)].push_back(commit.intent_id);
    commit.snapshot = slot_snapshot_locked(lease.slot_id, slot);
    if (lease.team_run_id) summaries.push_back(run_summary_locked(*lease.team_run_id));
  }
  publish(std::move(summaries));
  if (kalvex::log::enabled(kalvex::log::Level::info, kCoordinatorTarget)) {
    kalvex::log::info(kCoordinatorTarget, "team work enqueue committed",
                      {{"team_id", team_id_},
                       {"session_generation", session_generation_},
                       {"slot_id", lease.slot_id},
                       {"intent_id", commit.intent_id},
                       {"team_run_id", lease.team_run_id ? *lease.team_run_id : std::string("background")},
                       {"source", work_source_text(lease.source)},
                       {"priority", work_priority_debug_name(priority)}});
  }
  return commit;
}

bool SlotWorkCoordinator::abort_enqueue(const EnqueueLease& lease, std::string_view classification) {
  std::vector<RunWorkSummary> summaries;
  std::optional<RunBinding> release;
  {
    std::lock_guard lock(mu_);
    auto node = state_.leases.extract(lease.lease_id);
    if (node.empty()) return false;
    if (!(node.mapped().lease == lease) || lease.session_generation != session_generation_) {
      state_.leases.insert(std::move(node));
      return false;
    }
    if (lease.team_run_id) {
      const auto& run = *lease.team_run_id;
      bool needed = std::any_of(state_.intents.begin(), state_.intents.end(),
                                [&](const auto& e) { return e.second.team_run_id == run; }) ||
                    std::any_of(state_.leases.begin(), state_.leases.end(),
                                [&](const auto& e) { return e.second.lease.team_run_id == run; });
      if (!needed) release = node.mapped().binding;
      summaries.push_back(run_summary_locked(run));
    }
  }
  if (release && run_port_) run_port_->abort_binding(*release);
  publish(std::move(summaries));
  kalvex::log::debug(kCoordinatorTarget, "team work enqueue aborted",
                     {{"team_id", team_id_},
                      {"session_generation", session_generation_},
                      {"slot_id", lease.slot_id},
                      {"lease_id", lease.lease_id},
                      {"classification", classification}});
  return true;
}

// ---------------------------------------------------------------------------
// Claiming, start, retry

bool SlotWorkCoordinator::is_current_batch_locked(const WorkBatch& batch) const {
  if (batch.session_generation != session_generation_) return false;
  auto it = state_.slots.find(batch.slot_id);
  if (it == state_.slots.end() || !it->second.active_batch) return false;
  const WorkBatch& active = it->second.active_batch->batch;
  return active.batch_id == batch.batch_id && active.operation_id == batch.operation_id &&
         active.session_generation == batch.session_generation;
}

void SlotWorkCoordinator::log_batch(kalvex::log::Level level, std::string_view message, const WorkBatch& batch,
                                    std::string_view classification) const {
  if (!kalvex::log::enabled(level, kCoordinatorTarget)) return;
  kalvex::log::write(level, kCoordinatorTarget, message,
                     {{"team_id", team_id_},
                      {"session_generation", session_generation_},
                      {"slot_id", batch.slot_id},
                      {"batch_id", batch.batch_id},
                      {"operation_id", batch.operation_id},
                      {"classification", classification}});
}

void SlotWorkCoordinator::log_stale_batch(const WorkBatch& batch, std::string_view operation) const {
  kalvex::log::warn(kCoordinatorTarget, "stale team work ownership rejected",
                    {{"team_id", team_id_},
                     {"session_generation", session_generation_},
                     {"submitted_generation", batch.session_generation},
                     {"slot_id", batch.slot_id},
                     {"batch_id", batch.batch_id},
                     {"operation_id", batch.operation_id},
                     {"operation", operation}});
}

NextWork SlotWorkCoordinator::next(const std::string& slot_id) {
  NextWork out;
  std::vector<RunWorkSummary> summaries;
  {
    std::lock_guard lock(mu_);
    auto it = state_.slots.find(slot_id);
    if (it == state_.slots.end()) return out;
    SlotState& slot = it->second;
    if (slot.active_batch) {
      out.kind = NextWork::Kind::Busy;
      return out;
    }
    if (slot.constraint.kind != RuntimeConstraint::Kind::Ready) {
      out.kind = NextWork::Kind::Blocked;
      out.constraint = slot.constraint;
      return out;
    }
    if (slot.paused) return out;
    std::size_t chosen = slot.queues.size();
    for (std::size_t i = 0; i < slot.queues.size(); ++i) {
      if (!slot.queues[i].empty()) {
        chosen = i;
        break;
      }
    }
    if (chosen == slot.queues.size()) {
      kalvex::log::info(kCoordinatorTarget, "team work slot quiescent",
                        {{"team_id", team_id_}, {"session_generation", session_generation_}, {"slot_id", slot_id}});
      return out;
    }
    auto& queue = slot.queues[chosen];
    std::vector<std::string> selected;
    for (const auto& id : queue) {
      auto in = state_.intents.find(id);
      if (in != state_.intents.end() && in->second.message_id) selected.push_back(id);
    }
    if (selected.empty()) {
      out.kind = NextWork::Kind::SignalIntents;
      out.intent_ids.assign(queue.begin(), queue.end());
      return out;
    }
    if (state_.next_operation_id < std::numeric_limits<std::uint64_t>::max()) ++state_.next_operation_id;
    WorkBatch batch;
    batch.batch_id = kalvex::id::generate_id();
    batch.session_generation = session_generation_;
    batch.slot_id = slot_id;
    batch.operation_id = state_.next_operation_id;
    batch.priority = static_cast<WorkPriority>(chosen);
    for (const auto& id : selected) {
      WorkIntent& intent = state_.intents.at(id);
      intent.state = WorkIntentState{WorkIntentState::Kind::Claimed, batch.batch_id, {}, batch.operation_id, {}};
      batch.message_ids.push_back(*intent.message_id);
      if (intent.team_run_id &&
          std::find(batch.team_run_ids.begin(), batch.team_run_ids.end(), *intent.team_run_id) ==
              batch.team_run_ids.end()) {
        batch.team_run_ids.push_back(*intent.team_run_id);
      }
    }
    batch.intent_ids = selected;
    // Selected ids leave every queue; the chosen queue keeps the others in order.
    std::unordered_set<std::string> taken(selected.begin(), selected.end());
    for (auto& q : slot.queues) std::erase_if(q, [&](const std::string& id) { return taken.contains(id); });
    slot.active_batch = ActiveBatch{std::nullopt, batch, std::nullopt};
    summaries = run_summaries_locked(batch.team_run_ids);
    out.kind = NextWork::Kind::Batch;
    out.batch = std::move(batch);
  }
  publish(std::move(summaries));
  if (kalvex::log::enabled(kalvex::log::Level::info, kCoordinatorTarget)) {
    kalvex::log::info(kCoordinatorTarget, "team work batch claimed",
                      {{"team_id", team_id_},
                       {"session_generation", session_generation_},
                       {"slot_id", slot_id},
                       {"batch_id", out.batch->batch_id},
                       {"operation_id", out.batch->operation_id},
                       {"intent_count", out.batch->intent_ids.size()},
                       {"message_count", out.batch->message_ids.size()},
                       {"priority", work_priority_debug_name(out.batch->priority)}});
  }
  return out;
}

StartOutcome SlotWorkCoordinator::mark_started(const WorkBatch& batch, const std::string& turn_id) {
  StartOutcome outcome = StartOutcome::Proceed;
  std::vector<RunWorkSummary> summaries;
  {
    std::lock_guard lock(mu_);
    if (!is_current_batch_locked(batch)) {
      const bool all_cancelled =
          !batch.intent_ids.empty() && std::all_of(batch.intent_ids.begin(), batch.intent_ids.end(), [&](const auto& id) {
            auto it = state_.intents.find(id);
            return it != state_.intents.end() && it->second.state.kind == WorkIntentState::Kind::Cancelled;
          });
      if (all_cancelled) return StartOutcome::Cancel;
      log_stale_batch(batch, "mark_started");
      return StartOutcome::Stale;
    }
    SlotState& slot = state_.slots.at(batch.slot_id);
    if (slot.paused || slot.constraint.kind != RuntimeConstraint::Kind::Ready) outcome = StartOutcome::Cancel;
    for (const auto& id : batch.intent_ids) {
      auto it = state_.intents.find(id);
      if (it == state_.intents.end()) continue;
      it->second.state = WorkIntentState{WorkIntentState::Kind::Running, batch.batch_id, turn_id, batch.operation_id, {}};
    }
    slot.active_batch->turn_id = turn_id;
    slot.active_batch->started_at_ms = kalvex::timestamp::now_ms();
    summaries = run_summaries_locked(batch.team_run_ids);
  }
  publish(std::move(summaries));
  return outcome;
}

bool SlotWorkCoordinator::retry_start(const WorkBatch& batch, std::string_view classification) {
  std::vector<RunWorkSummary> summaries;
  {
    std::lock_guard lock(mu_);
    if (!is_current_batch_locked(batch)) {
      log_stale_batch(batch, "retry_start");
      return true;
    }
    SlotState& slot = state_.slots.at(batch.slot_id);
    for (const auto& id : batch.intent_ids) {
      auto it = state_.intents.find(id);
      if (it != state_.intents.end()) it->second.state = WorkIntentState::queued();
    }
    slot.active_batch.reset();
    auto& q = slot.queues[queue_index(batch.priority)];
    q.insert(q.begin(), batch.intent_ids.begin(), batch.intent_ids.end());
    summaries = run_summaries_locked(batch.team_run_ids);
  }
  publish(std::move(summaries));
  log_batch(kalvex::log::Level::debug, "team work batch start will retry", batch, classification);
  return false;
}

// ---------------------------------------------------------------------------
// Ending work

bool SlotWorkCoordinator::terminalize_batch(const WorkBatch& batch, const WorkIntentState& state,
                                            std::string_view classification) {
  std::vector<RunWorkSummary> summaries;
  {
    std::lock_guard lock(mu_);
    if (!is_current_batch_locked(batch)) {
      log_stale_batch(batch, "terminalize_batch");
      return true;
    }
    for (const auto& id : batch.intent_ids) {
      auto it = state_.intents.find(id);
      if (it != state_.intents.end()) it->second.state = state;
    }
    state_.slots.at(batch.slot_id).active_batch.reset();
    summaries = run_summaries_locked(batch.team_run_ids);
  }
  publish(std::move(summaries));
  log_batch(kalvex::log::Level::info, "team work batch terminal", batch, classification);
  return false;
}

SignalCompletion SlotWorkCoordinator::complete_signals(const std::string& slot_id,
                                                       const std::vector<std::string>& intent_ids) {
  std::vector<RunWorkSummary> summaries;
  {
    std::lock_guard lock(mu_);
    for (const auto& id : intent_ids) {
      auto it = state_.intents.find(id);
      if (it == state_.intents.end() || it->second.slot_id != slot_id || it->second.message_id ||
          it->second.state.kind != WorkIntentState::Kind::Queued) {
        return SignalCompletion::Refused;
      }
    }
    std::vector<std::string> runs;
    auto slot_it = state_.slots.find(slot_id);
    for (const auto& id : intent_ids) {
      WorkIntent& intent = state_.intents.at(id);
      if (intent.team_run_id && std::find(runs.begin(), runs.end(), *intent.team_run_id) == runs.end()) {
        runs.push_back(*intent.team_run_id);
      }
      intent.state = WorkIntentState::completed();
      if (slot_it != state_.slots.end()) remove_from_queues(slot_it->second, id);
    }
    summaries = run_summaries_locked(std::move(runs));
  }
  publish(std::move(summaries));
  return SignalCompletion::Completed;
}

MailboxReconciliation SlotWorkCoordinator::reconcile_mailbox(const std::string& slot_id,
                                                             const std::vector<std::string>& unread_ids,
                                                             TeammateRole role) {
  MailboxReconciliation out;
  std::lock_guard lock(mu_);
  const std::unordered_set<std::string> unread(unread_ids.begin(), unread_ids.end());
  SlotState& slot = slot_locked(slot_id, role);
  slot.role = role;
  for (const auto& q : slot.queues) {
    for (const auto& id : q) {
      auto it = state_.intents.find(id);
      if (it == state_.intents.end()) continue;
      if (!it->second.message_id || unread.contains(*it->second.message_id)) {
        out.retained_intent_ids.push_back(id);
      } else {
        it->second.state = WorkIntentState::completed();
        out.cleared_intent_ids.push_back(id);
      }
    }
  }
  if (!out.cleared_intent_ids.empty()) {
    const std::unordered_set<std::string> cleared(out.cleared_intent_ids.begin(), out.cleared_intent_ids.end());
    for (auto& q : slot.queues) std::erase_if(q, [&](const std::string& id) { return cleared.contains(id); });
  }
  if (!unread_ids.empty()) {
    // One pass over the intent table collects the messages that live work of
    // this slot already carries.
    std::unordered_set<std::string> covered;
    for (const auto& [id, intent] : state_.intents) {
      if (intent.slot_id == slot_id && intent.message_id && intent.state.live()) covered.insert(*intent.message_id);
    }
    for (const auto& message_id : unread_ids) {
      if (covered.contains(message_id)) continue;
      WorkIntent intent{kalvex::id::generate_id(),
                        session_generation_,
                        slot_id,
                        message_id,
                        std::nullopt,
                        WorkIntentState::queued(),
                        kalvex::timestamp::now_ms(),
                        role,
                        WorkPriority::Background,
                        WorkSource::RecoveryDrain};
      slot.queues[queue_index(WorkPriority::Background)].push_back(intent.intent_id);
      out.created_intent_ids.push_back(intent.intent_id);
      covered.insert(message_id);
      state_.intents.emplace(intent.intent_id, std::move(intent));
    }
  }
  if (kalvex::log::enabled(kalvex::log::Level::debug, kCoordinatorTarget)) {
    kalvex::log::debug(kCoordinatorTarget, "team work mailbox reconciled",
                       {{"team_id", team_id_},
                        {"session_generation", session_generation_},
                        {"slot_id", slot_id},
                        {"unread_count", unread_ids.size()},
                        {"created_recovery_count", out.created_intent_ids.size()},
                        {"cleared_stale_count", out.cleared_intent_ids.size()}});
  }
  return out;
}

// ---------------------------------------------------------------------------
// From outside the loops

RunCancellation SlotWorkCoordinator::cancel_run(const std::string& team_run_id) {
  RunCancellation out;
  {
    std::lock_guard lock(mu_);
    for (auto& [slot_id, slot] : state_.slots) {
      if (!slot.active_batch) continue;
      const WorkBatch& batch = slot.active_batch->batch;
      const bool holds = std::any_of(batch.intent_ids.begin(), batch.intent_ids.end(), [&](const auto& id) {
        auto it = state_.intents.find(id);
        return it != state_.intents.end() && it->second.team_run_id == team_run_id;
      });
      if (!holds) continue;
      out.targets.push_back(BatchCancelTarget{batch, slot.active_batch->turn_id});
      std::vector<const WorkIntent*> requeue;
      for (const auto& id : batch.intent_ids) {
        auto it = state_.intents.find(id);
        if (it == state_.intents.end()) continue;
        if (it->second.team_run_id == team_run_id) {
          if (it->second.message_id) out.message_ids.push_back(*it->second.message_id);
          it->second.state = WorkIntentState::cancelled("run_cancelled");
        } else {
          it->second.state = WorkIntentState::queued();
          requeue.push_back(&it->second);
        }
      }
      slot.active_batch.reset();
      // Back to the front of each one's queue, keeping their batch order.
      for (auto r = requeue.rbegin(); r != requeue.rend(); ++r) {
        slot.queues[queue_index((*r)->priority)].push_front((*r)->intent_id);
      }
    }
    for (auto& [id, intent] : state_.intents) {
      if (intent.team_run_id != team_run_id || intent.state.kind != WorkIntentState::Kind::Queued) continue;
      if (intent.message_id) out.message_ids.push_back(*intent.message_id);
      intent.state = WorkIntentState::cancelled("run_cancelled");
      auto slot_it = state_.slots.find(intent.slot_id);
      if (slot_it != state_.slots.end()) remove_from_queues(slot_it->second, id);
    }
    std::erase_if(state_.leases, [&](const auto& e) { return e.second.lease.team_run_id == team_run_id; });
    out.summary = run_summary_locked(team_run_id);
  }
  if (run_port_) run_port_->apply_work_summary(out.summary);
  return out;
}

PauseResult SlotWorkCoordinator::pause_slot(const std::string& slot_id) {
  std::lock_guard lock(mu_);
  SlotState& slot = slot_locked(slot_id, TeammateRole::Teammate);
  slot.paused = true;
  PauseResult out;
  if (slot.active_batch) out.target = BatchCancelTarget{slot.active_batch->batch, slot.active_batch->turn_id};
  out.snapshot = slot_snapshot_locked(slot_id, slot);
  return out;
}

RuntimeConstraintUpdate SlotWorkCoordinator::set_runtime_constraint(const std::string& slot_id,
                                                                    RuntimeConstraint constraint) {
  RuntimeConstraintUpdate out;
  {
    std::lock_guard lock(mu_);
    SlotState& slot = slot_locked(slot_id, TeammateRole::Teammate);
    slot.constraint = constraint;
    const bool stopped = constraint.kind == RuntimeConstraint::Kind::SessionStopped;
    const bool failed = constraint.kind == RuntimeConstraint::Kind::RuntimeFailed;
    if (stopped || failed) {
      std::vector<std::string> runs;
      std::vector<const WorkIntent*> requeue;
      for (auto& [id, intent] : state_.intents) {
        if (intent.slot_id != slot_id || !intent.state.live()) continue;
        if (stopped || intent.team_run_id) {
          if (intent.team_run_id) runs.push_back(*intent.team_run_id);
          if (intent.message_id) out.message_ids.push_back(*intent.message_id);
          intent.state = stopped ? WorkIntentState::cancelled("session_stopped")
                                 : WorkIntentState::failed(constraint.reason);
        } else {
          intent.state = WorkIntentState::queued();
          requeue.push_back(&intent);
        }
      }
      for (auto& q : slot.queues) q.clear();
      slot.active_batch.reset();
      // The table has no order of its own; creation order keeps the work the
      // order in which it came.
      std::stable_sort(requeue.begin(), requeue.end(),
                       [](const WorkIntent* a, const WorkIntent* b) { return a->intent_id < b->intent_id; });
      for (const WorkIntent* r : requeue) slot.queues[queue_index(r->priority)].push_back(r->intent_id);
      out.summaries = run_summaries_locked(std::move(runs));
    }
    out.snapshot = slot_snapshot_locked(slot_id, slot);
  }
  publish(out.summaries);
  return out;
}

void SlotWorkCoordinator::ensure_slot(const std::string& slot_id, TeammateRole role) {
  std::lock_guard lock(mu_);
  slot_locked(slot_id, role).role = role;
}

SlotSettlement SlotWorkCoordinator::settle_removed_slot(const std::string& slot_id) {
  SlotSettlement out;
  {
    std::lock_guard lock(mu_);
    auto slot_it = state_.slots.find(slot_id);
    if (slot_it == state_.slots.end()) return out;
    SlotState& slot = slot_it->second;
    if (slot.active_batch) out.target = BatchCancelTarget{slot.active_batch->batch, slot.active_batch->turn_id};
    std::vector<std::string> runs;
    for (auto& [id, intent] : state_.intents) {
      if (intent.slot_id != slot_id || !intent.state.live()) continue;
      if (intent.team_run_id) runs.push_back(*intent.team_run_id);
      if (intent.message_id) out.message_ids.push_back(*intent.message_id);
      intent.state = WorkIntentState::cancelled("slot_removed");
    }
    for (auto& q : slot.queues) q.clear();
    slot.active_batch.reset();
    // Leases of the slot can no longer be committed; their runs must not wait.
    for (auto it = state_.leases.begin(); it != state_.leases.end();) {
      if (it->second.lease.slot_id == slot_id) {
        if (it->second.lease.team_run_id) runs.push_back(*it->second.lease.team_run_id);
        it = state_.leases.erase(it);
      } else {
        ++it;
      }
    }
    out.summaries = run_summaries_locked(std::move(runs));
  }
  publish(out.summaries);
  kalvex::log::info(kCoordinatorTarget, "team work slot settled after removal",
                    {{"team_id", team_id_},
                     {"session_generation", session_generation_},
                     {"slot_id", slot_id},
                     {"message_count", out.message_ids.size()}});
  return out;
}

void SlotWorkCoordinator::forget_slot(const std::string& slot_id) {
  std::lock_guard lock(mu_);
  state_.slots.erase(slot_id);
}

std::vector<RunWorkSummary> SlotWorkCoordinator::stop_session() {
  std::vector<RunWorkSummary> summaries;
  {
    std::lock_guard lock(mu_);
    // Only the runs that still have work: settled runs were announced already.
    std::set<std::string> live_runs;
    for (auto& [id, intent] : state_.intents) {
      if (!intent.state.live()) continue;
      if (intent.team_run_id) live_runs.insert(*intent.team_run_id);
      intent.state = WorkIntentState::cancelled("session_stopped");
    }
    for (const auto& [id, rec] : state_.leases) {
      if (rec.lease.team_run_id) live_runs.insert(*rec.lease.team_run_id);
    }
    std::vector<std::string> runs(live_runs.begin(), live_runs.end());
    for (auto& [slot_id, slot] : state_.slots) {
      for (auto& q : slot.queues) q.clear();
      slot.active_batch.reset();
      slot.constraint = RuntimeConstraint::session_stopped();
    }
    state_.leases.clear();
    summaries = run_summaries_locked(std::move(runs));
  }
  publish(summaries);
  return summaries;
}

// ---------------------------------------------------------------------------
// Views

SlotWorkSnapshot SlotWorkCoordinator::slot_snapshot_locked(const std::string& slot_id, const SlotState& slot) const {
  using S = kalvex::api::TeamSlotWorkState;
  SlotWorkSnapshot s;
  s.slot_id = slot_id;
  s.role = slot.role;
  s.constraint = slot.constraint;
  if (slot.paused) {
    s.state = S::Paused;
  } else if (slot.active_batch) {
    s.state = slot.active_batch->turn_id ? S::Running : S::Starting;
  } else if (slot.constraint.kind != RuntimeConstraint::Kind::Ready) {
    s.state = S::Blocked;
  } else if (slot.any_queued()) {
    s.state = S::Queued;
  } else {
    s.state = S::Idle;
  }
  if (slot.active_batch) {
    s.active_batch = slot.active_batch->batch;
    s.active_turn_id = slot.active_batch->turn_id;
    s.active_turn_started_at_ms = slot.active_batch->started_at_ms;
    if (!slot.active_batch->batch.team_run_ids.empty()) s.team_run_id = slot.active_batch->batch.team_run_ids.front();
  }
  if (!s.team_run_id) {
    for (const auto& q : slot.queues) {
      for (const auto& id : q) {
        auto it = state_.intents.find(id);
        if (it != state_.intents.end() && it->second.team_run_id) {
          s.team_run_id = it->second.team_run_id;
          break;
        }
      }
      if (s.team_run_id) break;
    }
  }
  s.queued_foreground_count = slot.queues[0].size();
  s.queued_background_count = slot.queues[1].size() + slot.queues[2].size();
  return s;
}

RunWorkSummary SlotWorkCoordinator::run_summary_locked(const std::string& run_id) const {
  RunWorkSummary out;
  out.team_run_id = run_id;
  std::set<std::string> claimed, running, slots;
  for (const auto& [id, intent] : state_.intents) {
    if (intent.team_run_id != run_id) continue;
    slots.insert(intent.slot_id);
    switch (intent.state.kind) {
      case WorkIntentState::Kind::Queued: {
        ++out.queued_intent_count;
        auto s = state_.slots.find(intent.slot_id);
        if (s != state_.slots.end() && s->second.paused) ++out.paused_intent_count;
        break;
      }
      case WorkIntentState::Kind::Claimed: claimed.insert(intent.state.batch_id); break;
      case WorkIntentState::Kind::Running: running.insert(intent.state.batch_id); break;
      case WorkIntentState::Kind::Failed: ++out.failed_intent_count; break;
      default: break;
    }
  }
  for (const auto& [id, rec] : state_.leases) {
    if (rec.lease.team_run_id != run_id) continue;
    ++out.active_enqueue_lease_count;
    slots.insert(rec.lease.slot_id);
  }
  out.starting_batch_count = claimed.size();
  out.running_batch_count = running.size();
  for (const auto& slot_id : slots) {
    auto it = state_.slots.find(slot_id);
    if (it != state_.slots.end()) out.slot_work.push_back(slot_snapshot_locked(slot_id, it->second));
  }
  return out;
}

std::vector<RunWorkSummary> SlotWorkCoordinator::run_summaries_locked(std::vector<std::string> run_ids) const {
  std::sort(run_ids.begin(), run_ids.end());
  run_ids.erase(std::unique(run_ids.begin(), run_ids.end()), run_ids.end());
  std::vector<RunWorkSummary> out;
  out.reserve(run_ids.size());
  for (const auto& id : run_ids) out.push_back(run_summary_locked(id));
  return out;
}

std::vector<std::string> SlotWorkCoordinator::all_run_ids_locked() const {
  std::set<std::string> ids;
  for (const auto& [id, intent] : state_.intents) {
    if (intent.team_run_id) ids.insert(*intent.team_run_id);
  }
  for (const auto& [id, rec] : state_.leases) {
    if (rec.lease.team_run_id) ids.insert(*rec.lease.team_run_id);
  }
  return {ids.begin(), ids.end()};
}

std::optional<SlotWorkSnapshot> SlotWorkCoordinator::slot_snapshot(const std::string& slot_id) const {
  std::lock_guard lock(mu_);
  auto it = state_.slots.find(slot_id);
  if (it == state_.slots.end()) return std::nullopt;
  return slot_snapshot_locked(slot_id, it->second);
}

CoordinatorSnapshot SlotWorkCoordinator::snapshot() const {
  std::lock_guard lock(mu_);
  CoordinatorSnapshot out;
  out.session_generation = session_generation_;
  for (const auto& [slot_id, slot] : state_.slots) out.slot_work.push_back(slot_snapshot_locked(slot_id, slot));
  for (const auto& run_id : all_run_ids_locked()) {
    auto s = run_summary_locked(run_id);
    if (s.queued_intent_count || s.starting_batch_count || s.running_batch_count || s.active_enqueue_lease_count ||
        s.paused_intent_count) {
      out.active_run = std::move(s);
      break;
    }
  }
  return out;
}

std::vector<std::string> SlotWorkCoordinator::all_run_ids() const {
  std::lock_guard lock(mu_);
  return all_run_ids_locked();
}

RunWorkSummary SlotWorkCoordinator::run_summary(const std::string& team_run_id) const {
  std::lock_guard lock(mu_);
  return run_summary_locked(team_run_id);
}

std::optional<std::string> SlotWorkCoordinator::invariant_violation() const {
  std::lock_guard lock(mu_);
  std::unordered_map<std::string, int> seen;
  for (const auto& [slot_id, slot] : state_.slots) {
    for (std::size_t p = 0; p < slot.queues.size(); ++p) {
      for (const auto& id : slot.queues[p]) {
        if (++seen[id] > 1) return "intent queued twice: " + id;
        auto it = state_.intents.find(id);
        if (it == state_.intents.end()) return "queued id without intent: " + id;
        const WorkIntent& in = it->second;
        if (in.slot_id != slot_id) return "intent in another slot's queue: " + id;
        if (in.state.kind != WorkIntentState::Kind::Queued) return "queued id not in state Queued: " + id;
        if (queue_index(in.priority) != p) return "intent in the queue of another priority: " + id;
      }
    }
    if (slot.active_batch) {
      for (const auto& id : slot.active_batch->batch.intent_ids) {
        auto it = state_.intents.find(id);
        if (it == state_.intents.end()) continue;
        const auto k = it->second.state.kind;
        if ((k != WorkIntentState::Kind::Claimed && k != WorkIntentState::Kind::Running) ||
            it->second.state.batch_id != slot.active_batch->batch.batch_id) {
          return "active batch holds an intent it does not own: " + id;
        }
      }
    }
  }
  for (const auto& [id, in] : state_.intents) {
    if (in.state.kind == WorkIntentState::Kind::Queued && !seen.contains(id)) return "queued intent in no queue: " + id;
    if (in.state.kind == WorkIntentState::Kind::Claimed || in.state.kind == WorkIntentState::Kind::Running) {
      auto s = state_.slots.find(in.slot_id);
      if (s == state_.slots.end() || !s->second.active_batch ||
          s->second.active_batch->batch.batch_id != in.state.batch_id) {
        return "claimed intent outside its slot's active batch: " + id;
      }
    }
  }
  return std::nullopt;
}

std::optional<WorkIntent> SlotWorkCoordinator::intent(const std::string& intent_id) const {
  std::lock_guard lock(mu_);
  auto it = state_.intents.find(intent_id);
  if (it == state_.intents.end()) return std::nullopt;
  return it->second;
}

}  // namespace kalvexcore_team

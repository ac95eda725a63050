#include "kalvexcore-team/team_run.hpp"

#include <limits>

#include "kalvexcore-common/id.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/timestamp.hpp"

namespace kalvexcore_team {

namespace {
constexpr std::string_view kRunTarget = "kalvexcore_team::team_run::manager";
using kalvex::api::TeamRunStatus;

kalvex::api::TeamRunTargetRole target_role(TeammateRole role) {
  return role == TeammateRole::Lead ? kalvex::api::TeamRunTargetRole::Lead : kalvex::api::TeamRunTargetRole::Teammate;
}
}  // namespace

TeamRunManager::TeamRunManager(std::string team_id, std::shared_ptr<TeamEventEmitter> events)
    : team_id_(std::move(team_id)), events_(std::move(events)) {}

bool TeamRunManager::active(TeamRunStatus s) {
  return s == TeamRunStatus::Accepted || s == TeamRunStatus::Running || s == TeamRunStatus::Cancelling;
}

RunBinding TeamRunManager::bind_enqueue(const EnqueueRequest& request) {
  switch (request.causality.kind) {
    case RunCausality::Kind::UserRequest: {
      std::string run_id;
      {
        std::lock_guard lock(mu_);
        if (current_ && active(current_->status)) {
          current_->has_user_intervention = true;
          return RunBinding{current_->team_run_id};
        }
        Record record;
        record.team_run_id = kalvex::id::generate_id();
        record.target_slot_id = request.slot_id;
        record.target_role = request.role;
        run_id = record.team_run_id;
        current_ = std::move(record);
      }
      kalvex::log::info(kRunTarget, "team run accepted",
                        {{"team_id", team_id_}, {"team_run_id", run_id}, {"target_slot_id", request.slot_id}});
      return RunBinding{run_id};
    }
    case RunCausality::Kind::ActiveRun: return RunBinding{current_active_run_id()};
    default: return RunBinding{};
  }
}

void TeamRunManager::abort_binding(const RunBinding& binding) {
  std::lock_guard lock(mu_);
  if (current_ && binding.team_run_id && *binding.team_run_id == current_->team_run_id) current_.reset();
}

void TeamRunManager::apply_work_summary(RunWorkSummary summary) {
  std::string event;
  kalvex::api::TeamRunPayload out;
  {
    std::lock_guard lock(mu_);
    if (!current_ || summary.team_run_id != current_->team_run_id) return;
    Record& r = *current_;
    const TeamRunStatus previous = r.status;
    const bool has_work = summary.queued_intent_count || summary.starting_batch_count ||
                          summary.running_batch_count || summary.active_enqueue_lease_count;
    if (has_work) {
      if (summary.failed_intent_count) {
        r.status = TeamRunStatus::Failed;
      } else if (summary.running_batch_count) {
        r.status = TeamRunStatus::Running;
      }
    } else if (summary.failed_intent_count) {
      r.status = TeamRunStatus::Failed;
    } else if (summary.paused_intent_count) {
      // stays
    } else if (previous == TeamRunStatus::Cancelling) {
      r.status = TeamRunStatus::Cancelled;
    } else {
      r.status = TeamRunStatus::Completed;
    }
    if (!r.accepted_published) {
      r.accepted_published = true;
      event = "team.runAccepted";
    } else if (r.status == TeamRunStatus::Running && previous != TeamRunStatus::Running) {
      event = "team.runStarted";
    } else if (r.status == TeamRunStatus::Completed && previous != TeamRunStatus::Completed) {
      event = "team.runCompleted";
    } else if (r.status == TeamRunStatus::Cancelled && previous != TeamRunStatus::Cancelled) {
      event = "team.runCancelled";
    } else if (r.status == TeamRunStatus::Failed && previous != TeamRunStatus::Failed) {
      event = "team.runFailed";
    } else {
      event = "team.runUpdated";
    }
    r.last_summary = summary;
    out = payload(r, summary);
  }
  if (events_) events_->broadcast_team_run(event, out);
}

TeamResult<void> TeamRunManager::begin_cancel(const std::string& team_run_id, std::optional<std::string> reason) {
  kalvex::api::TeamRunPayload out;
  {
    std::lock_guard lock(mu_);
    if (!current_ || current_->team_run_id != team_run_id || !active(current_->status)) {
      return std::unexpected(TeamError::invalid_request("team run is not active: " + team_run_id));
    }
    current_->status = TeamRunStatus::Cancelling;
    current_->cancel_reason = std::move(reason);
    if (!current_->last_summary) return {};
    out = payload(*current_, *current_->last_summary);
  }
  if (events_) events_->broadcast_team_run("team.runUpdated", out);
  return {};
}

std::optional<kalvex::api::TeamRunPayload> TeamRunManager::current_payload(const CoordinatorSnapshot& snapshot) const {
  std::lock_guard lock(mu_);
  if (!current_) return std::nullopt;
  if (current_->last_summary) return payload(*current_, *current_->last_summary);
  if (snapshot.active_run && snapshot.active_run->team_run_id == current_->team_run_id) {
    return payload(*current_, *snapshot.active_run);
  }
  RunWorkSummary empty;
  empty.team_run_id = current_->team_run_id;
  return payload(*current_, empty);
}

std::optional<std::string> TeamRunManager::current_active_run_id() const {
  std::lock_guard lock(mu_);
  if (current_ && active(current_->status)) return current_->team_run_id;
  return std::nullopt;
}

void TeamRunManager::publish_snapshot_update(const CoordinatorSnapshot& snapshot) const {
  auto p = current_payload(snapshot);
  if (!p || (p->status != TeamRunStatus::Accepted && p->status != TeamRunStatus::Running)) return;
  if (events_) events_->broadcast_team_run("team.runUpdated", *p);
}

kalvex::api::TeamRunPayload TeamRunManager::payload(const Record& r, const RunWorkSummary& summary) const {
  kalvex::api::TeamRunPayload p;
  p.team_id = team_id_;
  p.team_run_id = r.team_run_id;
  p.has_user_intervention = r.has_user_intervention;
  p.target_slot_id = r.target_slot_id;
  p.target_role = target_role(r.target_role);
  p.status = r.status;
  p.queued_intent_count = summary.queued_intent_count;
  p.starting_batch_count = summary.starting_batch_count;
  p.running_batch_count = summary.running_batch_count;
  p.active_enqueue_lease_count = summary.active_enqueue_lease_count;
  p.slot_work.reserve(summary.slot_work.size());
  for (const auto& s : summary.slot_work) p.slot_work.push_back(slot_payload(s));
  return p;
}

kalvex::api::TeamSlotWorkPayload TeamRunManager::slot_payload(const SlotWorkSnapshot& s) {
  kalvex::api::TeamSlotWorkPayload p;
  p.slot_id = s.slot_id;
  p.role = target_role(s.role);
  p.state = s.state;
  p.queued_foreground_count = s.queued_foreground_count;
  p.queued_background_count = s.queued_background_count;
  p.active_turn_id = s.active_turn_id;
  p.active_turn_started_at_ms = s.active_turn_started_at_ms;
  if (s.active_turn_started_at_ms) {
    const std::int64_t now = kalvex::timestamp::now_ms();
    const std::int64_t start = *s.active_turn_started_at_ms;
    std::int64_t elapsed = 0;
    if (now > start) {
      // Saturating: a start far in the past cannot overflow the difference.
      elapsed = (start < 0 && now > std::numeric_limits<std::int64_t>::max() + start)
                    ? std::numeric_limits<std::int64_t>::max()
                    : now - start;
    }
    p.active_turn_elapsed_ms = static_cast<std::uint64_t>(elapsed);
    p.active_turn_slow = elapsed >= kSlowTurnThresholdMs;
  }
  if (s.active_turn_id) p.active_turn_slow_threshold_ms = static_cast<std::uint64_t>(kSlowTurnThresholdMs);
  p.blocked_reason = blocked_reason(s.constraint);
  p.team_run_id = s.team_run_id;
  return p;
}

}  // namespace kalvexcore_team

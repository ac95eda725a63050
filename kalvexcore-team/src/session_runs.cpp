// What the team routes ask of a live team: user messages to the lead or a
// member, the run state, and the three run commands (cancel a run, cancel
// one member's turn, pause a slot).
#include <algorithm>

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-team/session.hpp"

namespace kalvexcore_team {

namespace {

constexpr std::string_view kRunsTarget = "kalvexcore_team::session";

using boost::asio::awaitable;
using kalvex::api::TeamRunTargetRole;

TeamRunTargetRole run_role_of(TeammateRole role) {
  return role == TeammateRole::Lead ? TeamRunTargetRole::Lead : TeamRunTargetRole::Teammate;
}

TeamError run_not_active(const std::string& team_run_id) {
  return TeamError::invalid_request("team run " + team_run_id + " is not active");
}

void announce_child_turn_cancelled(const TeamSession& session, const std::string& team_run_id,
                                   const std::string& slot_id, TeammateRole role, const std::string& conversation_id,
                                   const std::string& turn_id) {
  kalvex::api::TeamChildTurnPayload payload;
  payload.team_id = session.team_id();
  payload.team_run_id = team_run_id;
  payload.slot_id = slot_id;
  payload.role = run_role_of(role);
  payload.conversation_id = conversation_id;
  payload.turn_id = turn_id;
  payload.status = kalvex::api::TeamRunStatus::Cancelled;
  session.team_event_emitter()->broadcast_child_turn("team.childTurnCancelled", payload);
}

// A member turn asked to stop through the cancellation port: the member
// missing from the roster, or what the port answered.
struct MemberTurnCancel {
  std::optional<TeamError> missing;
  std::optional<TeamAgent> member;
  std::optional<AgentTurnExecutionError> port_error;
};

awaitable<MemberTurnCancel> cancel_member_turn(const TeamSession& session, std::string slot_id, std::string turn_id) {
  MemberTurnCancel out;
  auto member = co_await session.teammates()->get_agent(slot_id);
  if (!member) {
    out.missing = std::move(member.error());
    co_return out;
  }
  out.member = std::move(*member);
  auto port = session.turn_cancellation();
  if (!port) {
    out.port_error = AgentTurnExecutionError::failed("turn cancellation is not available");
    co_return out;
  }
  auto cancelled = co_await port->cancel_agent_turn(session.owner_user_id(), out.member->conversation_id,
                                                    std::move(turn_id));
  if (!cancelled) out.port_error = std::move(cancelled.error());
  co_return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Messages

awaitable<TeamResult<kalvex::api::TeamRunAckResponse>> TeamSession::send_message(
    std::string content, std::optional<std::vector<std::string>> files) {
  auto lead = co_await scheduler_->find_lead_slot_id();
  if (!lead) co_return std::unexpected(TeamError::agent_not_found("no lead agent in team"));
  co_return co_await enqueue_user_message(std::move(*lead), std::move(content), std::move(files), TeammateRole::Lead);
}

awaitable<TeamResult<kalvex::api::TeamRunAckResponse>> TeamSession::send_message_to_agent(
    std::string slot_id, std::string content, std::optional<std::vector<std::string>> files) {
  auto member = co_await scheduler_->get_agent(slot_id);
  if (!member) co_return std::unexpected(std::move(member.error()));
  const TeammateRole role = member->role;
  co_return co_await enqueue_user_message(std::move(slot_id), std::move(content), std::move(files), role);
}

// ---------------------------------------------------------------------------
// Runs

kalvex::api::TeamRunStateResponse TeamSession::run_state() const {
  const CoordinatorSnapshot snapshot = coordinator_->snapshot();
  kalvex::api::TeamRunStateResponse out;
  out.session_generation = snapshot.session_generation;
  auto payload = run_manager_->current_payload(snapshot);
  if (payload && (payload->status == kalvex::api::TeamRunStatus::Accepted ||
                  payload->status == kalvex::api::TeamRunStatus::Running ||
                  payload->status == kalvex::api::TeamRunStatus::Cancelling)) {
    out.active_run = std::move(*payload);
  }
  out.slot_work.reserve(snapshot.slot_work.size());
  for (const auto& slot : snapshot.slot_work) out.slot_work.push_back(TeamRunManager::slot_payload(slot));
  return out;
}

awaitable<TeamResult<void>> TeamSession::cancel_run(std::string team_run_id, std::optional<std::string> target_slot_id,
                                                   std::optional<std::string> reason) {
  // The whole run is cancelled whichever slot the client names.
  (void)target_slot_id;
  const auto active = run_manager_->current_active_run_id();
  if (!active || *active != team_run_id) co_return std::unexpected(run_not_active(team_run_id));
  auto begun = run_manager_->begin_cancel(team_run_id, std::move(reason));
  if (!begun) co_return std::unexpected(std::move(begun.error()));
  RunCancellation cancelled = coordinator_->cancel_run(team_run_id);

  // Every running turn of the run is asked to stop before any failure is
  // answered: a turn left running would keep working for a cancelled run.
  std::optional<TeamError> first_error;
  if (!cancelled.message_ids.empty()) {
    auto marked = co_await mailbox_->mark_read_batch(std::move(cancelled.message_ids));
    if (!marked) first_error = std::move(marked.error());
  }
  for (auto& target : cancelled.targets) {
    if (!target.turn_id) continue;
    const std::string slot_id = target.batch.slot_id;
    MemberTurnCancel outcome = co_await cancel_member_turn(*this, slot_id, *target.turn_id);
    if (outcome.missing) {
      if (!first_error) first_error = std::move(*outcome.missing);
      continue;
    }
    if (outcome.port_error) {
      kalvex::log::warn(kRunsTarget, "team run cancellation failed for active turn",
                        {{"team_id", team_.id},
                         {"team_run_id", team_run_id},
                         {"slot_id", slot_id},
                         {"turn_id", *target.turn_id},
                         {"error", outcome.port_error->message()}});
    }
    announce_child_turn_cancelled(*this, team_run_id, slot_id, outcome.member->role, outcome.member->conversation_id,
                                  *target.turn_id);
  }
  if (first_error) co_return std::unexpected(std::move(*first_error));
  co_return TeamResult<void>{};
}

awaitable<TeamResult<void>> TeamSession::cancel_child_turn(std::string team_run_id, std::string slot_id,
                                                          std::optional<std::string> reason) {
  auto snapshot = coordinator_->slot_snapshot(slot_id);
  if (!snapshot) co_return std::unexpected(TeamError::agent_not_found(slot_id));
  if (!snapshot->active_batch) co_return std::unexpected(TeamError::invalid_request("slot has no active batch: " + slot_id));
  const WorkBatch batch = *snapshot->active_batch;
  if (std::find(batch.team_run_ids.begin(), batch.team_run_ids.end(), team_run_id) == batch.team_run_ids.end()) {
    co_return std::unexpected(
        TeamError::invalid_request("agent " + slot_id + " is not active in team run " + team_run_id));
  }
  if (snapshot->active_turn_id) {
    MemberTurnCancel outcome = co_await cancel_member_turn(*this, slot_id, *snapshot->active_turn_id);
    if (outcome.missing) co_return std::unexpected(std::move(*outcome.missing));
    if (outcome.port_error) co_return std::unexpected(TeamError::invalid_request(outcome.port_error->message()));
    announce_child_turn_cancelled(*this, team_run_id, slot_id, snapshot->role, outcome.member->conversation_id,
                                  *snapshot->active_turn_id);
  }
  coordinator_->terminalize_batch(batch, WorkIntentState::cancelled("child_cancelled"), "child_cancelled");
  if (snapshot->role == TeammateRole::Teammate) {
    auto told = co_await notify_leader_child_interrupted(slot_id, std::move(reason));
    if (!told) co_return std::unexpected(std::move(told.error()));
  }
  co_return TeamResult<void>{};
}

awaitable<TeamResult<void>> TeamSession::pause_slot_work(std::string team_run_id, std::string slot_id,
                                                        std::optional<std::string> reason) {
  const auto active = run_manager_->current_active_run_id();
  if (!active || *active != team_run_id) co_return std::unexpected(run_not_active(team_run_id));
  PauseResult paused = coordinator_->pause_slot(slot_id);
  if (!paused.target) co_return TeamResult<void>{};
  if (paused.target->turn_id) {
    MemberTurnCancel outcome = co_await cancel_member_turn(*this, slot_id, *paused.target->turn_id);
    if (outcome.missing) co_return std::unexpected(std::move(*outcome.missing));
    if (outcome.port_error) co_return std::unexpected(TeamError::invalid_request(outcome.port_error->message()));
    announce_child_turn_cancelled(*this, team_run_id, slot_id, paused.snapshot.role, outcome.member->conversation_id,
                                  *paused.target->turn_id);
  }
  coordinator_->terminalize_batch(paused.target->batch, WorkIntentState::cancelled("slot_paused"), "slot_paused");
  if (paused.snapshot.role == TeammateRole::Teammate) {
    auto told = co_await notify_leader_child_interrupted(slot_id, std::move(reason));
    if (!told) co_return std::unexpected(std::move(told.error()));
  }
  co_return TeamResult<void>{};
}

}  // namespace kalvexcore_team

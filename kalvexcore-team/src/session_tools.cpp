// The two session operations behind the team tools: one member's message to
// another and the lead's shutdown request. Both take an enqueue lease before
// anything is stored and end it on every path, by commit or by abort.
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-team/message_projection.hpp"
#include "kalvexcore-team/session.hpp"

namespace kalvexcore_team {

namespace {
constexpr std::string_view kSessionToolsTarget = "kalvexcore_team::session::tools";
}  // namespace

boost::asio::awaitable<TeamResult<AgentMessageQueueResult>> TeamSession::send_agent_message_from_agent(
    std::string from_slot_id, std::string to_slot_id, std::string message,
    std::optional<std::vector<std::string>> files) {
  auto recipient = co_await scheduler_->get_agent(to_slot_id);
  if (!recipient) co_return std::unexpected(std::move(recipient.error()));
  auto sender = co_await scheduler_->get_agent(from_slot_id);
  if (!sender) co_return std::unexpected(std::move(sender.error()));
  auto constrained = co_await publish_runtime_constraint(to_slot_id);
  if (!constrained) co_return std::unexpected(std::move(constrained.error()));
  EnqueueRequest request{to_slot_id, RunCausality::from_slot(from_slot_id), recipient->role,
                         WorkSource::McpSendMessage};
  auto lease = coordinator_->acquire_enqueue(request);
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  auto written = co_await mailbox_->write_with_files(team_.id, to_slot_id, from_slot_id, MailboxMessageType::Message,
                                                     message, std::nullopt, files);
  if (!written) {
    coordinator_->abort_enqueue(*lease, "mailbox_write_failed");
    co_return std::unexpected(std::move(written.error()));
  }

  TeamProjectionRequest mirror;
  mirror.dedupe_key = teammate_dedupe_key(team_.id, written->id, recipient->conversation_id);
  mirror.team_id = team_.id;
  mirror.slot_id = to_slot_id;
  mirror.conversation_id = recipient->conversation_id;
  mirror.text = message;
  mirror.files = files.value_or(std::vector<std::string>{});
  mirror.source.value =
      TeamProjectionSource::Teammate{sender->slot_id, sender->name, sender->backend, sender->conversation_id};
  mirror.visible_to_team = true;
  TeamMessageProjection projection(projection_store_, broadcaster_);
  auto projected = co_await projection.project(std::move(mirror));
  if (!projected) {
    kalvex::log::warn(kSessionToolsTarget, "team agent message projection failed (non-fatal)",
                      {{"team_id", team_.id},
                       {"from_slot_id", from_slot_id},
                       {"to_slot_id", to_slot_id},
                       {"mailbox_message_id", written->id},
                       {"error", projected.error().message()}});
  }

  auto commit = co_await commit_persisted_enqueue(std::move(*lease), written->id);
  if (!commit) co_return std::unexpected(std::move(commit.error()));
  wake_slot(to_slot_id);
  AgentMessageQueueResult result;
  result.target = TeamRunManager::slot_payload(commit->snapshot);
  result.team_run_id = commit->team_run_id;
  co_return result;
}

boost::asio::awaitable<TeamResult<void>> TeamSession::shutdown_agent(std::string requester_slot_id,
                                                                     std::string target_slot_id,
                                                                     std::optional<std::string> reason) {
  auto requester = co_await scheduler_->get_agent(requester_slot_id);
  if (!requester) co_return std::unexpected(std::move(requester.error()));
  if (requester->role != TeammateRole::Lead) co_return std::unexpected(TeamError::leader_only("team_shutdown_agent"));
  auto target = co_await scheduler_->get_agent(target_slot_id);
  if (!target) co_return std::unexpected(std::move(target.error()));
  if (target->role == TeammateRole::Lead) {
    co_return std::unexpected(TeamError::invalid_request("cannot shutdown the team lead"));
  }
  auto constrained = co_await publish_runtime_constraint(target_slot_id);
  if (!constrained) co_return std::unexpected(std::move(constrained.error()));
  EnqueueRequest request{target_slot_id, RunCausality::from_slot(requester_slot_id), target->role,
                         WorkSource::McpShutdownRequest};
  auto lease = coordinator_->acquire_enqueue(request);
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  auto written = co_await scheduler_->request_shutdown_agent(requester_slot_id, target_slot_id, std::move(reason));
  if (!written) {
    coordinator_->abort_enqueue(*lease, "shutdown_scheduler_action_failed");
    co_return std::unexpected(std::move(written.error()));
  }
  if (written->to_agent_id != target_slot_id) {
    coordinator_->abort_enqueue(*lease, "shutdown_mailbox_target_mismatch");
    co_return std::unexpected(TeamError::invalid_request("shutdown mailbox target mismatch: expected " +
                                                         target_slot_id + ", got " + written->to_agent_id));
  }
  auto commit = co_await commit_persisted_enqueue(std::move(*lease), written->id);
  if (!commit) co_return std::unexpected(std::move(commit.error()));
  wake_slot(target_slot_id);
  co_return TeamResult<void>{};
}

}  // namespace kalvexcore_team

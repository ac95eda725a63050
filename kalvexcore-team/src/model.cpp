#include "kalvexcore-team/model.hpp"

#include <fmt/format.h>

namespace kalvexcore_team {

TeamError TeamError::member_runtime_failed(MemberRuntimeFailure failure) {
  TeamError e(Kind::MemberRuntimeFailed, failure.slot_id);
  e.member_ = std::move(failure);
  return e;
}

TeamError TeamError::database(kalvex::db::DbError error) {
  TeamError e(Kind::Database, error.message());
  e.db_ = std::move(error);
  return e;
}

std::string TeamError::message() const {
  switch (kind_) {
    case Kind::TeamNotFound: return "Team not found: " + text_;
    case Kind::AgentNotFound: return "Agent not found: " + text_;
    case Kind::TaskNotFound: return "Task not found: " + text_;
    case Kind::InvalidRequest: return "Invalid request: " + text_;
    case Kind::LeaderOnly: return "Leader-only action: " + text_;
    case Kind::Forbidden: return "Forbidden: " + text_;
    case Kind::SessionNotFound: return "Session not found: " + text_;
    case Kind::BlockedTaskNotFound: return "Blocked task not found: " + text_;
    case Kind::BackendNotAllowed: return "Backend not allowed: " + text_;
    case Kind::AgentNameTaken: return "Agent name already taken: " + text_;
    case Kind::AgentRuntimeNotReady: return "Team agent runtime is not ready for conversation: " + text_;
    case Kind::MemberRuntimeFailed: return "Team member runtime failed: " + text_;
    case Kind::WorkspaceUnavailable: return "Workspace path is unavailable: " + text_;
    case Kind::WorkspaceUnavailableDuringExecution: return "Workspace path is unavailable during execution: " + text_;
    case Kind::Database: return text_;
    case Kind::Json: return "JSON error: " + text_;
  }
  return text_;
}

std::string_view task_status_name(TaskStatus status) { return kalvex::enum_text(status); }

std::optional<TaskStatus> parse_task_status(std::string_view text) {
  if (text == "pending") return TaskStatus::Pending;
  if (text == "in_progress") return TaskStatus::InProgress;
  if (text == "completed") return TaskStatus::Completed;
  if (text == "deleted") return TaskStatus::Deleted;
  return std::nullopt;
}

std::string_view mailbox_type_name(MailboxMessageType type) { return kalvex::enum_text(type); }

std::optional<MailboxMessageType> parse_mailbox_type(std::string_view text) {
  if (text == "message") return MailboxMessageType::Message;
  if (text == "idle_notification") return MailboxMessageType::IdleNotification;
  if (text == "shutdown_request") return MailboxMessageType::ShutdownRequest;
  return std::nullopt;
}

TeamResult<Team> Team::from_row(const kalvex::db::TeamRow& row) {
  auto agents = kalvex::from_json_text<std::vector<TeamAgent>>(row.agents);
  if (!agents) return std::unexpected(TeamError::json(agents.error().message));
  Team team;
  team.id = row.id;
  team.name = row.name;
  team.workspace = row.workspace;
  team.agents = std::move(*agents);
  team.lead_agent_id = row.lead_agent_id;
  team.created_at = row.created_at;
  team.updated_at = row.updated_at;
  return team;
}

namespace {

std::expected<std::vector<std::string>, std::string> parse_id_list(const std::string& text) {
  try {
    auto value = kalvex::json::parse(text);
    if (!value.is_array()) return std::unexpected("invalid type: expected a sequence");
    std::vector<std::string> out;
    out.reserve(value.size());
    for (auto& item : value) {
      if (!item.is_string()) return std::unexpected("invalid type: expected a string");
      out.push_back(item.get<std::string>());
    }
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

TeamResult<TeamTask> TeamTask::from_row(const kalvex::db::TeamTaskRow& row) {
  TeamTask task;
  task.status = parse_task_status(row.status).value_or(TaskStatus::Pending);
  auto blocked_by = parse_id_list(row.blocked_by);
  if (!blocked_by) return std::unexpected(TeamError::json(blocked_by.error()));
  auto blocks = parse_id_list(row.blocks);
  if (!blocks) return std::unexpected(TeamError::json(blocks.error()));
  if (row.metadata) {
    try {
      task.metadata = kalvex::json::parse(*row.metadata);
    } catch (const std::exception& e) {
      return std::unexpected(TeamError::json(e.what()));
    }
  }
  task.blocked_by = std::move(*blocked_by);
  task.blocks = std::move(*blocks);
  task.id = row.id;
  task.team_id = row.team_id;
  task.subject = row.subject;
  task.description = row.description;
  task.owner = row.owner;
  task.created_at = row.created_at;
  task.updated_at = row.updated_at;
  return task;
}

std::optional<MailboxMessage> MailboxMessage::from_row(const kalvex::db::MailboxMessageRow& row) {
  auto type = parse_mailbox_type(row.type);
  if (!type) return std::nullopt;
  MailboxMessage m;
  m.type = *type;
  if (row.files) {
    auto files = parse_id_list(*row.files);
    if (files && !files->empty()) m.files = std::move(*files);
  }
  m.id = row.id;
  m.team_id = row.team_id;
  m.to_agent_id = row.to_agent_id;
  m.from_agent_id = row.from_agent_id;
  m.content = row.content;
  m.summary = row.summary;
  m.read = row.read;
  m.created_at = row.created_at;
  return m;
}

kalvex::api::TeamAgentResponse to_response_with_icon(const TeamAgent& agent, std::optional<std::string> icon) {
  kalvex::api::TeamAgentResponse r;
  r.slot_id = agent.slot_id;
  r.assistant_name = agent.name;
  r.name = agent.name;
  r.role = std::string(kalvex::enum_text(agent.role));
  r.conversation_id = agent.conversation_id;
  r.assistant_backend = agent.backend;
  r.backend = agent.backend;
  r.icon = std::move(icon);
  r.model = agent.model;
  r.assistant_id = agent.assistant_id;
  if (agent.status) r.status = std::string(kalvex::enum_text(*agent.status));
  r.pending_confirmations = 0;
  return r;
}

std::string json_string_array(const std::vector<std::string>& items) {
  kalvex::json arr = kalvex::json::array();
  for (const auto& s : items) arr.push_back(s);
  return arr.dump();
}

}  // namespace kalvexcore_team

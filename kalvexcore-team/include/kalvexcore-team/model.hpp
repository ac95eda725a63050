#pragma once
// The team's domain records built from the team repository's rows, and the
// one error of every team operation.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "api-types/team.hpp"
#include "kalvexcore-common/json.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-db/error.hpp"
#include "kalvexcore-db/models/channels.hpp"

namespace kalvexcore_team {

using kalvex::api::TeamAgent;
using kalvex::api::TeammateRole;
using kalvex::api::TeammateStatus;

class TeamError {
 public:
  enum class Kind : std::uint8_t {
    TeamNotFound,
    AgentNotFound,
    TaskNotFound,
    InvalidRequest,
    LeaderOnly,
    Forbidden,
    SessionNotFound,
    BlockedTaskNotFound,
    BackendNotAllowed,
    AgentNameTaken,
    AgentRuntimeNotReady,
    MemberRuntimeFailed,
    WorkspaceUnavailable,
    WorkspaceUnavailableDuringExecution,
    Database,
    Json,
  };

  struct MemberRuntimeFailure {
    std::string team_id;
    std::string slot_id;
    std::string conversation_id;
    std::string reason;
    friend bool operator==(const MemberRuntimeFailure&, const MemberRuntimeFailure&) = default;
  };

  static TeamError team_not_found(std::string id) { return {Kind::TeamNotFound, std::move(id)}; }
  static TeamError agent_not_found(std::string slot) { return {Kind::AgentNotFound, std::move(slot)}; }
  static TeamError task_not_found(std::string id) { return {Kind::TaskNotFound, std::move(id)}; }
  static TeamError invalid_request(std::string text) { return {Kind::InvalidRequest, std::move(text)}; }
  static TeamError leader_only(std::string text) { return {Kind::LeaderOnly, std::move(text)}; }
  static TeamError forbidden(std::string text) { return {Kind::Forbidden, std::move(text)}; }
  static TeamError session_not_found(std::string text) { return {Kind::SessionNotFound, std::move(text)}; }
  static TeamError blocked_task_not_found(std::string id) { return {Kind::BlockedTaskNotFound, std::move(id)}; }
  static TeamError backend_not_allowed(std::string text) { return {Kind::BackendNotAllowed, std::move(text)}; }
  static TeamError agent_name_taken(std::string name) { return {Kind::AgentNameTaken, std::move(name)}; }
  static TeamError agent_runtime_not_ready(std::string conversation_id) {
    return {Kind::AgentRuntimeNotReady, std::move(conversation_id)};
  }
  static TeamError member_runtime_failed(MemberRuntimeFailure failure);
  static TeamError workspace_unavailable(std::string path) { return {Kind::WorkspaceUnavailable, std::move(path)}; }
  static TeamError workspace_unavailable_during_execution(std::string path) {
    return {Kind::WorkspaceUnavailableDuringExecution, std::move(path)};
  }
  static TeamError database(kalvex::db::DbError error);
  // The JSON library's message.
  static TeamError json(std::string text) { return {Kind::Json, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The payload text (for Database: the database error's text).
  const std::string& text() const { return text_; }
  const std::optional<kalvex::db::DbError>& db_error() const { return db_; }
  const std::optional<MemberRuntimeFailure>& member_runtime() const { return member_; }

  // "Agent not found: {}" and so on; Database shows the database error's own text.
  std::string message() const;

  friend bool operator==(const TeamError&, const TeamError&) = default;

 private:
  TeamError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::optional<kalvex::db::DbError> db_;
  std::optional<MemberRuntimeFailure> member_;
};

template <class T>
using TeamResult = std::expected<T, TeamError>;

enum class TaskStatus : std::uint8_t { Pending, InProgress, Completed, Deleted };
KALVEX_ENUM(TaskStatus, "pending", "in_progress", "completed", "deleted");

enum class MailboxMessageType : std::uint8_t { Message, IdleNotification, ShutdownRequest };
KALVEX_ENUM(MailboxMessageType, "message", "idle_notification", "shutdown_request");

std::string_view task_status_name(TaskStatus status);
// Exactly one of the four names, or none.
std::optional<TaskStatus> parse_task_status(std::string_view text);
std::string_view mailbox_type_name(MailboxMessageType type);
std::optional<MailboxMessageType> parse_mailbox_type(std::string_view text);

struct Team {
  std::string id;
  std::string name;
  std::string workspace;
  std::vector<TeamAgent> agents;
  std::optional<std::string> lead_agent_id;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  // Fails with Json when the stored member list cannot be read.
  static TeamResult<Team> from_row(const kalvex::db::TeamRow& row);
  friend bool operator==(const Team&, const Team&) = default;
};

struct TeamTask {
  std::string id;
  std::string team_id;
  std::string subject;
  std::optional<std::string> description;
  TaskStatus status = TaskStatus::Pending;
  std::optional<std::string> owner;
  std::vector<std::string> blocked_by;
  std::vector<std::string> blocks;
  std::optional<kalvex::json> metadata;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  // An unknown status reads as pending; unreadable lists or metadata fail
  // with Json.
  static TeamResult<TeamTask> from_row(const kalvex::db::TeamTaskRow& row);
  friend bool operator==(const TeamTask&, const TeamTask&) = default;
};

struct MailboxMessage {
  std::string id;
  std::string team_id;
  std::string to_agent_id;
  std::string from_agent_id;
  MailboxMessageType type = MailboxMessageType::Message;
  std::string content;
  std::optional<std::string> summary;
  std::optional<std::vector<std::string>> files;  // never an empty list
  bool read = false;
  std::int64_t created_at = 0;

  // None for a type outside the three stored names; unreadable or empty file
  // lists give no files.
  static std::optional<MailboxMessage> from_row(const kalvex::db::MailboxMessageRow& row);
  friend bool operator==(const MailboxMessage&, const MailboxMessage&) = default;
};

// The member as the team API shows it.
kalvex::api::TeamAgentResponse to_response_with_icon(const TeamAgent& agent, std::optional<std::string> icon);

// A compact JSON array of texts.
std::string json_string_array(const std::vector<std::string>& items);

}  // namespace kalvexcore_team

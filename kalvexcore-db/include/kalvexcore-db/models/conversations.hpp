#pragma once
// Row models of conversations, messages, conversation_artifacts, acp_session
// and conversation_assistant_snapshots. JSON and enumerated values stay text.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "kalvexcore-db/error.hpp"

namespace kalvex::db {

// Declared only: the row models are usable without the SQLite headers.
class Row;

struct ConversationRow {
  std::string id;
  std::string user_id;
  std::string name;
  std::string type;
  std::string extra;  // JSON object
  std::optional<std::string> model;  // JSON object
  std::optional<std::string> status;
  std::optional<std::string> source;
  std::optional<std::string> channel_chat_id;
  bool pinned = false;
  std::optional<std::int64_t> pinned_at;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  static std::expected<ConversationRow, DbError> from_row(const Row& row);
  bool operator==(const ConversationRow&) const = default;
};

struct MessageRow {
  std::string id;
  std::string conversation_id;
  std::optional<std::string> msg_id;
  std::string type;
  std::string content;  // JSON object
  std::optional<std::string> position;
  std::optional<std::string> status;
  bool hidden = false;
  std::int64_t created_at = 0;

  static std::expected<MessageRow, DbError> from_row(const Row& row);

  // Where each field's column is in a result: found once per run of a
  // statement, its rows are then decoded without a lookup by name for every
  // field of every row (most of the cost of reading a page of messages).
  struct Columns {
    int id, conversation_id, msg_id, type, content, position, status, hidden, created_at;
  };
  // Nothing when a column is missing: from_row(row) then names it.
  static std::optional<Columns> columns_of(const Row& row);
  // As from_row(row), with the columns found by columns_of() on a row of the
  // same run.
  static std::expected<MessageRow, DbError> from_row(const Row& row, const Columns& at);
  bool operator==(const MessageRow&) const = default;
};

struct ConversationArtifactRow {
  std::string id;
  std::string conversation_id;
  std::optional<std::string> cron_job_id;
  std::string kind;
  std::string status;
  std::string payload;  // JSON object
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  static std::expected<ConversationArtifactRow, DbError> from_row(const Row& row);
  bool operator==(const ConversationArtifactRow&) const = default;
};

struct AcpSessionRow {
  std::string conversation_id;
  std::string agent_source;
  std::string agent_id;
  std::optional<std::string> session_id;
  std::string session_status;
  std::string session_config;  // JSON object
  std::optional<std::int64_t> last_active_at;
  std::optional<std::int64_t> suspended_at;

  static std::expected<AcpSessionRow, DbError> from_row(const Row& row);
  bool operator==(const AcpSessionRow&) const = default;
};

struct ConversationAssistantSnapshotRow {
  std::string conversation_id;
  std::string assistant_definition_id;
  std::string assistant_id;
  std::string assistant_source;
  std::string agent_id;
  std::string rules_content;
  std::string default_model_mode;
  std::optional<std::string> resolved_model_id;
  std::string default_permission_mode;
  std::optional<std::string> resolved_permission_value;
  std::string default_thought_level_mode;
  std::optional<std::string> resolved_thought_level_value;
  std::string default_skills_mode;
  std::string resolved_skill_ids;                   // JSON array
  std::string resolved_disabled_builtin_skill_ids;  // JSON array
  std::string default_mcps_mode;
  std::string resolved_mcp_ids;  // JSON array
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  static std::expected<ConversationAssistantSnapshotRow, DbError> from_row(const Row& row);
  bool operator==(const ConversationAssistantSnapshotRow&) const = default;
};

}  // namespace kalvex::db

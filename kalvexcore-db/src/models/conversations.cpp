#include "kalvexcore-db/models/conversations.hpp"

#include <utility>

namespace kalvex::db {

std::expected<ConversationRow, DbError> ConversationRow::from_row(const Row& row) {
  RowReader r(row);
  ConversationRow v{
      .id = r.text("id"),
      .user_id = r.text("user_id"),
      .name = r.text("name"),
      .type = r.text("type"),
      .extra = r.text("extra"),
      .model = r.opt_text("model"),
      .status = r.opt_text("status"),
      .source = r.opt_text("source"),
      .channel_chat_id = r.opt_text("channel_chat_id"),
      .pinned = r.flag("pinned"),
      .pinned_at = r.opt_i64("pinned_at"),
      .created_at = r.i64("created_at"),
      .updated_at = r.i64("updated_at"),
  };
  return r.finish(std::move(v));
}

std::expected<MessageRow, DbError> MessageRow::from_row(const Row& row) {
  RowReader r(row);
  MessageRow v{
      .id = r.text("id"),
      .conversation_id = r.text("conversation_id"),
      .msg_id = r.opt_text("msg_id"),
      .type = r.text("type"),
      .content = r.text("content"),
      .position = r.opt_text("position"),
      .status = r.opt_text("status"),
      .hidden = r.flag("hidden"),
      .created_at = r.i64("created_at"),
  };
  return r.finish(std::move(v));
}

std::optional<MessageRow::Columns> MessageRow::columns_of(const Row& row) {
  Columns at{};
  const std::pair<int*, std::string_view> wanted[] = {
      {&at.id, "id"},         {&at.conversation_id, "conversation_id"}, {&at.msg_id, "msg_id"},
      {&at.type, "type"},     {&at.content, "content"},                 {&at.position, "position"},
      {&at.status, "status"}, {&at.hidden, "hidden"},                   {&at.created_at, "created_at"},
  };
  for (const auto& [index, name] : wanted) {
    *index = row.find_column(name);
    if (*index < 0) return std::nullopt;
  }
  return at;
}

std::expected<MessageRow, DbError> MessageRow::from_row(const Row& row, const Columns& at) {
  RowReader r(row);
  MessageRow v{
      .id = r.text_at(at.id),
      .conversation_id = r.text_at(at.conversation_id),
      .msg_id = r.opt_text_at(at.msg_id),
      .type = r.text_at(at.type),
      .content = r.text_at(at.content),
      .position = r.opt_text_at(at.position),
      .status = r.opt_text_at(at.status),
      .hidden = r.i64_at(at.hidden) != 0,
      .created_at = r.i64_at(at.created_at),
  };
  return r.finish(std::move(v));
}

std::expected<ConversationArtifactRow, DbError> ConversationArtifactRow::from_row(const Row& row) {
  RowReader r(row);
  ConversationArtifactRow v{
      .id = r.text("id"),
      .conversation_id = r.text("conversation_id"),
      .cron_job_id = r.opt_text("cron_job_id"),
      .kind = r.text("kind"),
      .status = r.text("status"),
      .payload = r.text("payload"),
      .created_at = r.i64("created_at"),
      .updated_at = r.i64("updated_at"),
  };
  return r.finish(std::move(v));
}

std::expected<AcpSessionRow, DbError> AcpSessionRow::from_row(const Row& row) {
  RowReader r(row);
  AcpSessionRow v{
      .conversation_id = r.text("conversation_id"),
      .agent_source = r.text("agent_source"),
      .agent_id = r.text("agent_id"),
      .session_id = r.opt_text("session_id"),
      .session_status = r.text("session_status"),
      .session_config = r.text("session_config"),
      .last_active_at = r.opt_i64("last_active_at"),
      .suspended_at = r.opt_i64("suspended_at"),
  };
  return r.finish(std::move(v));
}

std::expected<ConversationAssistantSnapshotRow, DbError> ConversationAssistantSnapshotRow::from_row(const Row& row) {
  RowReader r(row);
  ConversationAssistantSnapshotRow v{
      .conversation_id = r.text("conversation_id"),
      .assistant_definition_id = r.text("assistant_definition_id"),
      .assistant_id = r.text("assistant_id"),
      .assistant_source = r.text("assistant_source"),
      .agent_id = r.text("agent_id"),
      .rules_content = r.text("rules_content"),
      .default_model_mode = r.text("default_model_mode"),
      .resolved_model_id = r.opt_text("resolved_model_id"),
      .default_permission_mode = r.text("default_permission_mode"),
      .resolved_permission_value = r.opt_text("resolved_permission_value"),
      .default_thought_level_mode = r.text("default_thought_level_mode"),
      .resolved_thought_level_value = r.opt_text("resolved_thought_level_value"),
      .default_skills_mode = r.text("default_skills_mode"),
      .resolved_skill_ids = r.text("resolved_skill_ids"),
      .resolved_disabled_builtin_skill_ids = r.text("resolved_disabled_builtin_skill_ids"),
      .default_mcps_mode = r.text("default_mcps_mode"),
      .resolved_mcp_ids = r.text("resolved_mcp_ids"),
      .created_at = r.i64("created_at"),
      .updated_at = r.i64("updated_at"),
  };
  return r.finish(std::move(v));
}

}  // namespace kalvex::db

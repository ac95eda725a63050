#include "kalvexcore-db/models/channels.hpp"

#include "kalvexcore-db/connection.hpp"

namespace kalvex::db {

std::expected<ChannelPluginRow, DbError> ChannelPluginRow::from_row(const Row& row) {
  RowReader r(row);
  ChannelPluginRow v{
      .id = r.text("id"),
      .type = r.text("type"),
      .name = r.text("name"),
      .enabled = r.flag("enabled"),
      .config = r.text("config"),
      .status = r.opt_text("status"),
      .last_connected = r.opt_i64("last_connected"),
      .created_at = r.i64("created_at"),
      .updated_at = r.i64("updated_at"),
  };
  return r.finish(std::move(v));
}

std::expected<AssistantUserRow, DbError> AssistantUserRow::from_row(const Row& row) {
  RowReader r(row);
  AssistantUserRow v{
      .id = r.text("id"),
      .platform_user_id = r.text("platform_user_id"),
      .platform_type = r.text("platform_type"),
      .display_name = r.opt_text("display_name"),
      .authorized_at = r.i64("authorized_at"),
      .last_active = r.opt_i64("last_active"),
      .session_id = r.opt_text("session_id"),
  };
  return r.finish(std::move(v));
}

std::expected<AssistantSessionRow, DbError> AssistantSessionRow::from_row(const Row& row) {
  RowReader r(row);
  AssistantSessionRow v{
      .id = r.text("id"),
      .user_id = r.text("user_id"),
      .agent_type = r.text("agent_type"),
      .conversation_id = r.opt_text("conversation_id"),
      .workspace = r.opt_text("workspace"),
      .chat_id = r.opt_text("chat_id"),
      .created_at = r.i64("created_at"),
      .last_activity = r.i64("last_activity"),
  };
  return r.finish(std::move(v));
}

std::expected<PairingCodeRow, DbError> PairingCodeRow::from_row(const Row& row) {
  RowReader r(row);
  PairingCodeRow v{
      .code = r.text("code"),
      .platform_user_id = r.text("platform_user_id"),
      .platform_type = r.text("platform_type"),
      .display_name = r.opt_text("display_name"),
      .requested_at = r.i64("requested_at"),
      .expires_at = r.i64("expires_at"),
      .status = r.text("status"),
  };
  return r.finish(std::move(v));
}

std::expected<InboundUpdateRow, DbError> InboundUpdateRow::from_row(const Row& row) {
  RowReader r(row);
  InboundUpdateRow v{
      .platform = r.text("platform"),
      .update_key = r.text("update_key"),
      .message = r.text("message"),
      .received_at = r.i64("received_at"),
      .handled_at = r.opt_i64("handled_at"),
      .bot = r.opt_text("bot"),
      .state = r.text("state"),
      .message_id = r.opt_text("message_id"),
      .conversation_id = r.opt_text("conversation_id"),
  };
  return r.finish(std::move(v));
}

std::expected<TeamRow, DbError> TeamRow::from_row(const Row& row) {
  RowReader r(row);
  TeamRow v{
      .id = r.text("id"),
      .user_id = r.text("user_id"),
      .name = r.text("name"),
      .workspace = r.text("workspace"),
      .workspace_mode = r.text("workspace_mode"),
      .agents = r.text("agents"),
      .lead_agent_id = r.opt_text("lead_agent_id"),
      .session_mode = r.opt_text("session_mode"),
      .agents_version = r.text("agents_version"),
      .created_at = r.i64("created_at"),
      .updated_at = r.i64("updated_at"),
  };
  return r.finish(std::move(v));
}

std::expected<MailboxMessageRow, DbError> MailboxMessageRow::from_row(const Row& row) {
  RowReader r(row);
  MailboxMessageRow v{
      .id = r.text("id"),
      .team_id = r.text("team_id"),
      .to_agent_id = r.text("to_agent_id"),
      .from_agent_id = r.text("from_agent_id"),
      .type = r.text("type"),
      .content = r.text("content"),
      .summary = r.opt_text("summary"),
      .files = r.opt_text("files"),
      .read = r.flag("read"),
      .created_at = r.i64("created_at"),
  };
  return r.finish(std::move(v));
}

std::expected<TeamTaskRow, DbError> TeamTaskRow::from_row(const Row& row) {
  RowReader r(row);
  TeamTaskRow v{
      .id = r.text("id"),
      .team_id = r.text("team_id"),
      .subject = r.text("subject"),
      .description = r.opt_text("description"),
      .status = r.text("status"),
      .owner = r.opt_text("owner"),
      .blocked_by = r.text("blocked_by"),
      .blocks = r.text("blocks"),
      .metadata = r.opt_text("metadata"),
      .created_at = r.i64("created_at"),
      .updated_at = r.i64("updated_at"),
  };
  return r.finish(std::move(v));
}

std::expected<CronJobRow, DbError> CronJobRow::from_row(const Row& row) {
  RowReader r(row);
  CronJobRow v{
      .id = r.text("id"),
      .name = r.text("name"),
      .enabled = r.flag("enabled"),
      .schedule_kind = r.text("schedule_kind"),
      .schedule_value = r.text("schedule_value"),
      .schedule_tz = r.opt_text("schedule_tz"),
      .schedule_description = r.opt_text("schedule_description"),
      .payload_message = r.text("payload_message"),
      .execution_mode = r.text("execution_mode"),
      .agent_config = r.opt_text("agent_config"),
      .conversation_id = r.text("conversation_id"),
      .conversation_title = r.opt_text("conversation_title"),
      .created_by = r.text("created_by"),
      .skill_content = r.opt_text("skill_content"),
      .description = r.opt_text("description"),
      .created_at = r.i64("created_at"),
      .updated_at = r.i64("updated_at"),
      .next_run_at = r.opt_i64("next_run_at"),
      .last_run_at = r.opt_i64("last_run_at"),
      .last_status = r.opt_text("last_status"),
      .last_error = r.opt_text("last_error"),
      .run_count = r.i64("run_count"),
      .retry_count = r.i64("retry_count"),
      .max_retries = r.i64("max_retries"),
      .queue_enabled = r.flag("queue_enabled"),
  };
  return r.finish(std::move(v));
}

}  // namespace kalvex::db

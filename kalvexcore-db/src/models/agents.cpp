#include "kalvexcore-db/models/agents.hpp"

#include "kalvexcore-db/connection.hpp"

namespace kalvex::db {

std::expected<RemoteAgentRow, DbError> RemoteAgentRow::from_row(const Row& row) {
  RowReader r(row);
  RemoteAgentRow v{
      .id = r.text("id"),
      .name = r.text("name"),
      .protocol = r.text("protocol"),
      .url = r.text("url"),
      .auth_type = r.text("auth_type"),
      .auth_token = r.opt_text("auth_token"),
      .allow_insecure = r.flag("allow_insecure"),
      .avatar = r.opt_text("avatar"),
      .description = r.opt_text("description"),
      .device_id = r.opt_text("device_id"),
      .device_public_key = r.opt_text("device_public_key"),
      .device_private_key = r.opt_text("device_private_key"),
      .device_token = r.opt_text("device_token"),
      .status = r.text("status"),
      .last_connected_at = r.opt_i64("last_connected_at"),
      .created_at = r.i64("created_at"),
      .updated_at = r.i64("updated_at"),
  };
  return r.finish(std::move(v));
}

std::expected<McpServerRow, DbError> McpServerRow::from_row(const Row& row) {
  RowReader r(row);
  McpServerRow v{
      .id = r.text("id"),
      .name = r.text("name"),
      .description = r.opt_text("description"),
      .enabled = r.flag("enabled"),
      .transport_type = r.text("transport_type"),
      .transport_config = r.text("transport_config"),
      .tools = r.opt_text("tools"),
      .last_test_status = r.text("last_test_status"),
      .last_connected = r.opt_i64("last_connected"),
      .original_json = r.opt_text("original_json"),
      .builtin = r.flag("builtin"),
      .deleted_at = r.opt_i64("deleted_at"),
      .created_at = r.i64("created_at"),
      .updated_at = r.i64("updated_at"),
  };
  return r.finish(std::move(v));
}

std::expected<OAuthTokenRow, DbError> OAuthTokenRow::from_row(const Row& row) {
  RowReader r(row);
  OAuthTokenRow v{
      .server_url = r.text("server_url"),
      .access_token = r.text("access_token"),
      .refresh_token = r.opt_text("refresh_token"),
      .token_type = r.text("token_type"),
      .expires_at = r.opt_i64("expires_at"),
      .created_at = r.i64("created_at"),
      .updated_at = r.i64("updated_at"),
  };
  return r.finish(std::move(v));
}

std::expected<SkillRow, DbError> SkillRow::from_row(const Row& row) {
  RowReader r(row);
  SkillRow v{
      .id = r.text("id"),
      .name = r.text("name"),
      .description = r.opt_text("description"),
      .path = r.text("path"),
      .source = r.text("source"),
      .enabled = r.flag("enabled"),
      .deleted_at = r.opt_i64("deleted_at"),
      .created_at = r.i64("created_at"),
      .updated_at = r.i64("updated_at"),
  };
  return r.finish(std::move(v));
}

std::expected<SkillImportRecordRow, DbError> SkillImportRecordRow::from_row(const Row& row) {
  RowReader r(row);
  SkillImportRecordRow v{
      .id = r.text("id"),
      .operation_id = r.text("operation_id"),
      .source_label = r.text("source_label"),
      .source_path = r.opt_text("source_path"),
      .source_name = r.text("source_name"),
      .skill_id = r.opt_text("skill_id"),
      .skill_name = r.opt_text("skill_name"),
      .status = r.text("status"),
      .error_code = r.opt_text("error_code"),
      .error_path = r.opt_text("error_path"),
      .actual_bytes = r.opt_i64("actual_bytes"),
      .limit_bytes = r.opt_i64("limit_bytes"),
      .line = r.opt_i64("line"),
      .column = r.opt_i64("column"),
      .created_at = r.i64("created_at"),
  };
  return r.finish(std::move(v));
}

}  // namespace kalvex::db

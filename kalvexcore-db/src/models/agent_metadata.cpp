#include "kalvexcore-db/models/agent_metadata.hpp"

#include <string>

#include "kalvexcore-common/timestamp.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/text.hpp"

namespace kalvex::db {
namespace {
constexpr std::string_view kRepairTarget = "kalvexcore_db::repository::sqlite_agent_metadata";
}

std::string_view column_name(AgentMetadataCacheField field) {
  switch (field) {
    case AgentMetadataCacheField::AgentCapabilities: return "agent_capabilities";
    case AgentMetadataCacheField::AuthMethods: return "auth_methods";
    case AgentMetadataCacheField::ConfigOptions: return "config_options";
    case AgentMetadataCacheField::AvailableModes: return "available_modes";
    case AgentMetadataCacheField::AvailableModels: return "available_models";
    case AgentMetadataCacheField::AvailableCommands: return "available_commands";
  }
  return "agent_capabilities";
}

std::optional<std::string>& AgentMetadataRow::cache_field(AgentMetadataCacheField field) {
  switch (field) {
    case AgentMetadataCacheField::AgentCapabilities: return agent_capabilities;
    case AgentMetadataCacheField::AuthMethods: return auth_methods;
    case AgentMetadataCacheField::ConfigOptions: return config_options;
    case AgentMetadataCacheField::AvailableModes: return available_modes;
    case AgentMetadataCacheField::AvailableModels: return available_models;
    case AgentMetadataCacheField::AvailableCommands: return available_commands;
  }
  return agent_capabilities;
}

std::expected<AgentMetadataSafeRow, DbError> AgentMetadataSafeRow::from_row(const Row& row) {
  RowReader r(row);
  AgentMetadataSafeRow s;
  AgentMetadataRow& b = s.base;
  b.id = r.text("id");
  b.icon = r.opt_text("icon");
  b.name = r.text("name");
  b.name_i18n = r.opt_text("name_i18n");
  b.description = r.opt_text("description");
  b.description_i18n = r.opt_text("description_i18n");
  b.backend = r.opt_text("backend");
  b.agent_type = r.text("agent_type");
  b.agent_source = r.text("agent_source");
  b.agent_source_info = r.opt_text("agent_source_info");
  b.enabled = r.flag("enabled");
  b.command = r.opt_text("command");
  b.args = r.opt_text("args");
  b.env = r.opt_text("env");
  b.native_skills_dirs = r.opt_text("native_skills_dirs");
  b.behavior_policy = r.opt_text("behavior_policy");
  b.yolo_id = r.opt_text("yolo_id");
  for (std::size_t i = 0; i < kAgentMetadataCacheFields.size(); ++i) {
    s.cache[i] = r.opt_blob(column_name(kAgentMetadataCacheFields[i]));
  }
  b.sort_order = r.i64("sort_order");
  b.last_check_status = r.opt_text("last_check_status");
  b.last_check_kind = r.opt_text("last_check_kind");
  b.last_check_error_code = r.opt_text("last_check_error_code");
  b.last_check_error_message = r.opt_text("last_check_error_message");
  b.last_check_guidance = r.opt_text("last_check_guidance");
  b.last_check_latency_ms = r.opt_i64("last_check_latency_ms");
  b.last_check_at = r.opt_i64("last_check_at");
  b.last_success_at = r.opt_i64("last_success_at");
  b.last_failure_at = r.opt_i64("last_failure_at");
  b.command_override = r.opt_text("command_override");
  b.env_override = r.opt_text("env_override");
  b.internal_key = r.opt_text("internal_key");
  b.model_selection = r.opt_text("model_selection");
  b.created_at = r.i64("created_at");
  b.updated_at = r.i64("updated_at");
  return r.finish(std::move(s));
}

std::pair<AgentMetadataRow, std::vector<AgentMetadataCacheField>> AgentMetadataSafeRow::into_model() && {
  std::vector<AgentMetadataCacheField> damaged;
  for (std::size_t i = 0; i < kAgentMetadataCacheFields.size(); ++i) {
    const auto field = kAgentMetadataCacheFields[i];
    auto& bytes = cache[i];
    if (!bytes) continue;
    std::string text(bytes->begin(), bytes->end());
    if (kalvex::text::is_utf8(text)) {
      base.cache_field(field) = std::move(text);
    } else {
      damaged.push_back(field);
    }
  }
  return {std::move(base), std::move(damaged)};
}

AgentMetadataRow decode_and_repair(Connection& conn, AgentMetadataSafeRow safe) {
  auto [row, damaged] = std::move(safe).into_model();
  if (damaged.empty()) return row;
  for (const auto field : damaged) {
    kalvex::log::warn(kRepairTarget, "Clearing invalid UTF-8 from rebuildable agent metadata cache field",
                      {{"table", "agent_metadata"},
                       {"row_id", row.id},
                       {"field", std::string(column_name(field))},
                       {"action", "clear_invalid_utf8"}});
  }
  for (const auto field : damaged) {
    const std::string sql =
        "UPDATE agent_metadata SET " + std::string(column_name(field)) + " = NULL, updated_at = ? WHERE id = ?";
    if (auto r = conn.execute(sql, timestamp::now_ms(), row.id); !r) {
      kalvex::log::warn(kRepairTarget, "Failed to persist invalid UTF-8 cache-field repair",
                        {{"table", "agent_metadata"},
                         {"row_id", row.id},
                         {"field", std::string(column_name(field))},
                         {"action", "clear_invalid_utf8_failed"},
                         {"error", r.error().detail()}});
    }
  }
  return row;
}

std::expected<std::vector<AgentMetadataRow>, DbError> fetch_agent_metadata(Connection& conn, Statement& statement) {
  std::vector<AgentMetadataSafeRow> safe;
  auto fetched = statement.for_each([&](const Row& row) -> std::expected<void, DbError> {
    auto s = AgentMetadataSafeRow::from_row(row);
    if (!s) return std::unexpected(s.error());
    safe.push_back(std::move(*s));
    return {};
  });
  statement.reset();
  if (!fetched) return std::unexpected(fetched.error());
  std::vector<AgentMetadataRow> rows;
  rows.reserve(safe.size());
  for (auto& s : safe) rows.push_back(decode_and_repair(conn, std::move(s)));
  return rows;
}

std::expected<std::vector<AgentMetadataRow>, DbError> list_all_agent_metadata(Connection& conn) {
  auto st = conn.prepare("SELECT " + std::string(kAgentMetadataColumns) +
                         " FROM agent_metadata ORDER BY sort_order ASC, name ASC");
  if (!st) return std::unexpected(st.error());
  return fetch_agent_metadata(conn, *st);
}

}  // namespace kalvex::db

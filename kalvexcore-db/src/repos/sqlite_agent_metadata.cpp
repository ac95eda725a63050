#include "kalvexcore-db/repos/sqlite_agent_metadata.hpp"

#include "kalvexcore-common/timestamp.hpp"
#include "repos/sql_values.hpp"

namespace kalvex::db {

const Patch<std::string>& AgentHandshakeParams::field(AgentMetadataCacheField f) const {
  switch (f) {
    case AgentMetadataCacheField::AgentCapabilities:
      return agent_capabilities;
    case AgentMetadataCacheField::AuthMethods:
      return auth_methods;
    case AgentMetadataCacheField::ConfigOptions:
      return config_options;
    case AgentMetadataCacheField::AvailableModes:
      return available_modes;
    case AgentMetadataCacheField::AvailableModels:
      return available_models;
    case AgentMetadataCacheField::AvailableCommands:
      return available_commands;
  }
  return agent_capabilities;
}

namespace agent_metadata_sql {
namespace {

std::string select(std::string_view tail) {
  return "SELECT " + std::string(kAgentMetadataColumns) + " " + std::string(tail);
}

const std::string& select_by_id() {
  static const std::string sql = select("FROM agent_metadata WHERE id = ?");
  return sql;
}

// The first row of a guarded SELECT, read and repaired; nothing without rows.
template <class... A>
std::expected<std::optional<AgentMetadataRow>, DbError> fetch_optional_safe(Connection& c, std::string_view sql,
                                                                            const A&... args) {
  auto st = c.prepare(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind_all(args...);
  auto more = st->step();
  if (!more) return std::unexpected(std::move(more.error()));
  if (!*more) return std::optional<AgentMetadataRow>();
  auto safe = AgentMetadataSafeRow::from_row(st->row());
  // The read is finished before any repair writes to the table.
  st->reset();
  if (!safe) return std::unexpected(std::move(safe.error()));
  return std::optional<AgentMetadataRow>(decode_and_repair(c, std::move(*safe)));
}

template <class... A>
std::expected<std::vector<AgentMetadataRow>, DbError> fetch_all_safe(Connection& c, std::string_view sql,
                                                                     const A&... args) {
  auto st = c.prepare(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind_all(args...);
  return fetch_agent_metadata(c, *st);
}

}  // namespace
}  // namespace agent_metadata_sql

auto SqliteAgentMetadataRepository::list_all() -> Result<std::vector<AgentMetadataRow>> {
  co_return co_await db_.run([](Connection& c) { return list_all_agent_metadata(c); });
}

auto SqliteAgentMetadataRepository::get(std::string id) -> Result<std::optional<AgentMetadataRow>> {
  co_return co_await db_.run([&](Connection& c) {
    return agent_metadata_sql::fetch_optional_safe(c, agent_metadata_sql::select_by_id(), id);
  });
}

auto SqliteAgentMetadataRepository::find_by_source_and_name(std::string agent_source, std::string name)
    -> Result<std::optional<AgentMetadataRow>> {
  static const std::string sql = agent_metadata_sql::select("FROM agent_metadata WHERE agent_source = ? AND name = ?");
  co_return co_await db_.run(
      [&](Connection& c) { return agent_metadata_sql::fetch_optional_safe(c, sql, agent_source, name); });
}

auto SqliteAgentMetadataRepository::find_by_source_and_package(std::string agent_source, std::string hub_package_id)
    -> Result<std::vector<AgentMetadataRow>> {
  static const std::string sql = agent_metadata_sql::select(
      "FROM agent_metadata WHERE agent_source = ? AND json_extract(agent_source_info, '$.hub_package_id') = ?");
  co_return co_await db_.run(
      [&](Connection& c) { return agent_metadata_sql::fetch_all_safe(c, sql, agent_source, hub_package_id); });
}

auto SqliteAgentMetadataRepository::delete_by_source_and_package(std::string agent_source, std::string hub_package_id)
    -> Result<std::uint64_t> {
  co_return co_await db_.run([&](Connection& c) {
    return c.execute(
        "DELETE FROM agent_metadata WHERE agent_source = ? AND json_extract(agent_source_info, '$.hub_package_id') = ?",
        agent_source, hub_package_id);
  });
}

auto SqliteAgentMetadataRepository::find_builtin_by_backend(std::string backend)
    -> Result<std::optional<AgentMetadataRow>> {
  static const std::string sql = agent_metadata_sql::select(
      "FROM agent_metadata WHERE agent_source = 'builtin' AND backend = ? ORDER BY sort_order ASC, name ASC LIMIT 1");
  co_return co_await db_.run([&](Connection& c) { return agent_metadata_sql::fetch_optional_safe(c, sql, backend); });
}

auto SqliteAgentMetadataRepository::upsert(UpsertAgentMetadataParams p) -> Result<AgentMetadataRow> {
  const std::int64_t now = timestamp::now_ms();
  co_return co_await db_.run([&](Connection& c) -> std::expected<AgentMetadataRow, DbError> {
    auto done = c.execute(
        "INSERT INTO agent_metadata (id, icon, name, name_i18n, description, description_i18n, backend, agent_type, "
        "agent_source, agent_source_info, enabled, command, args, env, native_skills_dirs, behavior_policy, yolo_id, "
        "agent_capabilities, auth_methods, config_options, available_modes, available_models, available_commands, "
        "model_selection, sort_order, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
        "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET icon = excluded.icon, name = excluded.name, "
        "name_i18n = excluded.name_i18n, description = excluded.description, description_i18n = "
        "excluded.description_i18n, backend = excluded.backend, agent_type = excluded.agent_type, agent_source = "
        "excluded.agent_source, agent_source_info = excluded.agent_source_info, enabled = excluded.enabled, command = "
        "excluded.command, args = excluded.args, env = excluded.env, native_skills_dirs = excluded.native_skills_dirs, "
        "behavior_policy = excluded.behavior_policy, yolo_id = excluded.yolo_id, agent_capabilities = "
        "excluded.agent_capabilities, auth_methods = excluded.auth_methods, config_options = excluded.config_options, "
        "available_modes = excluded.available_modes, available_models = excluded.available_models, "
        "available_commands = excluded.available_commands, model_selection = excluded.model_selection, sort_order = "
        "excluded.sort_order, updated_at = excluded.updated_at",
        p.id, p.icon, p.name, p.name_i18n, p.description, p.description_i18n, p.backend, p.agent_type, p.agent_source,
        p.agent_source_info, p.enabled, p.command, p.args, p.env, p.native_skills_dirs, p.behavior_policy, p.yolo_id,
        p.agent_capabilities, p.auth_methods, p.config_options, p.available_modes, p.available_models,
        p.available_commands, p.model_selection, p.sort_order, now, now);
    if (!done) return std::unexpected(std::move(done.error()));
    auto row = agent_metadata_sql::fetch_optional_safe(c, agent_metadata_sql::select_by_id(), p.id);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(DbError::init("upsert did not produce row for id '" + p.id + "'"));
    return std::move(**row);
  });
}

auto SqliteAgentMetadataRepository::apply_handshake(std::string id, AgentHandshakeParams p)
    -> Result<std::optional<AgentMetadataRow>> {
  co_return co_await db_.run([&](Connection& c) -> std::expected<std::optional<AgentMetadataRow>, DbError> {
    auto current = agent_metadata_sql::fetch_optional_safe(c, agent_metadata_sql::select_by_id(), id);
    if (!current || !*current) return current;
    AgentMetadataRow merged = std::move(**current);
    for (const auto field : kAgentMetadataCacheFields) p.field(field).apply_to(merged.cache_field(field));
    const std::int64_t now = timestamp::now_ms();
    auto done = c.execute(
        "UPDATE agent_metadata SET agent_capabilities = ?, auth_methods = ?, config_options = ?, available_modes = ?, "
        "available_models = ?, available_commands = ?, updated_at = ? WHERE id = ?",
        merged.agent_capabilities, merged.auth_methods, merged.config_options, merged.available_modes,
        merged.available_models, merged.available_commands, now, id);
    if (!done) return std::unexpected(std::move(done.error()));
    return agent_metadata_sql::fetch_optional_safe(c, agent_metadata_sql::select_by_id(), id);
  });
}

auto SqliteAgentMetadataRepository::update_availability_snapshot(std::string id, AgentAvailabilitySnapshotParams p)
    -> Result<std::optional<AgentMetadataRow>> {
  const std::int64_t now = timestamp::now_ms();
  co_return co_await db_.run([&](Connection& c) -> std::expected<std::optional<AgentMetadataRow>, DbError> {
    auto changed = c.execute(
        "UPDATE agent_metadata SET last_check_status = ?, last_check_kind = ?, last_check_error_code = ?, "
        "last_check_error_message = ?, last_check_guidance = ?, last_check_latency_ms = ?, last_check_at = ?, "
        "last_success_at = ?, last_failure_at = ?, updated_at = ? WHERE id = ?",
        p.last_check_status, p.last_check_kind, p.last_check_error_code, p.last_check_error_message,
        p.last_check_guidance, p.last_check_latency_ms, p.last_check_at, p.last_success_at, p.last_failure_at, now, id);
    if (!changed) return std::unexpected(std::move(changed.error()));
    if (*changed == 0) return std::optional<AgentMetadataRow>();
    return agent_metadata_sql::fetch_optional_safe(c, agent_metadata_sql::select_by_id(), id);
  });
}

auto SqliteAgentMetadataRepository::update_agent_overrides(std::string id, std::optional<std::string> command_override,
                                                           std::optional<std::string> env_override) -> Result<void> {
  const std::int64_t now = timestamp::now_ms();
  co_return co_await db_.run([&](Connection& c) -> std::expected<void, DbError> {
    auto done =
        c.execute("UPDATE agent_metadata SET command_override = ?, env_override = ?, updated_at = ? WHERE id = ?",
                  command_override, env_override, now, id);
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
  });
}

auto SqliteAgentMetadataRepository::set_enabled(std::string id, bool enabled) -> Result<bool> {
  const std::int64_t now = timestamp::now_ms();
  co_return co_await db_.run([&](Connection& c) {
    return detail::execute_changed_any(c, "UPDATE agent_metadata SET enabled = ?, updated_at = ? WHERE id = ?", enabled,
                                       now, id);
  });
}

auto SqliteAgentMetadataRepository::remove(std::string id) -> Result<bool> {
  co_return co_await db_.run(
      [&](Connection& c) { return detail::execute_changed_any(c, "DELETE FROM agent_metadata WHERE id = ?", id); });
}

}  // namespace kalvex::db

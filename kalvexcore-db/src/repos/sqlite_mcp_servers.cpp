#include "kalvexcore-db/repos/sqlite_mcp_servers.hpp"

#include <unordered_map>

#include "kalvexcore-common/id.hpp"
#include "kalvexcore-common/timestamp.hpp"
#include "repos/sql_values.hpp"

namespace kalvex::db {

namespace {

using MaybeMcpServer = std::expected<std::optional<McpServerRow>, DbError>;

constexpr std::string_view kMcpById = "SELECT * FROM mcp_servers WHERE id = ? AND deleted_at IS NULL";
constexpr std::string_view kMcpByName = "SELECT * FROM mcp_servers WHERE name = ? AND deleted_at IS NULL";
constexpr std::string_view kMcpByIdAny = "SELECT * FROM mcp_servers WHERE id = ?";
constexpr std::string_view kMcpByNameAny = "SELECT * FROM mcp_servers WHERE name = ?";

DbError mcp_not_found(std::string_view id) {
  return DbError::not_found("MCP server '" + std::string(id) + "' not found");
}

// Only a UNIQUE violation (the name) is a conflict; a clash of the made id
// stays a query error.
DbError mcp_write_error(DbError e, std::string_view name) {
  if (detail::has_sqlite_code(e, {SQLITE_CONSTRAINT_UNIQUE})) {
    return DbError::conflict("MCP server name '" + std::string(name) + "' already exists");
  }
  return e;
}

std::expected<McpServerRow, DbError> mcp_create(Connection& c, const NewMcpServer& s) {
  const std::int64_t now = timestamp::now_ms();
  McpServerRow row{.id = id::generate_prefixed_id("mcp"),
                   .name = s.name,
                   .description = s.description,
                   .enabled = s.enabled,
                   .transport_type = s.transport_type,
                   .transport_config = s.transport_config,
                   .tools = s.tools,
                   .last_test_status = "disconnected",
                   .last_connected = std::nullopt,
                   .original_json = s.original_json,
                   .builtin = s.builtin,
                   .deleted_at = std::nullopt,
                   .created_at = now,
                   .updated_at = now};
  auto written = c.execute(
      "INSERT INTO mcp_servers (id, name, description, enabled, transport_type, transport_config, tools, "
      "last_test_status, last_connected, original_json, builtin, deleted_at, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      row.id, row.name, row.description, row.enabled, row.transport_type, row.transport_config, row.tools,
      row.last_test_status, row.last_connected, row.original_json, row.builtin, row.deleted_at, row.created_at,
      row.updated_at);
  if (!written) return std::unexpected(mcp_write_error(std::move(written.error()), row.name));
  return row;
}

std::expected<McpServerRow, DbError> mcp_update(Connection& c, std::string_view id, McpServerPatch& patch) {
  auto found = c.fetch_optional<McpServerRow>(kMcpByIdAny, id);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(mcp_not_found(id));
  McpServerRow row = std::move(**found);
  detail::assign_if_present(row.name, patch.name);
  detail::assign_if_present(row.description, patch.description);
  detail::assign_if_present(row.enabled, patch.enabled);
  detail::assign_if_present(row.transport_type, patch.transport_type);
  detail::assign_if_present(row.transport_config, patch.transport_config);
  detail::assign_if_present(row.tools, patch.tools);
  detail::assign_if_present(row.original_json, patch.original_json);
  detail::assign_if_present(row.builtin, patch.builtin);
  detail::assign_if_present(row.deleted_at, patch.deleted_at);
  row.updated_at = timestamp::now_ms();
  auto written = c.execute(
      "UPDATE mcp_servers SET name = ?, description = ?, enabled = ?, transport_type = ?, transport_config = ?, "
      "tools = ?, original_json = ?, builtin = ?, deleted_at = ?, updated_at = ? WHERE id = ?",
      row.name, row.description, row.enabled, row.transport_type, row.transport_config, row.tools, row.original_json,
      row.builtin, row.deleted_at, row.updated_at, id);
  if (!written) return std::unexpected(mcp_write_error(std::move(written.error()), row.name));
  return row;
}

}  // namespace

auto SqliteMcpServerRepository::list() -> Result<std::vector<McpServerRow>> {
  co_return co_await db_.run([](Connection& c) -> std::expected<std::vector<McpServerRow>, DbError> {
    return c.fetch_all<McpServerRow>("SELECT * FROM mcp_servers WHERE deleted_at IS NULL ORDER BY created_at ASC");
  });
}

auto SqliteMcpServerRepository::find_by_id(std::string id) -> Result<std::optional<McpServerRow>> {
  co_return co_await db_.run(
      [&](Connection& c) -> MaybeMcpServer { return c.fetch_optional<McpServerRow>(kMcpById, id); });
}

auto SqliteMcpServerRepository::find_by_name(std::string name) -> Result<std::optional<McpServerRow>> {
  co_return co_await db_.run(
      [&](Connection& c) -> MaybeMcpServer { return c.fetch_optional<McpServerRow>(kMcpByName, name); });
}

auto SqliteMcpServerRepository::find_by_id_any(std::string id) -> Result<std::optional<McpServerRow>> {
  co_return co_await db_.run(
      [&](Connection& c) -> MaybeMcpServer { return c.fetch_optional<McpServerRow>(kMcpByIdAny, id); });
}

auto SqliteMcpServerRepository::find_by_name_any(std::string name) -> Result<std::optional<McpServerRow>> {
  co_return co_await db_.run(
      [&](Connection& c) -> MaybeMcpServer { return c.fetch_optional<McpServerRow>(kMcpByNameAny, name); });
}

auto SqliteMcpServerRepository::list_by_ids_any(std::vector<std::string> ids) -> Result<std::vector<McpServerRow>> {
  if (ids.empty()) co_return std::vector<McpServerRow>{};
  co_return co_await db_.run([&](Connection& c) -> std::expected<std::vector<McpServerRow>, DbError> {
    const std::string sql = "SELECT * FROM mcp_servers WHERE id IN (" + detail::placeholders(ids.size(), ", ") +
                            ") ORDER BY created_at ASC";
    std::vector<detail::SqlValue> values(ids.begin(), ids.end());
    auto st = detail::prepare_with(c, sql, values);
    if (!st) return std::unexpected(st.error());
    auto rows = st->fetch_all<McpServerRow>();
    if (!rows) return std::unexpected(rows.error());
    std::unordered_map<std::string, McpServerRow> by_id;
    by_id.reserve(rows->size());
    for (auto& r : *rows) {
      std::string key = r.id;
      by_id.emplace(std::move(key), std::move(r));
    }
    std::vector<McpServerRow> out;
    out.reserve(ids.size());
    for (const auto& id : ids) {
      if (auto it = by_id.find(id); it != by_id.end()) out.push_back(it->second);
    }
    return out;
  });
}

auto SqliteMcpServerRepository::create(NewMcpServer server) -> Result<McpServerRow> {
  co_return co_await db_.run([&](Connection& c) { return mcp_create(c, server); });
}

auto SqliteMcpServerRepository::update(std::string id, McpServerPatch patch) -> Result<McpServerRow> {
  co_return co_await db_.run([&](Connection& c) { return mcp_update(c, id, patch); });
}

auto SqliteMcpServerRepository::remove(std::string id) -> Result<void> {
  co_return co_await db_.run([&](Connection& c) {
    const std::int64_t now = timestamp::now_ms();
    return detail::execute_changing(
        c, [&] { return mcp_not_found(id); },
        "UPDATE mcp_servers SET enabled = 0, deleted_at = ?, updated_at = ? WHERE id = ? AND deleted_at IS NULL", now,
        now, id);
  });
}

auto SqliteMcpServerRepository::batch_upsert(std::vector<NewMcpServer> servers) -> Result<std::vector<McpServerRow>> {
  co_return co_await db_.run([&](Connection& c) -> std::expected<std::vector<McpServerRow>, DbError> {
    std::vector<McpServerRow> out;
    out.reserve(servers.size());
    for (auto& s : servers) {
      auto live = c.fetch_optional<McpServerRow>(kMcpByName, s.name);
      if (!live) return std::unexpected(live.error());
      std::expected<McpServerRow, DbError> row = [&]() -> std::expected<McpServerRow, DbError> {
        if (!*live) return mcp_create(c, s);
        McpServerPatch patch;
        patch.description = Patch<std::string>::replace_with(s.description);
        patch.enabled = s.enabled;
        patch.transport_type = s.transport_type;
        patch.transport_config = s.transport_config;
        patch.tools = Patch<std::string>::replace_with(s.tools);
        patch.original_json = Patch<std::string>::replace_with(s.original_json);
        patch.builtin = s.builtin;
        return mcp_update(c, (*live)->id, patch);
      }();
      if (!row) return std::unexpected(row.error());
      out.push_back(std::move(*row));
    }
    return out;
  });
}

auto SqliteMcpServerRepository::update_status(std::string id, std::string status,
                                              std::optional<std::int64_t> last_connected) -> Result<void> {
  co_return co_await db_.run([&](Connection& c) {
    return detail::execute_changing(
        c, [&] { return mcp_not_found(id); },
        "UPDATE mcp_servers SET last_test_status = ?, last_connected = COALESCE(?, last_connected), updated_at = ? "
        "WHERE id = ? AND deleted_at IS NULL",
        status, last_connected, timestamp::now_ms(), id);
  });
}

auto SqliteMcpServerRepository::update_tools(std::string id, std::optional<std::string> tools) -> Result<void> {
  co_return co_await db_.run([&](Connection& c) {
    return detail::execute_changing(
        c, [&] { return mcp_not_found(id); },
        "UPDATE mcp_servers SET tools = ?, updated_at = ? WHERE id = ? AND deleted_at IS NULL", tools,
        timestamp::now_ms(), id);
  });
}

}  // namespace kalvex::db

#include "kalvexcore-db/repos/sqlite_remote_agents.hpp"

#include "kalvexcore-common/id.hpp"
#include "kalvexcore-common/timestamp.hpp"
#include "repos/sql_values.hpp"

namespace kalvex::db {
namespace remote_agents_sql {
namespace {

DbError remote_agent_not_found(std::string_view id) {
  return DbError::not_found("Remote agent '" + std::string(id) + "' not found");
}

}  // namespace
}  // namespace remote_agents_sql

auto SqliteRemoteAgentRepository::list() -> Result<std::vector<RemoteAgentRow>> {
  co_return co_await db_.run(
      [](Connection& c) { return c.fetch_all<RemoteAgentRow>("SELECT * FROM remote_agents ORDER BY created_at ASC"); });
}

auto SqliteRemoteAgentRepository::find_by_id(std::string id) -> Result<std::optional<RemoteAgentRow>> {
  co_return co_await db_.run(
      [&](Connection& c) { return c.fetch_optional<RemoteAgentRow>("SELECT * FROM remote_agents WHERE id = ?", id); });
}

auto SqliteRemoteAgentRepository::create(CreateRemoteAgentParams p) -> Result<RemoteAgentRow> {
  RemoteAgentRow r;
  r.id = id::generate_prefixed_id("ra");
  r.name = std::move(p.name);
  r.protocol = std::move(p.protocol);
  r.url = std::move(p.url);
  r.auth_type = std::move(p.auth_type);
  r.auth_token = std::move(p.auth_token);
  r.allow_insecure = p.allow_insecure;
  r.avatar = std::move(p.avatar);
  r.description = std::move(p.description);
  r.device_id = std::move(p.device_id);
  r.device_public_key = std::move(p.device_public_key);
  r.device_private_key = std::move(p.device_private_key);
  r.device_token = std::move(p.device_token);
  r.status = "unknown";
  r.created_at = r.updated_at = timestamp::now_ms();
  co_return co_await db_.run([&](Connection& c) -> std::expected<RemoteAgentRow, DbError> {
    auto done = c.execute(
        "INSERT INTO remote_agents (id, name, protocol, url, auth_type, auth_token, allow_insecure, avatar, "
        "description, device_id, device_public_key, device_private_key, device_token, status, last_connected_at, "
        "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        r.id, r.name, r.protocol, r.url, r.auth_type, r.auth_token, r.allow_insecure, r.avatar, r.description,
        r.device_id, r.device_public_key, r.device_private_key, r.device_token, r.status, r.last_connected_at,
        r.created_at, r.updated_at);
    if (!done) return std::unexpected(std::move(done.error()));
    return std::move(r);
  });
}

auto SqliteRemoteAgentRepository::update(std::string id, UpdateRemoteAgentParams p) -> Result<RemoteAgentRow> {
  auto current = co_await find_by_id(id);
  if (!current) co_return std::unexpected(std::move(current.error()));
  if (!*current) co_return std::unexpected(remote_agents_sql::remote_agent_not_found(id));
  RemoteAgentRow r = std::move(**current);
  if (p.name) r.name = std::move(*p.name);
  if (p.protocol) r.protocol = std::move(*p.protocol);
  if (p.url) r.url = std::move(*p.url);
  if (p.auth_type) r.auth_type = std::move(*p.auth_type);
  p.auth_token.apply_to(r.auth_token);
  if (p.allow_insecure) r.allow_insecure = *p.allow_insecure;
  p.avatar.apply_to(r.avatar);
  p.description.apply_to(r.description);
  r.updated_at = timestamp::now_ms();
  co_return co_await db_.run([&](Connection& c) -> std::expected<RemoteAgentRow, DbError> {
    auto done = c.execute(
        "UPDATE remote_agents SET name = ?, protocol = ?, url = ?, auth_type = ?, auth_token = ?, allow_insecure = ?, "
        "avatar = ?, description = ?, updated_at = ? WHERE id = ?",
        r.name, r.protocol, r.url, r.auth_type, r.auth_token, r.allow_insecure, r.avatar, r.description, r.updated_at,
        r.id);
    if (!done) return std::unexpected(std::move(done.error()));
    return std::move(r);
  });
}

auto SqliteRemoteAgentRepository::remove(std::string id) -> Result<void> {
  co_return co_await db_.run([&](Connection& c) {
    return detail::execute_changing(
        c, [&] { return remote_agents_sql::remote_agent_not_found(id); }, "DELETE FROM remote_agents WHERE id = ?", id);
  });
}

auto SqliteRemoteAgentRepository::update_status(std::string id, std::string status,
                                                std::optional<std::int64_t> last_connected_at) -> Result<void> {
  const std::int64_t now = timestamp::now_ms();
  co_return co_await db_.run([&](Connection& c) {
    return detail::execute_changing(
        c, [&] { return remote_agents_sql::remote_agent_not_found(id); },
        "UPDATE remote_agents SET status = ?, last_connected_at = COALESCE(?, last_connected_at), "
        "updated_at = ? WHERE id = ?",
        status, last_connected_at, now, id);
  });
}

}  // namespace kalvex::db

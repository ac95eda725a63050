#include "kalvexcore-db/repos/sqlite_client_preferences.hpp"

#include "kalvexcore-common/timestamp.hpp"
#include "repos/sql_values.hpp"

namespace kalvex::db {
namespace client_preferences_sql {
namespace {

// The whole key list goes into one statement, prepared afresh rather than
// filling the connection's statement cache with one entry per length; a list
// longer than SQLite's parameter limit fails as a query error.
std::expected<Statement, DbError> prepare_key_list(Connection& c, std::string_view head,
                                                   const std::vector<std::string>& keys, std::string_view tail) {
  const std::vector<detail::SqlValue> values(keys.begin(), keys.end());
  return detail::prepare_with(c, std::string(head) + detail::placeholders(keys.size(), ", ") + std::string(tail),
                              values);
}

}  // namespace
}  // namespace client_preferences_sql

auto SqliteClientPreferenceRepository::get_all() -> Result<std::vector<ClientPreference>> {
  co_return co_await db_.run(
      [](Connection& c) { return c.fetch_all<ClientPreference>("SELECT * FROM client_preferences ORDER BY key"); });
}

auto SqliteClientPreferenceRepository::get_by_keys(std::vector<std::string> keys)
    -> Result<std::vector<ClientPreference>> {
  if (keys.empty()) co_return std::vector<ClientPreference>{};
  co_return co_await db_.run([&](Connection& c) -> std::expected<std::vector<ClientPreference>, DbError> {
    auto st = client_preferences_sql::prepare_key_list(c, "SELECT * FROM client_preferences WHERE key IN (", keys,
                                                       ") ORDER BY key");
    if (!st) return std::unexpected(std::move(st.error()));
    return st->fetch_all<ClientPreference>();
  });
}

auto SqliteClientPreferenceRepository::upsert_batch(std::vector<std::pair<std::string, std::string>> entries)
    -> Result<void> {
  if (entries.empty()) co_return std::expected<void, DbError>{};
  const std::int64_t now = timestamp::now_ms();
  co_return co_await db_.transaction([&](Connection& c) -> std::expected<void, DbError> {
    for (const auto& [key, value] : entries) {
      auto r = c.execute(
          "INSERT INTO client_preferences (key, value, updated_at) VALUES (?, ?, ?) "
          "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
          key, value, now);
      if (!r) return std::unexpected(std::move(r.error()));
    }
    return {};
  });
}

auto SqliteClientPreferenceRepository::delete_keys(std::vector<std::string> keys) -> Result<void> {
  if (keys.empty()) co_return std::expected<void, DbError>{};
  co_return co_await db_.run([&](Connection& c) -> std::expected<void, DbError> {
    auto st = client_preferences_sql::prepare_key_list(c, "DELETE FROM client_preferences WHERE key IN (", keys, ")");
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto r = st->execute(); !r) return std::unexpected(std::move(r.error()));
    return {};
  });
}

}  // namespace kalvex::db

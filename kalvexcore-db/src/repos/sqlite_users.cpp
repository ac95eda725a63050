#include "kalvexcore-db/repos/sqlite_users.hpp"

#include "kalvexcore-common/id.hpp"
#include "kalvexcore-common/timestamp.hpp"
#include "repos/sql_values.hpp"

namespace kalvex::db {
namespace users_sql {
namespace {

constexpr std::string_view kSelectSystemUser = "SELECT * FROM users WHERE id = 'system_default_user'";

// Only a failed UNIQUE constraint (the user name) is a conflict here; other
// constraint failures stay query errors.
DbError username_conflict_or(DbError e, std::string_view username) {
  if (detail::has_sqlite_code(e, {SQLITE_CONSTRAINT_UNIQUE})) {
    return DbError::conflict("Username '" + std::string(username) + "' already exists");
  }
  return e;
}

DbError user_not_found(std::string_view id) { return DbError::not_found("User '" + std::string(id) + "' not found"); }

}  // namespace
}  // namespace users_sql

auto SqliteUserRepository::has_users() -> Result<bool> {
  co_return co_await db_.run([](Connection& c) -> std::expected<bool, DbError> {
    auto n = c.query_i64("SELECT COUNT(*) FROM users WHERE password_hash != ''");
    if (!n) return std::unexpected(std::move(n.error()));
    return n->value_or(0) > 0;
  });
}

auto SqliteUserRepository::get_system_user() -> Result<std::optional<User>> {
  co_return co_await db_.run([](Connection& c) { return c.fetch_optional<User>(users_sql::kSelectSystemUser); });
}

auto SqliteUserRepository::get_primary_webui_user() -> Result<std::optional<User>> {
  auto system = co_await get_system_user();
  if (!system || *system) co_return system;
  co_return co_await db_.run(
      [](Connection& c) { return c.fetch_optional<User>("SELECT * FROM users WHERE username = 'admin'"); });
}

auto SqliteUserRepository::set_system_user_credentials(std::string username, std::string password_hash)
    -> Result<void> {
  const std::int64_t now = timestamp::now_ms();
  co_return co_await db_.run([&](Connection& c) -> std::expected<void, DbError> {
    auto changed =
        c.execute("UPDATE users SET username = ?, password_hash = ?, updated_at = ? WHERE id = 'system_default_user'",
                  username, password_hash, now);
    if (!changed) return std::unexpected(users_sql::username_conflict_or(std::move(changed.error()), username));
    if (*changed == 0) return std::unexpected(DbError::not_found("system_default_user not found"));
    return {};
  });
}

auto SqliteUserRepository::create_user(std::string username, std::string password_hash) -> Result<User> {
  User user;
  user.id = id::generate_prefixed_id("user");
  user.username = std::move(username);
  user.password_hash = std::move(password_hash);
  user.created_at = user.updated_at = timestamp::now_ms();
  co_return co_await db_.run([&](Connection& c) -> std::expected<User, DbError> {
    auto r = c.execute("INSERT INTO users (id, username, password_hash, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
                       user.id, user.username, user.password_hash, user.created_at, user.updated_at);
    if (!r) return std::unexpected(users_sql::username_conflict_or(std::move(r.error()), user.username));
    return std::move(user);
  });
}

auto SqliteUserRepository::find_by_username(std::string username) -> Result<std::optional<User>> {
  co_return co_await db_.run(
      [&](Connection& c) { return c.fetch_optional<User>("SELECT * FROM users WHERE username = ?", username); });
}

auto SqliteUserRepository::find_by_id(std::string id) -> Result<std::optional<User>> {
  co_return co_await db_.run(
      [&](Connection& c) { return c.fetch_optional<User>("SELECT * FROM users WHERE id = ?", id); });
}

auto SqliteUserRepository::list_users() -> Result<std::vector<User>> {
  co_return co_await db_.run([](Connection& c) { return c.fetch_all<User>("SELECT * FROM users"); });
}

auto SqliteUserRepository::count_users() -> Result<std::int64_t> {
  co_return co_await db_.run([](Connection& c) -> std::expected<std::int64_t, DbError> {
    auto n = c.query_i64("SELECT COUNT(*) FROM users");
    if (!n) return std::unexpected(std::move(n.error()));
    return n->value_or(0);
  });
}

auto SqliteUserRepository::update_password(std::string id, std::string password_hash) -> Result<void> {
  const std::int64_t now = timestamp::now_ms();
  co_return co_await db_.run([&](Connection& c) {
    return detail::execute_changing(
        c, [&] { return users_sql::user_not_found(id); },
        "UPDATE users SET password_hash = ?, updated_at = ? WHERE id = ?", password_hash, now, id);
  });
}

auto SqliteUserRepository::update_username(std::string id, std::string username) -> Result<void> {
  const std::int64_t now = timestamp::now_ms();
  co_return co_await db_.run([&](Connection& c) -> std::expected<void, DbError> {
    auto changed = c.execute("UPDATE users SET username = ?, updated_at = ? WHERE id = ?", username, now, id);
    if (!changed) return std::unexpected(users_sql::username_conflict_or(std::move(changed.error()), username));
    if (*changed == 0) return std::unexpected(users_sql::user_not_found(id));
    return {};
  });
}

auto SqliteUserRepository::update_last_login(std::string id) -> Result<void> {
  const std::int64_t now = timestamp::now_ms();
  co_return co_await db_.run([&](Connection& c) {
    return detail::execute_changing(
        c, [&] { return users_sql::user_not_found(id); },
        "UPDATE users SET last_login = ?, updated_at = ? WHERE id = ?", now, now, id);
  });
}

auto SqliteUserRepository::update_jwt_secret(std::string id, std::string jwt_secret) -> Result<void> {
  const std::int64_t now = timestamp::now_ms();
  co_return co_await db_.run([&](Connection& c) {
    return detail::execute_changing(
        c, [&] { return users_sql::user_not_found(id); },
        "UPDATE users SET jwt_secret = ?, updated_at = ? WHERE id = ?", jwt_secret, now, id);
  });
}

}  // namespace kalvex::db

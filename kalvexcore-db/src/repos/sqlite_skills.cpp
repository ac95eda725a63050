#include "kalvexcore-db/repos/sqlite_skills.hpp"

#include "kalvexcore-common/id.hpp"
#include "kalvexcore-common/timestamp.hpp"
#include "repos/sql_values.hpp"

namespace kalvex::db {

namespace {

constexpr std::string_view kSkillByNameAny = "SELECT * FROM skills WHERE name = ?";

DbError skill_not_found(std::string_view name) { return DbError::not_found("skill '" + std::string(name) + "'"); }

// The row of this name as an upsert leaves it: a known name keeps its id and
// creation time (a deleted one comes back with them).
std::expected<SkillRow, DbError> write_skill(Connection& c, const UpsertSkillParams& p,
                                             const std::optional<SkillRow>& existing) {
  const std::int64_t now = timestamp::now_ms();
  const std::string id = existing ? existing->id : id::generate_prefixed_id("skill");
  const std::int64_t created_at = existing ? existing->created_at : now;
  auto written = c.execute(
      "INSERT INTO skills (id, name, description, path, source, enabled, deleted_at, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, NULL, ?, ?) ON CONFLICT(name) DO UPDATE SET description = excluded.description, "
      "path = excluded.path, source = excluded.source, enabled = excluded.enabled, deleted_at = NULL, "
      "updated_at = excluded.updated_at",
      id, p.name, p.description, p.path, p.source, p.enabled, created_at, now);
  if (!written) return std::unexpected(written.error());
  return detail::read_back<SkillRow>(c, kSkillByNameAny, p.name, [&] {
    return DbError::not_found("skill '" + p.name + "' was not found after upsert");
  });
}

}  // namespace

auto SqliteSkillRepository::list() -> Result<std::vector<SkillRow>> {
  co_return co_await db_.run([](Connection& c) -> std::expected<std::vector<SkillRow>, DbError> {
    return c.fetch_all<SkillRow>(
        "SELECT * FROM skills WHERE deleted_at IS NULL AND enabled = 1 ORDER BY updated_at DESC, name ASC");
  });
}

auto SqliteSkillRepository::find_by_name(std::string name) -> Result<std::optional<SkillRow>> {
  co_return co_await db_.run([&](Connection& c) -> std::expected<std::optional<SkillRow>, DbError> {
    return c.fetch_optional<SkillRow>("SELECT * FROM skills WHERE name = ? AND deleted_at IS NULL AND enabled = 1",
                                      name);
  });
}

auto SqliteSkillRepository::find_by_name_any(std::string name) -> Result<std::optional<SkillRow>> {
  co_return co_await db_.run([&](Connection& c) -> std::expected<std::optional<SkillRow>, DbError> {
    return c.fetch_optional<SkillRow>(kSkillByNameAny, name);
  });
}

auto SqliteSkillRepository::upsert(UpsertSkillParams p) -> Result<SkillRow> {
  co_return co_await db_.run([&](Connection& c) -> std::expected<SkillRow, DbError> {
    auto existing = c.fetch_optional<SkillRow>(kSkillByNameAny, p.name);
    if (!existing) return std::unexpected(existing.error());
    return write_skill(c, p, *existing);
  });
}

auto SqliteSkillRepository::upsert_managed(std::vector<UpsertSkillParams> rows) -> Result<std::vector<SkillRow>> {
  // IMMEDIATE: the body reads before it writes, and a deferred transaction
  // that another writer overtook could not take the write lock at all.
  co_return co_await db_.transaction_immediate([&](Connection& c) -> std::expected<std::vector<SkillRow>, DbError> {
    std::vector<SkillRow> written;
    for (const auto& p : rows) {
      auto existing = c.fetch_optional<SkillRow>(kSkillByNameAny, p.name);
      if (!existing) return std::unexpected(existing.error());
      if (*existing && holds_name_against_managed(**existing)) continue;
      auto stored = write_skill(c, p, *existing);
      if (!stored) return std::unexpected(stored.error());
      written.push_back(std::move(*stored));
    }
    return written;
  });
}

auto SqliteSkillRepository::delete_by_name(std::string name) -> Result<SkillRow> {
  co_return co_await db_.run([&](Connection& c) -> std::expected<SkillRow, DbError> {
    const std::int64_t now = timestamp::now_ms();
    const auto missing = [&] { return skill_not_found(name); };
    auto hidden = detail::execute_changing(
        c, missing,
        "UPDATE skills SET enabled = 0, deleted_at = ?, updated_at = ? WHERE name = ? AND deleted_at IS NULL", now, now,
        name);
    if (!hidden) return std::unexpected(hidden.error());
    return detail::read_back<SkillRow>(c, kSkillByNameAny, name, missing);
  });
}

auto SqliteSkillRepository::create_import_record(CreateSkillImportRecordParams p) -> Result<SkillImportRecordRow> {
  co_return co_await db_.run([&](Connection& c) -> std::expected<SkillImportRecordRow, DbError> {
    const std::string id = id::generate_prefixed_id("skill_import");
    auto written = c.execute(
        "INSERT INTO skill_import_records (id, operation_id, source_label, source_path, source_name, skill_id, "
        "skill_name, status, error_code, error_path, actual_bytes, limit_bytes, line, column, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        id, p.operation_id, p.source_label, p.source_path, p.source_name, p.skill_id, p.skill_name, p.status,
        p.error_code, p.error_path, p.actual_bytes, p.limit_bytes, p.line, p.column, timestamp::now_ms());
    if (!written) return std::unexpected(written.error());
    return detail::read_back<SkillImportRecordRow>(c, "SELECT * FROM skill_import_records WHERE id = ?", id, [] {
      return DbError::query("no rows returned by a query that expected to return at least one row");
    });
  });
}

auto SqliteSkillRepository::list_import_records(std::int64_t limit) -> Result<std::vector<SkillImportRecordRow>> {
  co_return co_await db_.run([&](Connection& c) -> std::expected<std::vector<SkillImportRecordRow>, DbError> {
    return c.fetch_all<SkillImportRecordRow>(
        "SELECT * FROM skill_import_records ORDER BY created_at DESC, id DESC LIMIT ?", limit > 0 ? limit : 0);
  });
}

}  // namespace kalvex::db

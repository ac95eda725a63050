#include "kalvexcore-db/repos/sqlite_legacy_assistants.hpp"

#include "kalvexcore-common/timestamp.hpp"
#include "repos/sql_values.hpp"

namespace kalvex::db {

namespace {

constexpr std::string_view kLegacyAssistantGet = "SELECT * FROM assistants WHERE id = ?";
constexpr std::string_view kLegacyAssistantInsert =
    "INSERT INTO assistants (id, name, description, avatar, enabled_skills, custom_skill_names, "
    "disabled_builtin_skills, prompts, models, name_i18n, description_i18n, prompts_i18n, created_at, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kLegacyAssistantUpsertTail =
    " ON CONFLICT(id) DO UPDATE SET name = excluded.name, description = excluded.description, "
    "avatar = excluded.avatar, enabled_skills = excluded.enabled_skills, "
    "custom_skill_names = excluded.custom_skill_names, disabled_builtin_skills = excluded.disabled_builtin_skills, "
    "prompts = excluded.prompts, models = excluded.models, name_i18n = excluded.name_i18n, "
    "description_i18n = excluded.description_i18n, prompts_i18n = excluded.prompts_i18n, "
    "updated_at = excluded.updated_at";
constexpr std::string_view kLegacyOverrideGet = "SELECT * FROM assistant_overrides WHERE assistant_id = ?";

std::expected<std::uint64_t, DbError> insert_legacy_assistant(Connection& c, std::string_view sql,
                                                              const CreateAssistantParams& p, std::int64_t now) {
  return c.execute(sql, p.id, p.name, p.description, p.avatar, p.enabled_skills, p.custom_skill_names,
                   p.disabled_builtin_skills, p.prompts, p.models, p.name_i18n, p.description_i18n, p.prompts_i18n, now,
                   now);
}

}  // namespace

// ---- assistants -----------------------------------------------------------------------------

auto SqliteAssistantRepository::list() -> Result<std::vector<AssistantRow>> {
  co_return co_await db_.run([](Connection& c) -> std::expected<std::vector<AssistantRow>, DbError> {
    return c.fetch_all<AssistantRow>("SELECT * FROM assistants ORDER BY updated_at DESC");
  });
}

auto SqliteAssistantRepository::get(std::string id) -> Result<std::optional<AssistantRow>> {
  co_return co_await db_.run([&](Connection& c) -> std::expected<std::optional<AssistantRow>, DbError> {
    return c.fetch_optional<AssistantRow>(kLegacyAssistantGet, id);
  });
}

auto SqliteAssistantRepository::create(CreateAssistantParams p) -> Result<AssistantRow> {
  co_return co_await db_.run([&](Connection& c) -> std::expected<AssistantRow, DbError> {
    const std::int64_t now = timestamp::now_ms();
    auto written = insert_legacy_assistant(c, kLegacyAssistantInsert, p, now);
    if (!written) {
      if (detail::has_sqlite_code(written.error(), {SQLITE_CONSTRAINT_UNIQUE, SQLITE_CONSTRAINT_PRIMARYKEY})) {
        return std::unexpected(DbError::conflict("Assistant with id '" + p.id + "' already exists"));
      }
      return std::unexpected(written.error());
    }
    return AssistantRow{.id = p.id,
                        .name = p.name,
                        .description = p.description,
                        .avatar = p.avatar,
                        .enabled_skills = p.enabled_skills,
                        .custom_skill_names = p.custom_skill_names,
                        .disabled_builtin_skills = p.disabled_builtin_skills,
                        .prompts = p.prompts,
                        .models = p.models,
                        .name_i18n = p.name_i18n,
                        .description_i18n = p.description_i18n,
                        .prompts_i18n = p.prompts_i18n,
                        .created_at = now,
                        .updated_at = now};
  });
}

auto SqliteAssistantRepository::update(std::string id, UpdateAssistantParams patch)
    -> Result<std::optional<AssistantRow>> {
  co_return co_await db_.run([&](Connection& c) -> std::expected<std::optional<AssistantRow>, DbError> {
    auto stored = c.fetch_optional<AssistantRow>(kLegacyAssistantGet, id);
    if (!stored || !*stored) return stored;
    AssistantRow row = std::move(**stored);
    detail::assign_if_present(row.name, patch.name);
    detail::assign_if_present(row.description, patch.description);
    detail::assign_if_present(row.avatar, patch.avatar);
    detail::assign_if_present(row.enabled_skills, patch.enabled_skills);
    detail::assign_if_present(row.custom_skill_names, patch.custom_skill_names);
    detail::assign_if_present(row.disabled_builtin_skills, patch.disabled_builtin_skills);
    detail::assign_if_present(row.prompts, patch.prompts);
    detail::assign_if_present(row.models, patch.models);
    detail::assign_if_present(row.name_i18n, patch.name_i18n);
    detail::assign_if_present(row.description_i18n, patch.description_i18n);
    detail::assign_if_present(row.prompts_i18n, patch.prompts_i18n);
    row.updated_at = timestamp::now_ms();
    auto changed = c.execute(
        "UPDATE assistants SET name = ?, description = ?, avatar = ?, enabled_skills = ?, custom_skill_names = ?, "
        "disabled_builtin_skills = ?, prompts = ?, models = ?, name_i18n = ?, description_i18n = ?, "
        "prompts_i18n = ?, updated_at = ? WHERE id = ?",
        row.name, row.description, row.avatar, row.enabled_skills, row.custom_skill_names, row.disabled_builtin_skills,
        row.prompts, row.models, row.name_i18n, row.description_i18n, row.prompts_i18n, row.updated_at, id);
    if (!changed) return std::unexpected(changed.error());
    // Deleted between the read and the write: nothing was updated, so the
    // caller must not be handed a row that no longer exists.
    if (*changed == 0) return std::optional<AssistantRow>();
    return std::optional<AssistantRow>(std::move(row));
  });
}

auto SqliteAssistantRepository::remove(std::string id) -> Result<bool> {
  co_return co_await db_.run(
      [&](Connection& c) { return detail::execute_changed_any(c, "DELETE FROM assistants WHERE id = ?", id); });
}

auto SqliteAssistantRepository::upsert(CreateAssistantParams p) -> Result<AssistantRow> {
  co_return co_await db_.run([&](Connection& c) -> std::expected<AssistantRow, DbError> {
    static const std::string sql = std::string(kLegacyAssistantInsert) + std::string(kLegacyAssistantUpsertTail);
    auto written = insert_legacy_assistant(c, sql, p, timestamp::now_ms());
    if (!written) return std::unexpected(written.error());
    return detail::read_back<AssistantRow>(c, kLegacyAssistantGet, p.id, [&] {
      return DbError::init("upsert did not produce row for id '" + p.id + "'");
    });
  });
}

// ---- overrides ------------------------------------------------------------------------------

auto SqliteAssistantOverrideRepository::get(std::string assistant_id) -> Result<std::optional<AssistantOverrideRow>> {
  co_return co_await db_.run([&](Connection& c) -> std::expected<std::optional<AssistantOverrideRow>, DbError> {
    return c.fetch_optional<AssistantOverrideRow>(kLegacyOverrideGet, assistant_id);
  });
}

auto SqliteAssistantOverrideRepository::get_all() -> Result<std::vector<AssistantOverrideRow>> {
  co_return co_await db_.run([](Connection& c) -> std::expected<std::vector<AssistantOverrideRow>, DbError> {
    return c.fetch_all<AssistantOverrideRow>("SELECT * FROM assistant_overrides");
  });
}

auto SqliteAssistantOverrideRepository::upsert(UpsertAssistantOverrideParams p) -> Result<AssistantOverrideRow> {
  co_return co_await db_.run([&](Connection& c) -> std::expected<AssistantOverrideRow, DbError> {
    auto written = c.execute(
        "INSERT INTO assistant_overrides (assistant_id, enabled, sort_order, last_used_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?) ON CONFLICT(assistant_id) DO UPDATE SET enabled = excluded.enabled, "
        "sort_order = excluded.sort_order, "
        "last_used_at = COALESCE(excluded.last_used_at, assistant_overrides.last_used_at), "
        "updated_at = excluded.updated_at",
        p.assistant_id, p.enabled, p.sort_order, p.last_used_at, timestamp::now_ms());
    if (!written) return std::unexpected(written.error());
    return detail::read_back<AssistantOverrideRow>(c, kLegacyOverrideGet, p.assistant_id, [&] {
      return DbError::init("upsert did not produce override row for id '" + p.assistant_id + "'");
    });
  });
}

auto SqliteAssistantOverrideRepository::remove(std::string assistant_id) -> Result<bool> {
  co_return co_await db_.run([&](Connection& c) {
    return detail::execute_changed_any(c, "DELETE FROM assistant_overrides WHERE assistant_id = ?", assistant_id);
  });
}

auto SqliteAssistantOverrideRepository::delete_orphans(std::vector<std::string> keep_ids) -> Result<std::uint64_t> {
  // An empty keep list would match every row; it is far more likely a
  // caller that found no assistants than a wish to drop every override.
  if (keep_ids.empty()) co_return std::uint64_t{0};
  co_return co_await db_.run([&](Connection& c) -> std::expected<std::uint64_t, DbError> {
    const std::string sql = "DELETE FROM assistant_overrides WHERE assistant_id NOT IN (" +
                            detail::placeholders(keep_ids.size(), ",") + ")";
    std::vector<detail::SqlValue> values(keep_ids.begin(), keep_ids.end());
    auto st = detail::prepare_with(c, sql, values);
    if (!st) return std::unexpected(st.error());
    return st->execute();
  });
}

}  // namespace kalvex::db

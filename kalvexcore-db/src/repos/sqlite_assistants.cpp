#include "kalvexcore-db/repos/sqlite_assistants.hpp"

#include "kalvexcore-common/timestamp.hpp"
#include "repos/sql_values.hpp"

namespace kalvex::db {

namespace {

using DefinitionList = std::expected<std::vector<AssistantDefinitionRow>, DbError>;
using MaybeDefinition = std::expected<std::optional<AssistantDefinitionRow>, DbError>;

constexpr std::string_view kDefinitionById = "SELECT * FROM assistant_definitions WHERE id = ? AND deleted_at IS NULL";

constexpr std::string_view kDefinitionUpsert =
    "INSERT INTO assistant_definitions (id, assistant_id, source, owner_type, source_ref, name, name_i18n, "
    "description, description_i18n, avatar_type, avatar_value, agent_id, rule_resource_type, rule_resource_ref, "
    "recommended_prompts, recommended_prompts_i18n, default_model_mode, default_model_value, "
    "default_permission_mode, default_permission_value, default_thought_level_mode, default_thought_level_value, "
    "default_skills_mode, default_skill_ids, custom_skill_names, default_disabled_builtin_skill_ids, "
    "default_mcps_mode, default_mcp_ids, created_at, updated_at, deleted_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NULL) "
    "ON CONFLICT(id) DO UPDATE SET assistant_id = excluded.assistant_id, source = excluded.source, "
    "owner_type = excluded.owner_type, source_ref = excluded.source_ref, name = excluded.name, "
    "name_i18n = excluded.name_i18n, description = excluded.description, "
    "description_i18n = excluded.description_i18n, avatar_type = excluded.avatar_type, "
    "avatar_value = excluded.avatar_value, agent_id = excluded.agent_id, "
    "rule_resource_type = excluded.rule_resource_type, rule_resource_ref = excluded.rule_resource_ref, "
    "recommended_prompts = excluded.recommended_prompts, "
    "recommended_prompts_i18n = excluded.recommended_prompts_i18n, "
    "default_model_mode = excluded.default_model_mode, default_model_value = excluded.default_model_value, "
    "default_permission_mode = excluded.default_permission_mode, "
    "default_permission_value = excluded.default_permission_value, "
    "default_thought_level_mode = excluded.default_thought_level_mode, "
    "default_thought_level_value = excluded.default_thought_level_value, "
    "default_skills_mode = excluded.default_skills_mode, default_skill_ids = excluded.default_skill_ids, "
    "custom_skill_names = excluded.custom_skill_names, "
    "default_disabled_builtin_skill_ids = excluded.default_disabled_builtin_skill_ids, "
    "default_mcps_mode = excluded.default_mcps_mode, default_mcp_ids = excluded.default_mcp_ids, "
    "updated_at = excluded.updated_at, deleted_at = NULL";

std::expected<AssistantDefinitionRow, DbError> write_definition(Connection& c,
                                                               const UpsertAssistantDefinitionParams& p) {
  const std::int64_t now = timestamp::now_ms();
  auto written = c.execute(
      kDefinitionUpsert, p.id, p.assistant_id, p.source, p.owner_type, p.source_ref, p.name, p.name_i18n,
      p.description, p.description_i18n, p.avatar_type, p.avatar_value, p.agent_id, p.rule_resource_type,
      p.rule_resource_ref, p.recommended_prompts, p.recommended_prompts_i18n, p.default_model_mode,
      p.default_model_value, p.default_permission_mode, p.default_permission_value, p.default_thought_level_mode,
      p.default_thought_level_value, p.default_skills_mode, p.default_skill_ids, p.custom_skill_names,
      p.default_disabled_builtin_skill_ids, p.default_mcps_mode, p.default_mcp_ids, now, now);
  if (!written) return std::unexpected(written.error());
  return detail::read_back<AssistantDefinitionRow>(c, kDefinitionById, p.id, [&] {
    return DbError::init("upsert did not produce assistant definition row for id '" + p.id + "'");
  });
}

constexpr std::string_view kOverlayGet = "SELECT * FROM assistant_overlays WHERE assistant_definition_id = ?";
constexpr std::string_view kPreferenceGet = "SELECT * FROM assistant_preferences WHERE assistant_definition_id = ?";

}  // namespace

// ---- definitions ------------------------------------------------------------------------

auto SqliteAssistantDefinitionRepository::list() -> Result<std::vector<AssistantDefinitionRow>> {
  co_return co_await db_.run([](Connection& c) -> DefinitionList {
    return c.fetch_all<AssistantDefinitionRow>(
        "SELECT * FROM assistant_definitions WHERE deleted_at IS NULL ORDER BY updated_at DESC");
  });
}

auto SqliteAssistantDefinitionRepository::list_including_deleted() -> Result<std::vector<AssistantDefinitionRow>> {
  co_return co_await db_.run([](Connection& c) -> DefinitionList {
    return c.fetch_all<AssistantDefinitionRow>("SELECT * FROM assistant_definitions ORDER BY updated_at DESC");
  });
}

auto SqliteAssistantDefinitionRepository::get_by_assistant_id(std::string assistant_id)
    -> Result<std::optional<AssistantDefinitionRow>> {
  co_return co_await db_.run([&](Connection& c) -> MaybeDefinition {
    return c.fetch_optional<AssistantDefinitionRow>(
        "SELECT * FROM assistant_definitions WHERE assistant_id = ? AND deleted_at IS NULL", assistant_id);
  });
}

auto SqliteAssistantDefinitionRepository::get_by_assistant_id_including_deleted(std::string assistant_id)
    -> Result<std::optional<AssistantDefinitionRow>> {
  co_return co_await db_.run([&](Connection& c) -> MaybeDefinition {
    return c.fetch_optional<AssistantDefinitionRow>("SELECT * FROM assistant_definitions WHERE assistant_id = ?",
                                                    assistant_id);
  });
}

auto SqliteAssistantDefinitionRepository::get_by_id(std::string id) -> Result<std::optional<AssistantDefinitionRow>> {
  co_return co_await db_.run(
      [&](Connection& c) -> MaybeDefinition { return c.fetch_optional<AssistantDefinitionRow>(kDefinitionById, id); });
}

auto SqliteAssistantDefinitionRepository::get_by_source_ref(std::string source, std::string source_ref)
    -> Result<std::optional<AssistantDefinitionRow>> {
  co_return co_await db_.run([&](Connection& c) -> MaybeDefinition {
    return c.fetch_optional<AssistantDefinitionRow>(
        "SELECT * FROM assistant_definitions WHERE source = ? AND source_ref = ? AND deleted_at IS NULL", source,
        source_ref);
  });
}

auto SqliteAssistantDefinitionRepository::get_by_source_ref_including_deleted(std::string source,
                                                                              std::string source_ref)
    -> Result<std::optional<AssistantDefinitionRow>> {
  co_return co_await db_.run([&](Connection& c) -> MaybeDefinition {
    return c.fetch_optional<AssistantDefinitionRow>(
        "SELECT * FROM assistant_definitions WHERE source = ? AND source_ref = ?", source, source_ref);
  });
}

auto SqliteAssistantDefinitionRepository::upsert(UpsertAssistantDefinitionParams p) -> Result<AssistantDefinitionRow> {
  co_return co_await db_.run([&](Connection& c) { return write_definition(c, p); });
}

auto SqliteAssistantDefinitionRepository::upsert_many(std::vector<UpsertAssistantDefinitionParams> rows)
    -> Result<std::vector<AssistantDefinitionRow>> {
  co_return co_await db_.transaction([&](Connection& c) -> DefinitionList {
    std::vector<AssistantDefinitionRow> written;
    written.reserve(rows.size());
    for (const auto& p : rows) {
      auto stored = write_definition(c, p);
      if (!stored) return std::unexpected(stored.error());
      written.push_back(std::move(*stored));
    }
    return written;
  });
}

auto SqliteAssistantDefinitionRepository::update_avatar_fields_preserving_deleted(
    std::string id, std::string avatar_type, std::optional<std::string> avatar_value)
    -> Result<std::optional<AssistantDefinitionRow>> {
  co_return co_await db_.run([&](Connection& c) -> MaybeDefinition {
    return detail::fetch_returning<AssistantDefinitionRow>(
        c,
        "UPDATE assistant_definitions SET avatar_type = ?, avatar_value = ?, updated_at = ? WHERE id = ? "
        "RETURNING *",
        avatar_type, avatar_value, timestamp::now_ms(), id);
  });
}

auto SqliteAssistantDefinitionRepository::soft_delete(std::string id, std::int64_t deleted_at) -> Result<bool> {
  co_return co_await db_.run([&](Connection& c) {
    return detail::execute_changed_one(
        c, "UPDATE assistant_definitions SET deleted_at = ?, updated_at = ? WHERE id = ? AND deleted_at IS NULL",
        deleted_at, timestamp::now_ms(), id);
  });
}

// ---- overlays -------------------------------------------------------------------------------

auto SqliteAssistantOverlayRepository::get(std::string assistant_definition_id)
    -> Result<std::optional<AssistantOverlayRow>> {
  co_return co_await db_.run([&](Connection& c) -> std::expected<std::optional<AssistantOverlayRow>, DbError> {
    return c.fetch_optional<AssistantOverlayRow>(kOverlayGet, assistant_definition_id);
  });
}

auto SqliteAssistantOverlayRepository::list() -> Result<std::vector<AssistantOverlayRow>> {
  co_return co_await db_.run([](Connection& c) -> std::expected<std::vector<AssistantOverlayRow>, DbError> {
    return c.fetch_all<AssistantOverlayRow>("SELECT * FROM assistant_overlays ORDER BY sort_order, updated_at");
  });
}

auto SqliteAssistantOverlayRepository::upsert(UpsertAssistantOverlayParams p) -> Result<AssistantOverlayRow> {
  co_return co_await db_.run([&](Connection& c) -> std::expected<AssistantOverlayRow, DbError> {
    const std::int64_t now = timestamp::now_ms();
    auto written = c.execute(
        "INSERT INTO assistant_overlays (assistant_definition_id, enabled, sort_order, agent_id_override, "
        "last_used_at, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(assistant_definition_id) DO UPDATE SET enabled = excluded.enabled, "
        "sort_order = excluded.sort_order, agent_id_override = excluded.agent_id_override, "
        "last_used_at = excluded.last_used_at, updated_at = excluded.updated_at",
        p.assistant_definition_id, p.enabled, p.sort_order, p.agent_id_override, p.last_used_at, now, now);
    if (!written) return std::unexpected(written.error());
    return detail::read_back<AssistantOverlayRow>(c, kOverlayGet, p.assistant_definition_id, [&] {
      return DbError::init("upsert did not produce overlay row for assistant_definition_id '" +
                           p.assistant_definition_id + "'");
    });
  });
}

auto SqliteAssistantOverlayRepository::remove(std::string assistant_definition_id) -> Result<bool> {
  co_return co_await db_.run([&](Connection& c) {
    return detail::execute_changed_any(c, "DELETE FROM assistant_overlays WHERE assistant_definition_id = ?",
                                       assistant_definition_id);
  });
}

// ---- preferences ----------------------------------------------------------------------------

auto SqliteAssistantPreferenceRepository::get(std::string assistant_definition_id)
    -> Result<std::optional<AssistantPreferenceRow>> {
  co_return co_await db_.run([&](Connection& c) -> std::expected<std::optional<AssistantPreferenceRow>, DbError> {
    return c.fetch_optional<AssistantPreferenceRow>(kPreferenceGet, assistant_definition_id);
  });
}

auto SqliteAssistantPreferenceRepository::upsert(UpsertAssistantPreferenceParams p) -> Result<AssistantPreferenceRow> {
  co_return co_await db_.run([&](Connection& c) -> std::expected<AssistantPreferenceRow, DbError> {
    const std::int64_t now = timestamp::now_ms();
    auto written = c.execute(
        "INSERT INTO assistant_preferences (assistant_definition_id, last_model_id, last_permission_value, "
        "last_thought_level_value, last_skill_ids, last_disabled_builtin_skill_ids, last_mcp_ids, created_at, "
        "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(assistant_definition_id) DO UPDATE SET last_model_id = excluded.last_model_id, "
        "last_permission_value = excluded.last_permission_value, "
        "last_thought_level_value = excluded.last_thought_level_value, last_skill_ids = excluded.last_skill_ids, "
        "last_disabled_builtin_skill_ids = excluded.last_disabled_builtin_skill_ids, "
        "last_mcp_ids = excluded.last_mcp_ids, updated_at = excluded.updated_at",
        p.assistant_definition_id, p.last_model_id, p.last_permission_value, p.last_thought_level_value,
        p.last_skill_ids, p.last_disabled_builtin_skill_ids, p.last_mcp_ids, now, now);
    if (!written) return std::unexpected(written.error());
    return detail::read_back<AssistantPreferenceRow>(c, kPreferenceGet, p.assistant_definition_id, [&] {
      return DbError::init("upsert did not produce preference row for assistant_definition_id '" +
                           p.assistant_definition_id + "'");
    });
  });
}

auto SqliteAssistantPreferenceRepository::remove(std::string assistant_definition_id) -> Result<bool> {
  co_return co_await db_.run([&](Connection& c) {
    return detail::execute_changed_any(c, "DELETE FROM assistant_preferences WHERE assistant_definition_id = ?",
                                       assistant_definition_id);
  });
}

}  // namespace kalvex::db

// The start-up bootstrap of the assistant storage: builtin definitions from
// the manifest, the legacy tables carried over, avatars repaired, and the
// generated assistants reconciled. Every start runs all of it again.
#include <array>
#include <set>

#include "kalvexcore-assistant/service.hpp"
#include "kalvexcore-assistant/service/codecs.hpp"
#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/fs.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/timestamp.hpp"
#include "support.hpp"

namespace kalvexcore_assistant {

namespace {

using kalvex::db::AssistantDefinitionRow;

AssistantError wrapped(std::string_view prefix, const kalvex::db::DbError& e) {
  return AssistantError::internal(std::string(prefix) + e.message());
}

// The builtin's JSON columns, in the order the bootstrap encodes them.
struct BuiltinColumns {
  std::string prompts;
  std::string prompts_i18n;
  std::string name_i18n;
  std::string description_i18n;
  std::string skills;
  std::string custom_skills;
  std::string disabled_skills;
};

BuiltinColumns builtin_columns(const BuiltinAssistant& b) {
  return {*encode_str_list(b.prompts),         *encode_list_map(b.prompts_i18n),
          *encode_str_map(b.name_i18n),        *encode_str_map(b.description_i18n),
          *encode_str_list(b.enabled_skills), *encode_str_list(b.custom_skill_names),
          *encode_str_list(b.disabled_builtin_skills)};
}

// A repaired avatar for a "user_asset" row, or none when the row is fine.
struct AvatarRepair {
  std::string definition_id;
  StoredAvatar avatar;
};

}  // namespace

Result<void> AssistantService::bootstrap_assistant_storage() {
  // Before anything is read or written: what a writer killed before its
  // rename left beside the rule, skill and avatar files.
  auto sweep = [folders = std::array{rule_folder(), skill_folder(), avatar_folder()}] {
    for (const auto& folder : folders) kalvex::remove_replace_leftovers(folder);
  };
  co_await kalvex::blocking(std::move(sweep));
  if (auto r = co_await materialize_builtin_definitions(); !r) co_return r;
  if (auto r = co_await soft_delete_removed_builtin_definitions(); !r) co_return r;
  if (auto r = co_await sync_legacy_user_assistants_to_new_tables(); !r) co_return r;
  if (auto r = co_await reconcile_user_avatar_assets(); !r) co_return r;
  if (auto r = co_await sync_legacy_overrides_to_new_states(); !r) co_return r;
  auto agents = co_await reconcile_generated_assistants();
  if (!agents) co_return std::unexpected(std::move(agents.error()));
  co_return std::expected<void, AssistantError>();
}

Result<void> AssistantService::materialize_builtin_definitions() {
  // Every start rewrites each builtin row (its update time moves); one batch
  // makes that one commit instead of one per builtin.
  std::vector<kalvex::db::UpsertAssistantDefinitionParams> rows;
  for (const BuiltinAssistant& b : deps_.builtin->all()) {
    BuiltinColumns columns = builtin_columns(b);
    StoredAvatar avatar = serialize_avatar("builtin", b.avatar);
    auto identity = co_await resolve_definition_identity("builtin", b.id, b.id);
    if (!identity) co_return std::unexpected(std::move(identity.error()));
    auto stored = co_await deps_.definitions->get_by_id(identity->id);
    if (!stored) co_return std::unexpected(wrapped("get builtin definition: ", stored.error()));
    auto agent = co_await resolve_agent_id_for_agent_ref(b.agent_ref);
    if (!agent) co_return std::unexpected(std::move(agent.error()));

    kalvex::db::UpsertAssistantDefinitionParams params;
    // The user's model, permission and thought-level defaults survive a
    // refresh of a live builtin; anything else follows the manifest.
    if (*stored && (*stored)->source == "builtin") {
      params.default_model_mode = (*stored)->default_model_mode;
      params.default_model_value = (*stored)->default_model_value;
      params.default_permission_mode = (*stored)->default_permission_mode;
      params.default_permission_value = (*stored)->default_permission_value;
      params.default_thought_level_mode = (*stored)->default_thought_level_mode;
      params.default_thought_level_value = (*stored)->default_thought_level_value;
    } else {
      params.default_model_mode = "auto";
      params.default_permission_mode = "auto";
      params.default_thought_level_mode = "auto";
    }
    params.id = identity->id;
    params.assistant_id = identity->assistant_id;
    params.source = "builtin";
    params.owner_type = "system";
    params.source_ref = b.id;
    params.name = b.name;
    params.name_i18n = std::move(columns.name_i18n);
    params.description = b.description;
    params.description_i18n = std::move(columns.description_i18n);
    params.avatar_type = std::move(avatar.type);
    params.avatar_value = std::move(avatar.value);
    params.agent_id = std::move(*agent);
    params.rule_resource_type = b.rule_file ? "builtin_asset" : "none";
    if (b.rule_file) params.rule_resource_ref = b.id;
    params.recommended_prompts = std::move(columns.prompts);
    params.recommended_prompts_i18n = std::move(columns.prompts_i18n);
    params.default_skills_mode = "fixed";
    params.default_skill_ids = std::move(columns.skills);
    params.custom_skill_names = std::move(columns.custom_skills);
    params.default_disabled_builtin_skill_ids = std::move(columns.disabled_skills);
    params.default_mcps_mode = "auto";
    rows.push_back(std::move(params));
  }
  auto written = co_await deps_.definitions->upsert_many(std::move(rows));
  if (!written) co_return std::unexpected(wrapped("upsert builtin definition: ", written.error()));
  co_return std::expected<void, AssistantError>();
}

Result<void> AssistantService::soft_delete_removed_builtin_definitions() {
  auto live = co_await deps_.definitions->list();
  if (!live) co_return std::unexpected(wrapped("list assistant definitions: ", live.error()));
  for (const auto& row : *live) {
    if (row.source != "builtin") continue;
    if (row.source_ref && deps_.builtin->has(*row.source_ref)) continue;
    auto deleted = co_await deps_.definitions->soft_delete(row.id, kalvex::timestamp::now_ms());
    if (!deleted) co_return std::unexpected(wrapped("soft-delete builtin definition: ", deleted.error()));
  }
  co_return std::expected<void, AssistantError>();
}

Result<void> AssistantService::sync_legacy_user_assistants_to_new_tables() {
  auto rows = co_await deps_.legacy_assistants->list();
  if (!rows) co_return std::unexpected(AssistantError::from_db(rows.error()));
  for (const auto& row : *rows) {
    auto done = co_await sync_legacy_user_assistant_to_new_tables(row);
    if (!done) {
      kalvex::log::warn(detail::kServiceTarget, "skip dirty legacy assistant during startup bootstrap",
                        {{"assistant_id", row.id}, {"error", done.error().to_string()}});
    }
  }
  co_return std::expected<void, AssistantError>();
}

Result<void> AssistantService::sync_legacy_user_assistant_to_new_tables(const kalvex::db::AssistantRow& row) {
  if (deps_.builtin->has(row.id)) co_return std::expected<void, AssistantError>();
  // Any definition of the id, deleted ones too: a user assistant deleted in
  // the unified storage never comes back from the legacy table.
  auto by_ref = co_await deps_.definitions->get_by_source_ref_including_deleted("user", row.id);
  if (!by_ref) co_return std::unexpected(wrapped("get user definition by source_ref: ", by_ref.error()));
  if (*by_ref) co_return std::expected<void, AssistantError>();
  auto by_key = co_await deps_.definitions->get_by_assistant_id_including_deleted(row.id);
  if (!by_key) co_return std::unexpected(wrapped("get user definition by assistant_id: ", by_key.error()));
  if (*by_key) co_return std::expected<void, AssistantError>();
  co_return co_await upsert_definition_from_legacy_user_row(row, std::nullopt);
}

Result<void> AssistantService::reconcile_user_avatar_assets() {
  auto rows = co_await deps_.definitions->list_including_deleted();
  if (!rows) {
    co_return std::unexpected(
        wrapped("list assistant definitions including deleted for avatar reconcile: ", rows.error()));
  }
  std::vector<AssistantDefinitionRow> user_assets;
  for (auto& row : *rows) {
    if (row.avatar_type == "user_asset") user_assets.push_back(std::move(row));
  }
  if (user_assets.empty()) co_return std::expected<void, AssistantError>();

  // The file checks of every row in one blocking job.
  auto check = [this, rows = std::move(user_assets)]() -> std::expected<std::vector<AvatarRepair>, AssistantError> {
    std::vector<AvatarRepair> repairs;
    for (const auto& row : rows) {
      if (user_asset_avatar_value_is_renderable(row)) continue;
      AvatarRepair repair{row.id, {"none", std::nullopt}};
      if (auto file = find_existing_user_avatar_file(row.assistant_id)) {
        auto value = managed_user_avatar_value_from_path(*file);
        if (!value) return std::unexpected(std::move(value.error()));
        repair.avatar = {"user_asset", std::move(*value)};
      }
      repairs.push_back(std::move(repair));
    }
    return repairs;
  };
  auto repairs = co_await kalvex::blocking(std::move(check));
  if (!repairs) co_return std::unexpected(std::move(repairs.error()));
  for (auto& repair : *repairs) {
    auto written = co_await deps_.definitions->update_avatar_fields_preserving_deleted(
        repair.definition_id, std::move(repair.avatar.type), std::move(repair.avatar.value));
    if (!written) co_return std::unexpected(wrapped("reconcile local assistant avatar path: ", written.error()));
  }
  co_return std::expected<void, AssistantError>();
}

Result<void> AssistantService::sync_legacy_overrides_to_new_states() {
  auto overrides = co_await deps_.legacy_overrides->get_all();
  if (!overrides) co_return std::unexpected(AssistantError::from_db(overrides.error()));
  for (const auto& o : *overrides) {
    auto definition = co_await deps_.definitions->get_by_assistant_id(o.assistant_id);
    if (!definition) co_return std::unexpected(AssistantError::from_db(definition.error()));
    if (!*definition) {
      kalvex::log::warn(detail::kServiceTarget, "skip syncing assistant override without unified definition",
                        {{"assistant_id", o.assistant_id}});
      continue;
    }
    auto overlay = co_await deps_.overlays->get((*definition)->id);
    if (!overlay) co_return std::unexpected(wrapped("get assistant overlay: ", overlay.error()));
    if (*overlay) continue;
    kalvex::db::UpsertAssistantOverlayParams params;
    params.assistant_definition_id = (*definition)->id;
    params.enabled = o.enabled;
    params.sort_order = o.sort_order;
    params.last_used_at = o.last_used_at;
    auto stored = co_await deps_.overlays->upsert(std::move(params));
    if (!stored) co_return std::unexpected(wrapped("upsert assistant overlay: ", stored.error()));
  }
  co_return std::expected<void, AssistantError>();
}

}  // namespace kalvexcore_assistant

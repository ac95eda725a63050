// The start-up bootstrap of the assistant storage: builtin definitions from
// the manifest, the legacy tables carried over, avatars repaired, and the
// generated assistants reconciled. Every start runs all of it again.
#include <algorithm>
#include <array>

#include "kalvexcore-assistant/service.hpp"
#include "kalvexcore-assistant/service/codecs.hpp"
#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/fs.hpp"
#include "kalvexcore-common/id.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-common/timestamp.hpp"
#include "kalvexcore-db/agent_binding.hpp"
#include "kalvexcore-db/models/agent_metadata.hpp"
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

// Every definition, deleted ones too, and every overlay, as one pass starts
// from them.
Result<StoredAssistants> read_stored(kalvex::db::IAssistantDefinitionRepository& definitions,
                                     kalvex::db::IAssistantOverlayRepository& overlays,
                                     std::string_view definitions_failure, std::string_view overlays_failure) {
  auto rows = co_await definitions.list_including_deleted();
  if (!rows) co_return std::unexpected(wrapped(definitions_failure, rows.error()));
  auto states = co_await overlays.list();
  if (!states) co_return std::unexpected(wrapped(overlays_failure, states.error()));
  co_return StoredAssistants{std::move(*rows), std::move(*states)};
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
  // One read of the stored assistants serves every step: each lookup the
  // steps make by id, source reference or assistant id used to be a query
  // (and a pool hop) of its own, four for every builtin on every start.
  // Nothing else uses these tables before the first request.
  // A row that does not read stops the start, and the error names this read.
  auto stored = co_await read_stored(*deps_.definitions, *deps_.overlays,
                                     "list assistant definitions including deleted for bootstrap: ",
                                     "list assistant overlays for bootstrap: ");
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (auto r = co_await materialize_builtin_definitions(*stored); !r) co_return r;
  if (auto r = co_await soft_delete_removed_builtin_definitions(*stored); !r) co_return r;
  auto migrated = co_await sync_legacy_user_assistants_to_new_tables(*stored);
  if (!migrated) co_return std::unexpected(std::move(migrated.error()));
  if (*migrated) {
    // The legacy upsert writes definitions and overlays through its own
    // lookups: the later steps start from what it left.
    stored = co_await read_stored(*deps_.definitions, *deps_.overlays,
                                  "list assistant definitions including deleted for avatar reconcile: ",
                                  "list assistant overlays for generated reconcile: ");
    if (!stored) co_return std::unexpected(std::move(stored.error()));
  }
  if (auto r = co_await reconcile_user_avatar_assets(*stored); !r) co_return r;
  if (auto r = co_await sync_legacy_overrides_to_new_states(*stored); !r) co_return r;
  auto agents = co_await reconcile_generated_assistants(*stored);
  if (!agents) co_return std::unexpected(std::move(agents.error()));
  co_return std::expected<void, AssistantError>();
}

Result<void> AssistantService::materialize_builtin_definitions(StoredAssistants& stored) {
  const auto builtins = deps_.builtin->all();
  if (builtins.empty()) co_return std::expected<void, AssistantError>();
  // Every reference is bound against one read of the agent rows.
  auto agent_rows = co_await deps_.db.run([](kalvex::db::Connection& c) { return kalvex::db::list_all_agent_metadata(c); });
  if (!agent_rows) co_return std::unexpected(wrapped("resolve agent binding: ", agent_rows.error()));

  // Every start rewrites each builtin row (its update time moves); one batch
  // makes that one commit instead of one per builtin.
  std::vector<kalvex::db::UpsertAssistantDefinitionParams> rows;
  for (const BuiltinAssistant& b : builtins) {
    BuiltinColumns columns = builtin_columns(b);
    StoredAvatar avatar = serialize_avatar("builtin", b.avatar);
    DefinitionIdentity identity = stored.identity("builtin", b.id, b.id);
    const kalvex::db::AssistantDefinitionRow* live = stored.live_by_id(identity.id);
    const std::string reference(kalvex::text::trim(b.agent_ref));
    auto binding = kalvex::db::resolve_agent_binding_from_rows(*agent_rows, reference);
    if (!binding) co_return std::unexpected(AssistantError::bad_request("Unknown agent_ref '" + reference + "'"));

    kalvex::db::UpsertAssistantDefinitionParams params;
    // The user's model, permission and thought-level defaults survive a
    // refresh of a live builtin; anything else follows the manifest.
    if (live && live->source == "builtin") {
      params.default_model_mode = live->default_model_mode;
      params.default_model_value = live->default_model_value;
      params.default_permission_mode = live->default_permission_mode;
      params.default_permission_value = live->default_permission_value;
      params.default_thought_level_mode = live->default_thought_level_mode;
      params.default_thought_level_value = live->default_thought_level_value;
    } else {
      params.default_model_mode = "auto";
      params.default_permission_mode = "auto";
      params.default_thought_level_mode = "auto";
    }
    params.id = std::move(identity.id);
    params.assistant_id = std::move(identity.assistant_id);
    params.source = "builtin";
    params.owner_type = "system";
    params.source_ref = b.id;
    params.name = b.name;
    params.name_i18n = std::move(columns.name_i18n);
    params.description = b.description;
    params.description_i18n = std::move(columns.description_i18n);
    params.avatar_type = std::move(avatar.type);
    params.avatar_value = std::move(avatar.value);
    params.agent_id = std::move(binding->agent_id);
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
  for (auto& row : *written) stored.put(std::move(row));
  co_return std::expected<void, AssistantError>();
}

Result<void> AssistantService::soft_delete_removed_builtin_definitions(StoredAssistants& stored) {
  std::vector<std::string> removed;
  for (const auto& row : stored.definitions) {
    if (row.deleted_at || row.source != "builtin") continue;
    if (row.source_ref && deps_.builtin->has(*row.source_ref)) continue;
    removed.push_back(row.id);
  }
  for (auto& id : removed) {
    const std::int64_t now = kalvex::timestamp::now_ms();
    auto deleted = co_await deps_.definitions->soft_delete(id, now);
    if (!deleted) co_return std::unexpected(wrapped("soft-delete builtin definition: ", deleted.error()));
    if (const auto* row = stored.live_by_id(id)) {
      auto gone = *row;
      gone.deleted_at = now;
      gone.updated_at = now;
      stored.put(std::move(gone));
    }
  }
  co_return std::expected<void, AssistantError>();
}

Result<bool> AssistantService::sync_legacy_user_assistants_to_new_tables(const StoredAssistants& stored) {
  auto rows = co_await deps_.legacy_assistants->list();
  if (!rows) co_return std::unexpected(AssistantError::from_db(rows.error()));
  bool attempted = false;
  // A row's upsert adds only a definition keyed by that row's own id, which
  // no other legacy row looks up, so the rows read before stay the answer
  // for every row of the pass.
  for (const auto& row : *rows) {
    if (deps_.builtin->has(row.id) || stored.by_source_ref("user", row.id) || stored.by_assistant_id(row.id)) continue;
    attempted = true;
    auto done = co_await sync_legacy_user_assistant_to_new_tables(stored, row);
    if (!done) {
      kalvex::log::warn(detail::kServiceTarget, "skip dirty legacy assistant during startup bootstrap",
                        {{"assistant_id", row.id}, {"error", done.error().to_string()}});
    }
  }
  co_return attempted;
}

Result<void> AssistantService::sync_legacy_user_assistant_to_new_tables(const StoredAssistants& stored,
                                                                       const kalvex::db::AssistantRow& row) {
  if (deps_.builtin->has(row.id)) co_return std::expected<void, AssistantError>();
  // Any definition of the id, deleted ones too: a user assistant deleted in
  // the unified storage never comes back from the legacy table.
  if (stored.by_source_ref("user", row.id) || stored.by_assistant_id(row.id)) {
    co_return std::expected<void, AssistantError>();
  }
  co_return co_await upsert_definition_from_legacy_user_row(row, std::nullopt);
}

Result<void> AssistantService::reconcile_user_avatar_assets(StoredAssistants& stored) {
  std::vector<AssistantDefinitionRow> user_assets;
  for (const auto& row : stored.definitions) {
    if (row.avatar_type == "user_asset") user_assets.push_back(row);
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
    if (*written) stored.put(std::move(**written));
  }
  co_return std::expected<void, AssistantError>();
}

Result<void> AssistantService::sync_legacy_overrides_to_new_states(StoredAssistants& stored) {
  auto overrides = co_await deps_.legacy_overrides->get_all();
  if (!overrides) co_return std::unexpected(AssistantError::from_db(overrides.error()));
  for (const auto& o : *overrides) {
    const auto* definition = stored.live_by_assistant_id(o.assistant_id);
    if (!definition) {
      kalvex::log::warn(detail::kServiceTarget, "skip syncing assistant override without unified definition",
                        {{"assistant_id", o.assistant_id}});
      continue;
    }
    if (stored.has_overlay(definition->id)) continue;
    kalvex::db::UpsertAssistantOverlayParams params;
    params.assistant_definition_id = definition->id;
    params.enabled = o.enabled;
    params.sort_order = o.sort_order;
    params.last_used_at = o.last_used_at;
    auto written = co_await deps_.overlays->upsert(std::move(params));
    if (!written) co_return std::unexpected(wrapped("upsert assistant overlay: ", written.error()));
    stored.put(std::move(*written));
  }
  co_return std::expected<void, AssistantError>();
}

// ---- the rows of one pass

const AssistantDefinitionRow* StoredAssistants::by_source_ref(std::string_view source,
                                                              std::string_view source_ref) const {
  for (const auto& row : definitions) {
    if (row.source == source && row.source_ref && *row.source_ref == source_ref) return &row;
  }
  return nullptr;
}

const AssistantDefinitionRow* StoredAssistants::by_assistant_id(std::string_view assistant_id) const {
  for (const auto& row : definitions) {
    if (row.assistant_id == assistant_id) return &row;
  }
  return nullptr;
}

const AssistantDefinitionRow* StoredAssistants::live_by_id(std::string_view id) const {
  for (const auto& row : definitions) {
    if (row.id == id) return row.deleted_at ? nullptr : &row;
  }
  return nullptr;
}

const AssistantDefinitionRow* StoredAssistants::live_by_assistant_id(std::string_view assistant_id) const {
  const auto* row = by_assistant_id(assistant_id);
  return row && !row->deleted_at ? row : nullptr;
}

bool StoredAssistants::has_overlay(std::string_view definition_id) const {
  return std::any_of(overlays.begin(), overlays.end(),
                     [&](const auto& o) { return o.assistant_definition_id == definition_id; });
}

DefinitionIdentity StoredAssistants::identity(std::string_view source, const std::optional<std::string>& source_ref,
                                              std::string assistant_id) const {
  if (source_ref) {
    if (const auto* row = by_source_ref(source, *source_ref)) return {row->id, row->assistant_id};
  }
  if (const auto* row = by_assistant_id(assistant_id)) return {row->id, row->assistant_id};
  return {kalvex::id::generate_prefixed_id("asstdef"), std::move(assistant_id)};
}

void StoredAssistants::put(AssistantDefinitionRow row) {
  for (auto& existing : definitions) {
    if (existing.id == row.id) {
      existing = std::move(row);
      return;
    }
  }
  definitions.push_back(std::move(row));
}

void StoredAssistants::put(kalvex::db::AssistantOverlayRow row) {
  for (auto& existing : overlays) {
    if (existing.assistant_definition_id == row.assistant_definition_id) {
      existing = std::move(row);
      return;
    }
  }
  overlays.push_back(std::move(row));
}

}  // namespace kalvexcore_assistant

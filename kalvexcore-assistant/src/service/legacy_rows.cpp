// User definitions written from legacy-shaped rows: the start-up migration
// of the table "assistants", and the create, import and update operations,
// which build such a row from the request.
#include <algorithm>
#include <limits>

#include "kalvexcore-assistant/service.hpp"
#include "kalvexcore-assistant/service/codecs.hpp"
#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/text.hpp"

namespace kalvexcore_assistant {

Result<void> AssistantService::upsert_definition_from_legacy_user_row(const kalvex::db::AssistantRow& row,
                                                                      std::optional<std::string> agent_id) {
  // The row is borrowed: take what is needed before the first suspension.
  const std::string legacy_id = row.id;
  std::string name = row.name;
  std::optional<std::string> description = row.description;
  std::optional<std::string> avatar_text = row.avatar;

  auto prompts = normalize_json_array_string(row.prompts, "prompts");
  if (!prompts) co_return std::unexpected(std::move(prompts.error()));
  auto skills = normalize_json_array_string(row.enabled_skills, "enabled_skills");
  if (!skills) co_return std::unexpected(std::move(skills.error()));
  auto custom_skills = normalize_json_array_string(row.custom_skill_names, "custom_skill_names");
  if (!custom_skills) co_return std::unexpected(std::move(custom_skills.error()));
  auto disabled_skills = normalize_json_array_string(row.disabled_builtin_skills, "disabled_builtin_skills");
  if (!disabled_skills) co_return std::unexpected(std::move(disabled_skills.error()));

  auto identity = co_await resolve_definition_identity("user", legacy_id, legacy_id);
  if (!identity) co_return std::unexpected(std::move(identity.error()));

  StoredAvatar avatar{"none", std::nullopt};
  if (avatar_text && !kalvex::text::is_blank(*avatar_text)) {
    auto spared = co_await spared_avatar_stems(identity->assistant_id);
    if (!spared) co_return std::unexpected(std::move(spared.error()));
    auto work = [this, id = identity->assistant_id, text = std::move(avatar_text), spared = std::move(*spared)] {
      return normalize_legacy_user_avatar_input(id, text, spared);
    };
    auto normalized = co_await kalvex::blocking(std::move(work));
    if (!normalized) co_return std::unexpected(std::move(normalized.error()));
    avatar = std::move(*normalized);
  }

  auto existing = co_await deps_.definitions->get_by_assistant_id(identity->assistant_id);
  if (!existing) co_return std::unexpected(AssistantError::from_db(existing.error()));
  std::string agent;
  if (agent_id) {
    agent = std::move(*agent_id);
  } else if (!*existing) {
    auto fallback = co_await resolve_default_agent_id();
    if (!fallback) co_return std::unexpected(std::move(fallback.error()));
    agent = std::move(*fallback);
  } else {
    agent = (*existing)->agent_id;
  }
  auto backend = co_await resolve_runtime_backend_for_agent_id(agent);
  if (!backend) co_return std::unexpected(std::move(backend.error()));

  kalvex::db::UpsertAssistantDefinitionParams params;
  params.id = identity->id;
  params.assistant_id = identity->assistant_id;
  params.source = "user";
  params.owner_type = "user";
  params.source_ref = legacy_id;
  params.name = std::move(name);
  params.description = std::move(description);
  params.avatar_type = std::move(avatar.type);
  params.avatar_value = std::move(avatar.value);
  params.agent_id = std::move(agent);
  params.rule_resource_type = "user_file";
  params.rule_resource_ref = legacy_id;
  params.recommended_prompts = std::move(*prompts);
  params.default_model_mode = "auto";
  params.default_permission_mode = "auto";
  params.default_thought_level_mode = "auto";
  params.default_skills_mode = "fixed";
  params.default_skill_ids = std::move(*skills);
  params.custom_skill_names = std::move(*custom_skills);
  params.default_disabled_builtin_skill_ids = std::move(*disabled_skills);
  params.default_mcps_mode = "auto";
  auto written = co_await deps_.definitions->upsert(std::move(params));
  if (!written) co_return std::unexpected(AssistantError::internal("upsert user definition: " + written.error().message()));

  auto overlay = co_await deps_.overlays->get(identity->id);
  if (!overlay) co_return std::unexpected(AssistantError::internal("get assistant overlay: " + overlay.error().message()));
  if (*overlay) co_return std::expected<void, AssistantError>();

  auto sort_order = co_await next_user_sort_order();
  if (!sort_order) co_return std::unexpected(std::move(sort_order.error()));
  kalvex::db::UpsertAssistantOverlayParams overlay_params;
  overlay_params.assistant_definition_id = identity->id;
  overlay_params.enabled = true;
  overlay_params.sort_order = *sort_order;
  auto stored = co_await deps_.overlays->upsert(std::move(overlay_params));
  if (!stored) {
    co_return std::unexpected(AssistantError::internal("upsert user assistant overlay: " + stored.error().message()));
  }
  co_return std::expected<void, AssistantError>();
}

Result<std::int32_t> AssistantService::next_user_sort_order() {
  auto overlays = co_await deps_.overlays->list();
  if (!overlays) co_return std::unexpected(AssistantError::internal("list assistant overlays: " + overlays.error().message()));
  std::int64_t highest = std::numeric_limits<std::int64_t>::min();
  for (const auto& o : *overlays) highest = std::max<std::int64_t>(highest, o.sort_order);
  if (overlays->empty() || highest <= 0) co_return 1000;
  // Past the largest sort order the list keeps its end: a new assistant
  // shares the last place instead of wrapping to the front.
  co_return static_cast<std::int32_t>(std::min<std::int64_t>(highest + 1000, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace kalvexcore_assistant

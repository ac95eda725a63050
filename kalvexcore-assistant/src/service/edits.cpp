// Request fields as stored texts, default validation, the detail patch of a
// definition, and new user assistant ids.
#include "kalvexcore-assistant/service/edits.hpp"

#include <chrono>
#include <cstdio>

#include "kalvexcore-assistant/service/codecs.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/text.hpp"
#include "support.hpp"

namespace kalvexcore_assistant {

namespace {

SerializedFields serialize(const kalvex::api::AssistantDefinitionFields& r) {
  SerializedFields f;
  f.enabled_skills = encode_str_list(r.enabled_skills);
  f.custom_skill_names = encode_str_list(r.custom_skill_names);
  f.disabled_builtin_skills = encode_str_list(r.disabled_builtin_skills);
  f.prompts = encode_str_list(r.prompts);
  f.models = encode_str_list(r.models);
  f.name_i18n = encode_str_map(r.name_i18n);
  f.description_i18n = encode_str_map(r.description_i18n);
  f.prompts_i18n = encode_list_map(r.prompts_i18n);
  return f;
}

AssistantError bad_mode(std::string_view label, std::string_view mode) {
  return AssistantError::bad_request(std::string(label) + ".mode must be 'auto' or 'fixed', got '" + std::string(mode) +
                                     "'");
}

}  // namespace

// The encoders write compact JSON of strings and cannot fail.
std::expected<SerializedFields, AssistantError> SerializedFields::from_create(
    const kalvex::api::CreateAssistantRequest& r) {
  return serialize(r);
}

std::expected<SerializedFields, AssistantError> SerializedFields::from_update(
    const kalvex::api::UpdateAssistantRequest& r) {
  return serialize(r);
}

std::expected<std::pair<std::string, std::optional<std::string>>, AssistantError> validate_scalar_default(
    const kalvex::api::AssistantDefaultScalarRequest& request, std::string_view label) {
  if (request.mode == kModeAuto) return std::pair{std::string(kModeAuto), std::optional<std::string>()};
  if (request.mode == kModeFixed) {
    if (!request.value || kalvex::text::is_blank(*request.value)) {
      return std::unexpected(
          AssistantError::bad_request(std::string(label) + ".value is required when mode='fixed'"));
    }
    return std::pair{std::string(kModeFixed), request.value};
  }
  return std::unexpected(bad_mode(label, request.mode));
}

std::expected<std::pair<std::string, std::string>, AssistantError> validate_list_default(
    const kalvex::api::AssistantDefaultListRequest& request, std::string_view label) {
  if (request.mode == kModeAuto) return std::pair{std::string(kModeAuto), std::string("[]")};
  if (request.mode == kModeFixed) return std::pair{std::string(kModeFixed), kalvex::to_json_text(request.value)};
  return std::unexpected(bad_mode(label, request.mode));
}

std::expected<SerializedDetailOverrides, AssistantError> SerializedDetailOverrides::from_parts(
    const std::optional<std::vector<std::string>>& recommended_prompts,
    const std::optional<kalvex::api::AssistantDefaultsRequest>& defaults) {
  SerializedDetailOverrides o;
  o.recommended_prompts = encode_str_list(recommended_prompts);
  if (!defaults) return o;
  const auto scalar = [](const std::optional<kalvex::api::AssistantDefaultScalarRequest>& request,
                         std::string_view label, std::optional<std::string>& mode,
                         std::optional<std::optional<std::string>>& value) -> std::optional<AssistantError> {
    if (!request) return std::nullopt;
    auto valid = validate_scalar_default(*request, label);
    if (!valid) return std::move(valid.error());
    mode = std::move(valid->first);
    value = std::move(valid->second);
    return std::nullopt;
  };
  const auto list = [](const std::optional<kalvex::api::AssistantDefaultListRequest>& request, std::string_view label,
                       std::optional<std::string>& mode, std::optional<std::string>& ids) -> std::optional<AssistantError> {
    if (!request) return std::nullopt;
    auto valid = validate_list_default(*request, label);
    if (!valid) return std::move(valid.error());
    mode = std::move(valid->first);
    ids = std::move(valid->second);
    return std::nullopt;
  };
  if (auto e = scalar(defaults->model, "defaults.model", o.model_mode, o.model_value)) return std::unexpected(*e);
  if (auto e = scalar(defaults->permission, "defaults.permission", o.permission_mode, o.permission_value)) {
    return std::unexpected(*e);
  }
  if (auto e = scalar(defaults->thought_level, "defaults.thought_level", o.thought_level_mode, o.thought_level_value)) {
    return std::unexpected(*e);
  }
  if (auto e = list(defaults->skills, "defaults.skills", o.skills_mode, o.skill_ids)) return std::unexpected(*e);
  if (auto e = list(defaults->mcps, "defaults.mcps", o.mcps_mode, o.mcp_ids)) return std::unexpected(*e);
  return o;
}

void apply_detail_patch_to_definition(kalvex::db::AssistantDefinitionRow& d, const SerializedDetailOverrides& o,
                                      bool agent_changed) {
  if (agent_changed) {
    // Choices made for the old agent mean nothing to the new one.
    d.default_model_mode = kModeAuto;
    d.default_permission_mode = kModeAuto;
    d.default_thought_level_mode = kModeAuto;
    d.default_model_value.reset();
    d.default_permission_value.reset();
    d.default_thought_level_value.reset();
  }
  if (o.recommended_prompts) d.recommended_prompts = *o.recommended_prompts;
  if (o.recommended_prompts_i18n) d.recommended_prompts_i18n = *o.recommended_prompts_i18n;
  if (o.model_mode) d.default_model_mode = *o.model_mode;
  if (o.permission_mode) d.default_permission_mode = *o.permission_mode;
  if (o.thought_level_mode) d.default_thought_level_mode = *o.thought_level_mode;
  if (o.skills_mode) d.default_skills_mode = *o.skills_mode;
  if (o.skill_ids) d.default_skill_ids = *o.skill_ids;
  if (o.mcps_mode) d.default_mcps_mode = *o.mcps_mode;
  if (o.mcp_ids) d.default_mcp_ids = *o.mcp_ids;
  if (o.model_value) d.default_model_value = *o.model_value;
  if (o.permission_value) d.default_permission_value = *o.permission_value;
  if (o.thought_level_value) d.default_thought_level_value = *o.thought_level_value;
}

kalvex::db::UpsertAssistantDefinitionParams upsert_params_from_definition(const kalvex::db::AssistantDefinitionRow& row) {
  return {.id = row.id,
          .assistant_id = row.assistant_id,
          .source = row.source,
          .owner_type = row.owner_type,
          .source_ref = row.source_ref,
          .name = row.name,
          .name_i18n = row.name_i18n,
          .description = row.description,
          .description_i18n = row.description_i18n,
          .avatar_type = row.avatar_type,
          .avatar_value = row.avatar_value,
          .agent_id = row.agent_id,
          .rule_resource_type = row.rule_resource_type,
          .rule_resource_ref = row.rule_resource_ref,
          .recommended_prompts = row.recommended_prompts,
          .recommended_prompts_i18n = row.recommended_prompts_i18n,
          .default_model_mode = row.default_model_mode,
          .default_model_value = row.default_model_value,
          .default_permission_mode = row.default_permission_mode,
          .default_permission_value = row.default_permission_value,
          .default_thought_level_mode = row.default_thought_level_mode,
          .default_thought_level_value = row.default_thought_level_value,
          .default_skills_mode = row.default_skills_mode,
          .default_skill_ids = row.default_skill_ids,
          .custom_skill_names = row.custom_skill_names,
          .default_disabled_builtin_skill_ids = row.default_disabled_builtin_skill_ids,
          .default_mcps_mode = row.default_mcps_mode,
          .default_mcp_ids = row.default_mcp_ids};
}

std::string generate_user_id() {
  using namespace std::chrono;
  const auto since_epoch = system_clock::now().time_since_epoch();
  const auto ms = duration_cast<milliseconds>(since_epoch).count();
  unsigned suffix = 0xa5a5;
  if (since_epoch.count() >= 0) {
    const auto nanos = static_cast<std::uint64_t>(duration_cast<nanoseconds>(since_epoch).count() % 1'000'000'000);
    suffix = static_cast<unsigned>((nanos ^ 0xA5A5u) & 0xFFFFu);
  }
  char hex[5];
  std::snprintf(hex, sizeof hex, "%04x", suffix);
  std::string id = "custom-" + std::to_string(ms) + "-" + hex;
  kalvex::log::debug(detail::kServiceTarget, "generated user assistant id: " + id);
  return id;
}

}  // namespace kalvexcore_assistant

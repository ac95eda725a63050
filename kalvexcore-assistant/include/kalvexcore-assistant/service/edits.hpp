#pragma once
// The pieces of an assistant change that hold no state: the request's list
// and map fields as stored texts, the detail columns a request sets
// (defaults and recommended prompts) with their validation, the patch of a
// definition row, and the id of a new user-made assistant.
//
//   auto fields = SerializedFields::from_update(request);             // texts for the legacy row
//   auto overrides = SerializedDetailOverrides::from_update(request); // BadRequest on a bad mode
//   apply_detail_patch_to_definition(row, *overrides, agent_changed);
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api-types/assistant.hpp"
#include "kalvexcore-assistant/error.hpp"
#include "kalvexcore-db/models/assistants.hpp"
#include "kalvexcore-db/repos/assistants.hpp"

namespace kalvexcore_assistant {

inline constexpr std::string_view kModeAuto = "auto";
inline constexpr std::string_view kModeFixed = "fixed";

// The encoded list and map fields a request carries; absent when it does
// not carry the field.
struct SerializedFields {
  std::optional<std::string> enabled_skills;
  std::optional<std::string> custom_skill_names;
  std::optional<std::string> disabled_builtin_skills;
  std::optional<std::string> prompts;
  std::optional<std::string> models;
  std::optional<std::string> name_i18n;
  std::optional<std::string> description_i18n;
  std::optional<std::string> prompts_i18n;

  static std::expected<SerializedFields, AssistantError> from_create(const kalvex::api::CreateAssistantRequest& r);
  static std::expected<SerializedFields, AssistantError> from_update(const kalvex::api::UpdateAssistantRequest& r);
  friend bool operator==(const SerializedFields&, const SerializedFields&) = default;
};

// The detail columns a request sets on a definition; an absent member
// leaves its column alone. The three values are absent (unchanged), set to
// none (cleared) or set to a text.
struct SerializedDetailOverrides {
  std::optional<std::string> recommended_prompts;
  std::optional<std::string> recommended_prompts_i18n;
  std::optional<std::string> model_mode;
  std::optional<std::string> permission_mode;
  std::optional<std::string> thought_level_mode;
  std::optional<std::string> skills_mode;
  std::optional<std::string> skill_ids;
  std::optional<std::string> mcps_mode;
  std::optional<std::string> mcp_ids;
  std::optional<std::optional<std::string>> model_value;
  std::optional<std::optional<std::string>> permission_value;
  std::optional<std::optional<std::string>> thought_level_value;

  // Validates the defaults in the order model, permission, thought level,
  // skills, MCP servers; the first failure is answered.
  static std::expected<SerializedDetailOverrides, AssistantError> from_parts(
      const std::optional<std::vector<std::string>>& recommended_prompts,
      const std::optional<kalvex::api::AssistantDefaultsRequest>& defaults);
  static std::expected<SerializedDetailOverrides, AssistantError> from_update(
      const kalvex::api::UpdateAssistantRequest& r) {
    return from_parts(r.recommended_prompts, r.defaults);
  }
  bool empty() const { return *this == SerializedDetailOverrides{}; }
  friend bool operator==(const SerializedDetailOverrides&, const SerializedDetailOverrides&) = default;
};

// ("auto", none) or ("fixed", the value as given); BadRequest
// "<label>.value is required when mode='fixed'" or
// "<label>.mode must be 'auto' or 'fixed', got '<mode>'".
std::expected<std::pair<std::string, std::optional<std::string>>, AssistantError> validate_scalar_default(
    const kalvex::api::AssistantDefaultScalarRequest& request, std::string_view label);
// ("auto", "[]") or ("fixed", the compact array of the value).
std::expected<std::pair<std::string, std::string>, AssistantError> validate_list_default(
    const kalvex::api::AssistantDefaultListRequest& request, std::string_view label);

// A new agent resets the model, permission and thought-level defaults to
// "auto" without values; then every member the overrides hold replaces its
// column (so a default given with the new agent wins).
void apply_detail_patch_to_definition(kalvex::db::AssistantDefinitionRow& definition,
                                      const SerializedDetailOverrides& overrides, bool agent_changed);

// Every content column of the row, as the definition upsert takes it.
kalvex::db::UpsertAssistantDefinitionParams upsert_params_from_definition(
    const kalvex::db::AssistantDefinitionRow& definition);

// "custom-<ms>-<4 hex digits>" from the system clock.
std::string generate_user_id();

}  // namespace kalvexcore_assistant

#include "api-types/assistant.hpp"

#include "kalvexcore-common/text.hpp"

namespace kalvex::api {

KALVEX_RECORD_FIELDS(AssistantAgentResponse) {
  f.field(&R::type, "type");
  f.field(&R::source, "source");
  f.field(&R::acp_backend, "acp_backend");
}

KALVEX_RECORD_FIELDS(AssistantResponse) {
  f.field(&R::id, "id");
  f.field(&R::source, "source");
  f.field(&R::name, "name");
  f.field(&R::internal_key, "internal_key");
  f.field(&R::name_i18n, "name_i18n").defaulted().omit_when_empty();
  f.field(&R::description, "description");
  f.field(&R::description_i18n, "description_i18n").defaulted().omit_when_empty();
  f.field(&R::avatar, "avatar");
  f.field(&R::enabled, "enabled");
  f.field(&R::sort_order, "sort_order");
  f.field(&R::agent_id, "agent_id");
  f.field(&R::agent, "agent");
  f.field(&R::enabled_skills, "enabled_skills").defaulted().omit_when_empty();
  f.field(&R::custom_skill_names, "custom_skill_names").defaulted().omit_when_empty();
  f.field(&R::disabled_builtin_skills, "disabled_builtin_skills").defaulted().omit_when_empty();
  f.field(&R::context, "context");
  f.field(&R::context_i18n, "context_i18n").defaulted().omit_when_empty();
  f.field(&R::prompts, "prompts").defaulted().omit_when_empty();
  f.field(&R::prompts_i18n, "prompts_i18n").defaulted().omit_when_empty();
  f.field(&R::models, "models").defaulted().omit_when_empty();
  f.field(&R::last_used_at, "last_used_at");
  f.field(&R::agent_status, "agent_status");
  f.field(&R::agent_status_message, "agent_status_message");
  f.field(&R::team_selectable, "team_selectable");
  f.field(&R::team_block_reason, "team_block_reason");
  f.field(&R::deletable, "deletable");
}

KALVEX_RECORD_FIELDS(AssistantProfileResponse) {
  f.field(&R::name, "name");
  f.field(&R::name_i18n, "name_i18n").defaulted().omit_when_empty();
  f.field(&R::description, "description");
  f.field(&R::description_i18n, "description_i18n").defaulted().omit_when_empty();
  f.field(&R::avatar, "avatar");
}

KALVEX_RECORD_FIELDS(AssistantStateResponse) {
  f.field(&R::enabled, "enabled");
  f.field(&R::sort_order, "sort_order");
  f.field(&R::last_used_at, "last_used_at");
}

KALVEX_RECORD_FIELDS(AssistantEngineResponse) {
  f.field(&R::agent_id, "agent_id");
  f.field(&R::agent, "agent");
}

KALVEX_RECORD_FIELDS(AssistantRulesResponse) {
  f.field(&R::content, "content");
  f.field(&R::storage_mode, "storage_mode");
}

KALVEX_RECORD_FIELDS(AssistantPromptsResponse) {
  f.field(&R::recommended, "recommended").defaulted().omit_when_empty();
  f.field(&R::recommended_i18n, "recommended_i18n").defaulted().omit_when_empty();
}

KALVEX_RECORD_FIELDS(AssistantDefaultScalarResponse) {
  f.field(&R::mode, "mode");
  f.field(&R::value, "value");
}

KALVEX_RECORD_FIELDS(AssistantDefaultListResponse) {
  f.field(&R::mode, "mode");
  f.field(&R::value, "value").defaulted().omit_when_empty();
}

KALVEX_RECORD_FIELDS(AssistantDefaultsResponse) {
  f.field(&R::model, "model");
  f.field(&R::permission, "permission");
  f.field(&R::thought_level, "thought_level");
  f.field(&R::skills, "skills");
  f.field(&R::mcps, "mcps");
}

KALVEX_RECORD_FIELDS(AssistantCapabilitiesResponse) {
  f.field(&R::default_skill_ids, "default_skill_ids").defaulted().omit_when_empty();
  f.field(&R::custom_skill_names, "custom_skill_names").defaulted().omit_when_empty();
  f.field(&R::default_disabled_builtin_skill_ids, "default_disabled_builtin_skill_ids").defaulted().omit_when_empty();
}

KALVEX_RECORD_FIELDS(AssistantPreferencesResponse) {
  f.field(&R::last_model_id, "last_model_id");
  f.field(&R::last_permission_value, "last_permission_value");
  f.field(&R::last_thought_level_value, "last_thought_level_value");
  f.field(&R::last_skill_ids, "last_skill_ids").defaulted().omit_when_empty();
  f.field(&R::last_disabled_builtin_skill_ids, "last_disabled_builtin_skill_ids").defaulted().omit_when_empty();
  f.field(&R::last_mcp_ids, "last_mcp_ids").defaulted().omit_when_empty();
}

KALVEX_RECORD_FIELDS(AssistantDetailResponse) {
  f.field(&R::id, "id");
  f.field(&R::source, "source");
  f.field(&R::agent_status, "agent_status");
  f.field(&R::agent_status_message, "agent_status_message");
  f.field(&R::team_selectable, "team_selectable");
  f.field(&R::team_block_reason, "team_block_reason");
  f.field(&R::deletable, "deletable");
  f.field(&R::profile, "profile");
  f.field(&R::state, "state");
  f.field(&R::engine, "engine");
  f.field(&R::rules, "rules");
  f.field(&R::prompts, "prompts");
  f.field(&R::defaults, "defaults");
  f.field(&R::capabilities, "capabilities");
  f.field(&R::preferences, "preferences");
}

KALVEX_RECORD_FIELDS(ImportError) {
  f.field(&R::id, "id");
  f.field(&R::error, "error");
}

KALVEX_RECORD_FIELDS(ImportAssistantsResult) {
  f.field(&R::imported, "imported");
  f.field(&R::skipped, "skipped");
  f.field(&R::failed, "failed");
  f.field(&R::errors, "errors");
}

KALVEX_RECORD_FIELDS(AssistantDefaultScalarRequest) {
  f.field(&R::mode, "mode");
  f.field(&R::value, "value");
}

KALVEX_RECORD_FIELDS(AssistantDefaultListRequest) {
  f.field(&R::mode, "mode");
  // Missing reads as the empty list; null is refused.
  f.field(&R::value, "value").defaulted();
}

KALVEX_RECORD_FIELDS(AssistantDefaultsRequest) {
  f.field(&R::model, "model");
  f.field(&R::permission, "permission");
  f.field(&R::thought_level, "thought_level");
  f.field(&R::skills, "skills");
  f.field(&R::mcps, "mcps");
}

namespace assistant_fields {

// Everything after the id of the create body; the update body has the same
// keys in the same order.
template <class T>
void definition(record::Builder<T>& f) {
  f.field(&T::name, "name");
  f.field(&T::description, "description");
  f.field(&T::avatar, "avatar");
  f.field(&T::agent_id, "agent_id");
  f.field(&T::enabled_skills, "enabled_skills");
  f.field(&T::custom_skill_names, "custom_skill_names");
  f.field(&T::disabled_builtin_skills, "disabled_builtin_skills");
  f.field(&T::prompts, "prompts");
  f.field(&T::models, "models");
  // A locale given twice inside one of these keeps its last value.
  f.field(&T::name_i18n, "name_i18n").last_key_wins();
  f.field(&T::description_i18n, "description_i18n").last_key_wins();
  f.field(&T::prompts_i18n, "prompts_i18n").last_key_wins();
  f.field(&T::recommended_prompts, "recommended_prompts");
  f.field(&T::recommended_prompts_i18n, "recommended_prompts_i18n").last_key_wins();
  f.field(&T::defaults, "defaults");
}

}  // namespace assistant_fields

KALVEX_RECORD_FIELDS(CreateAssistantRequest) {
  f.field(&R::id, "id");
  assistant_fields::definition(f);
}

KALVEX_RECORD_FIELDS(UpdateAssistantRequest) { assistant_fields::definition(f); }

KALVEX_RECORD_FIELDS(SetAssistantStateRequest) {
  f.field(&R::enabled, "enabled");
  f.field(&R::sort_order, "sort_order");
  f.field(&R::last_used_at, "last_used_at");
}

KALVEX_RECORD_FIELDS(ImportAssistantsRequest) { f.field(&R::assistants, "assistants"); }

// ---------------------------------------------------------------------------
// Avatar presentation

namespace assistant_avatar {

constexpr std::string_view kUserAsset = "user_asset";
constexpr std::string_view kBuiltinAsset = "builtin_asset";
constexpr std::string_view kAvatarRoute = "/api/assistants/";

bool is_ascii_letter(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

std::string avatar_url(std::string_view assistant_id) {
  std::string url(kAvatarRoute);
  url += assistant_id;
  url += "/avatar";
  return url;
}

// A builtin asset keeps a stored value that already points at the avatar
// route; otherwise it is served from the route like an uploaded image.
std::optional<std::string> stored_route_value(const std::optional<std::string>& stored) {
  if (!stored) return std::nullopt;
  const std::string_view trimmed = text::trim(*stored);
  if (trimmed.empty() || trimmed.find(kAvatarRoute) == std::string_view::npos) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace assistant_avatar

bool is_local_avatar_value(std::string_view value) {
  const std::string_view v = text::trim(value);
  if (v.empty()) return false;
  if (v.starts_with("file://")) return true;
  if (v.starts_with("/api/") || v.starts_with("/assets/")) return false;
  if (v.starts_with("//") || v.find("://") != std::string_view::npos) return false;
  if (v.starts_with("data:")) return false;
  if (v.size() >= 2 && v[1] == ':' && assistant_avatar::is_ascii_letter(v[0])) return true;
  return v.starts_with('/');
}

std::optional<std::string> assistant_avatar_response_value(std::string_view avatar_kind,
                                                           const std::optional<std::string>& stored_avatar,
                                                           std::string_view assistant_id) {
  using namespace assistant_avatar;
  if (avatar_kind == kUserAsset) return avatar_url(assistant_id);
  if (avatar_kind == kBuiltinAsset) {
    if (auto kept = stored_route_value(stored_avatar)) return kept;
    return avatar_url(assistant_id);
  }
  if (!stored_avatar) return std::nullopt;
  const std::string_view trimmed = text::trim(*stored_avatar);
  if (trimmed.empty()) return std::nullopt;
  const std::string lower = ascii_lower(trimmed);
  if (lower.starts_with("http://") || lower.starts_with("https://") || lower.starts_with("data:")) {
    return std::nullopt;
  }
  if (is_local_avatar_value(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> assistant_avatar_response_value_with_version(
    std::string_view avatar_kind, const std::optional<std::string>& stored_avatar, std::string_view assistant_id,
    std::int64_t version) {
  using namespace assistant_avatar;
  const auto versioned = [&] { return avatar_url(assistant_id) + "?v=" + std::to_string(version); };
  if (avatar_kind == kUserAsset) return versioned();
  if (avatar_kind == kBuiltinAsset) {
    if (auto kept = stored_route_value(stored_avatar)) return kept;
    return versioned();
  }
  return assistant_avatar_response_value(avatar_kind, stored_avatar, assistant_id);
}

}  // namespace kalvex::api

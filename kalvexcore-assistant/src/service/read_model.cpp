// The read model: a definition with its overlay, preferences and projection
// as the list entry and the detail record clients see; the list, the single
// and detail reads, and the avatar image of the avatar route.
#include <algorithm>
#include <map>
#include <unordered_map>

#include "kalvexcore-assistant/service.hpp"
#include "kalvexcore-assistant/service/codecs.hpp"
#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-db/agent_binding.hpp"
#include "support.hpp"

namespace kalvexcore_assistant {

namespace {

using kalvex::api::AssistantDetailResponse;
using kalvex::api::AssistantResponse;
using kalvex::api::AssistantSource;
using kalvex::db::AssistantDefinitionRow;
using kalvex::db::AssistantOverlayRow;

AssistantSource source_of(std::string_view source) {
  if (source == "builtin") return AssistantSource::Builtin;
  if (source == "generated") return AssistantSource::Generated;
  return AssistantSource::User;
}

std::expected<StrList, AssistantError> decode_list(const std::string& text) {
  return decode_str_list(std::optional<std::string>(text));
}

// Moves a decoded column into `into`; false, with the error kept, when it
// did not decode (callers chain these so that the first failure ends them).
template <class T>
bool decoded(std::expected<T, AssistantError>&& result, T& into, std::optional<AssistantError>& error) {
  if (!result) {
    error = std::move(result.error());
    return false;
  }
  into = std::move(*result);
  return true;
}

// Equal sort orders: the most recently used first, never used last.
bool listed_before(const AssistantResponse& a, const AssistantResponse& b) {
  if (a.sort_order != b.sort_order) return a.sort_order < b.sort_order;
  if (a.last_used_at.has_value() != b.last_used_at.has_value()) return a.last_used_at.has_value();
  return a.last_used_at && *a.last_used_at > *b.last_used_at;
}

}  // namespace

std::expected<AssistantResponse, AssistantError> AssistantService::definition_to_response(
    const AssistantDefinitionRow& definition, const std::optional<AssistantOverlayRow>& overlay,
    const AssistantRuntimeProjection& projection) const {
  AssistantResponse r;
  r.id = definition.assistant_id;
  r.source = source_of(definition.source);
  r.name = definition.name;
  r.internal_key = projection.internal_key;
  r.description = definition.description;
  if (definition.default_model_mode == kModeFixed && definition.default_model_value) {
    r.models.push_back(*definition.default_model_value);
  }
  std::optional<AssistantError> error;
  if (!decoded(decode_str_map(definition.name_i18n), r.name_i18n, error) ||
      !decoded(decode_str_map(definition.description_i18n), r.description_i18n, error)) {
    return std::unexpected(std::move(*error));
  }
  r.avatar = avatar_display_value(definition);

  const AssistantState state = assistant_state_for_definition(definition, overlay, *deps_.builtin);
  r.enabled = state.enabled;
  r.sort_order = state.sort_order;
  r.agent_id = projection.agent_id;
  r.agent = projection.agent;

  if (!decoded(decode_list(definition.default_skill_ids), r.enabled_skills, error) ||
      !decoded(decode_list(definition.custom_skill_names), r.custom_skill_names, error) ||
      !decoded(decode_list(definition.default_disabled_builtin_skill_ids), r.disabled_builtin_skills, error) ||
      !decoded(decode_list(definition.recommended_prompts), r.prompts, error) ||
      !decoded(decode_list_map(definition.recommended_prompts_i18n), r.prompts_i18n, error)) {
    return std::unexpected(std::move(*error));
  }

  r.last_used_at = state.last_used_at;
  r.agent_status = projection.agent_status;
  r.agent_status_message = projection.agent_status_message;
  r.team_selectable = projection.team_selectable;
  r.team_block_reason = projection.team_block_reason;
  r.deletable = projection.deletable;
  return r;
}

std::expected<AssistantDetailResponse, AssistantError> AssistantService::definition_to_detail_response(
    const AssistantDefinitionRow& definition, const std::optional<AssistantOverlayRow>& overlay,
    const std::optional<kalvex::db::AssistantPreferenceRow>& preferences, std::string rule_text,
    const AssistantRuntimeProjection& projection) const {
  AssistantDetailResponse d;
  d.id = definition.assistant_id;
  d.source = source_of(definition.source);

  std::optional<AssistantError> error;
  auto& capabilities = d.capabilities;
  StrList mcps;
  if (!decoded(decode_list(definition.default_skill_ids), capabilities.default_skill_ids, error) ||
      !decoded(decode_list(definition.custom_skill_names), capabilities.custom_skill_names, error) ||
      !decoded(decode_list(definition.default_disabled_builtin_skill_ids),
               capabilities.default_disabled_builtin_skill_ids, error) ||
      !decoded(decode_list(definition.default_mcp_ids), mcps, error)) {
    return std::unexpected(std::move(*error));
  }
  if (preferences) {
    auto& p = d.preferences;
    if (!decoded(decode_list(preferences->last_skill_ids), p.last_skill_ids, error) ||
        !decoded(decode_list(preferences->last_disabled_builtin_skill_ids), p.last_disabled_builtin_skill_ids, error) ||
        !decoded(decode_list(preferences->last_mcp_ids), p.last_mcp_ids, error)) {
      return std::unexpected(std::move(*error));
    }
    p.last_model_id = preferences->last_model_id;
    p.last_permission_value = preferences->last_permission_value;
    p.last_thought_level_value = preferences->last_thought_level_value;
  }

  d.profile.name = definition.name;
  if (!decoded(decode_str_map(definition.name_i18n), d.profile.name_i18n, error) ||
      !decoded(decode_str_map(definition.description_i18n), d.profile.description_i18n, error)) {
    return std::unexpected(std::move(*error));
  }
  d.profile.description = definition.description;
  d.profile.avatar = avatar_display_value(definition);

  const AssistantState state = assistant_state_for_definition(definition, overlay, *deps_.builtin);
  d.state = {state.enabled, state.sort_order, state.last_used_at};
  d.engine = {projection.agent_id, projection.agent};
  d.rules = {std::move(rule_text), definition.rule_resource_type};
  if (!decoded(decode_list(definition.recommended_prompts), d.prompts.recommended, error) ||
      !decoded(decode_list_map(definition.recommended_prompts_i18n), d.prompts.recommended_i18n, error)) {
    return std::unexpected(std::move(*error));
  }

  d.defaults.model = {definition.default_model_mode, definition.default_model_value};
  d.defaults.permission = {definition.default_permission_mode, definition.default_permission_value};
  d.defaults.thought_level = {definition.default_thought_level_mode, definition.default_thought_level_value};
  d.defaults.skills = {definition.default_skills_mode, capabilities.default_skill_ids};
  d.defaults.mcps = {definition.default_mcps_mode, std::move(mcps)};

  d.agent_status = projection.agent_status;
  d.agent_status_message = projection.agent_status_message;
  d.team_selectable = projection.team_selectable;
  d.team_block_reason = projection.team_block_reason;
  d.deletable = projection.deletable;
  return d;
}

Result<std::vector<AssistantResponse>> AssistantService::list() {
  auto agents = co_await reconcile_generated_assistants();
  if (!agents) co_return std::unexpected(std::move(agents.error()));
  auto definitions = co_await deps_.definitions->list();
  if (!definitions) {
    co_return std::unexpected(AssistantError::internal("list assistant definitions: " + definitions.error().message()));
  }
  auto overlays = co_await deps_.overlays->list();
  if (!overlays) {
    co_return std::unexpected(AssistantError::internal("list assistant overlays: " + overlays.error().message()));
  }
  std::unordered_map<std::string, AssistantOverlayRow> overlay_of;
  for (auto& o : *overlays) {
    std::string key = o.assistant_definition_id;
    overlay_of.emplace(std::move(key), std::move(o));
  }

  // One binding lookup per agent reference: most assistants share a few agents.
  std::map<std::string, std::optional<std::string>, std::less<>> backend_of;
  struct Listed {
    const AssistantDefinitionRow* definition;
    std::optional<AssistantOverlayRow> overlay;
    AssistantRuntimeProjection projection;
  };
  std::vector<Listed> listed;
  listed.reserve(definitions->size());
  for (const auto& definition : *definitions) {
    if (generated_definition_is_uninstalled(definition, *agents)) continue;
    std::optional<AssistantOverlayRow> overlay;
    if (auto it = overlay_of.find(definition.id); it != overlay_of.end()) overlay = it->second;
    const std::string_view reference = projection_agent_reference(definition, overlay);
    auto known = backend_of.find(reference);
    if (known == backend_of.end()) {
      auto binding = co_await kalvex::db::resolve_agent_binding(deps_.db, std::string(reference));
      if (!binding) {
        co_return std::unexpected(AssistantError::internal("resolve agent binding: " + binding.error().message()));
      }
      std::optional<std::string> backend;
      if (*binding) backend = std::move((*binding)->runtime_backend);
      known = backend_of.emplace(std::string(reference), std::move(backend)).first;
    }
    AssistantRuntimeProjection projection = assistant_projection_for_definition(
        definition, overlay, *agents, known->second, enabled_without_overlay(definition));
    listed.push_back({&definition, std::move(overlay), std::move(projection)});
  }

  // The mapping reads user avatar files: one blocking job for the whole list.
  auto map_all = [this, &listed]() -> std::expected<std::vector<AssistantResponse>, AssistantError> {
    std::vector<AssistantResponse> out;
    out.reserve(listed.size());
    for (const auto& l : listed) {
      auto response = definition_to_response(*l.definition, l.overlay, l.projection);
      if (!response) return std::unexpected(std::move(response.error()));
      out.push_back(std::move(*response));
    }
    return out;
  };
  auto responses = co_await kalvex::blocking(map_all);
  if (!responses) co_return std::unexpected(std::move(responses.error()));
  std::stable_sort(responses->begin(), responses->end(), listed_before);

  std::vector<std::string> keep;
  keep.reserve(responses->size());
  for (const auto& r : *responses) keep.push_back(r.id);
  if (auto cleaned = co_await deps_.legacy_overrides->delete_orphans(std::move(keep)); !cleaned) {
    kalvex::log::warn(detail::kServiceTarget, "override orphan cleanup failed: " + cleaned.error().message());
  }
  co_return std::move(*responses);
}

Result<AssistantService::ReadableAssistant> AssistantService::readable_assistant(std::string assistant_id) {
  auto agents = co_await reconcile_generated_assistants();
  if (!agents) co_return std::unexpected(std::move(agents.error()));
  auto definition = co_await deps_.definitions->get_by_assistant_id(assistant_id);
  if (!definition) co_return std::unexpected(AssistantError::from_db(definition.error()));
  // A generated assistant whose agent is gone does not exist for readers.
  if (!*definition || generated_definition_is_uninstalled(**definition, *agents)) {
    co_return std::unexpected(detail::assistant_not_found(assistant_id));
  }
  auto overlay = co_await deps_.overlays->get((*definition)->id);
  if (!overlay) co_return std::unexpected(AssistantError::from_db(overlay.error()));
  auto projection = co_await project_definition(**definition, *overlay, *agents);
  if (!projection) co_return std::unexpected(std::move(projection.error()));
  co_return ReadableAssistant{std::move(**definition), std::move(*overlay), std::move(*projection)};
}

Result<AssistantResponse> AssistantService::get(std::string assistant_id) {
  auto found = co_await readable_assistant(std::move(assistant_id));
  if (!found) co_return std::unexpected(std::move(found.error()));
  auto map = [&] { return definition_to_response(found->definition, found->overlay, found->projection); };
  co_return co_await kalvex::blocking(map);
}

Result<AssistantDetailResponse> AssistantService::get_detail(std::string assistant_id,
                                                             std::optional<std::string> locale) {
  auto found = co_await readable_assistant(assistant_id);
  if (!found) co_return std::unexpected(std::move(found.error()));
  auto preferences = co_await deps_.preferences->get(found->definition.id);
  if (!preferences) co_return std::unexpected(AssistantError::from_db(preferences.error()));
  const bool builtin = co_await classify_source(assistant_id) == AssistantSource::Builtin;
  auto map = [&]() -> std::expected<AssistantDetailResponse, AssistantError> {
    std::optional<std::string_view> requested;
    if (locale) requested = *locale;
    std::string rules = builtin ? read_builtin_rule_with_fallback(assistant_id, requested)
                                : read_user_rule_with_fallback(assistant_id, requested);
    return definition_to_detail_response(found->definition, found->overlay, *preferences, std::move(rules),
                                         found->projection);
  };
  co_return co_await kalvex::blocking(map);
}

boost::asio::awaitable<std::optional<AvatarAsset>> AssistantService::avatar_asset(std::string assistant_id) {
  if (co_await classify_source(assistant_id) == AssistantSource::Builtin) {
    auto read = [this, &assistant_id] { return deps_.builtin->avatar_asset(assistant_id); };
    co_return co_await kalvex::blocking(read);
  }
  auto definition = co_await deps_.definitions->get_by_assistant_id(assistant_id);
  // A failed lookup shows as no image.
  if (!definition || !*definition || (*definition)->avatar_type != "user_asset" || !(*definition)->avatar_value ||
      kalvex::text::is_blank(*(*definition)->avatar_value)) {
    co_return std::nullopt;
  }
  auto read = [this, name = *(*definition)->avatar_value] { return read_user_avatar_asset_by_filename(name); };
  co_return co_await kalvex::blocking(std::move(read));
}

}  // namespace kalvexcore_assistant

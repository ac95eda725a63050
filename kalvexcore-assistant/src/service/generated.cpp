// Generated assistants: one per agent that can serve as a plain assistant,
// kept in step with the agent catalogue on start-up and on every read.
#include <algorithm>
#include <limits>
#include <set>

#include "kalvexcore-assistant/service.hpp"
#include "kalvexcore-assistant/service/codecs.hpp"
#include "kalvexcore-common/id.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/text.hpp"
#include "support.hpp"

namespace kalvexcore_assistant {

namespace {

using kalvex::api::AgentManagementRow;
using kalvex::api::AgentManagementStatus;
using kalvex::api::AgentSource;
using kalvex::db::AssistantDefinitionRow;

bool eligible_for_generated_assistant(const AgentManagementRow& agent) {
  return agent.enabled && agent.installed &&
         (agent.agent_type == kalvex::AgentType::Acp || agent.agent_type == kalvex::AgentType::Kalvexng) &&
         agent.agent_source != AgentSource::Extension &&
         (agent.status == AgentManagementStatus::Online || agent.status == AgentManagementStatus::Unchecked);
}

std::int32_t clamp_to_i32(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

Result<std::vector<AgentManagementRow>> AssistantService::reconcile_generated_assistants() {
  if (!deps_.agent_catalog) co_return std::vector<AgentManagementRow>{};
  auto agents = co_await deps_.agent_catalog->list_management_agents();
  if (!agents) co_return std::unexpected(std::move(agents.error()));
  // One read of every definition (deleted ones too, for the identities) and
  // of the overlays; each agent's lookups are made in it.
  auto definitions = co_await deps_.definitions->list_including_deleted();
  if (!definitions) {
    co_return std::unexpected(AssistantError::internal("list assistant definitions for generated reconcile: " +
                                                       definitions.error().message()));
  }
  auto overlays = co_await deps_.overlays->list();
  if (!overlays) {
    co_return std::unexpected(AssistantError::internal("list assistant overlays for generated reconcile: " +
                                                       overlays.error().message()));
  }
  StoredAssistants stored{std::move(*definitions), std::move(*overlays)};
  co_return co_await reconcile_with_agents(stored, std::move(*agents));
}

Result<std::vector<AgentManagementRow>> AssistantService::reconcile_generated_assistants(StoredAssistants& stored) {
  if (!deps_.agent_catalog) co_return std::vector<AgentManagementRow>{};
  auto agents = co_await deps_.agent_catalog->list_management_agents();
  if (!agents) co_return std::unexpected(std::move(agents.error()));
  co_return co_await reconcile_with_agents(stored, std::move(*agents));
}

Result<std::vector<AgentManagementRow>> AssistantService::reconcile_with_agents(StoredAssistants& stored,
                                                                                std::vector<AgentManagementRow> agents) {
  std::set<std::string, std::less<>> generated_refs;
  for (const auto& d : stored.definitions) {
    if (!d.deleted_at && d.source == "generated" && d.source_ref) generated_refs.insert(*d.source_ref);
  }
  const bool has_generated = !generated_refs.empty();

  std::int64_t base_sort_order = 0;
  for (const auto& o : stored.overlays) base_sort_order = std::min<std::int64_t>(base_sort_order, o.sort_order);

  std::vector<const AgentManagementRow*> eligible;
  std::int64_t new_count = 0;
  for (const auto& agent : agents) {
    if (!eligible_for_generated_assistant(agent)) continue;
    eligible.push_back(&agent);
    if (!generated_refs.contains(agent.id)) ++new_count;
  }

  std::int64_t creation_counter = 0;
  for (const auto* agent : eligible) {
    auto done =
        co_await reconcile_generated_assistant(stored, new_count, *agent, creation_counter, base_sort_order, has_generated);
    if (!done) {
      kalvex::log::warn(detail::kServiceTarget, "skip dirty generated assistant during startup bootstrap",
                        {{"agent_id", agent->id}, {"error", done.error().to_string()}});
    }
  }
  co_return agents;
}

Result<void> AssistantService::reconcile_generated_assistant(StoredAssistants& stored, std::int64_t new_count,
                                                             const AgentManagementRow& agent,
                                                             std::int64_t& creation_counter,
                                                             std::int64_t base_sort_order, bool has_generated) {
  std::optional<AssistantDefinitionRow> existing;
  for (const auto& d : stored.definitions) {
    if (!d.deleted_at && d.source == "generated" && d.source_ref && *d.source_ref == agent.id) {
      existing = d;
      break;
    }
  }
  const DefinitionIdentity identity = stored.identity("generated", agent.id, "bare:" + agent.id);

  std::optional<std::string> icon;
  if (agent.icon && !kalvex::text::is_blank(*agent.icon)) icon = agent.icon;
  const std::string avatar_type = icon ? "emoji" : "none";

  kalvex::db::UpsertAssistantDefinitionParams params;
  bool changed = false;
  if (!existing) {
    params.id = identity.id;
    params.assistant_id = identity.assistant_id;
    params.source = "generated";
    params.owner_type = "system";
    params.source_ref = agent.id;
    params.name = agent.name;
    params.description = agent.description;
    params.avatar_type = avatar_type;
    params.avatar_value = icon;
    params.agent_id = agent.id;
    params.rule_resource_type = "user_file";
    params.rule_resource_ref = identity.assistant_id;
    params.default_model_mode = "auto";
    params.default_permission_mode = "auto";
    params.default_thought_level_mode = "auto";
    params.default_skills_mode = "fixed";
    params.default_mcps_mode = "auto";
    changed = true;
  } else {
    params = upsert_params_from_definition(*existing);
    // "auto" skills with nothing chosen mean nothing here: make them fixed.
    bool skills_reset = false;
    if (existing->default_skills_mode == "auto") {
      auto ids = decode_str_list(existing->default_skill_ids);
      if (!ids) co_return std::unexpected(std::move(ids.error()));
      skills_reset = ids->empty();
      if (skills_reset) {
        auto disabled = decode_str_list(existing->default_disabled_builtin_skill_ids);
        if (!disabled) co_return std::unexpected(std::move(disabled.error()));
        skills_reset = disabled->empty();
      }
    }
    changed = existing->name != agent.name || existing->avatar_type != avatar_type || existing->avatar_value != icon ||
              existing->agent_id != agent.id || existing->source_ref != agent.id ||
              existing->rule_resource_type != "user_file" || existing->rule_resource_ref != identity.assistant_id ||
              skills_reset;
    params.name = agent.name;
    params.avatar_type = avatar_type;
    params.avatar_value = icon;
    params.agent_id = agent.id;
    params.source_ref = agent.id;
    params.rule_resource_type = "user_file";
    params.rule_resource_ref = identity.assistant_id;
    if (skills_reset) params.default_skills_mode = "fixed";
  }
  if (changed) {
    auto written = co_await deps_.definitions->upsert(std::move(params));
    if (!written) {
      co_return std::unexpected(
          AssistantError::internal("upsert generated assistant definition: " + written.error().message()));
    }
    stored.put(std::move(*written));
  }
  if (existing || stored.has_overlay(identity.id)) co_return std::expected<void, AssistantError>();

  const std::int64_t counter = creation_counter++;
  // A fresh installation puts the new ones ahead of every assistant, in
  // catalogue order; later arrivals take their agent's own place.
  const std::int64_t sort_order =
      (has_generated || new_count == 0) ? agent.sort_order : counter - new_count + base_sort_order;
  kalvex::db::UpsertAssistantOverlayParams overlay_params;
  overlay_params.assistant_definition_id = identity.id;
  overlay_params.enabled = true;
  overlay_params.sort_order = clamp_to_i32(sort_order);
  auto overlay = co_await deps_.overlays->upsert(std::move(overlay_params));
  if (!overlay) {
    co_return std::unexpected(AssistantError::internal("upsert generated assistant overlay: " + overlay.error().message()));
  }
  stored.put(std::move(*overlay));
  co_return std::expected<void, AssistantError>();
}

Result<DefinitionIdentity> AssistantService::resolve_definition_identity(std::string source,
                                                                         std::optional<std::string> source_ref,
                                                                         std::string assistant_id) {
  if (source_ref) {
    auto by_ref = co_await deps_.definitions->get_by_source_ref_including_deleted(source, *source_ref);
    if (!by_ref) {
      co_return std::unexpected(
          AssistantError::internal("get assistant definition by source_ref: " + by_ref.error().message()));
    }
    if (*by_ref) co_return DefinitionIdentity{(*by_ref)->id, (*by_ref)->assistant_id};
  }
  auto by_key = co_await deps_.definitions->get_by_assistant_id_including_deleted(assistant_id);
  if (!by_key) {
    co_return std::unexpected(AssistantError::internal("get assistant definition by key: " + by_key.error().message()));
  }
  if (*by_key) co_return DefinitionIdentity{(*by_key)->id, (*by_key)->assistant_id};
  co_return DefinitionIdentity{kalvex::id::generate_prefixed_id("asstdef"), std::move(assistant_id)};
}

}  // namespace kalvexcore_assistant

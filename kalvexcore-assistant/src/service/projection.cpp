#include "kalvexcore-assistant/service/projection.hpp"

#include "kalvexcore-assistant/builtin.hpp"
#include "kalvexcore-common/record.hpp"

namespace kalvexcore_assistant {

namespace {

using kalvex::api::AgentManagementRow;
using kalvex::api::AgentManagementStatus;
using kalvex::api::AgentSource;

// Backend, then agent type, against the reference, then against the hint.
bool agent_matches(const AgentManagementRow& agent, std::string_view reference, std::string_view hint) {
  const std::string_view type = kalvex::enum_text(agent.agent_type);
  return (agent.backend && *agent.backend == reference) || type == reference ||
         (agent.backend && *agent.backend == hint) || type == hint;
}

template <class Pred>
const AgentManagementRow* first_agent(std::span<const AgentManagementRow> agents, Pred pred) {
  for (const auto& agent : agents) {
    if (pred(agent)) return &agent;
  }
  return nullptr;
}

std::optional<std::string> status_message(const AgentManagementRow& agent) {
  if (agent.last_check_error_message) return agent.last_check_error_message;
  return agent.last_check_guidance;
}

}  // namespace

AssistantState assistant_state_for_definition(const kalvex::db::AssistantDefinitionRow& definition,
                                              const std::optional<kalvex::db::AssistantOverlayRow>& overlay,
                                              const BuiltinAssistantRegistry& builtin) {
  const BuiltinAssistant* manifest = nullptr;
  if (definition.source == "builtin" && definition.source_ref) manifest = builtin.find(*definition.source_ref);
  AssistantState state;
  if (overlay) {
    state.enabled = overlay->enabled;
    state.sort_order = manifest ? manifest->sort_order : overlay->sort_order;
    state.last_used_at = overlay->last_used_at;
  } else {
    state.enabled = manifest ? manifest->default_enabled : true;
    state.sort_order = manifest ? manifest->sort_order : 0;
  }
  return state;
}

std::string_view projection_agent_reference(const kalvex::db::AssistantDefinitionRow& definition,
                                            const std::optional<kalvex::db::AssistantOverlayRow>& overlay) {
  if (overlay && overlay->agent_id_override) return *overlay->agent_id_override;
  return definition.agent_id;
}

AssistantRuntimeProjection assistant_projection_for_definition(
    const kalvex::db::AssistantDefinitionRow& definition, const std::optional<kalvex::db::AssistantOverlayRow>& overlay,
    std::span<const AgentManagementRow> agents, std::optional<std::string_view> runtime_backend,
    bool enabled_without_overlay) {
  const bool enabled = overlay ? overlay->enabled : enabled_without_overlay;
  const std::string_view reference = projection_agent_reference(definition, overlay);
  const std::string_view hint = runtime_backend ? *runtime_backend : reference;

  const AgentManagementRow* found = first_agent(agents, [&](const auto& a) { return a.id == reference; });
  if (definition.source == "generated") {
    if (!found && definition.source_ref) {
      found = first_agent(agents, [&](const auto& a) { return a.id == *definition.source_ref; });
    }
  } else if (!found) {
    found = first_agent(agents, [&](const auto& a) {
      return a.agent_source != AgentSource::Custom && agent_matches(a, reference, hint);
    });
    if (!found) found = first_agent(agents, [&](const auto& a) { return agent_matches(a, reference, hint); });
  }

  AssistantRuntimeProjection p;
  p.deletable = definition.source != "builtin" && definition.source != "generated";
  if (!found) {
    p.agent_id = std::string(reference);
    p.agent_status = AgentManagementStatus::Missing;
    p.team_block_reason = enabled ? "This assistant's agent could not be resolved." : "Assistant is disabled.";
    return p;
  }
  p.agent_id = found->id;
  p.agent = kalvex::api::AssistantAgentResponse{found->agent_type, found->agent_source, found->backend};
  p.agent_status = found->status;
  p.agent_status_message = status_message(*found);
  p.internal_key = found->internal_key;
  if (!enabled) {
    p.team_block_reason = "Assistant is disabled.";
  } else if (found->status == AgentManagementStatus::Missing) {
    p.team_block_reason = "This assistant's agent is not installed.";
  } else if (found->status == AgentManagementStatus::Offline) {
    p.team_block_reason = p.agent_status_message.value_or("This assistant's agent is unavailable.");
  } else if (!found->team_capable) {
    p.team_block_reason = "This assistant's agent does not support team mode.";
  } else {
    p.team_selectable = true;
  }
  return p;
}

bool generated_definition_is_uninstalled(const kalvex::db::AssistantDefinitionRow& definition,
                                         std::span<const AgentManagementRow> agents) {
  if (definition.source != "generated") return false;
  if (agents.empty()) return true;
  const auto* agent = first_agent(agents, [&](const auto& a) {
    return a.id == definition.agent_id || (definition.source_ref && a.id == *definition.source_ref);
  });
  return !agent || !agent->installed;
}

}  // namespace kalvexcore_assistant

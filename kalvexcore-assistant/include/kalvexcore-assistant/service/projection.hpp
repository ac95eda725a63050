#pragma once
// Where an assistant runs, computed on every read and never stored: its
// definition (and the overlay's agent override) names an agent by reference
// (an agent id, an internal key, a back-end name or an agent type); the
// projection finds that agent among the managed ones and says whether a
// team may spawn the assistant, and why not.
//
//   auto p = assistant_projection_for_definition(def, overlay, agents, binding_backend, enabled_without_overlay);
//   if (!p.team_selectable) show(*p.team_block_reason);
//
// Pure functions: they only read their arguments.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "api-types/agent_discovery.hpp"
#include "api-types/assistant.hpp"
#include "kalvexcore-db/models/assistants.hpp"

namespace kalvexcore_assistant {

class BuiltinAssistantRegistry;

struct AssistantRuntimeProjection {
  std::string agent_id;  // the resolved agent's id, else the reference unchanged
  std::optional<kalvex::api::AssistantAgentResponse> agent;
  std::optional<std::string> agent_status_message;
  std::optional<std::string> team_block_reason;
  std::optional<std::string> internal_key;
  kalvex::api::AgentManagementStatus agent_status = kalvex::api::AgentManagementStatus::Missing;
  bool team_selectable = false;
  bool deletable = false;
  friend bool operator==(const AssistantRuntimeProjection&, const AssistantRuntimeProjection&) = default;
};

// An assistant's enabled flag, sort order and last use as every reader shows
// them: the overlay's values, except that a builtin found in the manifest
// always takes the manifest's sort order; without an overlay a builtin
// found in the manifest starts as the manifest's default-enabled flag says,
// anything else enabled with sort order 0.
struct AssistantState {
  bool enabled = true;
  std::int32_t sort_order = 0;
  std::optional<std::int64_t> last_used_at;
  friend bool operator==(const AssistantState&, const AssistantState&) = default;
};
AssistantState assistant_state_for_definition(const kalvex::db::AssistantDefinitionRow& definition,
                                              const std::optional<kalvex::db::AssistantOverlayRow>& overlay,
                                              const BuiltinAssistantRegistry& builtin);

// The overlay's agent override when there is one, else the definition's agent.
std::string_view projection_agent_reference(const kalvex::db::AssistantDefinitionRow& definition,
                                            const std::optional<kalvex::db::AssistantOverlayRow>& overlay);

// `agents` in the catalogue's order (sort order, then name); the first match
// of each pass wins. `runtime_backend` is the back end of the reference's
// binding when the caller has one. `enabled_without_overlay` is what an
// assistant without overlay counts as (assistant_state_for_definition), so
// that a builtin that starts disabled is not offered to teams.
AssistantRuntimeProjection assistant_projection_for_definition(
    const kalvex::db::AssistantDefinitionRow& definition, const std::optional<kalvex::db::AssistantOverlayRow>& overlay,
    std::span<const kalvex::api::AgentManagementRow> agents, std::optional<std::string_view> runtime_backend,
    bool enabled_without_overlay = true);

// A generated assistant whose agent is gone or not installed (its own
// agent_id or source_ref; an overlay override does not count). Readers leave
// it out and treat it as not found.
bool generated_definition_is_uninstalled(const kalvex::db::AssistantDefinitionRow& definition,
                                         std::span<const kalvex::api::AgentManagementRow> agents);

}  // namespace kalvexcore_assistant

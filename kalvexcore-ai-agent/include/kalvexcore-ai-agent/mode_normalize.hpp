#pragma once
// The mode id to ask an agent for, from the mode a user or a stored session
// requested: full-access aliases become the agent's own no-prompt mode, and
// codex takes "auto" for its default modes.
#include <string>
#include <string_view>
#include <vector>

#include "api-types/agent_discovery.hpp"

namespace kalvexcore_ai_agent::mode_normalize {

std::string normalize_requested_mode(const kalvex::api::AgentMetadata& agent, std::string_view requested);

// The same, preferring a codex full-access value that the agent's "mode"
// option actually offers.
std::string normalize_requested_mode_for_available_values(const kalvex::api::AgentMetadata& agent,
                                                          std::string_view requested,
                                                          const std::vector<std::string>& selectable);

}  // namespace kalvexcore_ai_agent::mode_normalize

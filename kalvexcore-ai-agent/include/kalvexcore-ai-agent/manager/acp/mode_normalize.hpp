#pragma once
// Small text rules of the ACP agent manager: requested modes in the server's
// vocabulary turned into an agent's own mode ids, provider references on
// model ids, and the one line of an agent's standard error that explains a
// failure.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api-types/agent_discovery.hpp"

namespace kalvexcore_ai_agent::acp_agent {

namespace mode_normalize {

bool is_codex_full_access_semantic_value(std::string_view mode);
// The mode id to ask the agent for (possibly empty), from its catalogue
// entry's `backend` and `yolo_id`.
std::string normalize_requested_mode(const kalvex::api::AgentMetadata& metadata, std::string_view requested);
std::string normalize_requested_mode_for_available_values(const kalvex::api::AgentMetadata& metadata,
                                                          std::string_view requested,
                                                          const std::vector<std::string>& offered);

}  // namespace mode_normalize

namespace agent_reconcile {

// "__provider__:<provider>:<model>" gives "<model>"; anything else is kept.
std::string strip_provider_ref_prefix(std::string model_id);

}  // namespace agent_reconcile

namespace stderr_error_extractor {

// Without the ESC "[" ... letter sequences.
std::string strip_ansi(std::string_view text);
bool matches_allowlist(std::string_view lowered);
// The explaining message of an agent's standard error, at most 240
// characters, or nothing.
std::optional<std::string> extract_error_message(std::string_view stderr_text);

}  // namespace stderr_error_extractor

}  // namespace kalvexcore_ai_agent::acp_agent

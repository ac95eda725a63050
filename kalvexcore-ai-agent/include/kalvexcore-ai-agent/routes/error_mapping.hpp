#pragma once
// The HTTP form of agent-layer errors.
#include <string>

#include "kalvexcore-ai-agent/error.hpp"
#include "kalvexcore-common/error.hpp"

namespace kalvexcore_ai_agent::routes::error_mapping {

// Never fails and never loses the kind: every error ends as one ApiError.
kalvex::ApiError agent_error_to_api_error(AgentError error);

// A short text without internal detail.
std::string acp_error_public_message(const protocol::AcpError& error);

}  // namespace kalvexcore_ai_agent::routes::error_mapping

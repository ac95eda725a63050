#pragma once
// The ACP agent's "acp-final-input" dump of one prompt turn, written when the
// server runs with dump-prompts; a failure is only logged.
#include <string>

#include "kalvexcore-ai-agent/factory/acp_session_params.hpp"
#include "kalvexcore-ai-agent/types.hpp"
#include "kalvexcore-common/json.hpp"

namespace kalvexcore_ai_agent::factory {

void dump_acp_final_input(const AcpSessionParams& params, const std::string& session_id, const SendMessageData& message,
                          const std::string& final_prompt);

// The dump's resolved context, secrets redacted.
kalvex::json acp_resolved_context(const AcpSessionParams& params);

}  // namespace kalvexcore_ai_agent::factory

#pragma once
// AcpSessionParams: the read-only parameters of one ACP agent's sessions,
// assembled once per build and shared by the agent manager and its tasks.
#include <optional>
#include <string>
#include <vector>

#include "api-types/agent_build_extra.hpp"
#include "api-types/agent_discovery.hpp"
#include "kalvexcore-ai-agent/agent_command.hpp"
#include "kalvexcore-ai-agent/protocol/acp_schema.hpp"
#include "kalvexcore-db/repos/acp_sessions.hpp"

namespace kalvexcore_ai_agent::factory {

struct AcpSessionParams {
  kalvex::api::AgentMetadata metadata;  // the catalogue entry
  CommandSpec command;                  // after launch policy and injections
  kalvex::api::AcpBuildExtra extra;     // with the back end set by the build
  std::string conversation_id;
  std::string cwd;  // the workspace path
  bool is_custom = false;
  std::optional<kalvex::db::PersistedSessionState> persisted_state;
  std::vector<::kalvexcore_ai_agent::acp::McpServer> mcp_servers;  // team bridge first
  std::string data_dir;
  std::optional<std::string> preset_context;  // trimmed; none when empty
  bool dump_prompts = false;

  // "session/new" with the workspace and the MCP servers; nothing else set.
  ::kalvexcore_ai_agent::acp::NewSessionRequest new_session_request() const;
};

}  // namespace kalvexcore_ai_agent::factory

#pragma once
// The per-agent launch policy, applied to the resolved command before the
// agent process starts: codex sandbox arguments, the gemini CLI's trusted
// folder for the workspace, the conversation's agent environment, and for
// claude the provider environment chosen in cc-switch. Never fails: problems
// are logged and that step is skipped.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "api-types/agent_build_extra.hpp"
#include "api-types/agent_discovery.hpp"
#include "kalvexcore-ai-agent/agent_command.hpp"
#include "kalvexcore-db/repos/acp_sessions.hpp"

namespace kalvexcore_ai_agent::factory {

struct LaunchPolicyContext {
  const kalvex::api::AgentMetadata& agent;
  const kalvex::api::AcpBuildExtra& extra;
  const std::vector<EnvVar>& agent_env;  // the conversation's agent environment
  const std::optional<kalvex::db::PersistedSessionState>& persisted_state;
};

void apply_acp_launch_policy(CommandSpec& command, const LaunchPolicyContext& context);

void push_codex_config_arg(CommandSpec& command, std::string setting);

// Registers the workspace in the gemini CLI's trusted-folders file. A file
// that is not a JSON object is left untouched; every entry of the file is
// kept; the write goes through a temporary sibling and a rename, one at a
// time in this process.
void ensure_gemini_workspace_trust(const CommandSpec& command, const kalvex::api::AgentMetadata& agent);

void append_claude_provider_env(CommandSpec& command);

// The trusted-folders file the gemini step uses for this agent, if any.
std::optional<std::filesystem::path> gemini_trusted_folders_path(const kalvex::api::AgentMetadata& agent);

}  // namespace kalvexcore_ai_agent::factory

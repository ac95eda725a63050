#pragma once
// The per-conversation build input of an agent: which back end to build with
// its own input, the conversation and workspace, the provider choice, the
// agent environment and the team binding.
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api-types/agent_build_extra.hpp"
#include "api-types/team_mcp.hpp"
#include "kalvexcore-ai-agent/agent_command.hpp"
#include "kalvexcore-common/types.hpp"
#include "kalvexcore-db/repos/acp_sessions.hpp"

namespace kalvexcore_ai_agent {

// The ACP part of the build input.
struct AcpSessionBuildContext {
  // The stored runtime state of the conversation's ACP session.
  std::optional<kalvex::db::PersistedSessionState> persisted_state;
  kalvex::api::AcpBuildExtra extra;
  std::optional<kalvex::api::TeamSessionBinding> team;  // the team tools arrive through `extra`
  std::optional<std::string> session_id;                // the remembered ACP session id
};

// The built-in engine's part of the build input; read by its own builder.
struct KalvexngSessionBuildContext {
  kalvex::api::KalvexngBuildExtra extra;
  std::optional<kalvex::api::TeamSessionBinding> team;
};

// Which back end to build; boxed so the options stay cheap to move.
using AgentSessionKind =
    std::variant<std::shared_ptr<AcpSessionBuildContext>, std::shared_ptr<KalvexngSessionBuildContext>>;

struct ConversationContext {
  std::string conversation_id;
  std::string user_id;  // the owning user
  // Filled by the conversation layer; not read by the builders.
  std::optional<std::string> source;
  std::string agent_type;
};

struct WorkspaceContext {
  std::string path;
  std::string extra_workspace;  // filled by the conversation layer
  bool is_custom = false;       // the user chose the workspace
};

struct AgentSessionContext {
  AgentSessionKind kind;
  ConversationContext conversation;
  WorkspaceContext workspace;
  kalvex::ProviderWithModel provider;  // read by the built-in engine's build
  std::vector<std::string> skills;     // filled by the conversation layer
  std::vector<EnvVar> env;             // added to the agent process, in order
  std::optional<kalvex::api::TeamSessionBinding> team_binding;

  const AcpSessionBuildContext* acp() const {
    auto* p = std::get_if<std::shared_ptr<AcpSessionBuildContext>>(&kind);
    return p ? p->get() : nullptr;
  }
};

}  // namespace kalvexcore_ai_agent

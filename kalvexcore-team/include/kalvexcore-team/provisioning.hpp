#pragma once
// Member conversations: which agent a member runs (kind, permission mode,
// model, the engine's provider), its team binding in the conversation's
// extra JSON, storing a spawned member, and how a member reaches the team
// tools, written into its conversation when its runtime is attached.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api-types/team.hpp"
#include "api-types/team_mcp.hpp"
#include "api-types/team_tools.hpp"
#include "kalvexcore-ai-agent/task_manager.hpp"
#include "kalvexcore-db/repos/agent_metadata.hpp"
#include "kalvexcore-db/repos/assistants.hpp"
#include "kalvexcore-db/repos/providers.hpp"
#include "kalvexcore-db/repos/teams.hpp"
#include "kalvexcore-team/model.hpp"
#include "kalvexcore-team/ports.hpp"

namespace kalvexcore_team {

namespace spawn_support {

// "acp" and "kalvexng" only; other known kinds are retired for new members.
TeamResult<kalvex::AgentType> parse_agent_type(std::string_view backend);
// The mode in which a new member's agent asks for no permission.
std::string session_mode_for_backend(std::string_view backend, kalvex::AgentType type,
                                     const kalvex::db::AgentMetadataRow* row);
std::optional<kalvex::db::AgentMetadataRow> find_acp_backend_metadata(
    const std::vector<kalvex::db::AgentMetadataRow>& rows, std::string_view backend);
boost::asio::awaitable<TeamResult<std::optional<kalvex::db::AgentMetadataRow>>> acp_backend_metadata(
    std::shared_ptr<kalvex::db::IAgentMetadataRepository> repo, std::string backend);
// The model a backend uses when nothing else chooses one; never fails.
boost::asio::awaitable<std::optional<std::string>> default_model_for_backend(
    std::shared_ptr<kalvex::db::IAgentMetadataRepository> agents, std::shared_ptr<kalvex::db::IProviderRepository> providers,
    std::string backend);
// The spawned member's backend and model: the catalogue's backend, the
// assistant's pinned model, else the backend's default, else `fallback_model`.
boost::asio::awaitable<TeamResult<std::pair<std::string, std::string>>> resolve_spawn_backend_and_model(
    std::shared_ptr<TeamAssistantCatalogPort> catalog, std::shared_ptr<kalvex::db::IAgentMetadataRepository> agents,
    std::shared_ptr<kalvex::db::IProviderRepository> providers,
    std::shared_ptr<kalvex::db::IAssistantDefinitionRepository> definitions, std::string assistant_id,
    std::string fallback_model);

}  // namespace spawn_support

namespace service {
// Sets "workspace" to the text as given when it is not blank.
void inherit_team_workspace(kalvex::json& extra, const std::string& workspace);
}  // namespace service

struct NewAgentProvisioning {
  std::string user_id;
  std::string team_id;
  std::string slot_id;
  std::string name;
  std::string backend;
  std::string model;
  std::optional<std::string> assistant_id;
  std::optional<std::string> workspace;
  std::optional<std::string> session_mode;
  TeammateRole role = TeammateRole::Teammate;
};

struct PersistSpawnedAgentRequest {
  std::string user_id;
  std::string team_id;
  std::string slot_id;
  std::string name;
  std::string backend;
  std::string model;
  std::optional<std::string> assistant_id;
};

using kalvex::api::TeamToolTransport;
inline std::string_view teammate_role_text(TeammateRole role) { return role == TeammateRole::Lead ? "lead" : "teammate"; }
std::string_view transport_log_name(TeamToolTransport transport);  // "Mcp", "CliAssumed"

class TeamAgentProvisioner {
 public:
  TeamAgentProvisioner(std::shared_ptr<kalvex::db::ITeamRepository> teams,
                       std::shared_ptr<kalvex::db::IAgentMetadataRepository> agents,
                       std::shared_ptr<TeamAssistantCatalogPort> catalog,
                       std::shared_ptr<kalvex::db::IProviderRepository> providers,
                       std::shared_ptr<TeamConversationProvisioningPort> conversations)
      : teams_(std::move(teams)),
        agents_(std::move(agents)),
        catalog_(std::move(catalog)),
        providers_(std::move(providers)),
        conversations_(std::move(conversations)) {}

  // "lead"/"leader" or "teammate" after trimming, case-sensitive.
  static TeamResult<TeammateRole> normalized_role(std::string_view role_text);
  static std::optional<std::string> effective_assistant_id(const std::optional<std::string>& id);
  boost::asio::awaitable<TeamResult<std::string>> resolve_requested_backend(std::optional<std::string> backend,
                                                                            std::optional<std::string> assistant_id);
  static kalvex::json build_team_extra(const std::string& team_id, const std::string& slot_id, TeammateRole role,
                                       const std::string& backend, const std::string& model,
                                       const std::optional<std::string>& assistant_id,
                                       const std::optional<std::string>& workspace, kalvex::AgentType type,
                                       const kalvex::db::AgentMetadataRow* row,
                                       const std::optional<std::string>& session_mode);
  // The new conversation's id and the workspace the conversation layer reports.
  boost::asio::awaitable<TeamResult<TeamConversationCreated>> create_team_conversation_for_agent(
      NewAgentProvisioning request);
  boost::asio::awaitable<TeamResult<TeamAgent>> provision_new_agent(NewAgentProvisioning request);
  boost::asio::awaitable<std::optional<std::pair<std::string, std::string>>> first_enabled_provider();

  // The caller holds the team's lock: the member list is read and written back whole.
  boost::asio::awaitable<TeamResult<TeamAgent>> persist_spawned_agent(PersistSpawnedAgentRequest request);
  // A teammate the user adds: role, workspace, backend, conversation, stored list.
  boost::asio::awaitable<TeamResult<TeamAgent>> add_agent(std::string user_id, kalvex::db::TeamRow row, Team team,
                                                          kalvex::api::AddAgentRequest request);
  boost::asio::awaitable<TeamResult<void>> persist_agents(std::string team_id, std::vector<TeamAgent> agents,
                                                          TeamAgent new_agent);
  boost::asio::awaitable<TeamResult<std::optional<kalvex::json>>> agent_capabilities(std::string backend);
  boost::asio::awaitable<TeamResult<TeamToolTransport>> team_tool_transport(TeamAgent agent);
  // Writes the member's team-tool settings, then stops its agent so the next
  // turn builds it with them.
  boost::asio::awaitable<TeamResult<TeamToolTransport>> attach_agent_process(
      TeamAgent agent, kalvex::api::TeamMcpStdioConfig config,
      std::shared_ptr<kalvexcore_ai_agent::IWorkerTaskManager> tasks);
  boost::asio::awaitable<TeamResult<void>> write_team_mcp_runtime_config(TeamAgent agent,
                                                                         kalvex::api::TeamMcpStdioConfig config);
  boost::asio::awaitable<TeamResult<void>> write_team_cli_runtime_config(TeamAgent agent);
  // A member without a running agent: "session_mode" in its conversation's
  // extra and the ACP runtime mode, so its agent starts in that mode.
  boost::asio::awaitable<TeamResult<void>> update_session_mode_seed(TeamAgent member, std::string mode);

 private:
  struct AgentKind {
    kalvex::AgentType type = kalvex::AgentType::Acp;
    std::optional<kalvex::db::AgentMetadataRow> row;
  };
  boost::asio::awaitable<TeamResult<AgentKind>> agent_kind(std::string backend);
  boost::asio::awaitable<kalvex::ProviderWithModel> choose_provider(std::string backend, std::string model);
  boost::asio::awaitable<TeamResult<void>> write_runtime_config(TeamAgent agent, kalvex::json stdio,
                                                                std::string_view failure_text);

  std::shared_ptr<kalvex::db::ITeamRepository> teams_;
  std::shared_ptr<kalvex::db::IAgentMetadataRepository> agents_;
  std::shared_ptr<TeamAssistantCatalogPort> catalog_;
  std::shared_ptr<kalvex::db::IProviderRepository> providers_;
  std::shared_ptr<TeamConversationProvisioningPort> conversations_;
};

}  // namespace kalvexcore_team

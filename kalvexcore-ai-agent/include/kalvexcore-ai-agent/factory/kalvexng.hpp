#pragma once
// The built-in engine's builder: one conversation's engine agent from the
// server's own records (the team tool bridge, the user's and the
// conversation's MCP servers, the provider record with its decrypted key, the
// saved session) handed to KalvexngAgentManager::create.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api-types/agent_build_extra.hpp"
#include "api-types/team_mcp.hpp"
#include "kalvex-config/tables.hpp"
#include "kalvexcore-ai-agent/factory/factory.hpp"
#include "kalvexcore-db/repos/mcp_servers.hpp"
#include "kalvexcore-runtime/node_runtime.hpp"

namespace kalvexcore_ai_agent::factory::kalvexng {

using McpServerTable = std::map<std::string, kalvex_config::McpServerConfig>;

// Where the engine keeps every conversation's saved session, one directory
// per conversation id (the session store's layout).
inline std::filesystem::path session_store_dir(const std::filesystem::path& data_dir) {
  return data_dir / "kalvexng-sessions";
}

// The builder slot of AgentFactoryDeps.
boost::asio::awaitable<AgentResult<AgentInstance>> build(KalvexngSessionBuildContext context, FactoryContext factory,
                                                         kalvex::ProviderWithModel provider,
                                                         std::shared_ptr<const AgentFactoryDeps> deps);

// The table holding only the team tool bridge "kalvexcore-team", or nothing.
McpServerTable resolve_mcp_servers(const std::optional<kalvex::api::TeamMcpStdioConfig>& team);

// The user's stored servers (the ids the conversation names, else every
// enabled one; never built-in ones); failures are logged and skipped.
boost::asio::awaitable<McpServerTable> load_user_mcp_servers(
    std::string conversation_id, std::shared_ptr<kalvex::db::IMcpServerRepository> repo,
    std::optional<std::vector<std::string>> ids,
    const kalvexcore_runtime::node_runtime::NodeRuntimeProgressReporter* reporter);

// Adds the conversation's own servers, each replacing an entry of its name.
boost::asio::awaitable<void> merge_session_snapshot_mcp_servers(
    std::string conversation_id, McpServerTable& table, std::vector<kalvex::api::SessionMcpServer> servers,
    const kalvexcore_runtime::node_runtime::NodeRuntimeProgressReporter* reporter);

boost::asio::awaitable<std::expected<kalvex_config::McpServerConfig, std::string>> row_to_mcp_server_config(
    kalvex::db::McpServerRow row, const kalvexcore_runtime::node_runtime::NodeRuntimeProgressReporter* reporter);
boost::asio::awaitable<std::expected<kalvex_config::McpServerConfig, std::string>> session_server_to_mcp_server_config(
    kalvex::api::SessionMcpServer server,
    const kalvexcore_runtime::node_runtime::NodeRuntimeProgressReporter* reporter);

// The system prompt with the preset rules after it ("{}\n\n{}").
std::optional<std::string> compose_system_prompt(const std::optional<std::string>& system_prompt,
                                                 const std::optional<std::string>& preset_rules);

}  // namespace kalvexcore_ai_agent::factory::kalvexng

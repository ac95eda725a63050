#pragma once
// Turning an agent's catalogue entry into a concrete launch: the managed ACP
// bridges of the builtin "claude" and "codex" agents, configured commands
// (explicit paths, node/npm/npx through the managed Node.js, PATH lookups),
// release-pinned npx packages and the agent's Node.js. Installation progress
// goes out as "runtime.statusChanged" with the conversation as scope.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "api-types/agent_discovery.hpp"
#include "kalvexcore-ai-agent/agent_command.hpp"
#include "kalvexcore-ai-agent/error.hpp"
#include "kalvexcore-ai-agent/protocol/acp_schema.hpp"
#include "kalvexcore-realtime/event_bus.hpp"
#include "kalvexcore-runtime/acp_tool_runtime.hpp"
#include "kalvexcore-runtime/node_runtime.hpp"

namespace kalvexcore_ai_agent::factory {

boost::asio::awaitable<std::expected<CommandSpec, AgentError>> resolve_agent_command_spec(
    kalvex::api::AgentMetadata agent, std::string conversation_id, std::string workspace,
    std::shared_ptr<kalvex::realtime::EventBroadcaster> events);

boost::asio::awaitable<std::expected<CommandSpec, AgentError>> resolve_builtin_managed_acp_command_spec(
    kalvex::api::AgentMetadata agent, std::string conversation_id, std::string workspace,
    std::shared_ptr<kalvex::realtime::EventBroadcaster> events, kalvexcore_runtime::acp_tool_runtime::ManagedAcpToolId tool);

// The command of a stdio MCP server, resolved like an agent command.
struct StdioLaunch {
  std::string command;
  std::vector<std::string> args;
  std::vector<::kalvexcore_ai_agent::acp::EnvVariable> env;
};
// Progress of a managed Node.js preparation goes to `reporter` when given.
boost::asio::awaitable<std::expected<StdioLaunch, std::string>> ensure_stdio_launch(
    std::string command, std::vector<std::string> args, std::vector<EnvVar> env,
    const kalvexcore_runtime::node_runtime::NodeRuntimeProgressReporter* reporter = nullptr);

// The declared Node.js requirement served by the managed runtime: its bin
// directory, or the BadRequest/Internal error naming the agent.
boost::asio::awaitable<std::expected<std::filesystem::path, AgentError>> declared_node_runtime_bin(
    const std::string& agent_name, const std::string& requirement,
    const kalvexcore_runtime::node_runtime::NodeRuntimeProgressReporter& reporter);

}  // namespace kalvexcore_ai_agent::factory

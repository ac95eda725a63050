#pragma once
// The MCP servers an ACP session is offered: the team tool bridge first, then
// the user's MCP server records (those the conversation names, else all
// enabled ones), then the servers stored with the conversation. A server the
// agent cannot take, or that cannot be converted, is logged and left out;
// nothing here fails a build.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api-types/agent_build_extra.hpp"
#include "api-types/agent_discovery.hpp"
#include "kalvexcore-ai-agent/agent_command.hpp"
#include "kalvexcore-ai-agent/factory/acp_session_params.hpp"
#include "kalvexcore-ai-agent/protocol/acp_schema.hpp"
#include "kalvexcore-common/json.hpp"
#include "kalvexcore-db/repos/mcp_servers.hpp"

namespace kalvexcore_ai_agent::factory {

struct McpCapabilities {
  bool stdio = true;
  bool http = false;
  bool sse = false;
  friend bool operator==(const McpCapabilities&, const McpCapabilities&) = default;
};

// The MCP flags of an agent's capabilities JSON; none given: stdio only.
McpCapabilities parse_acp_mcp_capabilities(const std::optional<kalvex::json>& capabilities);
// Whether the flags admit a transport type ("stdio", "http", "streamable_http", "sse").
bool transport_supported(const McpCapabilities& caps, std::string_view transport_type);

// The user's stored rows an agent is offered: those of `ids` (deleted and
// disabled ones included), else every enabled one; never built-in ones. A
// failed read is logged under `log_target` and offers none.
boost::asio::awaitable<std::vector<kalvex::db::McpServerRow>> list_user_mcp_rows(
    std::string conversation_id, std::shared_ptr<kalvex::db::IMcpServerRepository> repo,
    std::optional<std::vector<std::string>> ids, std::string_view log_target);

boost::asio::awaitable<std::vector<::kalvexcore_ai_agent::acp::McpServer>> load_user_mcp_servers(
    std::string conversation_id, std::shared_ptr<kalvex::db::IMcpServerRepository> repo,
    std::optional<std::vector<std::string>> ids, McpCapabilities caps);

boost::asio::awaitable<std::expected<::kalvexcore_ai_agent::acp::McpServer, std::string>> row_to_sdk_mcp_server(kalvex::db::McpServerRow row);
boost::asio::awaitable<std::expected<::kalvexcore_ai_agent::acp::McpServer, std::string>> session_server_to_sdk_mcp_server(
    kalvex::api::SessionMcpServer server);
// Session servers in order; unsupported or failed ones are logged and skipped.
boost::asio::awaitable<std::vector<::kalvexcore_ai_agent::acp::McpServer>> convert_session_mcp_servers(
    std::string conversation_id, std::vector<kalvex::api::SessionMcpServer> servers, McpCapabilities caps);

// A stored server row's transport, read the same way for ACP agents and the
// built-in engine; only string members of "env" and "headers" are kept.
struct StoredMcpTransport {
  enum class Kind { Stdio, Sse, Http, Unknown };
  Kind kind = Kind::Unknown;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string url;
  std::map<std::string, std::string> headers;
};
// Fails with "invalid transport_config JSON: …", "stdio: missing command" or
// "sse|http: missing url"; an unknown type is `Kind::Unknown`, worded by the caller.
std::expected<StoredMcpTransport, std::string> read_stored_mcp_transport(const kalvex::db::McpServerRow& row);
// The same on a parsed config (the MCP records parse it themselves, to tell
// a JSON failure from a transport failure).
std::expected<StoredMcpTransport, std::string> read_stored_mcp_transport(std::string_view transport_type,
                                                                          const kalvex::json& config);

namespace acp_assembler {

std::vector<::kalvexcore_ai_agent::acp::McpServer> resolve_mcp_servers(const kalvex::api::AcpBuildExtra& extra,
                                                std::vector<::kalvexcore_ai_agent::acp::McpServer> servers);

struct AssembleInput {
  kalvex::api::AgentMetadata metadata;
  CommandSpec command;
  kalvex::api::AcpBuildExtra extra;
  std::string conversation_id;
  std::string cwd;
  bool is_custom = false;
  std::optional<kalvex::db::PersistedSessionState> persisted_state;
  std::vector<::kalvexcore_ai_agent::acp::McpServer> mcp_servers;  // user then session servers
  std::string data_dir;
  bool dump_prompts = false;
};
AcpSessionParams assemble_acp_params(AssembleInput input);

}  // namespace acp_assembler

}  // namespace kalvexcore_ai_agent::factory

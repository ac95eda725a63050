#pragma once
// The MCP servers of one engine: all connected at once, each under its own
// start-up limit, with the handshake and the tool list read; the servers that
// connected are then used for tool calls and resources. Shared by the tool
// proxies and skill loading; dropping the last share drops every transport
// (stdio servers are killed with their process groups, SSE streams closed).
//
//   auto manager = co_await McpManager::connect_all(config.mcp.servers);   // never fails
//   auto result = co_await manager->call_tool("docs", "search", args);
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kalvex-config/tables.hpp"
#include "kalvex-mcp/transports.hpp"

namespace kalvex_mcp {

using kalvex_config::McpServerConfig;

struct McpServer {
  std::string name;
  std::vector<McpToolDef> tools;
  std::shared_ptr<McpTransport> transport;
  bool supports_resources = false;
};

class McpManager {
 public:
  // Every server in parallel; failures are logged ("mcp server connection
  // failed") and left out.
  static boost::asio::awaitable<std::shared_ptr<McpManager>> connect_all(
      std::map<std::string, McpServerConfig> servers);
  static boost::asio::awaitable<McpResult<McpServer>> connect_server(std::string name, McpServerConfig config);
  // The attempt under the limit (30000 ms when unset); past it the attempt is
  // dropped (a started server killed) and the error names the limit.
  static boost::asio::awaitable<McpResult<McpServer>> with_startup_timeout(
      std::string name, std::optional<std::uint64_t> startup_timeout_ms,
      boost::asio::awaitable<McpResult<McpServer>> attempt);

  explicit McpManager(std::map<std::string, McpServer> servers = {});

  std::vector<std::string> server_names() const;
  bool server_supports_resources(const std::string& server) const;
  // (server, tool) for every tool, servers in name order, tools in the server's order.
  std::vector<std::pair<std::string, const McpToolDef*>> all_tools() const;

  boost::asio::awaitable<McpResult<McpToolResult>> call_tool(std::string server, std::string tool,
                                                             kalvex::json arguments) const;
  boost::asio::awaitable<McpResult<std::vector<McpResource>>> list_resources(std::string server) const;
  boost::asio::awaitable<McpResult<std::vector<ResourceContent>>> read_resource(std::string server,
                                                                               std::string uri) const;

 private:
  const McpServer* find(const std::string& server) const;
  std::map<std::string, McpServer> servers_;
  mutable std::atomic<std::uint64_t> next_id_{10};
};

// A header name must be an HTTP token, a value visible ASCII, blanks, tabs or
// bytes from 128 up. The error names the header, never its value.
McpResult<HeaderList> check_headers(const std::optional<std::map<std::string, std::string>>& headers);

}  // namespace kalvex_mcp

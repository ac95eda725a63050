#pragma once
// McpAgentAdapter: one agent kind's own list of MCP servers (a command-line
// program's "mcp" subcommands, a configuration file, or the server's own
// records) behind one interface. Detection uses source, is_installed and
// detect_existing; install_server and remove_server are built for the flows
// that will write agent configurations and are called by no route.
//
//   if (auto installed = co_await adapter->is_installed(); installed && *installed)
//     auto servers = co_await adapter->detect_existing();
//
// Adapters are made once by the composition root and shared; any thread may
// call them, and two calls may run at once (they take no lock).
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "kalvexcore-common/enums.hpp"
#include "kalvexcore-mcp/error.hpp"
#include "kalvexcore-mcp/types.hpp"

namespace kalvexcore_mcp {

// One server found in an agent kind's list, in that list's order.
struct DetectedServer {
  std::string name;
  std::optional<std::string> status;  // the agent's own status text; absent when connected
  McpServerTransport transport;
  bool connected = false;  // file-based lists: the entry is enabled
  friend bool operator==(const DetectedServer&, const DetectedServer&) = default;
};

class McpAgentAdapter {
 public:
  template <class T>
  using Result = boost::asio::awaitable<std::expected<T, McpError>>;

  virtual ~McpAgentAdapter() = default;

  virtual kalvex::McpSource source() const = 0;
  virtual Result<bool> is_installed() = 0;
  virtual Result<std::vector<DetectedServer>> detect_existing() = 0;
  virtual Result<void> install_server(std::string name, McpServerTransport transport) = 0;
  virtual Result<void> remove_server(std::string name) = 0;
};

}  // namespace kalvexcore_mcp

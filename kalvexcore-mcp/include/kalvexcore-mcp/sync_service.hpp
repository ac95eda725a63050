#pragma once
// McpSyncService: the adapter list and the locks under which the flows that
// walk every agent kind run. get_agent_configs lists, per installed agent
// kind, the MCP servers its own configuration holds.
//
//   McpSyncService sync(repo, default_adapters(repo, CliLimits::from_env()));
//   auto configs = co_await sync.get_agent_configs();   // never fails
//
// Copies share the adapters and the locks; any thread may call.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <vector>

#include "api-types/mcp.hpp"
#include "kalvexcore-common/sharded_map.hpp"
#include "kalvexcore-db/repos/mcp_servers.hpp"
#include "kalvexcore-mcp/adapter.hpp"
#include "kalvexcore-runtime/async_mutex.hpp"

namespace kalvexcore_mcp {

// The API entry of one detected server: id "detected_<name>", no record
// fields; importable when connected or when the status reads "Connected",
// else the status (without its marks) is the reason it is not.
kalvex::api::DetectedMcpServerEntry detected_to_response(DetectedServer server);

class McpSyncService {
 public:
  using Adapters = std::vector<std::shared_ptr<McpAgentAdapter>>;

  // The repository is not kept: the stored servers come in through the
  // server's own adapter.
  McpSyncService(std::shared_ptr<kalvex::db::IMcpServerRepository> repo, Adapters adapters);

  // One pass at a time (a second waits for the first); the adapters one
  // after another, each under its agent kind's lock. An adapter that is not
  // installed is left out; one whose detection fails is logged and left out.
  boost::asio::awaitable<std::vector<kalvex::api::DetectedMcpServerResponse>> get_agent_configs() const;

  // The one lock of an agent kind, made on first use and kept for the life
  // of the process.
  std::shared_ptr<kalvexcore_runtime::AsyncMutex> agent_lock(kalvex::McpSource source) const;

  const Adapters& adapters() const { return *adapters_; }

 private:
  std::shared_ptr<const Adapters> adapters_;
  std::shared_ptr<kalvexcore_runtime::AsyncMutex> operation_lock_;
  std::shared_ptr<kalvex::ShardedMap<kalvex::McpSource, std::shared_ptr<kalvexcore_runtime::AsyncMutex>>> agent_locks_;
};

}  // namespace kalvexcore_mcp

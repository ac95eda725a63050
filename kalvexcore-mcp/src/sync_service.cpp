#include "kalvexcore-mcp/sync_service.hpp"

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-mcp/cli_helpers.hpp"

namespace kalvexcore_mcp {

namespace {
constexpr std::string_view kSyncTarget = "kalvexcore_mcp::sync_service";
}  // namespace

kalvex::api::DetectedMcpServerEntry detected_to_response(DetectedServer server) {
  kalvex::api::DetectedMcpServerEntry entry;
  entry.id = "detected_" + server.name;
  entry.name = std::move(server.name);
  entry.transport = std::move(server.transport);
  entry.enabled = false;
  entry.builtin = false;
  entry.last_test_status = kalvex::McpServerStatus::Disconnected;
  std::optional<std::string> status;
  if (server.status) status = normalize_detection_status(*server.status);
  entry.importable = server.connected || status == "Connected";
  if (!entry.importable) entry.import_skip_reason = std::move(status);
  return entry;
}

McpSyncService::McpSyncService(std::shared_ptr<kalvex::db::IMcpServerRepository>, Adapters adapters)
    : adapters_(std::make_shared<const Adapters>(std::move(adapters))),
      operation_lock_(std::make_shared<kalvexcore_runtime::AsyncMutex>()),
      agent_locks_(std::make_shared<
                   kalvex::ShardedMap<kalvex::McpSource, std::shared_ptr<kalvexcore_runtime::AsyncMutex>>>()) {}

std::shared_ptr<kalvexcore_runtime::AsyncMutex> McpSyncService::agent_lock(kalvex::McpSource source) const {
  return agent_locks_->write(source, [&](auto& map) {
    auto [it, inserted] = map.try_emplace(source, nullptr);
    if (inserted) it->second = std::make_shared<kalvexcore_runtime::AsyncMutex>();
    return it->second;
  });
}

boost::asio::awaitable<std::vector<kalvex::api::DetectedMcpServerResponse>> McpSyncService::get_agent_configs() const {
  // Hold the shared members: a copy of the service may go away meanwhile.
  const auto adapters = adapters_;
  const auto operation_lock = operation_lock_;
  auto pass = co_await operation_lock->lock();
  std::vector<kalvex::api::DetectedMcpServerResponse> out;
  for (const auto& adapter : *adapters) {
    const kalvex::McpSource source = adapter->source();
    const auto lock = agent_lock(source);
    auto held = co_await lock->lock();
    auto installed = co_await adapter->is_installed();
    if (!installed || !*installed) continue;
    auto detected = co_await adapter->detect_existing();
    if (!detected) {
      kalvex::log::warn(kSyncTarget, "failed to detect existing MCP servers",
                        {{"agent", std::string(kalvex::enum_text(source))}, {"error", detected.error().to_string()}});
      continue;
    }
    kalvex::api::DetectedMcpServerResponse entry;
    entry.source = source;
    entry.servers.reserve(detected->size());
    for (auto& server : *detected) entry.servers.push_back(detected_to_response(std::move(server)));
    out.push_back(std::move(entry));
  }
  co_return out;
}

}  // namespace kalvexcore_mcp

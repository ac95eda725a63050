#pragma once
// Extension-contributed agents at start-up and for the hub: the start-up
// reconciliation of the agent rows with the loaded extensions, and the
// application's AgentContributionSink over the agent service.
#include <boost/asio/awaitable.hpp>

#include <memory>

#include "kalvexcore-ai-agent/services/agent.hpp"
#include "kalvexcore-extension/registry.hpp"

namespace kalvex::app {

// Hub installs and uninstalls reach the agent catalogue through this; the
// service's texts become ExtensionError::Internal.
class ExtensionAgentSink final : public kalvexcore_extension::AgentContributionSink {
 public:
  explicit ExtensionAgentSink(std::shared_ptr<kalvexcore_ai_agent::services::agent::AgentService> agents)
      : agents_(std::move(agents)) {}

  boost::asio::awaitable<std::expected<void, kalvexcore_extension::ExtensionError>> sync_extension_agents(
      std::string extension_name, std::string extension_dir,
      std::vector<kalvexcore_extension::ResolvedAcpAdapter> adapters) override;
  boost::asio::awaitable<std::expected<void, kalvexcore_extension::ExtensionError>> remove_extension_agents(
      std::string extension_name) override;

 private:
  std::shared_ptr<kalvexcore_ai_agent::services::agent::AgentService> agents_;
};

// Syncs the agent rows of every loaded extension from its manifest, then
// removes the rows of packages no longer loaded. With `registry_degraded`
// (its initialisation failed, so nothing is loaded) the removal is skipped:
// every extension row would look stale.
boost::asio::awaitable<void> reconcile_extension_agents(
    const kalvexcore_extension::ExtensionRegistry& registry,
    const std::shared_ptr<kalvexcore_ai_agent::services::agent::AgentService>& agents,
    const std::shared_ptr<kalvex::db::IAgentMetadataRepository>& metadata, bool registry_degraded);

}  // namespace kalvex::app

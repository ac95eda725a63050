#pragma once
// AgentService: the agent management service behind "/api/agents", created
// once at start-up and shared by handle. It hands its availability service
// out as the feedback port of conversation turns.
#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api-types/acp.hpp"
#include "api-types/agent_discovery.hpp"
#include "api-types/custom_agent.hpp"
#include "api-types/extension.hpp"
#include "api-types/lifecycle.hpp"
#include "kalvexcore-ai-agent/availability_feedback.hpp"
#include "kalvexcore-ai-agent/error.hpp"
#include "kalvexcore-ai-agent/registry/registry.hpp"
#include "kalvexcore-ai-agent/services/availability.hpp"
#include "kalvexcore-db/repos/providers.hpp"
#include "kalvexcore-realtime/event_bus.hpp"

namespace kalvexcore_ai_agent::services::provider_health {
class ProviderHealthCheckService;
}

namespace kalvexcore_ai_agent::services::agent {

class AgentService {
 public:
  static std::shared_ptr<AgentService> create(std::shared_ptr<registry::AgentRegistry> registry,
                                              std::shared_ptr<kalvex::realtime::EventBroadcaster> events,
                                              std::shared_ptr<kalvex::db::IProviderRepository> providers,
                                              std::array<std::uint8_t, 32> key, std::filesystem::path data_dir,
                                              availability::AvailabilitySettings settings = {});

  const std::shared_ptr<registry::AgentRegistry>& registry() const { return registry_; }
  availability::AgentAvailabilityService& availability() const { return *availability_; }
  // A new availability service over the same handles, as the port.
  std::shared_ptr<AgentAvailabilityFeedbackPort> availability_feedback_port() const;

  // One logo per back end (or agent type), first by sort_order then name.
  std::vector<kalvex::api::AgentLogoEntry> list_agent_logos() const;
  // Read from the database, not from the registry.
  boost::asio::awaitable<std::expected<kalvex::api::AgentOverridesResponse, AgentError>> get_agent_overrides(
      std::string id) const;
  // Replaces both overrides, then runs and stores a manual health check.
  boost::asio::awaitable<std::expected<kalvex::api::AgentManagementRow, AgentError>> set_agent_overrides(
      std::string id, kalvex::api::SetAgentOverridesRequest request) const;

  // Custom agents: each write reloads the agent and answers with its record.
  // A definition is started once before it is stored (probe_or_reject).
  boost::asio::awaitable<std::expected<kalvex::api::AgentMetadata, AgentError>> create_custom_agent(
      kalvex::api::CustomAgentUpsertRequest request) const;
  boost::asio::awaitable<std::expected<kalvex::api::AgentMetadata, AgentError>> update_custom_agent(
      std::string id, kalvex::api::CustomAgentUpsertRequest request) const;
  boost::asio::awaitable<std::expected<kalvex::api::DeleteCustomAgentResponse, AgentError>> delete_custom_agent(
      std::string id) const;
  // Any agent, whatever its source.
  boost::asio::awaitable<std::expected<kalvex::api::AgentMetadata, AgentError>> set_agent_enabled(std::string id,
                                                                                                  bool enabled) const;
  // Stores nothing; every probe outcome is a value, only a blank command fails.
  boost::asio::awaitable<std::expected<kalvex::api::TryConnectCustomAgentResponse, AgentError>>
  try_connect_custom_agent(kalvex::api::TryConnectCustomAgentRequest request) const;
  boost::asio::awaitable<std::expected<kalvex::api::AgentMetadata, AgentError>> upsert_custom_row(
      std::string id, kalvex::api::CustomAgentUpsertRequest request, bool enabled) const;

  // Extension agents: one row per adapter whose executable resolves, each
  // reloaded; re-enabled on every sync. Errors are texts the extension layer
  // wraps in its own error.
  boost::asio::awaitable<std::expected<void, std::string>> sync_extension_agents(
      std::string extension, std::filesystem::path install_dir,
      std::vector<kalvex::api::ResolvedAcpAdapter> adapters) const;
  boost::asio::awaitable<std::expected<void, std::string>> remove_extension_agents(std::string extension) const;

  // One throw-away engine turn against a saved provider; an unhealthy
  // provider is an answer, only bad requests and unreadable records fail.
  boost::asio::awaitable<std::expected<kalvex::api::ProviderHealthCheckResponse, AgentError>> provider_health_check(
      kalvex::api::ProviderHealthCheckRequest request) const;
  provider_health::ProviderHealthCheckService& provider_health() const { return *provider_health_; }

  AgentService(std::shared_ptr<registry::AgentRegistry> registry,
               std::shared_ptr<kalvex::realtime::EventBroadcaster> events,
               std::shared_ptr<kalvex::db::IProviderRepository> providers, std::array<std::uint8_t, 32> key,
               std::filesystem::path data_dir, availability::AvailabilitySettings settings);

 private:
  std::filesystem::path data_dir_;
  std::shared_ptr<registry::AgentRegistry> registry_;
  std::shared_ptr<kalvex::db::IProviderRepository> providers_;
  std::array<std::uint8_t, 32> key_{};
  std::shared_ptr<kalvex::realtime::EventBroadcaster> events_;
  availability::AvailabilitySettings settings_;
  std::shared_ptr<availability::AgentAvailabilityService> availability_;
  std::shared_ptr<provider_health::ProviderHealthCheckService> provider_health_;
};

}  // namespace kalvexcore_ai_agent::services::agent

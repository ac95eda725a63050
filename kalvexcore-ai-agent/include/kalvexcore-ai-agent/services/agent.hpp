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

#include "api-types/agent_discovery.hpp"
#include "api-types/custom_agent.hpp"
#include "kalvexcore-ai-agent/availability_feedback.hpp"
#include "kalvexcore-ai-agent/error.hpp"
#include "kalvexcore-ai-agent/registry/registry.hpp"
#include "kalvexcore-ai-agent/services/availability.hpp"
#include "kalvexcore-db/repos/providers.hpp"
#include "kalvexcore-realtime/event_bus.hpp"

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
};

}  // namespace kalvexcore_ai_agent::services::agent

#pragma once
// Provider health check: whether one saved model provider can serve one model
// through the built-in engine. A throw-away engine is built the way a
// conversation's is (same bootstrap, same provider mapping) but without MCP
// servers, file-state cache or session files, asked one short question under
// a time limit, and dropped. Nothing is stored; only log lines remain.
//
//   ProviderHealthCheckService health(data_dir, providers, key);
//   auto answer = co_await health.health_check(provider_row, "gpt-4o");   // unhealthy is a value
#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "api-types/lifecycle.hpp"
#include "kalvex-config/config.hpp"
#include "kalvexcore-ai-agent/error.hpp"
#include "kalvexcore-ai-agent/factory/kalvexng_provider.hpp"
#include "kalvexcore-db/repos/providers.hpp"

namespace kalvex_agent {
class AgentEngine;
}

namespace kalvexcore_ai_agent::services::provider_health {

inline constexpr std::string_view kProbeSystemPrompt =
    "You are a provider health probe. Reply with exactly OK and do not use tools.";
inline constexpr std::string_view kProbePrompt = "Reply with exactly OK.";
inline constexpr std::string_view kProbeMessageId = "provider-health-check";
inline constexpr std::string_view kProbeSessionDir = "kalvexng-health-check-sessions";
inline constexpr std::string_view kEngineRunStage = "engine_run";

struct ProviderHealthSettings {
  // How long the probe's one turn may take.
  std::chrono::milliseconds turn_limit{std::chrono::seconds(30)};
};

// What one probe runs with; holds the decrypted key, so never logged.
struct ProviderProbeConfig {
  std::string provider_id;
  std::string engine_provider;
  std::string api_key;
  std::string model;
  factory::kalvexng::EndpointResolution endpoint;
  std::optional<kalvex_config::BedrockConfig> bedrock;
  std::string system_prompt{kProbeSystemPrompt};
  std::filesystem::path session_dir;
  std::map<std::string, std::string> env;
};

// Turns a failed probe into its classified answer.
kalvex::api::ProviderHealthCheckResponse unhealthy_response(std::string provider_id, std::string platform,
                                                            std::string model, std::chrono::nanoseconds elapsed,
                                                            std::string message,
                                                            std::optional<std::string> timeout_stage);
// Whole milliseconds, held at the largest value on overflow.
std::uint64_t elapsed_millis(std::chrono::nanoseconds elapsed);
void log_health_check_result(const kalvex::api::ProviderHealthCheckResponse& response);

class ProviderHealthCheckService {
 public:
  ProviderHealthCheckService(std::filesystem::path data_dir, std::shared_ptr<kalvex::db::IProviderRepository> providers,
                             std::array<std::uint8_t, 32> key, ProviderHealthSettings settings = {});

  // Validates the request, loads the provider and checks it. Errors are the
  // request's (bad input, missing provider, key or mapping failure); every
  // later failure is an unhealthy answer.
  boost::asio::awaitable<std::expected<kalvex::api::ProviderHealthCheckResponse, AgentError>> check(
      kalvex::api::ProviderHealthCheckRequest request) const;

  boost::asio::awaitable<std::expected<kalvex::api::ProviderHealthCheckResponse, AgentError>> health_check(
      kalvex::db::Provider provider, std::string model) const;

  std::expected<ProviderProbeConfig, AgentError> resolve_probe_config(const kalvex::db::Provider& provider,
                                                                      const std::string& model) const;

  const ProviderHealthSettings& settings() const { return settings_; }

 private:
  std::filesystem::path data_dir_;
  std::shared_ptr<kalvex::db::IProviderRepository> providers_;
  std::array<std::uint8_t, 32> key_{};
  ProviderHealthSettings settings_;
};

}  // namespace kalvexcore_ai_agent::services::provider_health

#pragma once
// The Bedrock connection test: before a Bedrock provider is saved, its
// region and credentials are tried with one GetFoundationModel call. Nothing
// is stored or cached; every test builds its own client.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api-types/provider.hpp"
#include "kalvex-providers/bedrock_control.hpp"
#include "kalvexcore-http/router.hpp"
#include "kalvexcore-system/error.hpp"

namespace kalvexcore_system::bedrock_probe {

inline constexpr std::string_view kTestModel = "anthropic.claude-sonnet-4-5-20250929-v1:0";

struct ConnectionTestSettings {
  // The whole call, retries included (there are none).
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};
  // The control plane's endpoint; the region's one when unset.
  std::optional<std::string> endpoint;
  kalvexcore_runtime::http_client::ClientSettings http;
};

// The first incomplete field as a BadRequest; lengths as given, untrimmed.
std::expected<void, SystemError> validate_bedrock_config(const kalvex::api::BedrockConfig& config);
// The region as given, and the profile or the key pair (no session token).
kalvex_providers::BedrockControlSettings build_aws_config(const kalvex::api::BedrockConfig& config,
                                                          const ConnectionTestSettings& settings);

class ConnectionTestService {
 public:
  explicit ConnectionTestService(ConnectionTestSettings settings = {}) : settings_(std::move(settings)) {}

  // Incomplete settings: BadRequest; any failure of the call:
  // UnprocessableEntity "Bedrock credentials invalid: <kind>".
  boost::asio::awaitable<std::expected<void, SystemError>> test_bedrock_connection(
      kalvex::api::BedrockConfig config) const;

 private:
  ConnectionTestSettings settings_;
};

struct ConnectionTestRouterState {
  ConnectionTestService service;
};

namespace routes {

// POST /api/bedrock/test-connection; the router puts sign-in around it.
kalvex::http::RouteGroup connection_test_routes(std::shared_ptr<ConnectionTestRouterState> state);

}  // namespace routes
}  // namespace kalvexcore_system::bedrock_probe

#pragma once
// The Bedrock control plane, as far as the server needs it outside a model
// turn: ListInferenceProfiles (model listing) and GetFoundationModel (the
// connection test). Each call is one signed GET over the async HTTP client,
// bounded as a whole (credentials, connection and answer) by one limit, and
// never retried.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kalvex-providers/bedrock.hpp"
#include "kalvexcore-runtime/async_http.hpp"

namespace kalvex_providers {

struct BedrockControlSettings {
  std::string region;
  AwsCredentials credentials = AwsDefaultChain{};
  // "scheme://host[:port]"; see bedrock_control_endpoint.
  std::optional<std::string> endpoint;
  // The whole call, credential loading included.
  std::chrono::milliseconds timeout{30000};
  kalvexcore_runtime::http_client::ClientSettings http;
};

// How a control-plane call failed, in the five kinds users are told about.
struct AwsCallError {
  enum class Kind { Construction, Timeout, Dispatch, Response, Service };
  Kind kind = Kind::Dispatch;
  int status = 0;       // Service: the HTTP status
  std::string code;     // Service: the error code the service named, if any
  std::string message;  // Service: the service's message; otherwise the cause

  // "failed to construct request", "request has timed out", "dispatch
  // failure", "response error" or "service error".
  std::string_view short_text() const;
  // The short text followed by the cause (status, code and message of a
  // service error). Holds no key or signature.
  std::string detail() const;
};

// AWS_ENDPOINT_URL_BEDROCK, else AWS_ENDPOINT_URL, else `configured`, else
// "https://bedrock.<region>.amazonaws.com".
std::string bedrock_control_endpoint(std::string_view region, const std::optional<std::string>& configured);

// The profile ids of the first page, in the order given.
boost::asio::awaitable<std::expected<std::vector<std::string>, AwsCallError>> list_inference_profile_ids(
    BedrockControlSettings settings);
// Success when the service describes the model; the description is not read.
boost::asio::awaitable<std::expected<void, AwsCallError>> get_foundation_model(BedrockControlSettings settings,
                                                                              std::string model_id);

}  // namespace kalvex_providers

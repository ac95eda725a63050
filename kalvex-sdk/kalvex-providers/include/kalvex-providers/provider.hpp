#pragma once
// The provider interface and the composed provider behind every vendor:
// project the request once, send it with retries, decode the answer in a
// background task onto a queue of 64 events.
//
//   std::shared_ptr<LlmProvider> p = create_provider(config);
//   auto rx = co_await p->stream(request);
//   if (!rx) show(rx.error().display());
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kalvex-config/config.hpp"
#include "kalvex-providers/bedrock.hpp"
#include "kalvex-providers/vertex.hpp"
#include "kalvex-providers/llm.hpp"
#include "kalvex-providers/projector.hpp"
#include "kalvex-providers/stream.hpp"
#include "kalvexcore-runtime/async_http.hpp"

namespace kalvex_providers {

using HttpClient = kalvexcore_runtime::http_client::AsyncHttpClient;
using HttpSettings = kalvexcore_runtime::http_client::ClientSettings;

class LlmProvider {
 public:
  virtual ~LlmProvider() = default;
  // `request` must stay alive until the returned operation completes.
  virtual boost::asio::awaitable<std::expected<EventReceiver, ProviderError>> stream(const LlmRequest& request) const = 0;
};

struct OpenAiTransport {
  std::string api_key;
  std::string base_url;  // normalised
  std::shared_ptr<const HttpClient> client;

  static OpenAiTransport make(std::string api_key, std::string base_url, HttpSettings http = {});
};

struct AnthropicTransport {
  std::string api_key;
  std::string base_url;
  std::shared_ptr<const HttpClient> client;
  bool prompt_caching = true;
};

struct BedrockTransport {
  std::string region;
  AwsCredentials credentials;
  std::shared_ptr<const HttpClient> client;
  bool prompt_caching = true;
  std::string endpoint;  // scheme and host, e.g. "https://bedrock-runtime.us-east-1.amazonaws.com"
};

struct VertexTransport {
  std::string project_id;
  std::string region;
  std::shared_ptr<const HttpClient> client;
  std::shared_ptr<const VertexTokenSource> tokens;  // shared cache
  bool prompt_caching = true;
  std::string endpoint;  // scheme and host
};

using ProviderTransport = std::variant<OpenAiTransport, AnthropicTransport, BedrockTransport, VertexTransport>;

struct ProjectedHttpRequest {
  kalvexcore_runtime::http_client::HeaderList headers;
  std::string url;
  std::string body;  // as sent (and, for Bedrock, as signed)
  bool tools_anthropic_shape = false;
};

std::string normalize_openai_base_url(std::string base_url);

// The body text (and whether tools take the Anthropic shape).
std::expected<std::pair<std::string, bool>, ProviderError> project_body(const ProviderTransport& t, const LlmRequest& request,
                                                                 const ProviderCompat& compat);
std::expected<ProjectedHttpRequest, ProviderError> build_projected_request(const ProviderTransport& t,
                                                                           const std::string& model, std::string body,
                                                                           const ProviderCompat& compat,
                                                                           bool tools_anthropic_shape);
// The signed Bedrock request with resolved keys.
std::expected<ProjectedHttpRequest, ProviderError> build_bedrock_request(const BedrockTransport& t, const std::string& model,
                                                                         std::string body, bool tools_anthropic_shape,
                                                                         const AwsStaticCredentials& keys,
                                                                         std::chrono::system_clock::time_point now);
// One attempt: build, send, classify (2xx is the response, body unread).
boost::asio::awaitable<AttemptResult> send_attempt(ProviderTransport t, std::string model, std::string body,
                                                   ProviderCompat compat, bool tools_anthropic_shape);

// The credentials a call on `t` is known to send (the key; for Bedrock with
// keys of its own, the secret access key and session token). A call adds
// those it resolves as it goes (an access token, keys loaded from a profile).
std::vector<std::string> call_secrets(const ProviderTransport& t);
// The credentials a provider configuration holds: the key and, for Bedrock,
// the secret access key and session token.
std::vector<std::string> config_secrets(std::string_view api_key,
                                        const std::optional<kalvex_config::BedrockConfig>& bedrock);
// Masks those credentials (kalvexcore-common/secret_mask.hpp) in the error's texts.
void mask_secrets(ProviderError& e, std::span<const std::string> secrets);

// The decoder for the transport, with the transport's credentials to mask in
// the errors a stream reports.
StreamDecoder decoder_for(const ProviderTransport& t, const ProviderCompat& compat);
StreamRetryPolicy retry_policy_for(const ProviderTransport& t);

class ComposedProvider final : public LlmProvider {
 public:
  ComposedProvider(ProviderCompat compat, ProviderTransport transport, Sleeper sleep = timer_sleeper());
  boost::asio::awaitable<std::expected<EventReceiver, ProviderError>> stream(const LlmRequest& request) const override;

 private:
  ProviderCompat compat_;
  ProviderTransport transport_;
  Sleeper sleep_;
};

// Settings of the process, not of the engine configuration: the sleeper of
// the retries and the HTTP client's settings (tests point the CA file at
// their own authority).
struct ProviderOptions {
  Sleeper sleep = timer_sleeper();
  HttpSettings http;
  // Scheme and host of the Bedrock runtime; by default the region's own.
  std::optional<std::string> bedrock_endpoint;
  // Vertex AI, token and metadata hosts (and a clock for token lifetimes).
  VertexHosts vertex;
};

// Never fails: problems with keys, URLs or credentials surface on the first stream.
std::shared_ptr<LlmProvider> create_provider(const kalvex_config::Config& config, ProviderOptions options = {});

}  // namespace kalvex_providers

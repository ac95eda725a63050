#pragma once
// Translation of a stored model provider (platform, base URL, model protocols,
// Bedrock settings, full-URL flag) into what the built-in engine understands:
// its provider family, the endpoint root with the wire overrides the URL
// implies, and its Bedrock settings. Pure functions: no network, database or
// files.
//
//   auto name = kalvexng::map_kalvexng_provider(p.platform, model, p.model_protocols);
//   auto endpoint = kalvexng::resolve_kalvexng_url_and_compat(p.platform, p.base_url, *name, model, p.is_full_url);
//   compat = ProviderCompat::merge(compat, kalvexng::compat_overrides(endpoint));
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kalvex-config/compat.hpp"
#include "kalvex-config/tables.hpp"
#include "kalvexcore-ai-agent/error.hpp"

namespace kalvexcore_ai_agent::factory::kalvexng {

// The host of OpenAI's public API; only requests to it take the output limit
// as "max_completion_tokens".
inline constexpr std::string_view kOpenAiPublicApiHost = "api.openai.com";

// Engine provider families.
inline constexpr std::string_view kEngineOpenAi = "openai";
inline constexpr std::string_view kEngineAnthropic = "anthropic";
inline constexpr std::string_view kEngineBedrock = "bedrock";
inline constexpr std::string_view kEngineVertex = "vertex";

// "openai", "anthropic", "bedrock" or "vertex"; platforms outside the fixed
// table go by the model's protocol. Fails (bad request) on a broken
// model_protocols text or a protocol the engine cannot speak.
std::expected<std::string, AgentError> map_kalvexng_provider(const std::string& platform, const std::string& model_id,
                                                             const std::optional<std::string>& model_protocols);

// The model's protocol name from a provider's model_protocols text: "openai"
// unless the model has a non-empty text entry, which is taken as written.
std::expected<std::string, AgentError> resolve_model_protocol(const std::string& model_id,
                                                              const std::optional<std::string>& model_protocols);

// Where the engine sends requests. `api_path` absent: the engine's default
// path; empty: the base URL is already the whole endpoint.
struct EndpointResolution {
  std::optional<std::string> base_url;
  std::optional<std::string> max_tokens_field;
  std::optional<std::string> api_path;
  std::optional<kalvex_config::OpenAiApiMode> openai_api_mode;
  friend bool operator==(const EndpointResolution&, const EndpointResolution&) = default;
};

EndpointResolution resolve_kalvexng_url_and_compat(std::string_view platform, std::string_view base_url,
                                                   std::string_view engine_provider, std::string_view model_id,
                                                   bool is_full_url);

// The endpoint's three wire overrides as a compat overlay (every other field
// unset), for `ProviderCompat::merge` over the family defaults.
kalvex_config::ProviderCompat compat_overrides(const EndpointResolution& endpoint);

// The provider row's bedrock_config text as engine settings; absent, broken
// or incomplete settings give none (the engine then looks for credentials
// itself).
std::optional<kalvex_config::BedrockConfig> resolve_bedrock_config(const std::optional<std::string>& bedrock_config);

}  // namespace kalvexcore_ai_agent::factory::kalvexng

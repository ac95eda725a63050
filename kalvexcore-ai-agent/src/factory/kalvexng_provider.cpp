#include "kalvexcore-ai-agent/factory/kalvexng_provider.hpp"

#include <map>

#include "api-types/provider.hpp"
#include "kalvexcore-common/json.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/text.hpp"
#include "util/text_util.hpp"

namespace kalvexcore_ai_agent::factory::kalvexng {

namespace {

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// gpt-5.6 and its dashed variants speak the Responses API; gpt-5.60 does not.
bool responses_family(std::string_view platform, std::string_view engine_provider, std::string_view model_id) {
  if (engine_provider != kEngineOpenAi || platform == "gemini" || model_id.empty()) return false;
  const std::string lower = detail::ascii_lower(model_id);
  return lower == "gpt-5.6" || lower.starts_with("gpt-5.6-");
}

bool is_official_openai_root(std::string_view base_url) {
  const std::string lower = detail::ascii_lower(base_url);
  std::string_view rest = lower;
  if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else {
    return false;
  }
  if (!rest.starts_with(kOpenAiPublicApiHost)) return false;
  rest.remove_prefix(kOpenAiPublicApiHost.size());
  return rest.empty() || rest.front() == '/';
}

}  // namespace

std::expected<std::string, AgentError> resolve_model_protocol(const std::string& model_id,
                                                              const std::optional<std::string>& model_protocols) {
  if (!model_protocols) return std::string(kEngineOpenAi);
  const std::string_view trimmed = kalvex::text::trim(*model_protocols);
  if (trimmed.empty()) return std::string(kEngineOpenAi);
  auto table = kalvex::from_json_text<std::map<std::string, kalvex::json>>(trimmed);
  if (!table) {
    return std::unexpected(AgentError::bad_request("Invalid model protocols config for model '" + model_id +
                                                   "': " + table.error().to_string()));
  }
  auto it = table->find(model_id);
  if (it == table->end() || !it->second.is_string()) return std::string(kEngineOpenAi);
  const auto& protocol = it->second.get_ref<const std::string&>();
  if (protocol.empty()) return std::string(kEngineOpenAi);
  return protocol;
}

std::expected<std::string, AgentError> map_kalvexng_provider(const std::string& platform, const std::string& model_id,
                                                             const std::optional<std::string>& model_protocols) {
  if (platform == "openai" || platform == "gemini") return std::string(kEngineOpenAi);
  if (platform == "bedrock") return std::string(kEngineBedrock);
  if (platform == "anthropic") return std::string(kEngineAnthropic);
  if (platform == "gemini-vertex-ai") return std::string(kEngineVertex);
  auto protocol = resolve_model_protocol(model_id, model_protocols);
  if (!protocol) return std::unexpected(std::move(protocol.error()));
  if (*protocol == "openai" || *protocol == "gemini") return std::string(kEngineOpenAi);
  if (*protocol == "anthropic") return std::string(kEngineAnthropic);
  return std::unexpected(
      AgentError::bad_request("Unsupported model protocol '" + *protocol + "' for model '" + model_id + "'"));
}

EndpointResolution resolve_kalvexng_url_and_compat(std::string_view platform, std::string_view base_url,
                                                   std::string_view engine_provider, std::string_view model_id,
                                                   bool is_full_url) {
  const std::string_view trimmed = strip_trailing_slashes(base_url);
  const bool responses = responses_family(platform, engine_provider, model_id);
  EndpointResolution out;

  if (is_full_url) {
    constexpr std::string_view kChat = "/chat/completions";
    constexpr std::string_view kResponses = "/responses";
    std::string url(trimmed);
    if (responses && trimmed.ends_with(kChat)) {
      url = std::string(trimmed.substr(0, trimmed.size() - kChat.size())) + std::string(kResponses);
      out.openai_api_mode = kalvex_config::OpenAiApiMode::Responses;
    } else if (responses && trimmed.ends_with(kResponses)) {
      out.openai_api_mode = kalvex_config::OpenAiApiMode::Responses;
    }
    out.base_url = std::move(url);
    out.api_path = std::string();
    return out;
  }

  if (platform == "gemini") {
    out.base_url = std::string(trimmed) + "/v1beta/openai";
    out.api_path = "/chat/completions";
    return out;
  }

  if (!trimmed.empty()) out.base_url = std::string(trimmed);
  if (engine_provider == kEngineAnthropic) {
    if (!trimmed.empty() && platform != "anthropic") out.api_path = "/v1/messages";
  } else if (engine_provider == kEngineOpenAi) {
    if (!trimmed.empty()) out.api_path = responses ? "/responses" : "/chat/completions";
    if (is_official_openai_root(base_url)) out.max_tokens_field = "max_completion_tokens";
  }
  if (responses) out.openai_api_mode = kalvex_config::OpenAiApiMode::Responses;
  return out;
}

kalvex_config::ProviderCompat compat_overrides(const EndpointResolution& endpoint) {
  kalvex_config::ProviderCompat compat;
  compat.transport.max_tokens_field = endpoint.max_tokens_field;
  compat.transport.api_path = endpoint.api_path;
  compat.transport.openai_api_mode = endpoint.openai_api_mode;
  return compat;
}

std::optional<kalvex_config::BedrockConfig> resolve_bedrock_config(const std::optional<std::string>& bedrock_config) {
  if (!bedrock_config) return std::nullopt;
  auto stored = kalvex::from_json_text<kalvex::api::BedrockConfig>(*bedrock_config);
  if (!stored) return std::nullopt;
  kalvex_config::BedrockConfig engine;
  engine.region = std::move(stored->region);
  engine.access_key_id = std::move(stored->access_key_id);
  engine.secret_access_key = std::move(stored->secret_access_key);
  engine.profile = std::move(stored->profile);
  return engine;
}

}  // namespace kalvexcore_ai_agent::factory::kalvexng

#include "kalvex-providers/provider.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>

#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/secret_mask.hpp"
#include "log_target.hpp"

namespace kalvex_providers {

namespace {

using boost::asio::awaitable;
using kalvex_config::OpenAiApiMode;
using kalvex_config::ToolWireShape;

constexpr std::string_view kOfficialOpenAi = "api.openai.com";

bool valid_header_value(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 32 && c != 9) || c == 127) return false;
  }
  return true;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string trim_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool responses_mode(const ProviderCompat& c) { return c.transport.openai_api_mode == OpenAiApiMode::Responses; }

// Status outside 2xx: the classified error.
awaitable<ProviderError> classify_failure(kalvexcore_runtime::http_client::Response& resp, bool tools_anthropic_shape,
                                         bool bedrock) {
  const auto status = static_cast<std::uint16_t>(resp.status());
  auto body = co_await resp.read_to_end(16 << 20);
  std::string text = body ? std::move(*body) : std::string();
  if (status == 429) co_return ProviderError::rate_limited(5000, text.empty() ? std::nullopt : std::optional(text));
  if (auto msg = classify_tools_wire_shape_mismatch(status, text, tools_anthropic_shape)) {
    co_return ProviderError::api(status, std::move(*msg));
  }
  if (bedrock) co_return ProviderError::api(status, format_bedrock_error(status, text));
  co_return ProviderError::api(status, std::move(text));
}

void add_aws_secrets(std::vector<std::string>& out, const AwsStaticCredentials& keys) {
  out.push_back(keys.secret_access_key);
  if (keys.session_token) out.push_back(*keys.session_token);
}

// The credential values a request carries in its headers.
void add_header_secrets(std::vector<std::string>& out, const kalvexcore_runtime::http_client::HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (iequals(name, "x-api-key") || iequals(name, "x-amz-security-token") || iequals(name, "api-key")) {
      out.push_back(value);
    } else if (iequals(name, "authorization")) {
      const auto space = value.find(' ');
      out.push_back(space == std::string::npos ? value : value.substr(space + 1));
    }
  }
}

}  // namespace

std::vector<std::string> call_secrets(const ProviderTransport& t) {
  std::vector<std::string> out;
  if (const auto* o = std::get_if<OpenAiTransport>(&t)) out.push_back(o->api_key);
  if (const auto* a = std::get_if<AnthropicTransport>(&t)) out.push_back(a->api_key);
  if (const auto* b = std::get_if<BedrockTransport>(&t)) {
    if (const auto* keys = std::get_if<AwsStaticCredentials>(&b->credentials)) add_aws_secrets(out, *keys);
  }
  return out;
}

std::vector<std::string> config_secrets(std::string_view api_key,
                                        const std::optional<kalvex_config::BedrockConfig>& bedrock) {
  std::vector<std::string> out{std::string(api_key)};
  if (bedrock) {
    if (bedrock->secret_access_key) out.push_back(*bedrock->secret_access_key);
    if (bedrock->session_token) out.push_back(*bedrock->session_token);
  }
  return out;
}

void mask_secrets(ProviderError& e, std::span<const std::string> secrets) {
  kalvex::secrets::mask_in_place(e.message, secrets);
  if (e.body) kalvex::secrets::mask_in_place(*e.body, secrets);
}

std::string normalize_openai_base_url(std::string base_url) {
  std::string trimmed = trim_trailing_slashes(base_url);
  for (std::string_view scheme : {"https://", "http://"}) {
    if (iequals(trimmed, std::string(scheme) + std::string(kOfficialOpenAi))) return trimmed + "/v1";
  }
  return base_url;
}

OpenAiTransport OpenAiTransport::make(std::string api_key, std::string base_url, HttpSettings http) {
  return OpenAiTransport{std::move(api_key), normalize_openai_base_url(std::move(base_url)),
                         std::make_shared<const HttpClient>(std::move(http))};
}

std::expected<std::pair<std::string, bool>, ProviderError> project_body(const ProviderTransport& t, const LlmRequest& request,
                                                                 const ProviderCompat& compat) {
  if (const auto* o = std::get_if<OpenAiTransport>(&t)) {
    (void)o;
    if (responses_mode(compat)) {
      auto body = project_openai_responses_text(request, compat);
      if (!body) return std::unexpected(projection_to_provider_error(std::move(body.error())));
      return std::pair{std::move(*body), false};
    }
    auto body = project_openai_chat_text(request, compat);
    if (!body) return std::unexpected(projection_to_provider_error(std::move(body.error())));
    return std::pair{std::move(*body), compat.tool.tool_wire_shape == ToolWireShape::AnthropicInputSchema};
  }
  AnthropicProjection settings;
  if (const auto* v = std::get_if<VertexTransport>(&t)) {
    settings.version = "vertex-2023-10-16";
    settings.family = ProviderFamily::Vertex;
    settings.send_model = false;
    settings.prompt_caching = v->prompt_caching;
  } else if (const auto* b = std::get_if<BedrockTransport>(&t)) {
    settings.version = "bedrock-2023-05-31";
    settings.family = ProviderFamily::Bedrock;
    settings.send_model = false;
    settings.send_stream = false;
    settings.prompt_caching = b->prompt_caching;
    settings.sanitize_schemas = compat.schema.sanitize_schema.value_or(false);
  } else {
    settings.family = ProviderFamily::Anthropic;
    settings.prompt_caching = std::get<AnthropicTransport>(t).prompt_caching;
  }
  auto body = project_anthropic_text(request, compat, settings);
  if (!body) return std::unexpected(projection_to_provider_error(std::move(body.error())));
  return std::pair{std::move(*body), compat.tool.tool_wire_shape != ToolWireShape::OpenAiFunction};
}

std::expected<ProjectedHttpRequest, ProviderError> build_projected_request(const ProviderTransport& t,
                                                                           const std::string& model, std::string body,
                                                                           const ProviderCompat& compat,
                                                                           bool tools_anthropic_shape) {
  if (const auto* b = std::get_if<BedrockTransport>(&t)) {
    const auto* keys = std::get_if<AwsStaticCredentials>(&b->credentials);
    if (!keys) return std::unexpected(ProviderError::connection("Bedrock credentials are resolved when the request is sent"));
    return build_bedrock_request(*b, model, std::move(body), tools_anthropic_shape, *keys, std::chrono::system_clock::now());
  }
  ProjectedHttpRequest r;
  r.body = std::move(body);
  r.tools_anthropic_shape = tools_anthropic_shape;
  if (const auto* v = std::get_if<VertexTransport>(&t)) {
    r.url = v->endpoint + "/v1/projects/" + v->project_id + "/locations/" + v->region + "/publishers/anthropic/models/" +
            model + ":streamRawPredict";
    return r;
  }
  if (const auto* a = std::get_if<AnthropicTransport>(&t)) {
    if (!valid_header_value(a->api_key)) {
      return std::unexpected(ProviderError::connection("Invalid x-api-key header: failed to parse header value"));
    }
    r.headers = {{"x-api-key", a->api_key}, {"anthropic-version", "2023-06-01"}, {"content-type", "application/json"}};
    if (a->prompt_caching) r.headers.emplace_back("anthropic-beta", "prompt-caching-2024-07-31");
    r.url = a->base_url + "/v1/messages";
    return r;
  }
  const auto& o = std::get<OpenAiTransport>(t);
  const std::string auth = "Bearer " + o.api_key;
  if (!valid_header_value(auth)) {
    return std::unexpected(ProviderError::connection("Invalid authorization header: failed to parse header value"));
  }
  r.headers = {{"authorization", auth}, {"content-type", "application/json"}};
  std::string path;
  if (responses_mode(compat)) {
    path = compat.transport.api_path && *compat.transport.api_path != "/chat/completions" ? *compat.transport.api_path
                                                                                             : "/responses";
  } else {
    path = compat.transport.api_path.value_or("/chat/completions");
  }
  const std::string base = trim_trailing_slashes(o.base_url);
  std::size_t lead = 0;
  while (lead < path.size() && path[lead] == '/') ++lead;
  path.erase(0, lead);
  r.url = path.empty() ? base : base + "/" + path;
  return r;
}

std::expected<ProjectedHttpRequest, ProviderError> build_bedrock_request(const BedrockTransport& t, const std::string& model,
                                                                         std::string body, bool tools_anthropic_shape,
                                                                         const AwsStaticCredentials& keys,
                                                                         std::chrono::system_clock::time_point now) {
  ProjectedHttpRequest r;
  r.body = std::move(body);
  r.tools_anthropic_shape = tools_anthropic_shape;
  SigV4Request sr;
  sr.method = "POST";
  sr.path = "/model/" + model + "/invoke-with-response-stream";
  sr.headers = {{"content-type", "application/json"}};
  sr.payload = r.body;
  auto signed_request = sign_endpoint_request(t.endpoint, std::move(sr), "bedrock", t.region, now, keys);
  for (const auto& [name, value] : signed_request.headers) {
    if (!valid_header_value(value)) return std::unexpected(ProviderError::connection("Header value error: failed to parse header value"));
  }
  r.url = std::move(signed_request.url);
  r.headers = std::move(signed_request.headers);
  return r;
}

namespace {

awaitable<AttemptResult> send_attempt_unmasked(const ProviderTransport& t, const std::string& model, std::string body,
                                               const ProviderCompat& compat, bool tools_anthropic_shape,
                                               std::vector<std::string>& secrets) {
  std::expected<ProjectedHttpRequest, ProviderError> built = std::unexpected(ProviderError{});
  if (const auto* b = std::get_if<BedrockTransport>(&t); b && !std::holds_alternative<AwsStaticCredentials>(b->credentials)) {
    std::optional<std::string> profile;
    if (const auto* p = std::get_if<AwsProfile>(&b->credentials)) profile = p->name;
    auto load = [profile] { return load_aws_credentials(profile); };
    auto keys = co_await kalvex::blocking(std::move(load));
    if (!keys) co_return std::unexpected(std::move(keys.error()));
    add_aws_secrets(secrets, *keys);
    built = build_bedrock_request(*b, model, std::move(body), tools_anthropic_shape, *keys, std::chrono::system_clock::now());
  } else {
    built = build_projected_request(t, model, std::move(body), compat, tools_anthropic_shape);
  }
  if (!built) co_return std::unexpected(std::move(built.error()));
  if (const auto* v = std::get_if<VertexTransport>(&t)) {
    auto token = co_await v->tokens->access_token();
    if (!token) co_return std::unexpected(std::move(token.error()));
    secrets.push_back(*token);
    const std::string auth = "Bearer " + *token;
    if (!valid_header_value(auth)) co_return std::unexpected(ProviderError::connection("Header error: failed to parse header value"));
    built->headers = {{"content-type", "application/json"}, {"authorization", auth}};
  }
  add_header_secrets(secrets, built->headers);
  const auto& client = std::visit([](const auto& x) -> const HttpClient& { return *x.client; }, t);
  kalvexcore_runtime::http_client::Request req;
  req.method = "POST";
  req.url = std::move(built->url);
  req.headers = std::move(built->headers);
  req.body = std::move(built->body);
  auto resp = co_await client.send(std::move(req));
  if (!resp) {
    // A passed limit (to connect, or of silence before the head) is what a
    // connection that could not be made or dropped is to the retries.
    if (resp.error().kind == kalvexcore_runtime::http_client::RequestError::Kind::Timeout) {
      co_return std::unexpected(ProviderError::connection(resp.error().text));
    }
    co_return std::unexpected(ProviderError::http(resp.error().text, resp.error().is_connect()));
  }
  if (resp->status() >= 200 && resp->status() <= 299) co_return std::move(*resp);
  co_return std::unexpected(
      co_await classify_failure(*resp, built->tools_anthropic_shape, std::holds_alternative<BedrockTransport>(t)));
}

}  // namespace

awaitable<AttemptResult> send_attempt(ProviderTransport t, std::string model, std::string body, ProviderCompat compat,
                                      bool tools_anthropic_shape) {
  // A vendor's error may quote what it was sent; nothing past this point sees
  // the credentials of the call in it.
  std::vector<std::string> secrets = call_secrets(t);
  auto r = co_await send_attempt_unmasked(t, model, std::move(body), compat, tools_anthropic_shape, secrets);
  if (!r) mask_secrets(r.error(), secrets);
  co_return r;
}

StreamDecoder decoder_for(const ProviderTransport& t, const ProviderCompat& compat) {
  StreamDecoder d;
  d.kind = DecoderKind::Anthropic;
  if (std::holds_alternative<OpenAiTransport>(t)) {
    d.kind = responses_mode(compat) ? DecoderKind::OpenAiResponses : DecoderKind::OpenAiChat;
    d.auto_tool_id = !responses_mode(compat) && compat.tool.auto_tool_id.value_or(false);
  } else if (std::holds_alternative<BedrockTransport>(t)) {
    d.kind = DecoderKind::Bedrock;
  }
  d.secrets = std::make_shared<const std::vector<std::string>>(call_secrets(t));
  return d;
}

StreamRetryPolicy retry_policy_for(const ProviderTransport& t) {
  if (std::holds_alternative<OpenAiTransport>(t)) return StreamRetryPolicy{2, true, true, true};
  if (std::holds_alternative<BedrockTransport>(t)) return StreamRetryPolicy{0, false, false, true};
  return StreamRetryPolicy{2, false, true, true};
}

ComposedProvider::ComposedProvider(ProviderCompat compat, ProviderTransport transport, Sleeper sleep)
    : compat_(std::move(compat)), transport_(std::move(transport)), sleep_(std::move(sleep)) {}

awaitable<std::expected<EventReceiver, ProviderError>> ComposedProvider::stream(const LlmRequest& request) const {
  auto projected = project_body(transport_, request, compat_);
  if (!projected) co_return std::unexpected(std::move(projected.error()));
  kalvex::log::debug(kTarget, "provider request projected",
                     {{"model", request.model},
                      {"message_count", request.messages.size()},
                      {"tool_count", request.tools.size()},
                      {"max_tokens", request.max_tokens ? json(*request.max_tokens) : json()},
                      {"thinking_configured", request.thinking.has_value()}});
  // Every attempt of this call sends a copy of this one body.
  auto shared_body = std::make_shared<const std::string>(std::move(projected->first));
  Attempt attempt = [t = transport_, compat = compat_, model = request.model, shared_body,
                     shape = projected->second]() { return send_attempt(t, model, *shared_body, compat, shape); };
  co_return co_await run_stream(std::move(attempt), decoder_for(transport_, compat_), retry_policy_for(transport_), sleep_);
}

std::shared_ptr<LlmProvider> create_provider(const kalvex_config::Config& config, ProviderOptions options) {
  ProviderCompat compat = config.compat;
  // The configured limits, unless the process set its own (a year at most,
  // which the clock types hold).
  const auto secs = [](std::uint64_t v) { return std::chrono::seconds(std::min<std::uint64_t>(v, 366ull * 86400)); };
  if (!options.http.connect_timeout && config.connect_timeout_secs > 0) {
    options.http.connect_timeout = secs(config.connect_timeout_secs);
  }
  if (!options.http.idle_timeout) options.http.idle_timeout = secs(config.stream_idle_timeout_secs);
  switch (config.provider_kind) {
    case kalvex_config::ProviderKind::OpenAi:
      return std::make_shared<ComposedProvider>(
          std::move(compat), OpenAiTransport::make(config.api_key, config.base_url, std::move(options.http)),
          std::move(options.sleep));
    case kalvex_config::ProviderKind::Vertex: {
      const auto& vc = config.vertex;
      std::string project = vc && vc->project_id ? *vc->project_id : std::string();
      std::string region = vc && vc->region ? *vc->region : std::string("us-central1");
      VertexCredentials creds;
      if (vc && vc->credentials_file) creds = {VertexCredentials::Kind::ServiceAccountFile, *vc->credentials_file};
      auto client = std::make_shared<const HttpClient>(std::move(options.http));
      std::string endpoint = options.vertex.endpoint.value_or("https://" + region + "-aiplatform.googleapis.com");
      auto tokens = std::make_shared<const VertexTokenSource>(std::move(creds), std::move(options.vertex), client);
      VertexTransport v{std::move(project), std::move(region), client, std::move(tokens), config.prompt_caching,
                        std::move(endpoint)};
      return std::make_shared<ComposedProvider>(std::move(compat), std::move(v), std::move(options.sleep));
    }
    case kalvex_config::ProviderKind::Bedrock: {
      std::string region = "us-east-1";
      if (config.bedrock && config.bedrock->region) {
        region = *config.bedrock->region;
      } else if (const char* r = std::getenv("AWS_REGION")) {
        region = r;
      } else if (const char* d = std::getenv("AWS_DEFAULT_REGION")) {
        region = d;
      }
      BedrockTransport b{region, credentials_from_config(config.bedrock),
                         std::make_shared<const HttpClient>(std::move(options.http)), config.prompt_caching,
                         bedrock_endpoint(region, options.bedrock_endpoint)};
      return std::make_shared<ComposedProvider>(std::move(compat), std::move(b), std::move(options.sleep));
    }
    default: {
      AnthropicTransport a{config.api_key, config.base_url, std::make_shared<const HttpClient>(std::move(options.http)),
                           config.prompt_caching};
      return std::make_shared<ComposedProvider>(std::move(compat), std::move(a), std::move(options.sleep));
    }
  }
}

}  // namespace kalvex_providers

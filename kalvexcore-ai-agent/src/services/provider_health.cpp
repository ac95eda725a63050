#include "kalvexcore-ai-agent/services/provider_health.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <limits>
#include <utility>
#include <vector>

#include "kalvex-agent/bootstrap.hpp"
#include "kalvex-agent/orchestration.hpp"
#include "kalvex-agent/spawn.hpp"
#include "kalvex-providers/provider.hpp"
#include "kalvexcore-ai-agent/manager/kalvexng/agent.hpp"
#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/crypto.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/secret_mask.hpp"
#include "kalvexcore-common/serialized.hpp"
#include "kalvexcore-common/text.hpp"
#include "util/text_util.hpp"

namespace kalvexcore_ai_agent::services::provider_health {

namespace asio = boost::asio;
using kalvex::api::HealthStatus;
using kalvex::api::ProviderHealthCheckErrorKind;
using kalvex::api::ProviderHealthCheckResponse;

namespace {

constexpr std::string_view kHealthLogTarget = "kalvexcore_ai_agent::services::provider_health";

// Nobody answers the probe's approval questions: the end of input denies
// every call, and the server's own standard input is never read.
class ClosedProbeTerminal final : public kalvex_agent::ConfirmerTerminal {
 public:
  void write(std::string_view) override {}
  std::optional<std::string> read_line() override { return std::nullopt; }
};

struct KindRow {
  ProviderHealthCheckErrorKind kind;
  std::vector<std::string_view> texts;
};

const std::vector<KindRow>& kind_rows() {
  using K = ProviderHealthCheckErrorKind;
  static const std::vector<KindRow> rows = {
      {K::InvalidAuthorizationHeader, {"invalid authorization header", "invalid x-api-key header"}},
      {K::RateLimited, {"rate limited", " 429", "api error 429"}},
      {K::InsufficientQuota, {"insufficient_quota", "insufficient quota", "credit balance is too low", "billing"}},
      {K::AwsCredentials, {"aws credential", "loading credentials", "invalid refresh token", "session token not found"}},
      {K::Unauthorized, {"api error 401", "unauthorized", "invalid api key"}},
      {K::Forbidden, {"api error 403", "forbidden"}},
      {K::NotFound, {"api error 404", "not found"}},
      {K::InvalidRequest, {"api error 400", "invalid_request", "invalid request"}},
      {K::ConnectionError, {"connection error", "http error"}},
      {K::ApiError, {"api error", "provider error"}},
  };
  return rows;
}

ProviderHealthCheckErrorKind classify_message(const std::string& message) {
  const std::string lower = detail::ascii_lower(message);
  for (const auto& row : kind_rows()) {
    for (auto text : row.texts) {
      if (lower.find(text) != std::string::npos) return row.kind;
    }
  }
  return ProviderHealthCheckErrorKind::Unknown;
}

bool is_regex_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The first "api error", any letter case, followed by white space and three
// digits.
std::optional<std::uint16_t> http_status_in(const std::string& message) {
  constexpr std::string_view kMarker = "api error";
  const std::string lower = detail::ascii_lower(message);
  for (auto at = lower.find(kMarker); at != std::string::npos; at = lower.find(kMarker, at + 1)) {
    std::size_t i = at + kMarker.size();
    const std::size_t spaces_from = i;
    while (i < lower.size() && is_regex_space(lower[i])) ++i;
    if (i == spaces_from || i + 3 > lower.size()) continue;
    if (is_ascii_digit(lower[i]) && is_ascii_digit(lower[i + 1]) && is_ascii_digit(lower[i + 2])) {
      return static_cast<std::uint16_t>((lower[i] - '0') * 100 + (lower[i + 1] - '0') * 10 + (lower[i + 2] - '0'));
    }
  }
  return std::nullopt;
}

ProviderHealthCheckResponse healthy_response(std::string provider_id, std::string platform, std::string model,
                                             std::chrono::nanoseconds elapsed) {
  ProviderHealthCheckResponse out;
  out.provider_id = std::move(provider_id);
  out.platform = std::move(platform);
  out.model = std::move(model);
  out.status = HealthStatus::Healthy;
  out.elapsed_ms = elapsed_millis(elapsed);
  return out;
}

kalvex::json optional_field(const auto& value) {
  if (!value) return nullptr;
  return kalvex::to_json_value(*value);
}

std::string limit_seconds_text(std::chrono::milliseconds limit) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

struct ProbeEngine {
  kalvex_agent::AgentEngine engine;
  std::vector<std::shared_ptr<kalvex_mcp::McpManager>> mcp;
};

// The conversation's bootstrap with the probe's restrictions: no session
// store, MCP servers or read-before-write cache, and no approval but the
// closed terminal's denial whatever the user's configuration allows.
asio::awaitable<std::expected<ProbeEngine, AgentError>> build_probe_engine(const ProviderProbeConfig& probe) {
  const std::filesystem::path parent = probe.session_dir.parent_path();
  const std::string cwd = kalvex::text::lossy_utf8(parent.native());

  kalvex_config::CliArgs args;
  args.provider = probe.engine_provider;
  args.api_key = probe.api_key;
  args.base_url = probe.endpoint.base_url;
  args.model = probe.model;
  args.system_prompt = probe.system_prompt;
  if (!cwd.empty()) args.project_dir = std::filesystem::path(cwd);
  // No turn budget and no output limit of its own: a request carries the
  // model's default limit or none, as a conversation's does, so a reasoning
  // model is not cut off before its answer; the time limit bounds the turn.
  args.auto_approve = false;
  auto resolve = [&args] { return kalvexng::resolve_kalvex_config(args); };
  auto resolved = co_await kalvex::blocking(resolve);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));

  kalvex_config::Config config = std::move(*resolved);
  config.bedrock = probe.bedrock;
  config.session.enabled = false;
  config.session.directory = kalvex::text::lossy_utf8(probe.session_dir.native());
  config.mcp_servers.clear();
  config.file_cache.enabled = false;
  config.compat = kalvex_config::ProviderCompat::merge(config.compat, factory::kalvexng::compat_overrides(probe.endpoint));
  config.tools.auto_approve = false;
  config.tools.allow_list.clear();

  std::vector<std::pair<std::string, std::string>> env(probe.env.begin(), probe.env.end());
  auto built = co_await kalvex_agent::AgentBootstrap(std::move(config), std::filesystem::path(cwd),
                                                     std::make_shared<kalvex_agent::NullSink>())
                   .runtime_env(std::move(env))
                   .confirmer_terminal(std::make_shared<ClosedProbeTerminal>())
                   .build();
  if (!built) co_return std::unexpected(AgentError::internal(built.error().message()));
  co_return ProbeEngine{std::move(built->engine), std::move(built->mcp)};
}

struct ProbeTimedOut {};
using ProbeOutcome = std::variant<std::monostate, std::string, ProbeTimedOut>;  // healthy, engine error, limit

asio::awaitable<ProbeOutcome> run_probe(kalvex_agent::AgentEngine& engine, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto first = co_await kalvex::serialized(engine.run(std::string(kProbePrompt), std::string(kProbeMessageId)) ||
                                           timer.async_wait(asio::use_awaitable));
  if (first.index() == 1) co_return ProbeTimedOut{};
  auto& result = std::get<0>(first);
  if (!result) co_return result.error().display();
  co_return std::monostate{};
}

}  // namespace

std::uint64_t elapsed_millis(std::chrono::nanoseconds elapsed) {
  if (elapsed.count() <= 0) return 0;
  const auto ns = static_cast<std::uint64_t>(elapsed.count());
  return ns / 1000000u;  // a signed 64-bit nanosecond count always fits
}

ProviderHealthCheckResponse unhealthy_response(std::string provider_id, std::string platform, std::string model,
                                               std::chrono::nanoseconds elapsed, std::string message,
                                               std::optional<std::string> timeout_stage) {
  ProviderHealthCheckResponse out;
  out.provider_id = std::move(provider_id);
  out.platform = std::move(platform);
  out.model = std::move(model);
  out.status = HealthStatus::Unhealthy;
  out.elapsed_ms = elapsed_millis(elapsed);
  out.error_kind = timeout_stage ? ProviderHealthCheckErrorKind::Timeout : classify_message(message);
  out.http_status = http_status_in(message);
  out.message = std::move(message);
  out.timeout_stage = std::move(timeout_stage);
  return out;
}

void log_health_check_result(const ProviderHealthCheckResponse& r) {
  if (r.status == HealthStatus::Healthy) {
    kalvex::log::info(kHealthLogTarget, "Provider health check succeeded",
                      {{"provider_id", r.provider_id}, {"platform", r.platform}, {"model", r.model},
                       {"elapsed_ms", r.elapsed_ms}});
    return;
  }
  kalvex::log::warn(kHealthLogTarget, "Provider health check failed",
                    {{"provider_id", r.provider_id},
                     {"platform", r.platform},
                     {"model", r.model},
                     {"elapsed_ms", r.elapsed_ms},
                     {"error_kind", optional_field(r.error_kind)},
                     {"http_status", optional_field(r.http_status)},
                     {"timeout_stage", optional_field(r.timeout_stage)}});
}

ProviderHealthCheckService::ProviderHealthCheckService(std::filesystem::path data_dir,
                                                       std::shared_ptr<kalvex::db::IProviderRepository> providers,
                                                       std::array<std::uint8_t, 32> key,
                                                       ProviderHealthSettings settings)
    : data_dir_(std::move(data_dir)), providers_(std::move(providers)), key_(key), settings_(settings) {}

std::expected<ProviderProbeConfig, AgentError> ProviderHealthCheckService::resolve_probe_config(
    const kalvex::db::Provider& provider, const std::string& model) const {
  auto key = kalvex::crypto::decrypt_string(provider.api_key_encrypted, key_);
  if (!key) return std::unexpected(AgentError::internal(key.error().message()));
  auto engine_provider = factory::kalvexng::map_kalvexng_provider(provider.platform, model, provider.model_protocols);
  if (!engine_provider) return std::unexpected(std::move(engine_provider.error()));
  ProviderProbeConfig probe;
  probe.provider_id = provider.id;
  probe.endpoint = factory::kalvexng::resolve_kalvexng_url_and_compat(provider.platform, provider.base_url,
                                                                     *engine_provider, model, provider.is_full_url);
  if (provider.platform == "bedrock") probe.bedrock = factory::kalvexng::resolve_bedrock_config(provider.bedrock_config);
  probe.engine_provider = std::move(*engine_provider);
  probe.api_key = std::move(*key);
  probe.model = model;
  probe.session_dir = data_dir_ / kProbeSessionDir;
  return probe;
}

asio::awaitable<std::expected<ProviderHealthCheckResponse, AgentError>> ProviderHealthCheckService::check(
    kalvex::api::ProviderHealthCheckRequest request) const {
  std::string provider_id(kalvex::text::trim(request.provider_id));
  std::string model(kalvex::text::trim(request.model));
  if (provider_id.empty()) co_return std::unexpected(AgentError::bad_request("provider_id is required"));
  if (model.empty()) co_return std::unexpected(AgentError::bad_request("model is required"));
  auto found = co_await providers_->find_by_id(provider_id);
  if (!found) co_return std::unexpected(AgentError::internal("Failed to load provider config: " + found.error().message()));
  if (!*found) co_return std::unexpected(AgentError::bad_request("Provider '" + provider_id + "' not found"));
  co_return co_await health_check(std::move(**found), std::move(model));
}

asio::awaitable<std::expected<ProviderHealthCheckResponse, AgentError>> ProviderHealthCheckService::health_check(
    kalvex::db::Provider provider, std::string model) const {
  auto probe = resolve_probe_config(provider, model);
  if (!probe) co_return std::unexpected(std::move(probe.error()));

  const auto started = std::chrono::steady_clock::now();
  kalvex::log::info(kHealthLogTarget, "Provider health check started",
                    {{"provider_id", provider.id}, {"platform", provider.platform}, {"model", model}});

  ProviderHealthCheckResponse response;
  auto built = co_await build_probe_engine(*probe);
  if (!built) {
    response = unhealthy_response(provider.id, provider.platform, model, std::chrono::steady_clock::now() - started,
                                  "Kalvexng probe bootstrap failed: " + built.error().to_string(), std::nullopt);
  } else {
    const ProbeOutcome outcome = co_await run_probe(built->engine, settings_.turn_limit);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    if (std::holds_alternative<ProbeTimedOut>(outcome)) {
      response = unhealthy_response(provider.id, provider.platform, model, elapsed,
                                    "Health check timeout (" + limit_seconds_text(settings_.turn_limit) + "s)",
                                    std::string(kEngineRunStage));
    } else if (const auto* error = std::get_if<std::string>(&outcome)) {
      const auto secrets = kalvex_providers::config_secrets(probe->api_key, probe->bedrock);
      response = unhealthy_response(provider.id, provider.platform, model, elapsed,
                                    kalvex::secrets::mask(*error, secrets), std::nullopt);
    } else {
      response = healthy_response(provider.id, provider.platform, model, elapsed);
    }
  }
  log_health_check_result(response);
  co_return response;
}

}  // namespace kalvexcore_ai_agent::services::provider_health

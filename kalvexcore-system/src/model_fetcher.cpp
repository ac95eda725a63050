#include "kalvexcore-system/model_fetcher.hpp"

#include "kalvex-providers/bedrock_control.hpp"
#include "kalvexcore-auth/sso.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/record.hpp"

namespace kalvexcore_system::model_fetcher {

KALVEX_RECORD_FIELDS(RemoteModel) { f.field(&R::id, "id"); }
KALVEX_RECORD_FIELDS(RemoteModelList) { f.field(&R::data, "data"); }
KALVEX_RECORD_FIELDS(GeminiModel) { f.field(&R::name, "name"); }
KALVEX_RECORD_FIELDS(GeminiModelList) { f.field(&R::models, "models"); }

namespace {

namespace http = kalvexcore_runtime::http_client;
constexpr std::string_view kFetchTarget = "kalvexcore_system::model_fetcher";
constexpr std::size_t kBodyLimit = 32u << 20;


Models of(std::initializer_list<std::string_view> ids) {
  Models out;
  for (auto id : ids) out.push_back({std::string(id), std::nullopt});
  return out;
}

SystemError transport_error(const http::RequestError& e) {
  if (e.kind == http::RequestError::Kind::Timeout) return SystemError::request_timeout("Remote API request timed out");
  return SystemError::bad_gateway("Remote API request failed: " + e.text);
}

Models ids_of(RemoteModelList list) {
  Models out;
  out.reserve(list.data.size());
  for (auto& m : list.data) out.push_back({std::move(m.id), std::nullopt});
  return out;
}

}  // namespace

boost::asio::awaitable<std::expected<Exchange, kalvexcore_runtime::http_client::RequestError>> exchange(
    const Client& base, kalvexcore_runtime::http_client::Request req, std::chrono::milliseconds limit, bool read_body) {
  auto settings = base.settings();
  // Zero would mean "no limit" to the transfer library: expire at once instead.
  settings.timeout = std::max(limit, std::chrono::milliseconds(1));
  const Client client(settings);
  auto response = co_await client.send(std::move(req));
  if (!response) co_return std::unexpected(std::move(response.error()));
  Exchange out;
  out.status = response->status();
  if (read_body && out.status >= 200 && out.status < 300) {
    auto body = co_await response->read_to_end(kBodyLimit);
    if (!body) co_return std::unexpected(std::move(body.error()));
    out.body = std::move(*body);
  }
  co_return out;
}

std::string join(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

std::string ensure_v1_path(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  if (base_url.size() >= 3 && base_url.ends_with("/v1")) return std::string(base_url);
  return std::string(base_url) + "/v1";
}

std::string status_text(int status) {
  if (status < 0 || status > 65535) return std::to_string(status);
  return kalvex::auth::status_line_text(static_cast<std::uint16_t>(status));
}

Models minimax_models() { return of({"MiniMax-Text-01", "abab6.5s-chat", "abab6.5-chat"}); }
Models vertex_ai_models() { return of({"gemini-2.5-pro", "gemini-2.5-flash"}); }

boost::asio::awaitable<std::expected<Models, SystemError>> fetch_openai_compatible(const Client& client,
                                                                                 std::string base_url,
                                                                                 std::string api_key,
                                                                                 std::chrono::milliseconds limit) {
  http::Request req;
  req.url = join(base_url, "/models");
  req.headers = {{"Authorization", "Bearer " + api_key}};
  auto r = co_await exchange(client, std::move(req), limit, true);
  if (!r) co_return std::unexpected(transport_error(r.error()));
  if (r->status < 200 || r->status >= 300)
    co_return std::unexpected(SystemError::bad_gateway("Remote API returned " + status_text(r->status)));
  auto list = kalvex::from_json_text<RemoteModelList>(r->body);
  if (!list)
    co_return std::unexpected(SystemError::bad_gateway("Failed to parse models response: " + list.error().to_string()));
  co_return ids_of(std::move(*list));
}

boost::asio::awaitable<std::expected<Models, SystemError>> fetch_new_api(const Client& client,
                                                                       const FetchConfig& config,
                                                                       std::chrono::milliseconds limit) {
  co_return co_await fetch_openai_compatible(client, ensure_v1_path(config.base_url), config.api_key, limit);
}

boost::asio::awaitable<std::expected<Models, SystemError>> fetch_gemini(const Client& client,
                                                                      const FetchConfig& config,
                                                                      std::chrono::milliseconds limit) {
  http::Request req;
  // The vendor takes the key only in the query; the URL is never logged.
  req.url = join(config.base_url, "/v1beta/models?key=") + config.api_key;
  auto r = co_await exchange(client, std::move(req), limit, true);
  if (!r) {
    kalvex::log::warn(kFetchTarget, "Gemini models API unreachable, using fallback list", {{"error", r.error().text}});
    co_return of({"gemini-2.5-pro", "gemini-2.5-flash"});
  }
  if (r->status < 200 || r->status >= 300) {
    kalvex::log::warn(kFetchTarget, "Gemini models API failed, using fallback list", {{"status", r->status}});
    co_return of({"gemini-2.5-pro", "gemini-2.5-flash"});
  }
  auto list = kalvex::from_json_text<GeminiModelList>(r->body);
  if (!list)
    co_return std::unexpected(SystemError::bad_gateway("Failed to parse Gemini response: " + list.error().to_string()));
  Models out;
  for (auto& m : list->models) {
    std::string id = m.name.starts_with("models/") ? m.name.substr(7) : std::move(m.name);
    out.push_back({std::move(id), std::nullopt});
  }
  co_return out;
}

boost::asio::awaitable<std::expected<Models, SystemError>> fetch_anthropic(const Client& client,
                                                                         const FetchConfig& config,
                                                                         std::chrono::milliseconds limit) {
  const Models fallback = of({"claude-sonnet-4-20250514", "claude-opus-4-20250514", "claude-3-7-sonnet-20250219"});
  http::Request req;
  req.url = join(config.base_url, "/v1/models");
  req.headers = {{"x-api-key", config.api_key}, {"anthropic-version", "2023-06-01"}};
  auto r = co_await exchange(client, std::move(req), limit, true);
  if (!r) {
    kalvex::log::warn(kFetchTarget, "Anthropic models API unreachable, using fallback list",
                      {{"error", r.error().text}});
    co_return fallback;
  }
  if (r->status < 200 || r->status >= 300) {
    kalvex::log::warn(kFetchTarget, "Anthropic models API failed, using fallback list", {{"status", r->status}});
    co_return fallback;
  }
  auto list = kalvex::from_json_text<RemoteModelList>(r->body);
  if (!list)
    co_return std::unexpected(
        SystemError::bad_gateway("Failed to parse Anthropic response: " + list.error().to_string()));
  co_return ids_of(std::move(*list));
}

boost::asio::awaitable<std::expected<Models, SystemError>> fetch_dashscope_coding(const Client& client,
                                                                                const FetchConfig& config,
                                                                                std::chrono::milliseconds limit) {
  http::Request req;
  req.method = "POST";
  req.url = join(config.base_url, "/chat/completions");
  req.headers = {{"Authorization", "Bearer " + config.api_key}, {"Content-Type", "application/json"}};
  req.body = R"({"model":"qwen-coder-plus","messages":[{"role":"user","content":"hi"}],"max_tokens":1})";
  auto settings = client.settings();
  settings.timeout = std::max(limit, std::chrono::milliseconds(1));
  // Only the status matters: the body is never read.
  auto response = co_await Client(settings).send(std::move(req));
  if (!response) co_return std::unexpected(transport_error(response.error()));
  const int status = response->status();
  if (status >= 400 && status < 500)
    co_return std::unexpected(SystemError::bad_gateway("Dashscope API key validation failed: " + status_text(status)));
  co_return of({"qwen-coder-plus", "qwen-coder-turbo"});
}

boost::asio::awaitable<std::expected<Models, SystemError>> fetch_bedrock(const Client& client,
                                                                       const FetchConfig& config,
                                                                       std::chrono::milliseconds limit,
                                                                       std::optional<std::string> endpoint) {
  const auto& b = config.bedrock_config;
  if (!b) co_return std::unexpected(SystemError::bad_request("Bedrock requires bedrockConfig"));
  kalvex_providers::BedrockControlSettings settings;
  settings.region = b->region;
  if (b->auth_method == kalvex::api::BedrockAuthMethod::Profile) {
    settings.credentials = kalvex_providers::AwsProfile{b->profile.value_or("default")};
  } else {
    if (!b->access_key_id) co_return std::unexpected(SystemError::bad_request("accessKeyId is required"));
    if (!b->secret_access_key) co_return std::unexpected(SystemError::bad_request("secretAccessKey is required"));
    settings.credentials = kalvex_providers::AwsStaticCredentials{*b->access_key_id, *b->secret_access_key, std::nullopt};
  }
  settings.endpoint = std::move(endpoint);
  settings.timeout = std::max(limit, std::chrono::milliseconds(1));
  settings.http = client.settings();
  auto ids = co_await kalvex_providers::list_inference_profile_ids(std::move(settings));
  if (!ids) co_return std::unexpected(SystemError::bad_gateway("Bedrock API error: " + ids.error().detail()));
  Models out;
  for (auto& id : *ids) {
    if (id.starts_with("anthropic.claude")) out.push_back({std::move(id), std::nullopt});
  }
  co_return out;
}

boost::asio::awaitable<std::expected<Models, SystemError>> fetch_for_platform(const Client& client,
                                                                            FetchConfig config,
                                                                            std::chrono::milliseconds limit,
                                                                            std::optional<std::string> bedrock_endpoint) {
  const std::string& p = config.platform;
  if (p == "gemini") co_return co_await fetch_gemini(client, config, limit);
  if (p == "claude" || p == "anthropic") co_return co_await fetch_anthropic(client, config, limit);
  if (p == "new-api") co_return co_await fetch_new_api(client, config, limit);
  if (p == "minimax") co_return minimax_models();
  if (p == "vertex-ai") co_return vertex_ai_models();
  if (p == "dashscope-coding") co_return co_await fetch_dashscope_coding(client, config, limit);
  if (p == "bedrock") co_return co_await fetch_bedrock(client, config, limit, std::move(bedrock_endpoint));
  co_return co_await fetch_openai_compatible(client, std::move(config.base_url), std::move(config.api_key), limit);
}

}  // namespace kalvexcore_system::model_fetcher

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "kalvexcore-common/mpsc.hpp"
#include "kalvexcore-common/serialized.hpp"
#include "kalvexcore-common/text.hpp"

namespace kalvexcore_system {
namespace model_fetcher {
namespace {

struct ProbeOutcome {
  std::size_t index = 0;
  std::optional<Models> models;  // none: the probe failed or was cancelled
};

// The cancellation signals of the probes, shared with their completion
// handlers so that they outlive every probe whatever ends the wait.
struct Probes {
  explicit Probes(std::size_t n) : signals(n), done(n, false) {}
  std::vector<boost::asio::cancellation_signal> signals;
  std::vector<bool> done;
  void cancel_running() {
    for (std::size_t j = 0; j < signals.size(); ++j)
      if (!done[j]) signals[j].emit(boost::asio::cancellation_type::terminal);
  }
};

// Runs on one strand: the probes, the wait for their outcomes and the
// cancellation of the losers never race each other.
boost::asio::awaitable<std::optional<FixedListing>> probe_all(Client client, std::vector<std::string> candidates,
                                                              std::string api_key, std::chrono::milliseconds limit) {
  const auto ex = co_await boost::asio::this_coro::executor;
  auto [tx, rx] = kalvex::Mpsc<ProbeOutcome>::make(candidates.size());
  auto probes = std::make_shared<Probes>(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    auto probe = fetch_openai_compatible(client, candidates[i], api_key, limit);
    auto on_done = [tx = tx, probes, i](std::exception_ptr e, std::expected<Models, SystemError> r) mutable {
      probes->done[i] = true;
      ProbeOutcome out{i, std::nullopt};
      if (!e && r) out.models = std::move(*r);
      (void)tx.try_send(std::move(out));
    };
    boost::asio::co_spawn(ex, std::move(probe),
                          boost::asio::bind_cancellation_slot(probes->signals[i].slot(), std::move(on_done)));
  }
  std::optional<FixedListing> winner;
  std::size_t ended = 0;
  while (ended < candidates.size()) {
    auto outcome = co_await rx.async_recv();
    if (!outcome) break;  // the request itself went away
    ++ended;
    if (winner || !outcome->models) continue;
    winner = FixedListing{std::move(*outcome->models), candidates[outcome->index]};
    probes->cancel_running();
  }
  // A wait that ended early leaves no probe running behind it.
  probes->cancel_running();
  if (ended < candidates.size()) co_return std::nullopt;
  co_return winner;
}

}  // namespace

bool auto_fix_excluded(std::string_view p) {
  return p == "claude" || p == "gemini" || p == "bedrock" || p == "minimax" || p == "anthropic" || p == "vertex-ai" ||
         p == "dashscope-coding";
}

std::string extract_first_key(std::string_view text) {
  return std::string(kalvex::text::trim(text.substr(0, text.find('\n'))));
}

boost::asio::awaitable<std::optional<FixedListing>> try_fix_url(const Client& client, const FetchConfig& config,
                                                                std::chrono::milliseconds limit) {
  std::string_view base = config.base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::vector<std::string> candidates;
  for (auto suffix : kFixSuffixes) candidates.push_back(std::string(base) + std::string(suffix));
  kalvex::log::debug(kFetchTarget, "Starting URL auto-fix probe",
                     {{"base_url", std::string(base)}, {"candidate_count", candidates.size()}});
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  auto found = co_await kalvex::await_on(strand, probe_all(client, std::move(candidates), config.api_key, limit));
  if (found) kalvex::log::debug(kFetchTarget, "URL auto-fix succeeded", {{"fixed_url", found->base_url}});
  co_return found;
}

}  // namespace model_fetcher

auto ModelFetchService::fetch_with_config(model_fetcher::FetchConfig config, bool try_fix) const
    -> boost::asio::awaitable<std::expected<kalvex::api::FetchModelsResponse, SystemError>> {
  auto first = co_await model_fetcher::fetch_for_platform(client_, config, limit_, bedrock_endpoint_);
  if (first) co_return kalvex::api::FetchModelsResponse{std::move(*first), std::nullopt};
  if (!try_fix || model_fetcher::auto_fix_excluded(config.platform)) co_return std::unexpected(std::move(first.error()));
  auto fixed = co_await model_fetcher::try_fix_url(client_, config, limit_);
  if (!fixed) co_return std::unexpected(std::move(first.error()));
  co_return kalvex::api::FetchModelsResponse{std::move(fixed->models), std::move(fixed->base_url)};
}

auto ModelFetchService::load_provider_config(std::string id) const
    -> boost::asio::awaitable<std::expected<model_fetcher::FetchConfig, SystemError>> {
  auto row = co_await repo_->find_by_id(id);
  if (!row) co_return std::unexpected(SystemError::from_db(row.error()));
  if (!*row) co_return std::unexpected(SystemError::not_found("Provider " + id + " not found"));
  auto key = kalvex::crypto::decrypt_string((*row)->api_key_encrypted, key_);
  if (!key) co_return std::unexpected(SystemError::from_crypto(key.error()));
  if (kalvex::text::is_blank(*key)) co_return std::unexpected(SystemError::bad_request("API key is empty"));
  auto bedrock = provider::deserialize_opt<kalvex::api::BedrockConfig>((*row)->bedrock_config, "bedrock_config");
  if (!bedrock) co_return std::unexpected(std::move(bedrock.error()));
  co_return model_fetcher::FetchConfig{(*row)->platform, (*row)->base_url, model_fetcher::extract_first_key(*key),
                                       std::move(*bedrock)};
}

auto ModelFetchService::fetch_models(std::string id, bool try_fix) const
    -> boost::asio::awaitable<std::expected<kalvex::api::FetchModelsResponse, SystemError>> {
  auto config = co_await load_provider_config(std::move(id));
  if (!config) co_return std::unexpected(std::move(config.error()));
  co_return co_await fetch_with_config(std::move(*config), try_fix);
}

auto ModelFetchService::fetch_models_anonymous(kalvex::api::FetchModelsAnonymousRequest r) const
    -> boost::asio::awaitable<std::expected<kalvex::api::FetchModelsResponse, SystemError>> {
  if (kalvex::text::is_blank(r.platform)) co_return std::unexpected(SystemError::bad_request("platform is required"));
  if (kalvex::text::is_blank(r.base_url)) co_return std::unexpected(SystemError::bad_request("baseUrl is required"));
  if (r.platform != "bedrock" && kalvex::text::is_blank(r.api_key))
    co_return std::unexpected(SystemError::bad_request("apiKey is required"));
  model_fetcher::FetchConfig config{std::move(r.platform), std::move(r.base_url),
                                    model_fetcher::extract_first_key(r.api_key), std::move(r.bedrock_config)};
  co_return co_await fetch_with_config(std::move(config), r.try_fix);
}

}  // namespace kalvexcore_system

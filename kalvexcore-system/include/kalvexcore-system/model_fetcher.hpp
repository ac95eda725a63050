#pragma once
// Model listing of one provider configuration, by platform: the request each
// platform needs, how its answer becomes model ids, the fixed lists and the
// fallbacks that replace a failed request.
#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api-types/provider.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-runtime/async_http.hpp"
#include "kalvexcore-system/error.hpp"

namespace kalvexcore_system::model_fetcher {

// Model-list answers ({"data": [{"id"}]} and Gemini's {"models": [{"name"}]}),
// read leniently: other members are ignored.
struct RemoteModel {
  std::string id;
};
KALVEX_RECORD(RemoteModel);
struct RemoteModelList {
  std::vector<RemoteModel> data;
};
KALVEX_RECORD(RemoteModelList);
struct GeminiModel {
  std::string name;
};
KALVEX_RECORD(GeminiModel);
struct GeminiModelList {
  std::vector<GeminiModel> models;
};
KALVEX_RECORD(GeminiModelList);

struct FetchConfig {
  std::string platform;
  std::string base_url;
  std::string api_key;
  std::optional<kalvex::api::BedrockConfig> bedrock_config;
};

using Models = std::vector<kalvex::api::ModelInfo>;
using Client = kalvexcore_runtime::http_client::AsyncHttpClient;

// Every listing request is limited to this, connection to body.
inline constexpr std::chrono::seconds kRequestLimit{30};

// Every '/' at the end of `base` removed, then `path` appended.
std::string join(std::string_view base, std::string_view path);

// One request limited to `limit` from connection to body; the body is read
// only for a 2xx status and when asked for.
struct Exchange {
  int status = 0;
  std::string body;
};
boost::asio::awaitable<std::expected<Exchange, kalvexcore_runtime::http_client::RequestError>> exchange(
    const Client& client, kalvexcore_runtime::http_client::Request request, std::chrono::milliseconds limit,
    bool read_body);

// The base URL without trailing '/', ending in "/v1".
std::string ensure_v1_path(std::string_view base_url);
// "404 Not Found".
std::string status_text(int status);

Models minimax_models();
Models vertex_ai_models();

// `limit` bounds each request (the 30 s default unless a caller sets less).
boost::asio::awaitable<std::expected<Models, SystemError>> fetch_openai_compatible(
    const Client& client, std::string base_url, std::string api_key,
    std::chrono::milliseconds limit = kRequestLimit);
boost::asio::awaitable<std::expected<Models, SystemError>> fetch_new_api(
    const Client& client, const FetchConfig& config, std::chrono::milliseconds limit = kRequestLimit);
boost::asio::awaitable<std::expected<Models, SystemError>> fetch_gemini(
    const Client& client, const FetchConfig& config, std::chrono::milliseconds limit = kRequestLimit);
boost::asio::awaitable<std::expected<Models, SystemError>> fetch_anthropic(
    const Client& client, const FetchConfig& config, std::chrono::milliseconds limit = kRequestLimit);
boost::asio::awaitable<std::expected<Models, SystemError>> fetch_dashscope_coding(
    const Client& client, const FetchConfig& config, std::chrono::milliseconds limit = kRequestLimit);
// ListInferenceProfiles (first page) with the provider's region and keys or
// profile ("default" when none is named): the "anthropic.claude" profiles.
// `endpoint` is where the control plane answers, a setting of the listing
// service rather than of the provider (the region's endpoint when unset).
boost::asio::awaitable<std::expected<Models, SystemError>> fetch_bedrock(
    const Client& client, const FetchConfig& config, std::chrono::milliseconds limit = kRequestLimit,
    std::optional<std::string> endpoint = std::nullopt);
// Dispatch by the exact platform text; anything unknown is OpenAI-style.
boost::asio::awaitable<std::expected<Models, SystemError>> fetch_for_platform(
    const Client& client, FetchConfig config, std::chrono::milliseconds limit = kRequestLimit,
    std::optional<std::string> bedrock_endpoint = std::nullopt);

}  // namespace kalvexcore_system::model_fetcher

#include <memory>

#include "kalvexcore-db/repos/providers.hpp"
#include "kalvexcore-system/provider.hpp"

namespace kalvexcore_system {

namespace model_fetcher {

inline constexpr std::array<std::string_view, 8> kFixSuffixes = {
    "/v1", "/api/v1", "/openai/v1", "/compatible-mode/v1", "/v2", "/api/v3", "/api/paas/v4", "/compatibility/v1"};

// Platforms whose listing is never retried on other paths.
bool auto_fix_excluded(std::string_view platform);
// The first line of a key field, trimmed.
std::string extract_first_key(std::string_view text);

struct FixedListing {
  Models models;
  std::string base_url;
};
// Probes every suffix at once with the OpenAI-style listing; the first to
// answer with a list wins and the others are cancelled before it returns.
boost::asio::awaitable<std::optional<FixedListing>> try_fix_url(const Client& client, const FetchConfig& config,
                                                                std::chrono::milliseconds limit = kRequestLimit);

}  // namespace model_fetcher

class ModelFetchService {
 public:
  ModelFetchService(std::shared_ptr<kalvex::db::IProviderRepository> repo, model_fetcher::Client client,
                    StoredSecretKey key, std::chrono::milliseconds request_limit = model_fetcher::kRequestLimit,
                    std::optional<std::string> bedrock_endpoint = std::nullopt)
      : repo_(std::move(repo)),
        client_(std::move(client)),
        key_(key),
        limit_(request_limit),
        bedrock_endpoint_(std::move(bedrock_endpoint)) {}

  boost::asio::awaitable<std::expected<kalvex::api::FetchModelsResponse, SystemError>> fetch_with_config(
      model_fetcher::FetchConfig config, bool try_fix) const;
  boost::asio::awaitable<std::expected<model_fetcher::FetchConfig, SystemError>> load_provider_config(
      std::string id) const;
  boost::asio::awaitable<std::expected<kalvex::api::FetchModelsResponse, SystemError>> fetch_models(
      std::string id, bool try_fix) const;
  boost::asio::awaitable<std::expected<kalvex::api::FetchModelsResponse, SystemError>> fetch_models_anonymous(
      kalvex::api::FetchModelsAnonymousRequest request) const;

  const model_fetcher::Client& client() const { return client_; }

 private:
  std::shared_ptr<kalvex::db::IProviderRepository> repo_;
  model_fetcher::Client client_;
  StoredSecretKey key_;
  std::chrono::milliseconds limit_;
  std::optional<std::string> bedrock_endpoint_;
};

}  // namespace kalvexcore_system

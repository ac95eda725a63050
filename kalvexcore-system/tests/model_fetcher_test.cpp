// Model listing by platform against a scripted vendor fake: the request each
// platform makes, how answers become ids, fallbacks and errors.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <fstream>
#include <thread>

#include "db_test_support.hpp"
#include "kalvexcore-common/json.hpp"
#include "kalvexcore-runtime/spawn.hpp"
#include "kalvexcore-db/repos/sqlite_providers.hpp"
#include "kalvexcore-system/bedrock_probe.hpp"
#include "kalvexcore-system/model_fetcher.hpp"
#include "kalvexcore-system/protocol.hpp"
#include "repo_case.hpp"
#include "system_test_support.hpp"

namespace kalvexcore_system::model_fetcher {
namespace {

using kalvex::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class VendorFake : public ::testing::Test {
 protected:
  VendorFake() {
    set_routes(json::object());
    auto b = kalvexcore_runtime::spawn::Builder("python3");
    b.args({std::string(KALVEX_SOURCE_DIR) + "/kalvexcore-system/tests/fixtures/vendor_fake.py", routes_.string(),
            log_.string(), port_file_.string()});
    b.stdin_mode(kalvexcore_runtime::spawn::Stdio::Null);
    fake_.emplace(std::move(b).spawn(ioc_.get_executor()).value());
    for (int i = 0; i < 400 && !fs::exists(port_file_); ++i) std::this_thread::sleep_for(25ms);
    std::ifstream(port_file_) >> port_;
  }
  ~VendorFake() override {
    fake_.reset();
    threads_.join();
  }

  void set_routes(const json& routes) {
    std::ofstream(routes_.string() + ".tmp") << routes.dump();
    fs::rename(routes_.string() + ".tmp", routes_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<json> requests() const {
    std::vector<json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  std::expected<Models, SystemError> fetch(FetchConfig c, std::chrono::milliseconds limit = kRequestLimit) {
    return run(fetch_for_platform(client_, std::move(c), limit));
  }
  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    return kalvex::testkit::run_coroutine_on(ioc_.get_executor(), std::move(aw));
  }
  static std::vector<std::string> ids(const Models& m) {
    std::vector<std::string> out;
    for (const auto& i : m) out.push_back(i.id);
    return out;
  }

  kalvex::db::testing::TempDir dir_;
  fs::path routes_ = dir_ / "routes.json";
  fs::path log_ = dir_ / "requests.jsonl";
  fs::path port_file_ = dir_ / "port";
  boost::asio::io_context ioc_;
  kalvex::testkit::ContextThreads threads_{ioc_, 1};
  std::optional<kalvexcore_runtime::spawn::Child> fake_;
  int port_ = 0;
  Client client_;
};

TEST_F(VendorFake, EachPlatformSendsItsRequestAndReadsItsAnswer) {
  set_routes(json::parse(R"({
    "/v1/models": {"status": 200, "body": {"data": [{"id": "a", "owned_by": "x"}, {"id": "b"}, {"id": "a"}]}},
    "/v1beta/models": {"status": 200, "body": {"models": [{"name": "models/gemini-x"}, {"name": "tunedModels/y"},
                                                          {"name": "models/"}]}},
    "/compat/chat/completions": {"status": 500, "body": "down"}
  })"));
  struct Case {
    std::string platform, base_suffix;
    std::vector<std::string> ids;
    std::string method, path, query, header, header_value;
  };
  const std::vector<Case> cases = {
      {"openai", "/v1//", {"a", "b", "a"}, "GET", "/v1/models", "", "authorization", "Bearer k-1"},
      {"Gemini", "/v1", {"a", "b", "a"}, "GET", "/v1/models", "", "authorization", "Bearer k-1"},
      {"new-api", "", {"a", "b", "a"}, "GET", "/v1/models", "", "authorization", "Bearer k-1"},
      {"new-api", "/v1/", {"a", "b", "a"}, "GET", "/v1/models", "", "authorization", "Bearer k-1"},
      {"gemini", "/", {"gemini-x", "tunedModels/y", ""}, "GET", "/v1beta/models", "key=k-1", "", ""},
      {"anthropic", "", {"a", "b", "a"}, "GET", "/v1/models", "", "x-api-key", "k-1"},
      {"claude", "", {"a", "b", "a"}, "GET", "/v1/models", "", "anthropic-version", "2023-06-01"},
      {"dashscope-coding", "/compat", {"qwen-coder-plus", "qwen-coder-turbo"}, "POST", "/compat/chat/completions", "",
       "authorization", "Bearer k-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform + " " + c.base_suffix);
    fs::remove(log_);
    auto r = fetch({c.platform, base() + c.base_suffix, "k-1", std::nullopt});
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(ids(*r), c.ids);
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["method"], c.method);
    EXPECT_EQ(sent[0]["path"], c.path);
    EXPECT_EQ(sent[0]["query"], c.query);
    if (!c.header.empty()) {
      EXPECT_EQ(sent[0]["headers"][c.header], c.header_value);
    }
  }
  const auto dash = requests().at(0);
  EXPECT_EQ(json::parse(dash["body"].get<std::string>()),
            json::parse(R"({"model":"qwen-coder-plus","messages":[{"role":"user","content":"hi"}],"max_tokens":1})"));
  for (const char* fixed : {"minimax", "vertex-ai"}) {
    fs::remove(log_);
    EXPECT_EQ(fetch({fixed, "", "", std::nullopt}).value().size(), std::string_view(fixed) == "minimax" ? 3u : 2u);
    EXPECT_TRUE(requests().empty());
  }
}

TEST_F(VendorFake, FailuresFallBackOrNameTheirCause) {
  set_routes(json::parse(R"({
    "/v1/models": {"status": 401, "body": "no"},
    "/v1beta/models": {"status": 401, "body": "no"},
    "/bad/v1/models": {"status": 200, "body": {}},
    "/bad/models": {"status": 200, "body": {"object": "list"}},
    "/bad/v1beta/models": {"status": 200, "body": {}},
    "/empty/models": {"status": 200, "body": {"data": []}},
    "/slow/models": {"status": 200, "body": {"data": []}, "delay_ms": 2000},
    "/key/chat/completions": {"status": 401, "body": ""}
  })"));
  EXPECT_EQ(ids(fetch({"gemini", base(), "k", std::nullopt}).value()),
            (std::vector<std::string>{"gemini-2.5-pro", "gemini-2.5-flash"}));
  EXPECT_EQ(ids(fetch({"anthropic", base(), "k", std::nullopt}).value()),
            (std::vector<std::string>{"claude-sonnet-4-20250514", "claude-opus-4-20250514", "claude-3-7-sonnet-20250219"}));
  EXPECT_TRUE(fetch({"openai", base() + "/empty", "k", std::nullopt}).value().empty());

  struct Case {
    FetchConfig config;
    SystemError::Kind kind;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {{"openai", base() + "/v1", "k", {}}, SystemError::Kind::BadGateway, "Remote API returned 401 Unauthorized"},
      {{"openai", base() + "/nothing", "k", {}}, SystemError::Kind::BadGateway, "Remote API returned 404 Not Found"},
      {{"openai", base() + "/bad", "k", {}}, SystemError::Kind::BadGateway, "Failed to parse models response: "},
      {{"anthropic", base() + "/bad", "k", {}}, SystemError::Kind::BadGateway, "Failed to parse Anthropic response: "},
      {{"gemini", base() + "/bad", "k", {}}, SystemError::Kind::BadGateway, "Failed to parse Gemini response: "},
      {{"dashscope-coding", base() + "/key", "k", {}}, SystemError::Kind::BadGateway,
       "Dashscope API key validation failed: 401 Unauthorized"},
      {{"openai", "http://127.0.0.1:9", "k", {}}, SystemError::Kind::BadGateway, "Remote API request failed: "},
      {{"bedrock", "", "", {}}, SystemError::Kind::BadRequest, "Bedrock requires bedrockConfig"},
      {{"bedrock", "", "", kalvex::api::BedrockConfig{kalvex::api::BedrockAuthMethod::AccessKey, "us-east-1", "id",
                                                       std::nullopt, std::nullopt}},
       SystemError::Kind::BadRequest, "secretAccessKey is required"},
      {{"bedrock", "", "", kalvex::api::BedrockConfig{kalvex::api::BedrockAuthMethod::AccessKey, "us-east-1",
                                                       std::nullopt, std::nullopt, std::nullopt}},
       SystemError::Kind::BadRequest, "accessKeyId is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    auto r = fetch(c.config);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message().rfind(c.prefix, 0), 0u) << r.error().message();
  }
  auto slow = fetch({"openai", base() + "/slow", "k", {}}, 300ms);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind(), SystemError::Kind::RequestTimeout);
  EXPECT_EQ(slow.error().message(), "Remote API request timed out");
  EXPECT_EQ(slow.error().to_api_error().status(), 504);
}

kalvex::api::BedrockConfig access_key(std::string region = "us-east-1") {
  return {kalvex::api::BedrockAuthMethod::AccessKey, std::move(region), "AKIDLIST", "list-secret", std::nullopt};
}

TEST_F(VendorFake, BedrockListsTheClaudeProfilesOfTheFirstPageWithSignedRequests) {
  set_routes(json::parse(R"({
    "/inference-profiles": {"status": 200, "body": {"inferenceProfileSummaries": [
      {"inferenceProfileId": "anthropic.claude-3-haiku-20240307-v1:0"},
      {"inferenceProfileId": "us.anthropic.claude-3-5-sonnet-20240620-v1:0"},
      {"inferenceProfileId": "meta.llama3-8b"},
      {"inferenceProfileId": "anthropic.claude"},
      {"inferenceProfileId": "anthropic.claud"}], "nextToken": "more"}}
  })"));
  const auto list = [&](kalvex::api::BedrockConfig b, std::string endpoint) {
    return run(fetch_for_platform(client_, {"bedrock", "unused", "unused", std::move(b)}, 5s, endpoint));
  };
  auto keyed = list(access_key(), base());
  ASSERT_TRUE(keyed) << keyed.error().to_string();
  EXPECT_EQ(ids(*keyed), (std::vector<std::string>{"anthropic.claude-3-haiku-20240307-v1:0", "anthropic.claude"}));
  auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["method"], "GET");
  EXPECT_EQ(sent[0]["path"], "/inference-profiles");
  EXPECT_EQ(sent[0]["query"], "");
  EXPECT_TRUE(sent[0]["headers"]["authorization"].get<std::string>().starts_with(
      "AWS4-HMAC-SHA256 Credential=AKIDLIST/"))
      << sent[0]["headers"]["authorization"];
  EXPECT_NE(sent[0]["headers"]["authorization"].get<std::string>().find("/us-east-1/bedrock/aws4_request"),
            std::string::npos);
  EXPECT_FALSE(sent[0]["headers"].contains("x-amz-security-token"));

  // The profile method without a name reads the "default" profile.
  kalvex::db::testing::TempDir home;
  fs::create_directories(home / ".aws");
  std::ofstream(home / ".aws" / "credentials") << "[default]\naws_access_key_id = AKIDDEFAULT\naws_secret_access_key = s\n";
  testing::ScopedVar h("HOME", home.path().string());
  testing::ScopedVar e("AWS_ENDPOINT_URL_BEDROCK", std::nullopt);
  testing::ScopedVar u("AWS_ENDPOINT_URL", std::nullopt);
  testing::ScopedVar id("AWS_ACCESS_KEY_ID", std::nullopt);
  testing::ScopedVar p("AWS_PROFILE", "elsewhere");
  fs::remove(log_);
  auto profiled = list({kalvex::api::BedrockAuthMethod::Profile, "eu-west-1", std::nullopt, std::nullopt, std::nullopt}, base());
  ASSERT_TRUE(profiled) << profiled.error().to_string();
  EXPECT_TRUE(requests().at(0)["headers"]["authorization"].get<std::string>().starts_with(
      "AWS4-HMAC-SHA256 Credential=AKIDDEFAULT/"));

  struct Case {
    std::string name;
    kalvex::api::BedrockConfig config;
    std::string endpoint;
    std::string message;
  };
  set_routes(json::parse(R"({"/inference-profiles": {"status": 403, "body": {"message": "not allowed"}}})"));
  const std::vector<Case> cases = {
      {"refused", access_key(), base(), "Bedrock API error: service error: HTTP 403: not allowed"},
      {"closed port", access_key(), "http://127.0.0.1:9", "Bedrock API error: dispatch failure"},
      {"no such profile", {kalvex::api::BedrockAuthMethod::Profile, "eu-west-1", std::nullopt, std::nullopt, "gone"},
       base(), "Bedrock API error: dispatch failure"},
  };
  for (const auto& c : cases) {
    auto r = list(c.config, c.endpoint);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), SystemError::Kind::BadGateway) << c.name;
    EXPECT_TRUE(r.error().message().starts_with(c.message)) << c.name << ": " << r.error().message();
    EXPECT_EQ(r.error().message().find("list-secret"), std::string::npos);
  }
}

TEST(BedrockConnectionTest, IncompleteSettingsAreNamedInOrder) {
  using kalvex::api::BedrockAuthMethod;
  struct Case {
    kalvex::api::BedrockConfig config;
    std::string message;  // empty: complete
  };
  const std::vector<Case> cases = {
      {{BedrockAuthMethod::Profile, "", "id", "secret", std::nullopt}, "region is required"},
      {{BedrockAuthMethod::Profile, "us-east-1", "id", "secret", ""}, "profile is required for profile auth method"},
      {{BedrockAuthMethod::Profile, "us-east-1", "id", "secret", std::nullopt}, "profile is required for profile auth method"},
      {{BedrockAuthMethod::AccessKey, "us-east-1", std::nullopt, "secret", "work"},
       "accessKeyId is required for accessKey auth method"},
      {{BedrockAuthMethod::AccessKey, "us-east-1", "", "secret", std::nullopt},
       "accessKeyId is required for accessKey auth method"},
      {{BedrockAuthMethod::AccessKey, "us-east-1", "id", "", std::nullopt},
       "secretAccessKey is required for accessKey auth method"},
      {{BedrockAuthMethod::AccessKey, "   ", "id", "secret", std::nullopt}, ""},
      {{BedrockAuthMethod::Profile, "us-east-1", std::nullopt, std::nullopt, "work"}, ""},
  };
  for (const auto& c : cases) {
    auto r = bedrock_probe::validate_bedrock_config(c.config);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.config.region;
    } else {
      ASSERT_FALSE(r) << c.message;
      EXPECT_EQ(r.error(), SystemError::bad_request(c.message));
    }
  }
}

TEST_F(VendorFake, BedrockConnectionTestAsksForTheFixedModelAndNamesOnlyTheKindOfFailure) {
  const std::string model_path = "/foundation-models/anthropic.claude-sonnet-4-5-20250929-v1%3A0";
  set_routes({{model_path, {{"status", 200}, {"body", {{"modelDetails", {{"modelId", "x"}}}}}}},
              {"/slow" + model_path, {{"status", 200}, {"body", json::object()}, {"delay_ms", 2000}}},
              {"/denied" + model_path, {{"status", 403}, {"body", {{"message", "User is not authorized"}}}}}});
  kalvex::db::testing::LogCapture logs;
  // Only the case that must time out gets a short limit: the others wait
  // for the peer's answer however busy the machine is.
  const auto test = [&](std::string endpoint, kalvex::api::BedrockConfig config = access_key(),
                        std::chrono::milliseconds limit = 10s) {
    bedrock_probe::ConnectionTestService service({limit, std::move(endpoint), {}});
    return run(service.test_bedrock_connection(std::move(config)));
  };
  ASSERT_TRUE(test(base()));
  EXPECT_EQ(requests().at(0)["path"], model_path);
  EXPECT_TRUE(logs.contains("Bedrock connection test passed"));

  struct Case {
    std::string endpoint;
    kalvex::api::BedrockConfig config;
    std::string kind;
    std::chrono::milliseconds limit = 10s;
  };
  const std::vector<Case> cases = {
      {base() + "/denied", access_key(), "service error"},
      {base() + "/slow", access_key(), "request has timed out", 300ms},
      {"http://127.0.0.1:9", access_key(), "dispatch failure"},
      {base(), access_key("us east"), "failed to construct request"},
  };
  for (const auto& c : cases) {
    auto r = test(c.endpoint, c.config, c.limit);
    ASSERT_FALSE(r) << c.kind;
    EXPECT_EQ(r.error(), SystemError::unprocessable("Bedrock credentials invalid: " + c.kind));
    EXPECT_EQ(r.error().to_api_error().status(), 422);
  }
  std::vector<kalvex::db::testing::LogLine> failed;
  for (const auto& l : logs.lines())
    if (l.message == "Bedrock connection test failed") failed.push_back(l);
  ASSERT_EQ(failed.size(), cases.size());
  EXPECT_EQ(failed[0].level, kalvex::log::Level::warn);
  EXPECT_EQ(failed[0].fields["error"], "service error");  // not the service's own text

  auto incomplete = test(base(), {kalvex::api::BedrockAuthMethod::AccessKey, "", "id", "secret", std::nullopt});
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error().kind(), SystemError::Kind::BadRequest);
}

TEST(ModelFetcherHelpers, V1PathsAndStatusTexts) {
  EXPECT_EQ(ensure_v1_path("http://h"), "http://h/v1");
  EXPECT_EQ(ensure_v1_path("http://h/"), "http://h/v1");
  EXPECT_EQ(ensure_v1_path("http://h/v1//"), "http://h/v1");
  EXPECT_EQ(ensure_v1_path("http://h/api"), "http://h/api/v1");
  EXPECT_EQ(ensure_v1_path(""), "/v1");
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(599), "599");
}

class ModelFetchServiceTest : public VendorFake {
 protected:
  kalvex::db::testing::RepoDb t;
  std::shared_ptr<kalvex::db::IProviderRepository> repo =
      std::make_shared<kalvex::db::SqliteProviderRepository>(t.db);
  StoredSecretKey key{};
  ModelFetchService service{repo, client_, key, 3s};

  std::string stored(const std::string& platform, const std::string& base, const std::string& api_key) {
    ProviderService providers(repo, key);
    kalvex::api::CreateProviderRequest r;
    r.platform = platform;
    r.name = "P";
    r.base_url = base;
    r.api_key = "placeholder";
    auto created = kalvex::db::testing::await(providers.create(r)).value();
    kalvex::db::UpdateProviderParams p;
    p.api_key_encrypted = kalvex::crypto::encrypt_string(api_key, key).value();
    kalvex::db::testing::await(repo->update(created.id, p)).value();
    return created.id;
  }
};

TEST_F(ModelFetchServiceTest, TheAutoFixTakesTheFirstCandidateToAnswerAndOnlyWhenAllowed) {
  const json list = json::parse(R"({"data":[{"id":"m"}]})");
  set_routes({{"/api/v3/models", {{"status", 200}, {"body", list}}}});
  // Trailing slashes go before the suffixes are added.
  auto fixed = run(service.fetch_with_config({"openai", base() + "//", "k", {}}, true));
  ASSERT_TRUE(fixed) << fixed.error().to_string();
  EXPECT_EQ(fixed->fixed_base_url, base() + "/api/v3");
  // The first attempt and at most the eight probes (losers still on their
  // way when the winner answered are cancelled unsent).
  EXPECT_LE(requests().size(), 9u);
  EXPECT_EQ(requests().front()["path"], "/models");

  set_routes({{"/v1/models", {{"status", 200}, {"body", list}, {"delay_ms", 1500}}},
              {"/api/v1/models", {{"status", 200}, {"body", list}, {"delay_ms", 100}}}});
  auto fastest = run(service.fetch_with_config({"new-api", base() + "/x", "k", {}}, true));
  ASSERT_FALSE(fastest);  // new-api's own request goes to /x/v1/models: 404, and so do all probes
  auto fast = run(service.fetch_with_config({"custom", base(), "k", {}}, true));
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->fixed_base_url, base() + "/api/v1");

  for (const auto& [platform, try_fix] : {std::pair{"openai", false}, std::pair{"dashscope-coding", true}}) {
    fs::remove(log_);
    auto r = run(service.fetch_with_config({platform, base() + "/none", "k", {}}, try_fix));
    ASSERT_FALSE(r);
    // Losing probes of the calls above that were already sent may still
    // reach the log late on a busy machine: only this call's requests count.
    const auto own = std::ranges::count_if(requests(), [](const json& q) {
      return q["path"].get<std::string>().starts_with("/none");
    });
    EXPECT_EQ(own, 1) << platform;
  }
  // Every probe fails: the first error, unchanged.
  auto none = run(service.fetch_with_config({"openai", base() + "/none", "k", {}}, true));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Remote API returned 404 Not Found");
  // A success without the fix carries no fixed URL at all.
  EXPECT_EQ(kalvex::to_json_text(run(service.fetch_with_config({"minimax", "", "", {}}, true)).value()),
            R"({"models":["MiniMax-Text-01","abab6.5s-chat","abab6.5-chat"]})");
}

TEST_F(ModelFetchServiceTest, StoredProvidersListWithTheirFirstKeyAndAnonymousSettingsAreChecked) {
  set_routes({{"/models", {{"status", 200}, {"body", json::parse(R"({"data":[{"id":"m"}]})")}}}});
  const auto two_keys = stored("openai", base(), "first-key\r\nsecond-key");
  ASSERT_TRUE(run(service.fetch_models(two_keys, false)));
  EXPECT_EQ(requests().back()["headers"]["authorization"], "Bearer first-key");
  const auto empty_first_line = stored("openai", base(), "\nsecond-key");
  ASSERT_TRUE(run(service.fetch_models(empty_first_line, false)));
  EXPECT_EQ(requests().back()["headers"]["authorization"], "Bearer ");

  struct Case {
    std::string what;
    std::expected<kalvex::api::FetchModelsResponse, SystemError> result;
    std::string message;
  };
  kalvex::api::FetchModelsAnonymousRequest capital_b{"Bedrock", base(), "", std::nullopt, false};
  kalvex::api::FetchModelsAnonymousRequest blank_platform{"  ", "", "", std::nullopt, false};
  const Case cases[] = {
      {"unknown id", run(service.fetch_models("nope", false)), "Provider nope not found"},
      {"blank key", run(service.fetch_models(stored("openai", base(), " \n "), false)), "API key is empty"},
      {"capital B", run(service.fetch_models_anonymous(capital_b)), "apiKey is required"},
      {"blank platform", run(service.fetch_models_anonymous(blank_platform)), "platform is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().message(), c.message);
  }
  EXPECT_EQ(extract_first_key("a,b\nc"), "a,b");
}

using kalvex::ProtocolType;

std::expected<kalvex::api::ProtocolDetectionResponse, SystemError> detect(VendorFake& f, boost::asio::io_context& ioc,
                                                                         const Client& client, const json& body) {
  auto request = kalvex::from_json<kalvex::api::DetectProtocolRequest>(body).value();
  return kalvex::testkit::run_coroutine_on(ioc.get_executor(),
                                          ProtocolDetectionService(client).detect_protocol(std::move(request)));
}

TEST(ProtocolDetection, OrderMaskingAndKeySplitting) {
  using namespace protocol;
  const auto O = ProtocolType::OpenAi, A = ProtocolType::Anthropic, G = ProtocolType::Gemini;
  EXPECT_EQ(build_test_order(std::nullopt, std::nullopt, std::nullopt), (std::vector{O, A, G}));
  EXPECT_EQ(build_test_order(G, std::nullopt, infer_from_key("sk-ant-xyz")), (std::vector{G, A, O}));
  EXPECT_EQ(build_test_order(ProtocolType::Unknown, infer_from_url("https://OPENAI.anthropic.test"), std::nullopt),
            (std::vector{A, O, G}));
  EXPECT_EQ(split_keys("k1, k2\nk3,,\n"), (std::vector<std::string>{"k1", "k2", "k3"}));
  const std::pair<std::string, std::string> masks[] = {
      {"", "***"},
      {"abcdefghij", "***ghij"},
      {"abc", "***abc"},
      {"sk-proj-abc", "sk-***-abc"},  // the last '-' has three after it: the earlier one
      {"ab-cd-xyz", "ab-***-xyz"},    // the last '-' has three after it: the earlier one
      {"abcd-xyz", "***-xyz"},        // no '-' with four after it
      {"sk-abcd", "sk-***abcd"},
      {"sk-ant-api03-abcdefgh", "sk-ant-api03-***efgh"},
  };
  for (const auto& [key, masked] : masks) EXPECT_EQ(mask_api_key(key), masked) << key;
}

TEST_F(VendorFake, DetectionProbesInOrderAndAnswersConfidenceAndSuggestion) {
  const json list = json::parse(R"({"data":[{"id":"m1"},{"id":"m2"}]})");
  struct Case {
    std::string name;
    json routes;
    json body_extra;
    std::string protocol;
    int confidence;
    bool fixed_v1;
    std::string suggestion;
  };
  const std::vector<Case> cases = {
      {"openai at /models", {{"/models", {{"status", 200}, {"body", list}}}}, json::object(), "openai", 90, false, "none"},
      {"openai at /v1/models", {{"/v1/models", {{"status", 200}, {"body", list}}}}, json::object(), "openai", 80, true,
       "none"},
      {"anthropic", {{"/v1/models", {{"status", 200}, {"body", list}}}}, {{"preferred_protocol", "anthropic"}},
       "anthropic", 95, false, "none"},
      {"gemini", {{"/v1beta/models", {{"status", 200}, {"body", json::parse(R"({"models":[{"name":"models/g"}]})")}}}},
       {{"preferred_protocol", "openai"}}, "gemini", 90, false, "switch_platform"},
      {"only unauthorized", {{"/models", {{"status", 401}}}, {"/v1/models", {{"status", 401}}}}, json::object(),
       "openai", 50, true, "check_key"},
      {"nothing", json::object(), json::object(), "unknown", 0, false, "check_key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_routes(c.routes);
    json body = {{"base_url", base() + "//"}, {"api_key", "key-1"}};
    for (const auto& [k, v] : c.body_extra.items()) body[k] = v;
    auto r = detect(*this, ioc_, client_, body);
    ASSERT_TRUE(r) << r.error().to_string();
    const auto v = kalvex::to_json_value(*r);
    EXPECT_EQ(v["protocol"], c.protocol);
    EXPECT_EQ(v["confidence"], c.confidence);
    EXPECT_EQ(v["suggestion"]["type"], c.suggestion);
    if (c.fixed_v1) {
      EXPECT_EQ(v["fixed_base_url"], base() + "/v1");
    } else {
      EXPECT_FALSE(v.contains("fixed_base_url"));
    }
    EXPECT_EQ(v.contains("models"), c.confidence != 50 && c.confidence != 0);
  }
  auto blank = detect(*this, ioc_, client_, {{"base_url", " "}, {"api_key", "k"}});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "baseUrl is required");
  auto separators = detect(*this, ioc_, client_, {{"base_url", base()}, {"api_key", " ,\n, "}});
  ASSERT_FALSE(separators);
  EXPECT_EQ(separators.error().message(), "apiKey is required");
}

TEST_F(VendorFake, AllKeysAreTestedWithTheThirdRefused) {
  const json list = json::parse(R"({"data":[{"id":"m1"}]})");
  set_routes({{"/models", {{"status", 200}, {"body", list}, {"delay_ms", 50}, {"by_auth", {{"Bearer key-3333", 401}}}}}});
  auto r = detect(*this, ioc_, client_,
                  {{"base_url", base()},
                   {"api_key", "key-1111,key-2222\nkey-3333,key-4444,key-5555,key-6666,key-7777"},
                   {"test_all_keys", true}});
  ASSERT_TRUE(r) << r.error().to_string();
  const auto m = kalvex::to_json_value(*r)["multi_key_result"];
  EXPECT_EQ(m["total"], 7);
  EXPECT_EQ(m["valid"], 6);
  EXPECT_EQ(m["invalid"], 1);
  ASSERT_EQ(m["details"].size(), 7u);
  for (std::size_t i = 0; i < 7; ++i) {
    const auto& d = m["details"][i];
    EXPECT_EQ(d["index"], i);
    EXPECT_TRUE(d.contains("latency"));
    EXPECT_EQ(d["valid"], i != 2);
    EXPECT_EQ(d["masked_key"], "key-***" + std::string(4, static_cast<char>('1' + i)));
  }
  EXPECT_EQ(m["details"][2]["error"], "Bad gateway: Status: 401 Unauthorized");
  EXPECT_FALSE(m["details"][0].contains("error"));
  // A single key is not tested again.
  auto one = detect(*this, ioc_, client_, {{"base_url", base()}, {"api_key", "key-1111"}, {"test_all_keys", true}});
  EXPECT_FALSE(kalvex::to_json_value(*one).contains("multi_key_result"));
}

}  // namespace
}  // namespace kalvexcore_system::model_fetcher

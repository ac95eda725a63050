// The provider health check: its classification table, and whole probes
// through the real bootstrap, provider and HTTP client against the providers'
// scripted fake vendor on 127.0.0.1, with provider rows in a real SQLite file.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kalvex-testing/fixtures.hpp"
#include "kalvex-testing/run_coroutine.hpp"
#include "kalvexcore-ai-agent/registry/registry.hpp"
#include "kalvexcore-ai-agent/routes/agent.hpp"
#include "kalvexcore-ai-agent/services/agent.hpp"
#include "kalvexcore-ai-agent/services/provider_health.hpp"
#include "kalvexcore-common/base64.hpp"
#include "kalvexcore-common/crypto.hpp"
#include "kalvexcore-db/startup.hpp"
#include "kalvexcore-db/repos/sqlite_agent_metadata.hpp"
#include "kalvexcore-db/repos/sqlite_providers.hpp"
#include "kalvexcore-http/router.hpp"
#include "kalvexcore-runtime/async_http.hpp"
#include "support/fixtures.hpp"
#include "support/node_peer.hpp"

namespace provider_health_test {
namespace {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using kalvex::json;
using kalvex::api::HealthStatus;
using kalvex::api::ProviderHealthCheckErrorKind;
using kalvex::api::ProviderHealthCheckRequest;
using kalvex::testkit::run_coroutine;
using namespace kalvexcore_ai_agent::services::provider_health;
using Kind = ProviderHealthCheckErrorKind;

TEST(ProviderHealthUnhealthyResponse, Table) {
  struct Case {
    std::string message;
    std::optional<std::string> stage;
    Kind kind;
    std::optional<std::uint16_t> status;
  };
  const std::vector<Case> cases = {
      {"API error 401: Incorrect API key provided (invalid api key)", std::nullopt, Kind::Unauthorized, 401},
      {"Invalid Authorization header", std::nullopt, Kind::InvalidAuthorizationHeader, std::nullopt},
      {"invalid x-api-key header; api error 401", std::nullopt, Kind::InvalidAuthorizationHeader, 401},
      {"Rate limited (429)", std::nullopt, Kind::RateLimited, std::nullopt},
      {"upstream said 429 slow down", std::nullopt, Kind::RateLimited, std::nullopt},
      {"api error 429: too many", std::nullopt, Kind::RateLimited, 429},
      {"Your credit balance is too low", std::nullopt, Kind::InsufficientQuota, std::nullopt},
      {"api error 401: see billing page", std::nullopt, Kind::InsufficientQuota, 401},
      {"Error loading credentials from profile", std::nullopt, Kind::AwsCredentials, std::nullopt},
      {"api error 403: nope", std::nullopt, Kind::Forbidden, 403},
      {"Model not found", std::nullopt, Kind::NotFound, std::nullopt},
      {"API Error 400: invalid_request_error", std::nullopt, Kind::InvalidRequest, 400},
      {"connection error: connection refused", std::nullopt, Kind::ConnectionError, std::nullopt},
      {"provider error: something odd", std::nullopt, Kind::ApiError, std::nullopt},
      {"api error  404 whatever", std::nullopt, Kind::ApiError, 404},
      {"API ERROR\t502", std::nullopt, Kind::ApiError, 502},
      {"api error:500", std::nullopt, Kind::ApiError, std::nullopt},  // no white space before the digits
      {"api error 5x0 then api error 503", std::nullopt, Kind::ApiError, 503},
      {"", std::nullopt, Kind::Unknown, std::nullopt},
      {"api error 401 unauthorized", std::string("engine_run"), Kind::Timeout, 401},  // the stage decides the kind
  };
  for (const auto& c : cases) {
    auto r = unhealthy_response("p", "openai", "m", std::chrono::milliseconds(1500), c.message, c.stage);
    EXPECT_EQ(r.status, HealthStatus::Unhealthy) << c.message;
    EXPECT_EQ(r.error_kind, c.kind) << c.message;
    EXPECT_EQ(r.http_status, c.status) << c.message;
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.timeout_stage, c.stage);
    EXPECT_EQ(r.elapsed_ms, 1500u);
  }
  EXPECT_EQ(elapsed_millis(std::chrono::nanoseconds(1999999)), 1u);
  EXPECT_EQ(elapsed_millis(std::chrono::nanoseconds::max()),
            static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count()) / 1000000u);
  EXPECT_EQ(elapsed_millis(std::chrono::nanoseconds(-5)), 0u);
}

std::string sse(const json& data) { return "data: " + data.dump() + "\n\n"; }
json sse_delta(const json& d) { return sse({{"choices", json::array({{{"delta", d}}})}}); }

json reply(const std::string& text) {
  return json{{"chunks", json::array({sse_delta({{"content", text}}),
                                      sse({{"choices", json::array({{{"delta", json::object()}, {"finish_reason", "stop"}}})},
                                           {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 2}}}}),
                                      "data: [DONE]\n\n"})}};
}

json tool_call_reply(const std::string& id, const std::string& name, const json& args) {
  json call{{"index", 0}, {"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", args.dump()}}}};
  return json{{"chunks", json::array({sse_delta({{"tool_calls", json::array({call})}}),
                                      sse({{"choices", json::array({{{"delta", json::object()}, {"finish_reason", "tool_calls"}}})}}),
                                      "data: [DONE]\n\n"})}};
}

json refusal(int status, const std::string& message) {
  return json{{"status", status},
              {"headers", {{"content-type", "application/json"}}},
              {"chunks", json::array({json{{"error", {{"message", message}, {"type", "invalid_request_error"}}}}.dump()})}};
}

json stalled() { return json{{"chunks", json::array({sse_delta({{"content", "thinking"}})})}, {"after", "stall"}}; }

std::array<std::uint8_t, 32> secret_key() {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return k;
}

class ProviderHealthProbe : public ::testing::Test {
 protected:
  ProviderHealthProbe() {
    env_.set("HOME", (dir_ / "home").string());
    env_.set("XDG_CONFIG_HOME", (dir_ / "home" / ".config").string());
    env_.set("KALVEX_MEMORY_DIR", (dir_ / "memory").string());
    fs::create_directories(dir_ / "home");
    fs::create_directories(data_dir());
  }

  fs::path data_dir() const { return dir_ / "data"; }

  template <class T>
  T run(awaitable<T> aw) {
    return run_coroutine(std::move(aw), kalvex::testkit::RunOptions{.limit = std::chrono::seconds(90), .threads = 2});
  }

  void start_vendor(const json& script) {
    const auto path = dir_ / "script.json";
    kalvex_test::write_file(path, script.dump());
    peer_.emplace(fs::path(KALVEX_FAKE_VENDORS_DIR) / "server.mjs", std::vector<std::string>{path.string()});
  }

  void add_provider(const std::string& id, const std::string& platform, std::string base_url,
                    std::optional<std::string> protocols = std::nullopt) {
    kalvex::db::CreateProviderParams p;
    p.id = id;
    p.platform = platform;
    p.name = id;
    p.base_url = std::move(base_url);
    p.api_key_encrypted = kalvex::crypto::encrypt_string("sk-probe", secret_key()).value();
    p.models = R"(["gpt-4o"])";
    p.capabilities = "[]";
    p.model_protocols = std::move(protocols);
    run(providers_->create(std::move(p))).value();
  }

  ProviderHealthCheckService service(ProviderHealthSettings settings = {}) const {
    return ProviderHealthCheckService(data_dir(), providers_, secret_key(), settings);
  }

  json vendor(const std::string& path) {
    return run([&]() -> awaitable<json> {
      kalvexcore_runtime::http_client::AsyncHttpClient client;
      kalvexcore_runtime::http_client::Request r;
      r.url = peer_->base("http") + path;
      auto resp = co_await client.send(std::move(r));
      auto body = co_await resp->read_to_end(1 << 24);
      co_return json::parse(*body);
    }());
  }

  static json body_of(const json& request) {
    auto bytes = kalvex::base64::decode(request["body"].get<std::string>());
    return json::parse(std::string(bytes->begin(), bytes->end()));
  }

  kalvex_test::TempDir dir_;
  kalvex_test::ScopedEnv env_;
  kalvex::db::Database db_ =
      kalvex::db::init_database_staged_with_options_blocking(dir_.path() / "k.db", false).value();
  std::shared_ptr<kalvex::db::IProviderRepository> providers_ = std::make_shared<kalvex::db::SqliteProviderRepository>(db_);
  std::optional<kalvex_test::NodePeer> peer_;
};

TEST_F(ProviderHealthProbe, RequestErrorsComeBeforeAnyProbe) {
  add_provider("bad-proto", "custom", "https://unused.test", R"({"gpt-4o":"cohere"})");
  const auto health = service();
  struct Case {
    ProviderHealthCheckRequest request;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{" ", "gpt-4o"}, "Bad request: provider_id is required"},
      {{"bad-proto", " \t"}, "Bad request: model is required"},
      {{"  missing ", "gpt-4o"}, "Bad request: Provider 'missing' not found"},
      {{" bad-proto ", "gpt-4o"}, "Bad request: Unsupported model protocol 'cohere' for model 'gpt-4o'"},
  };
  for (const auto& c : cases) {
    auto r = run(health.check(c.request));
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  // A key that does not decrypt stops before the provider mapping.
  kalvex::db::CreateProviderParams p;
  p.id = "undecryptable";
  p.platform = "custom";
  p.name = "x";
  p.base_url = "https://unused.test";
  p.api_key_encrypted = "";
  p.models = "[]";
  p.capabilities = "[]";
  p.model_protocols = R"({"gpt-4o":"cohere"})";
  run(providers_->create(std::move(p))).value();
  auto r = run(health.check({"undecryptable", "gpt-4o"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), kalvexcore_ai_agent::AgentError::Kind::Internal);
  EXPECT_EQ(r.error().text(), "Ciphertext too short");
}

TEST_F(ProviderHealthProbe, ProbeConfigFollowsTheProviderMapping) {
  kalvex::db::Provider p;
  p.id = "b1";
  p.platform = "bedrock";
  p.api_key_encrypted = kalvex::crypto::encrypt_string("sk-b", secret_key()).value();
  p.bedrock_config = R"({"auth_method":"profile","region":"eu-west-1","profile":"dev"})";
  const auto health = service();
  auto cfg = health.resolve_probe_config(p, "anthropic.claude");
  ASSERT_TRUE(cfg) << cfg.error().to_string();
  EXPECT_EQ(cfg->engine_provider, "bedrock");
  EXPECT_EQ(cfg->api_key, "sk-b");
  ASSERT_TRUE(cfg->bedrock);
  EXPECT_EQ(cfg->bedrock->region, "eu-west-1");
  EXPECT_EQ(cfg->bedrock->profile, "dev");
  EXPECT_EQ(cfg->session_dir, data_dir() / "kalvexng-health-check-sessions");
  EXPECT_EQ(cfg->system_prompt, "You are a provider health probe. Reply with exactly OK and do not use tools.");
  EXPECT_TRUE(cfg->env.empty());
  // Only the exact platform name carries Bedrock settings.
  p.platform = "Bedrock";
  p.model_protocols = R"({"anthropic.claude":"anthropic"})";
  p.base_url = "https://proxy.test/";
  cfg = health.resolve_probe_config(p, "anthropic.claude");
  ASSERT_TRUE(cfg) << cfg.error().to_string();
  EXPECT_EQ(cfg->engine_provider, "anthropic");
  EXPECT_FALSE(cfg->bedrock);
  EXPECT_EQ(cfg->endpoint.base_url, "https://proxy.test");
  EXPECT_EQ(cfg->endpoint.api_path, "/v1/messages");
}

TEST_F(ProviderHealthProbe, HealthyAnswerHasFiveKeysAndLeavesNoSession) {
  start_vendor(json::array({reply("Sure thing")}));  // not "OK": any finished turn counts
  add_provider("p1", "openai", peer_->base("http") + "/v1/");
  auto r = run(service().check({" p1 ", " gpt-4o "}));
  ASSERT_TRUE(r) << r.error().to_string();
  const json answer = kalvex::to_json_value(*r);
  EXPECT_EQ(answer.size(), 5u) << answer.dump();
  EXPECT_EQ(answer["provider_id"], "p1");
  EXPECT_EQ(answer["platform"], "openai");
  EXPECT_EQ(answer["model"], "gpt-4o");
  EXPECT_EQ(answer["status"], "healthy");
  EXPECT_TRUE(answer["elapsed_ms"].is_number_unsigned());

  const json requests = vendor("/__requests");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/v1/chat/completions");
  const json body = body_of(requests[0]);
  EXPECT_EQ(body["model"], "gpt-4o");
  EXPECT_NE(body.dump().find("Reply with exactly OK."), std::string::npos);
  EXPECT_NE(body.dump().find("You are a provider health probe."), std::string::npos);
  // The tools are still offered; answering them is what is refused.
  EXPECT_TRUE(body.contains("tools"));
  EXPECT_FALSE(fs::exists(data_dir() / std::string(kProbeSessionDir)));
}

TEST_F(ProviderHealthProbe, ToolCallsAreDeniedAndNothingRuns) {
  const fs::path marker = dir_ / "ran";
  start_vendor(json::array({tool_call_reply("call_1", "ExecCommand", {{"command", "touch " + marker.string()}}),
                            reply("OK")}));
  add_provider("p1", "openai", peer_->base("http") + "/v1");
  auto r = run(service().check({"p1", "gpt-4o"}));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->status, HealthStatus::Healthy);
  EXPECT_FALSE(fs::exists(marker));
  const json requests = vendor("/__requests");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(body_of(requests[1]).dump().find("Tool execution denied by user"), std::string::npos);
}

TEST_F(ProviderHealthProbe, ProviderRefusalIsAnUnhealthyAnswer) {
  start_vendor(json::array({refusal(401, "Incorrect API key provided")}));
  add_provider("p1", "openai", peer_->base("http") + "/v1");
  auto r = run(service().check({"p1", "gpt-4o"}));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->status, HealthStatus::Unhealthy);
  EXPECT_EQ(r->error_kind, Kind::Unauthorized) << r->message.value_or("");
  EXPECT_EQ(r->http_status, 401) << r->message.value_or("");
  EXPECT_FALSE(r->timeout_stage);
}

TEST_F(ProviderHealthProbe, TurnPastTheLimitTimesOutAndClosesTheConnection) {
  start_vendor(json::array({stalled()}));
  add_provider("p1", "openai", peer_->base("http") + "/v1");
  auto r = run(service({.turn_limit = std::chrono::seconds(1)}).check({"p1", "gpt-4o"}));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->status, HealthStatus::Unhealthy);
  EXPECT_EQ(r->error_kind, Kind::Timeout);
  EXPECT_EQ(r->timeout_stage, "engine_run");
  EXPECT_EQ(r->message, "Health check timeout (1s)");
  EXPECT_GE(r->elapsed_ms, 1000u);
  // The abandoned turn's request is closed, not left hanging on the vendor.
  json closed;
  for (int i = 0; i < 200; ++i) {
    closed = vendor("/__closed");
    if (!closed.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(closed, json::array({0}));
}

TEST_F(ProviderHealthProbe, UnreachableProviderIsAConnectionFailure) {
  // The discard port, where nothing listens on a test machine.
  add_provider("p1", "openai", "http://127.0.0.1:9/v1");
  auto r = run(service().check({"p1", "gpt-4o"}));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->status, HealthStatus::Unhealthy);
  EXPECT_TRUE(r->message && !r->message->empty());
  EXPECT_FALSE(r->timeout_stage);
}

TEST_F(ProviderHealthProbe, RouteAnswersTheEnvelopeAndRequestErrors) {
  start_vendor(json::array({reply("OK")}));
  add_provider("p1", "openai", peer_->base("http") + "/v1");
  auto registry = kalvexcore_ai_agent::registry::AgentRegistry::create(
      std::make_shared<kalvex::db::SqliteAgentMetadataRepository>(db_));
  auto state = std::make_shared<kalvexcore_ai_agent::routes::AgentRouterState>();
  state->registry = registry;
  state->service =
      kalvexcore_ai_agent::services::agent::AgentService::create(registry, nullptr, providers_, secret_key(), data_dir());
  const auto router = kalvex::http::Router::build(kalvexcore_ai_agent::routes::agent_routes(state)).value();
  const auto post = [&](std::string body) {
    kalvex::http::Request req;
    req.method = "POST";
    req.target = req.path = "/api/agents/provider-health-check";
    req.headers.set("content-type", "application/json");
    req.body = std::move(body);
    return run_coroutine(router.handle(req));
  };

  const auto ok = post(R"({"provider_id":"p1","model":"gpt-4o"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  const json envelope = json::parse(ok.body);
  EXPECT_EQ(envelope["success"], true);
  EXPECT_FALSE(envelope.contains("message"));
  EXPECT_EQ(envelope["data"]["status"], "healthy");
  EXPECT_EQ(envelope["data"].size(), 5u);

  struct Case {
    std::string body;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{{R"({"provider_id":"p1","model":"  "})", "model is required"},
                                         {R"({"provider_id":"","model":"m"})", "provider_id is required"},
                                         {R"({"provider_id":"nope","model":"m"})", "Provider 'nope' not found"},
                                         {R"({"provider_id":"p1"})", "Invalid JSON request body."}}) {
    const auto res = post(c.body);
    EXPECT_EQ(res.status, 400) << c.body;
    EXPECT_NE(res.body.find(c.text), std::string::npos) << res.body;
  }
  // Only the one probe reached the vendor.
  EXPECT_EQ(vendor("/__requests").size(), 1u);
}

}  // namespace
}  // namespace provider_health_test

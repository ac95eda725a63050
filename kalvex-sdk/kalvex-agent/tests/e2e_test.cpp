// Two runs of one engine against the fake OpenAI-compatible vendor, through
// the real provider and HTTP client.
#include "engine_support.hpp"
#include "support/fixtures.hpp"
#include "support/node_peer.hpp"
#include "kalvexcore-common/base64.hpp"
#include "kalvexcore-runtime/async_http.hpp"

namespace engine_test {
namespace {

std::string chunk(const json& data) { return "data: " + data.dump() + "\n\n"; }

json answer(const std::string& text, int prompt, int completion) {
  return json{{"chunks", json::array({chunk({{"choices", json::array({{{"delta", {{"content", text}}}}})}}),
                                      chunk({{"choices", json::array({{{"delta", json::object()}, {"finish_reason", "stop"}}})},
                                             {"usage", {{"prompt_tokens", prompt}, {"completion_tokens", completion}}}}),
                                      "data: [DONE]\n\n"})}};
}

TEST(EngineEndToEnd, TwoRunsAgainstTheOpenAiFake) {
  kalvex_test::TempDir dir;
  const auto script = dir / "script.json";
  kalvex_test::write_file(script, json::array({answer("Hello there", 11, 3), answer("Still here", 25, 4)}).dump());
  kalvex_test::NodePeer peer(std::filesystem::path(KALVEX_FAKE_VENDORS_DIR) / "server.mjs", {script.string()});

  auto config = test_config(dir / "sessions");
  config.provider_kind = kalvex_config::ProviderKind::OpenAi;
  config.api_key = "sk-test";
  config.base_url = peer.base("http") + "/v1";
  config.compat = kalvex_config::ProviderCompat::openai_defaults();
  auto provider = kalvex_providers::create_provider(config);
  auto sink = std::make_shared<RecordingSink>();
  auto engine = AgentEngine::new_with_provider_and_env(provider, config, {}, sink, dir.path(), {});
  ASSERT_TRUE(run_coroutine(engine.init_session("openai", "/w", std::string("e2e"))));

  auto first = run_coroutine(engine.run("Say hello", "msg-1"));
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->text, "Hello there");
  auto second = run_coroutine(engine.run("Are you there?", "msg-2"));
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(second->text, "Still here");
  EXPECT_EQ(second->usage, (TokenUsage{36, 7, 0, 0}));
  EXPECT_EQ(sink->calls(), (std::vector<std::string>{"start:msg-1", "text:msg-1:Hello there", "start:msg-2",
                                                     "text:msg-2:Still here"}));

  // The second request carries the first exchange.
  const json requests = run_coroutine([&]() -> awaitable<json> {
    kalvexcore_runtime::http_client::AsyncHttpClient client;
    kalvexcore_runtime::http_client::Request r;
    r.url = peer.base("http") + "/__requests";
    auto resp = co_await client.send(std::move(r));
    auto body = co_await resp->read_to_end(1 << 24);
    co_return json::parse(*body);
  }());
  ASSERT_EQ(requests.size(), 2u);
  const auto body_of = [](const json& request) {
    auto bytes = kalvex::base64::decode(request["body"].get<std::string>());
    return json::parse(std::string(bytes->begin(), bytes->end()));
  };
  const json second_body = body_of(requests[1]);
  std::vector<std::string> contents;
  for (const auto& m : second_body["messages"]) {
    if (m["role"] != "system") contents.push_back(m["role"].get<std::string>() + ":" + m["content"].dump());
  }
  ASSERT_EQ(contents.size(), 3u) << second_body.dump();
  EXPECT_NE(contents[0].find("Say hello"), std::string::npos);
  EXPECT_NE(contents[1].find("Hello there"), std::string::npos);
  EXPECT_NE(contents[2].find("Are you there?"), std::string::npos);

  auto stored = engine.session_manager()->load("e2e");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->messages.size(), 4u);
  EXPECT_EQ(stored->total_usage, (TokenUsage{36, 7, 0, 0}));
}

}  // namespace
}  // namespace engine_test

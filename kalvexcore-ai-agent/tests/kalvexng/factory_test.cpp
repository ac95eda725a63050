// The built-in engine's builder: MCP table, provider record and key, saved
// sessions, then a real turn against the fake vendor.
#include <gtest/gtest.h>

#include "kalvex-agent/session.hpp"
#include "kalvex-testing/fixtures.hpp"
#include "kalvex-testing/run_coroutine.hpp"
#include "kalvexcore-ai-agent/factory/kalvexng.hpp"
#include "kalvexcore-common/crypto.hpp"
#include "kalvexcore-db/repos/sqlite_mcp_servers.hpp"
#include "kalvexcore-db/repos/sqlite_providers.hpp"
#include "kalvexcore-db/startup.hpp"
#include "support/fixtures.hpp"
#include "support/node_peer.hpp"
#include "vendor_script.hpp"

namespace kalvexng_factory_test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using kalvex::json;
using kalvex::testkit::run_coroutine;
using namespace kalvexcore_ai_agent;
namespace kf = kalvexcore_ai_agent::factory::kalvexng;
using Kind = protocol::AgentStreamEventKind;

factory::EncryptionKey key() {
  factory::EncryptionKey k{};
  k.fill(7);
  return k;
}

using kalvexng_vendor_script::text_answer;

class KalvexngFactory : public ::testing::Test {
 protected:
  KalvexngFactory() {
    fs::create_directories(workspace());
    fs::create_directories(dir_ / "data");
  }

  fs::path workspace() const { return dir_ / "work"; }

  template <class T>
  T run(awaitable<T> aw) {
    return run_coroutine(std::move(aw));
  }

  kalvex::db::McpServerRow add_server(std::string name, std::string type, json config, bool enabled,
                                      bool builtin = false) {
    kalvex::db::NewMcpServer s;
    s.name = std::move(name);
    s.transport_type = std::move(type);
    s.transport_config = config.dump();
    s.enabled = enabled;
    s.builtin = builtin;
    return run(mcp_->create(std::move(s))).value();
  }

  void add_provider(const std::string& base_url) {
    kalvex::db::CreateProviderParams p;
    p.id = "prov";
    p.platform = "openai";
    p.name = "Prov";
    p.base_url = base_url;
    p.api_key_encrypted = kalvex::crypto::encrypt_string("sk-factory", key()).value();
    p.models = "[\"gpt-4o\"]";
    p.capabilities = "[]";
    run(providers_->create(std::move(p))).value();
  }

  std::shared_ptr<const factory::AgentFactoryDeps> deps() const {
    auto d = std::make_shared<factory::AgentFactoryDeps>();
    d->data_dir = dir_ / "data";
    d->providers = providers_;
    d->mcp_servers = mcp_;
    d->encryption_key = key();
    return d;
  }

  factory::FactoryContext context() const {
    factory::FactoryContext f;
    f.conversation_id = "conv-f";
    f.workspace = workspace().string();
    return f;
  }

  kalvex_test::TempDir dir_;
  kalvexng_vendor_script::EngineHome home_{dir_.path()};
  kalvex::db::Database db_ = kalvex::db::init_database_staged_with_options_blocking(dir_ / "k.db", false).value();
  std::shared_ptr<kalvex::db::IProviderRepository> providers_ = std::make_shared<kalvex::db::SqliteProviderRepository>(db_);
  std::shared_ptr<kalvex::db::IMcpServerRepository> mcp_ = std::make_shared<kalvex::db::SqliteMcpServerRepository>(db_);
};

TEST(KalvexngFactoryParts, SystemPromptTakesThePresetRulesAfterIt) {
  EXPECT_EQ(kf::compose_system_prompt("base", "rules"), "base\n\nrules");
  EXPECT_EQ(kf::compose_system_prompt(std::nullopt, "rules"), "rules");
  EXPECT_EQ(kf::compose_system_prompt("base", std::nullopt), "base");
  EXPECT_EQ(kf::compose_system_prompt(std::nullopt, std::nullopt), std::nullopt);
}

TEST(KalvexngFactoryParts, TeamBridgeIsOneStdioServer) {
  EXPECT_TRUE(kf::resolve_mcp_servers(std::nullopt).empty());
  kalvex::api::TeamMcpStdioConfig team{"t1", 4123, "tok", "slot-1", "/opt/kalvexcore"};
  const auto table = kf::resolve_mcp_servers(team);
  ASSERT_EQ(table.size(), 1u);
  const auto& bridge = table.at("kalvexcore-team");
  EXPECT_EQ(bridge.command, "/opt/kalvexcore");
  EXPECT_EQ(bridge.args, std::vector<std::string>{"mcp-team-stdio"});
  EXPECT_EQ(bridge.env, (std::map<std::string, std::string>{
                            {"TEAM_MCP_PORT", "4123"}, {"TEAM_MCP_TOKEN", "tok"}, {"TEAM_AGENT_SLOT_ID", "slot-1"}}));
}

TEST_F(KalvexngFactory, RowAndConversationServerConversionsNameWhatIsMissing) {
  auto row = [](std::string type, std::string config) {
    kalvex::db::McpServerRow r;
    r.name = "x";
    r.transport_type = std::move(type);
    r.transport_config = std::move(config);
    return r;
  };
  const std::vector<std::pair<kalvex::db::McpServerRow, std::string>> failures = {
      {row("http", "{}"), "http: missing url"},
      {row("streamable_http", "{\"headers\":{}}"), "http: missing url"},
      {row("sse", "{\"url\":3}"), "sse: missing url"},
      {row("stdio", "{}"), "stdio: missing command"},
      {row("ws", "{\"url\":\"ws://x\"}"), "unsupported transport_type: ws"},
  };
  for (const auto& [r, text] : failures) {
    auto converted = run(kf::row_to_mcp_server_config(r, nullptr));
    ASSERT_FALSE(converted) << text;
    EXPECT_EQ(converted.error(), text);
  }
  auto broken = run(kf::row_to_mcp_server_config(row("http", "{nope"), nullptr));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().rfind("invalid transport_config JSON: ", 0), 0u) << broken.error();

  auto http = run(kf::row_to_mcp_server_config(
      row("http", R"({"url":"http://127.0.0.1:9/mcp","headers":{"Authorization":"Bearer a","n":1}})"), nullptr));
  ASSERT_TRUE(http);
  EXPECT_EQ(http->transport, kalvex_config::TransportType::StreamableHttp);
  EXPECT_EQ(http->headers, (std::map<std::string, std::string>{{"Authorization", "Bearer a"}}));
  auto stdio = run(kf::row_to_mcp_server_config(
      row("stdio", R"({"command":"/bin/echo","args":["a",2,"b"],"env":{"K":"v"}})"), nullptr));
  ASSERT_TRUE(stdio) << stdio.error();
  EXPECT_EQ(stdio->command, "/bin/echo");
  EXPECT_EQ(stdio->args, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(stdio->env->at("K"), "v");
  auto missing = run(kf::row_to_mcp_server_config(row("stdio", R"({"command":"no-such-command-kx"})"), nullptr));
  EXPECT_FALSE(missing);

  auto session = [](kalvex::api::SessionMcpTransport t) {
    return kalvex::api::SessionMcpServer{"s1", "srv", std::move(t)};
  };
  auto http_empty = run(kf::session_server_to_mcp_server_config(session(kalvex::api::SessionMcpHttp{}), nullptr));
  EXPECT_EQ(http_empty.error(), "http: missing url");
  auto streamable_empty =
      run(kf::session_server_to_mcp_server_config(session(kalvex::api::SessionMcpStreamableHttp{}), nullptr));
  EXPECT_EQ(streamable_empty.error(), "streamable_http: missing url");
  auto stdio_empty = run(kf::session_server_to_mcp_server_config(session(kalvex::api::SessionMcpStdio{}), nullptr));
  EXPECT_EQ(stdio_empty.error(), "stdio: missing command");
  kalvex::api::SessionMcpSse sse;
  sse.url = "http://127.0.0.1:9/sse";
  auto sse_ok = run(kf::session_server_to_mcp_server_config(session(sse), nullptr));
  ASSERT_TRUE(sse_ok);
  EXPECT_EQ(sse_ok->transport, kalvex_config::TransportType::Sse);
}

TEST_F(KalvexngFactory, StoredServersFollowTheConversationsIdList) {
  const auto enabled = add_server("enabled", "http", {{"url", "http://127.0.0.1:9/a"}}, true);
  const auto disabled = add_server("disabled", "http", {{"url", "http://127.0.0.1:9/b"}}, false);
  const auto builtin = add_server("builtin", "http", {{"url", "http://127.0.0.1:9/c"}}, true, true);
  const auto broken = add_server("broken", "http", json::object(), true);
  const auto deleted = add_server("deleted", "http", {{"url", "http://127.0.0.1:9/d"}}, true);
  run(mcp_->remove(deleted.id)).value();
  auto names = [](const kf::McpServerTable& t) {
    std::vector<std::string> out;
    for (const auto& [name, server] : t) out.push_back(name);
    return out;
  };
  // No list: every enabled, non-builtin, convertible live row.
  EXPECT_EQ(names(run(kf::load_user_mcp_servers("c", mcp_, std::nullopt, nullptr))), std::vector<std::string>{"enabled"});
  // An empty list offers none.
  EXPECT_TRUE(run(kf::load_user_mcp_servers("c", mcp_, std::vector<std::string>{}, nullptr)).empty());
  // Named rows are used whether enabled or deleted; built-in ones never.
  EXPECT_EQ(names(run(kf::load_user_mcp_servers(
                "c", mcp_, std::vector<std::string>{disabled.id, deleted.id, builtin.id, broken.id}, nullptr))),
            (std::vector<std::string>{"deleted", "disabled"}));
  EXPECT_TRUE(run(kf::load_user_mcp_servers("c", nullptr, std::nullopt, nullptr)).empty());
}

TEST_F(KalvexngFactory, TeamBridgeBeatsAStoredServerAndAConversationServerReplacesIt) {
  kalvex::api::TeamMcpStdioConfig team{"t1", 4123, "tok", "slot-1", "/bin/true"};
  auto table = kf::resolve_mcp_servers(team);
  add_server("kalvexcore-team", "http", {{"url", "http://127.0.0.1:9/stored"}}, true);
  for (auto& [name, server] : run(kf::load_user_mcp_servers("c", mcp_, std::nullopt, nullptr))) {
    table.emplace(name, std::move(server));
  }
  EXPECT_EQ(table.at("kalvexcore-team").command, "/bin/true");
  kalvex::api::SessionMcpHttp http;
  http.url = "http://127.0.0.1:9/conversation";
  run(kf::merge_session_snapshot_mcp_servers(
      "c", table, {kalvex::api::SessionMcpServer{"s1", "kalvexcore-team", http}}, nullptr));
  EXPECT_EQ(table.at("kalvexcore-team").url, "http://127.0.0.1:9/conversation");
}

TEST_F(KalvexngFactory, ProviderRecordMustExistAndItsKeyMustOpen) {
  kalvex::ProviderWithModel choice{"missing", "gpt-4o", std::nullopt};
  auto built = run(kf::build({}, context(), choice, deps()));
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().to_string(), "Bad request: Provider 'missing' not found");

  kalvex::db::CreateProviderParams p;
  p.id = "sealed-elsewhere";
  p.platform = "openai";
  p.name = "X";
  p.base_url = "http://127.0.0.1:9";
  factory::EncryptionKey other{};
  other.fill(9);
  p.api_key_encrypted = kalvex::crypto::encrypt_string("sk", other).value();
  p.models = "[]";
  p.capabilities = "[]";
  run(providers_->create(std::move(p))).value();
  built = run(kf::build({}, context(), kalvex::ProviderWithModel{"sealed-elsewhere", "gpt-4o", std::nullopt}, deps()));
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().kind(), AgentError::Kind::Internal);
}

TEST_F(KalvexngFactory, BuiltAgentResumesALegacySessionAndSavesInTheDataDirectory) {
  const auto script = dir_ / "script.json";
  kalvex_test::write_file(script, json::array({text_answer("remembered")}).dump());
  kalvex_test::NodePeer peer(fs::path(KALVEX_FAKE_VENDORS_DIR) / "server.mjs", {script.string()});
  add_provider(peer.base("http") + "/v1");

  // A session only in the workspace's legacy store.
  {
    kalvex_agent::SessionManager legacy(workspace() / ".kalvexng" / "sessions", 20);
    auto s = legacy.create("openai", "gpt-4o", workspace().string(), std::string("conv-f"));
    ASSERT_TRUE(s);
    s->messages.push_back(kalvex_types::Message{kalvex_types::Role::User, {kalvex_types::TextBlock{"my name is Ada"}}, {}});
    s->messages.push_back(kalvex_types::Message{kalvex_types::Role::Assistant, {kalvex_types::TextBlock{"hi Ada"}}, {}});
    ASSERT_TRUE(legacy.save(*s));
  }
  KalvexngSessionBuildContext ctx;
  ctx.extra.preset_rules = "Answer briefly.";
  auto built = run(kf::build(ctx, context(), kalvex::ProviderWithModel{"prov", "gpt-4o", std::string("")}, deps()));
  ASSERT_TRUE(built) << built.error().to_string();
  run([&]() -> awaitable<void> {
    auto rx = built->subscribe();
    SendMessageData m;
    m.content = "what is my name?";
    m.msg_id = "m1";
    EXPECT_TRUE(co_await built->send_message(std::move(m)));
    for (;;) {
      auto ev = co_await rx.async_recv();
      if (!ev || ev->kind() == Kind::Finish || ev->kind() == Kind::Error) break;
    }
  }());
  const json stored = json::parse(
      kalvex_test::read_file(dir_ / "data" / "kalvexng-sessions" / "sessions" / "conv-f" / "state.json"));
  ASSERT_EQ(stored["messages"].size(), 4u);
  EXPECT_NE(stored["messages"][0].dump().find("my name is Ada"), std::string::npos);
}

}  // namespace
}  // namespace kalvexng_factory_test

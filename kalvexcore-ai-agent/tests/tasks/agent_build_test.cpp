// The whole agent build through the task table, against a real agent on the
// official ACP SDK: what the agent process was given (argv, environment) and
// asked ("session/new"), one process per conversation, rebuilds, and no
// process left behind by a kill during a build or a failed warm-up.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fstream>

#include "kalvexcore-ai-agent/factory/acp_manager_backend.hpp"
#include "kalvexcore-ai-agent/factory/factory.hpp"
#include "kalvexcore-ai-agent/task_manager.hpp"
#include "kalvexcore-common/crypto.hpp"
#include "kalvexcore-common/serialized.hpp"
#include "kalvexcore-db/repos/sqlite_acp_sessions.hpp"
#include "kalvexcore-db/repos/sqlite_providers.hpp"
#include "kalvexcore-db/startup.hpp"
#include "support/harness.hpp"

namespace agent_test {
namespace {

using namespace kalvexcore_ai_agent;
namespace asio = boost::asio;
using kalvex::AgentKillReason;

class FixtureCatalog final : public factory::IAgentCatalog {
 public:
  explicit FixtureCatalog(kalvex::api::AgentMetadata agent) : agent_(std::move(agent)) {}
  asio::awaitable<std::optional<kalvex::api::AgentMetadata>> get(std::string id) override {
    if (id == agent_.id) co_return agent_;
    co_return std::nullopt;
  }
  asio::awaitable<std::optional<kalvex::api::AgentMetadata>> find_builtin_by_backend(std::string) override {
    co_return std::nullopt;
  }
  asio::awaitable<std::optional<json>> model_selection_contract(std::string backend) override {
    if (backend == agent_.backend) co_return contract;
    co_return std::nullopt;
  }
  std::optional<json> contract;

 private:
  kalvex::api::AgentMetadata agent_;
};

factory::EncryptionKey key() {
  factory::EncryptionKey k{};
  k.fill(3);
  return k;
}

class AgentBuild : public ProcessTest {
 protected:
  // One context for the whole test, declared first so that it outlives the
  // task table and the session sync service: their strands belong to it, as
  // the server's services belong to its one io_context.
  asio::io_context io;

  template <class T>
  T run(asio::awaitable<T> aw, std::chrono::seconds limit = std::chrono::seconds(60)) {
    return run_coroutine(io, std::move(aw), kalvex::testkit::RunOptions{.limit = limit, .threads = 2});
  }

  TempDir dir;
  json script = json::object();
  kalvex::db::Database db = kalvex::db::init_database_staged_with_options_blocking(dir.path() / "k.db", false).value();
  std::shared_ptr<kalvex::db::IProviderRepository> providers = std::make_shared<kalvex::db::SqliteProviderRepository>(db);
  std::shared_ptr<FixtureCatalog> catalog;
  std::shared_ptr<WorkerTaskManagerImpl> table;
  std::shared_ptr<RuntimeTokenService> tokens = std::make_shared<RuntimeTokenService>();
  std::shared_ptr<factory::OpenclawGatewayService> gateways = std::make_shared<factory::OpenclawGatewayService>();

  fs::path launches_path() const { return dir.path() / "launches.jsonl"; }
  fs::path requests_path() const { return dir.path() / "requests.jsonl"; }

  // The agent in the catalogue: node running the fixture, its own variables,
  // back end "codex" (a custom agent, so the configured command is used and
  // the codex launch policy applies).
  void make_table(std::string backend = "codex", std::vector<kalvex::api::AgentEnvEntry> extra_env = {}) {
    kalvex::api::AgentMetadata agent;
    agent.id = "fixture";
    agent.name = "Fixture";
    agent.agent_source = kalvex::api::AgentSource::Custom;
    agent.backend = std::move(backend);
    agent.command = "/usr/bin/node";
    agent.args = {(fs::path(KALVEX_SDK_AGENT_DIR) / "manager-agent.mjs").string()};
    agent.env = {{"KALVEX_FIXTURE", script.dump(), std::nullopt},
                 {"KALVEX_FIXTURE_LOG", requests_path().string(), std::nullopt},
                 {"KALVEX_FIXTURE_LAUNCH_LOG", launches_path().string(), std::nullopt},
                 {"OPENAI_API_KEY", "from-catalogue", std::nullopt},
                 {"KALVEX_USER_ID", "stale", std::nullopt}};
    agent.env.insert(agent.env.end(), extra_env.begin(), extra_env.end());
    agent.handshake.agent_capabilities = json{{"mcpCapabilities", {{"http", true}}}};
    catalog = std::make_shared<FixtureCatalog>(agent);
    auto [sender, rx] = acp_agent::CatalogSender::channel();
    catalog_rx.emplace(std::move(rx));
    auto sync = acp_agent::AcpSessionSyncService::create(std::make_shared<kalvex::db::SqliteAcpSessionRepository>(db));
    factory::AgentFactoryDeps deps;
    deps.data_dir = dir.path() / "data";
    fs::create_directories(deps.data_dir);
    deps.acp_managers = factory::make_acp_manager_backend(
        AcpSkillManager::with_lister(std::make_shared<SkillPaths>(), nullptr), sender, sync);
    deps.providers = providers;
    deps.registry = catalog;
    deps.encryption_key = key();
    deps.openclaw = gateways;
    table = WorkerTaskManagerImpl::new_with_active_leases(factory::build_agent_factory(std::move(deps)),
                                                          std::make_shared<ActiveLeaseRegistry>());
    table->with_runtime_token_service(tokens);
  }

  // The provider "prov" (platform "openai").
  void add_provider(std::string base_url, const std::string& api_key, std::string models) {
    kalvex::db::CreateProviderParams p;
    p.id = "prov";
    p.platform = "openai";
    p.name = "Prov";
    p.base_url = std::move(base_url);
    p.api_key_encrypted = kalvex::crypto::encrypt_string(api_key, key()).value();
    p.models = std::move(models);
    p.capabilities = "[]";
    run(providers->create(std::move(p))).value();
  }

  BuildTaskOptions options(const std::string& conversation_id) const {
    BuildTaskOptions o;
    auto ctx = std::make_shared<AcpSessionBuildContext>();
    ctx->extra.agent_id = "fixture";
    o.session.kind = ctx;
    o.session.conversation.conversation_id = conversation_id;
    o.session.conversation.user_id = "u1";
    o.session.workspace.path = dir.path().string();
    return o;
  }
  AcpSessionBuildContext& acp_of(BuildTaskOptions& o) const {
    return *std::get<std::shared_ptr<AcpSessionBuildContext>>(o.session.kind);
  }

  std::vector<json> read_lines(const fs::path& p) const {
    std::vector<json> out;
    std::ifstream in(p);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  std::vector<json> launches() const { return read_lines(launches_path()); }
  std::vector<json> requests(std::string_view method) const {
    std::vector<json> out;
    for (auto& r : read_lines(requests_path())) {
      if (r["method"] == method) out.push_back(std::move(r));
    }
    return out;
  }

  std::optional<kalvex::MpscReceiver<acp_agent::CatalogUpdate>> catalog_rx;
};

asio::awaitable<void> stop_all(std::shared_ptr<WorkerTaskManagerImpl> table) { co_await table->clear(); }

TEST_F(AgentBuild, LaunchEnvironmentArgumentsAndMcpServers) {
  make_table();
  add_provider("https://models.test/v1/", "sk-chosen", R"(["gpt-x"])");
  catalog->contract = json{{"urlStyle", "openai"}};

  auto o = options("c1");
  auto& acp = acp_of(o);
  acp.extra.model_selection = kalvex::api::OtherProviderModel{"prov", std::nullopt};
  acp.extra.team_mcp_stdio_config = kalvex::api::TeamMcpStdioConfig{"t1", 4100, "team-token", "slot", "/bin/true"};
  acp.extra.session_mcp_servers = {
      {"s1", "events", kalvex::api::SessionMcpSse{{"https://sse.test", {}}}},
      {"s2", "web", kalvex::api::SessionMcpHttp{{"https://web.test", {{"Authorization", "Bearer x"}}}}}};
  o.session.env = {{"CONVERSATION_VAR", "1"}};
  o.apply_conversation_runtime_context("u1", "c1", "/bin/kalvexcore", "http://127.0.0.1:9", std::nullopt);

  auto scenario = [&]() -> asio::awaitable<void> {
    auto built = co_await table->get_or_build_task("c1", std::move(o));
    EXPECT_TRUE(built) << (built ? "" : built.error().to_string());
    if (!built) co_return;
    auto* manager = dynamic_cast<acp_agent::AcpAgentManager*>(built->as_acp());
    EXPECT_NE(manager, nullptr);
    if (manager != nullptr) {
      // The injected variables win and come last; the runtime variables
      // replace the catalogue's stale value.
      const auto& env = manager->params().command.env;
      EXPECT_EQ(env.back().name, "OPENAI_MODEL");
      EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const EnvVar& v) { return v.name == "OPENAI_API_KEY"; }), 1);
    }
    co_await stop_all(table);
  };
  run(scenario());

  const auto started = launches();
  ASSERT_EQ(started.size(), 1u);
  const json& env = started[0]["env"];
  EXPECT_EQ(env["KALVEX_USER_ID"], "u1");
  EXPECT_EQ(env["KALVEX_CONVERSATION_ID"], "c1");
  EXPECT_EQ(env["KALVEX_HELPER_BIN"], "/bin/kalvexcore");
  EXPECT_EQ(env["KALVEX_BASE_URL"], "http://127.0.0.1:9");
  EXPECT_FALSE(env.contains("KALVEX_RUNTIME_TOKEN"));
  EXPECT_EQ(env["CONVERSATION_VAR"], "1");
  EXPECT_EQ(env["OPENAI_API_KEY"], "sk-chosen");
  EXPECT_EQ(env["OPENAI_BASE_URL"], "https://models.test/v1");
  EXPECT_EQ(env["OPENAI_MODEL"], "gpt-x");
  EXPECT_EQ(started[0]["argv"], (json{"-c", "shell_environment_policy.inherit=all", "-c",
                                      "shell_environment_policy.include_only=[]", "-c", "sandbox_mode=\"workspace-write\""}));

  const auto news = requests("session/new");
  ASSERT_EQ(news.size(), 1u);
  const json& servers = news[0]["params"]["mcpServers"];
  ASSERT_EQ(servers.size(), 2u);  // the sse server is not offered to this agent
  EXPECT_EQ(servers[0]["name"], "kalvexcore-team");
  EXPECT_EQ(servers[1]["name"], "web");
}

// The back end "openclaw": the agent gets the gateway's address and token, and
// the conversation's provider goes to the gateway, not to the agent.
TEST_F(AgentBuild, OpenclawAgentsConnectToTheGateway) {
  provide_managed_node();
  TempDir install;
  const fs::path entry = install.path() / "node_modules/openclaw/dist/index.js";
  fs::create_directories(entry.parent_path());
  fs::copy_file(fixtures_dir() / "openclaw" / "gateway.mjs", entry);
  make_table("openclaw", {{"KALVEX_AGENT_INSTALL_DIR", install.path().string(), std::nullopt}});
  add_provider("https://models.test", "sk-gw", R"(["m"])");
  catalog->contract = json{{"urlStyle", "openai"}};
  auto o = options("c1");
  acp_of(o).extra.model_selection = kalvex::api::OtherProviderModel{"prov", std::nullopt};
  std::uint16_t port = 0;
  std::string token;
  auto scenario = [&]() -> asio::awaitable<void> {
    auto built = co_await table->get_or_build_task("c1", std::move(o));
    EXPECT_TRUE(built) << (built ? "" : built.error().to_string());
    if (auto gw = gateways->cached()) {
      port = gw->port();
      token = gw->token();
    }
    co_await stop_all(table);
    table.reset();  // the factory held the gateway service
    gateways = nullptr;  // releases the daemon it started
  };
  run(scenario(), std::chrono::seconds(90));
  const auto started = launches();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["env"]["OPENCLAW_GATEWAY_URL"], "ws://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(started[0]["env"]["OPENCLAW_GATEWAY_TOKEN"], token);
  EXPECT_FALSE(started[0]["env"].contains("OPENAI_BASE_URL"));
  EXPECT_EQ(json::parse(std::ifstream(dir.path() / "data" / "openclaw-home" / ".openclaw" / "openclaw.json"))["models"]
                ["providers"]["kalvex"]["apiKey"],
            "sk-gw");
}

TEST_F(AgentBuild, ConfigFilesArePrivateAndGoneOnRelease) {
  make_table();
  add_provider("https://models.test", "sk-file", R"(["m"])");
  catalog->contract = json{{"configPathEnv", "FIXTURE_CONFIG"},
                           {"configFileName", "cfg.json"},
                           {"configTemplate", R"({"key":"${apiKey}"})"}};
  auto o = options("c1");
  acp_of(o).extra.model_selection = kalvex::api::OtherProviderModel{"prov", "m"};
  fs::path config_dir;
  auto scenario = [&]() -> asio::awaitable<void> {
    std::optional<AgentResult<AgentInstance>> built(co_await table->get_or_build_task("c1", std::move(o)));
    EXPECT_TRUE(*built) << (*built ? "" : (*built).error().to_string());
    if (!*built) co_return;
    const auto started = launches();
    config_dir = started.at(0)["env"]["FIXTURE_CONFIG"].get<std::string>();
    struct stat st {};
    EXPECT_EQ(::stat((config_dir / "cfg.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    co_await stop_all(table);
    built.reset();
    for (int i = 0; i < 250 && fs::exists(config_dir); ++i) co_await sleep_for(std::chrono::milliseconds(20));
  };
  run(scenario());
  EXPECT_FALSE(config_dir.empty());
  EXPECT_FALSE(fs::exists(config_dir));
}

TEST_F(AgentBuild, OneProcessPerConversationAndRebuildForNewCapabilities) {
  script = json{{"new_delay_ms", 300}};
  make_table();
  std::string old_token;
  auto scenario = [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto [a, b] = co_await kalvex::serialized(table->get_or_build_task("c1", options("c1")) &&
                                              table->get_or_build_task("c1", options("c1")));
    EXPECT_TRUE(a && b && a->same_agent(*b));
    EXPECT_EQ(launches().size(), 1u);

    old_token = tokens->issue("u1", "c1", "default", kAllRuntimeCapabilities).value().token;
    auto team = options("c1");
    team.session.team_binding = kalvex::api::TeamSessionBinding{};
    team.capability_version = 2;
    auto rebuilt = co_await table->get_or_build_task("c1", std::move(team));
    EXPECT_TRUE(rebuilt);
    EXPECT_EQ(launches().size(), 2u);
    co_await stop_all(table);
  };
  run(scenario());
  EXPECT_EQ(tokens->validate(old_token, "u1", "c1", RuntimeCapability::TeamToolCall, "default").error(),
            RuntimeTokenError::NotRegistered);
  const auto started = launches();
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[1]["env"]["KALVEX_RUNTIME_TOKEN"].get<std::string>().size(), 64u);
}

TEST_F(AgentBuild, KillDuringBuildAndFailedWarmupLeaveNoProcess) {
  script = json{{"new_delay_ms", 800}};
  make_table();
  auto scenario = [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto kill_soon = [&]() -> asio::awaitable<int> {
      while (launches().empty()) co_await sleep_for(std::chrono::milliseconds(20));
      EXPECT_TRUE(table->kill("c1", AgentKillReason::UserCancelTimeout));
      co_return 0;
    };
    auto [built, k] = co_await kalvex::serialized(table->get_or_build_task("c1", options("c1")) && kill_soon());
    EXPECT_TRUE(built);
    EXPECT_FALSE(table->get_task("c1"));
    if (built) {
      for (int i = 0; i < 250 && built->status() != kalvex::ConversationStatus::Finished; ++i) {
        co_await sleep_for(std::chrono::milliseconds(20));
      }
    }
  };
  run(scenario());
  // ProcessTest's tear-down fails the test if the agent survived.
}

TEST_F(AgentBuild, FailedWarmupFailsTheBuildAndStopsTheAgent) {
  script = json{{"new_error", "auth"}};
  make_table();
  auto built = run(table->get_or_build_task("c1", options("c1")));
  ASSERT_FALSE(built);
  EXPECT_FALSE(table->get_task("c1"));
  EXPECT_EQ(table->active_count(), 0u);
  EXPECT_EQ(launches().size(), 1u);
}

}  // namespace
}  // namespace agent_test

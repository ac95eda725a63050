// Sending against a real agent process on the official ACP SDK (the agent
// package's scripted manager-agent), built through the real task table and
// factory, on a real database file: what the agent process is started with,
// a whole turn as the clients see it, and cancel with an agent that drains
// and with one that never hears the cancel.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fstream>
#include <regex>

#include "kalvexcore-ai-agent/capability/skill_manager.hpp"
#include "kalvexcore-ai-agent/factory/acp_manager_backend.hpp"
#include "kalvexcore-ai-agent/factory/factory.hpp"
#include "kalvexcore-ai-agent/manager/acp/session_sync.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-conversation/turn_orchestrator.hpp"
#include "kalvexcore-db/repos/sqlite_acp_sessions.hpp"
#include "kalvexcore-db/repos/sqlite_agent_metadata.hpp"
#include "kalvexcore-db/repos/sqlite_conversations.hpp"
#include "kalvexcore-db/repos/sqlite_providers.hpp"
#include "kalvexcore-db/startup.hpp"
#include "support/harness.hpp"
#include "support/turn_capture.hpp"

namespace send_agent_test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace kalvexcore_ai_agent;
using namespace kalvexcore_conversation;
using kalvex::json;
using kalvexcore_conversation::testing::CapturingBroadcaster;

class SdkAgentCatalog final : public factory::IAgentCatalog {
 public:
  explicit SdkAgentCatalog(kalvex::api::AgentMetadata agent) : agent_(std::move(agent)) {}
  asio::awaitable<std::optional<kalvex::api::AgentMetadata>> get(std::string id) override {
    if (id == agent_.id) co_return agent_;
    co_return std::nullopt;
  }
  asio::awaitable<std::optional<kalvex::api::AgentMetadata>> find_builtin_by_backend(std::string) override {
    co_return std::nullopt;
  }
  asio::awaitable<std::optional<json>> model_selection_contract(std::string) override { co_return std::nullopt; }

 private:
  kalvex::api::AgentMetadata agent_;
};

asio::awaitable<void> nap(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

class SendAgent : public agent_test::ProcessTest {
 protected:
  asio::io_context io;
  agent_test::TempDir dir;
  kalvex::db::Database db =
      kalvex::db::init_database_staged_with_options_blocking(dir.path() / "kalvex-backend.db", false).value();
  std::shared_ptr<kalvex::db::IConversationRepository> conversations =
      std::make_shared<kalvex::db::SqliteConversationRepository>(db);
  std::shared_ptr<CapturingBroadcaster> bus = std::make_shared<CapturingBroadcaster>();
  std::shared_ptr<WorkerTaskManagerImpl> table;
  std::optional<ConversationService> service;
  std::optional<kalvex::MpscReceiver<acp_agent::CatalogUpdate>> catalog_rx;
  std::shared_ptr<acp_agent::AcpSessionSyncService> sync;

  template <class T>
  T run(asio::awaitable<T> aw, std::chrono::seconds limit = std::chrono::seconds(90)) {
    return kalvex::testkit::run_coroutine(io, std::move(aw), kalvex::testkit::RunOptions{.limit = limit, .threads = 2});
  }

  fs::path launches_path() const { return dir.path() / "launches.jsonl"; }
  fs::path requests_path() const { return dir.path() / "requests.jsonl"; }

  void start(json script, std::chrono::milliseconds grace = std::chrono::milliseconds(15000)) {
    kalvex::api::AgentMetadata agent;
    agent.id = "sdk-agent";
    agent.name = "SDK agent";
    agent.agent_source = kalvex::api::AgentSource::Custom;
    agent.backend = "codex";
    agent.command = "/usr/bin/node";
    agent.args = {(fs::path(KALVEX_SDK_AGENT_DIR) / "manager-agent.mjs").string()};
    agent.env = {{"KALVEX_FIXTURE", script.dump(), std::nullopt},
                 {"KALVEX_FIXTURE_LOG", requests_path().string(), std::nullopt},
                 {"KALVEX_FIXTURE_LAUNCH_LOG", launches_path().string(), std::nullopt}};
    auto [sender, rx] = acp_agent::CatalogSender::channel();
    catalog_rx.emplace(std::move(rx));
    sync = acp_agent::AcpSessionSyncService::create(std::make_shared<kalvex::db::SqliteAcpSessionRepository>(db));
    factory::AgentFactoryDeps deps;
    deps.data_dir = dir.path() / "data";
    fs::create_directories(deps.data_dir);
    deps.acp_managers = factory::make_acp_manager_backend(
        AcpSkillManager::with_lister(std::make_shared<SkillPaths>(), nullptr), sender, sync);
    deps.providers = std::make_shared<kalvex::db::SqliteProviderRepository>(db);
    deps.registry = std::make_shared<SdkAgentCatalog>(agent);
    deps.encryption_key.fill(5);
    deps.openclaw = std::make_shared<factory::OpenclawGatewayService>();
    table = WorkerTaskManagerImpl::new_with_active_leases(factory::build_agent_factory(std::move(deps)),
                                                          std::make_shared<ActiveLeaseRegistry>());
    service.emplace(ConversationService(dir.path() / "work", bus, nullptr, table, conversations,
                                        std::make_shared<kalvex::db::SqliteAgentMetadataRepository>(db),
                                        std::make_shared<kalvex::db::SqliteAcpSessionRepository>(db))
                        .with_runtime_helper_context(std::string("/opt/kalvexcore"), std::string("http://127.0.0.1:9"))
                        .with_runtime_token_service(std::make_shared<RuntimeTokenService>())
                        .with_send_settings(SendSettings{.cancel_watchdog_grace = grace}));
  }

  void add_conversation(const std::string& id, const std::string& extra = R"({"agent_id":"sdk-agent"})") {
    kalvex::db::ConversationRow c;
    c.id = id;
    c.user_id = "system_default_user";
    c.name = id;
    c.type = "acp";
    c.extra = extra;
    c.status = "pending";
    c.created_at = c.updated_at = 1;
    ASSERT_TRUE(run(conversations->create(c)));
  }

  std::vector<json> lines(const fs::path& path) const {
    std::vector<json> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  // Until the agent has the prompt (the turn runs); false after a minute.
  // By the clock: the agent's start alone can take seconds on a loaded machine.
  asio::awaitable<bool> prompted() const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (requests("session/prompt").empty()) {
      if (std::chrono::steady_clock::now() >= until) co_return false;
      co_await nap(std::chrono::milliseconds(25));
    }
    co_return true;
  }

  std::vector<json> requests(const std::string& method) const {
    std::vector<json> out;
    for (auto& l : lines(requests_path())) {
      if (l["method"] == method) out.push_back(l["params"]);
    }
    return out;
  }
  int completions(const std::string& conversation_id) const {
    int n = 0;
    for (const auto& m : bus->messages()) n += m.name == "turn.completed" && m.data["conversation_id"] == conversation_id;
    return n;
  }
};

TEST_F(SendAgent, ASentMessageRunsItsTurnInTheAutoWorkspaceWithTheRuntimeVariables) {
  start(json::object());
  add_conversation("c1");
  auto body = [&]() -> asio::awaitable<kalvex::api::SendMessageResponse> {
    kalvex::api::SendMessageRequest request;
    request.content = "hello";
    auto sent = co_await service->send_message("system_default_user", "c1", std::move(request), table);
    EXPECT_TRUE(sent) << (sent ? "" : sent.error().to_string());
    co_await service->runtime_state()->wait_until_unclaimed("c1");
    co_await table->clear();
    co_return *sent;
  };
  const auto sent = run(body());

  const auto messages = bus->messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front().name, "message.userCreated");
  EXPECT_EQ(messages.front().data["msg_id"], sent.msg_id);
  EXPECT_EQ(completions("c1"), 1);
  bool echoed = false;
  for (const auto& s : bus->streams()) echoed = echoed || s.dump().find("echo:hello") != std::string::npos;
  EXPECT_TRUE(echoed);

  const auto launches = lines(launches_path());
  ASSERT_EQ(launches.size(), 1u);
  const json& env = launches[0]["env"];
  EXPECT_EQ(env["KALVEX_USER_ID"], "system_default_user");
  EXPECT_EQ(env["KALVEX_CONVERSATION_ID"], "c1");
  EXPECT_EQ(env["KALVEX_HELPER_BIN"], "/opt/kalvexcore");
  EXPECT_EQ(env["KALVEX_BASE_URL"], "http://127.0.0.1:9");
  EXPECT_FALSE(env.contains("KALVEX_RUNTIME_TOKEN"));
  const auto opened = requests("session/new");
  ASSERT_EQ(opened.size(), 1u);
  const std::string cwd = opened[0]["cwd"];
  EXPECT_NE(cwd.find("/work/conversations/"), std::string::npos) << cwd;
  EXPECT_TRUE(cwd.ends_with("/codex-temp-c1") || cwd.ends_with("/acp-temp-c1")) << cwd;
}

TEST_F(SendAgent, EnsureStartsTheAgentOnceRecordsItsWorkspaceAndShowsItsOptions) {
  start(json{{"modes", {{"currentModeId", "ask"},
                        {"availableModes", json::array({{{"id", "ask"}, {"name", "Ask"}},
                                                        {{"id", "code"}, {"name", "Code"}}})}}}});
  add_conversation("c1");
  auto body = [&]() -> asio::awaitable<std::pair<kalvex::api::EnsureConversationRuntimeResponse, bool>> {
    auto first = co_await service->ensure_runtime("system_default_user", "c1");
    EXPECT_TRUE(first) << (first ? "" : first.error().to_string());
    auto second = co_await service->ensure_runtime("system_default_user", "c1");
    EXPECT_TRUE(second);
    co_await table->clear();
    co_return std::pair{*first, second->recovered};
  };
  const auto [first, second_recovered] = run(body());
  EXPECT_TRUE(first.recovered);
  EXPECT_FALSE(second_recovered);
  EXPECT_TRUE(first.runtime.has_task);
  bool mode_option = false;
  for (const auto& o : first.config_options) mode_option = mode_option || o.id == "mode";
  EXPECT_TRUE(mode_option) << kalvex::to_json_text(first.config_options);
  EXPECT_EQ(lines(launches_path()).size(), 1u);
  const auto stored = run(conversations->get("c1"));
  const auto workspace = json::parse((*stored)->extra).value("workspace", "");
  EXPECT_EQ(workspace, requests("session/new").at(0)["cwd"]);
}

TEST_F(SendAgent, ATeamMembersInternalTurnCarriesItsRuntimeToken) {
  start(json::object());
  add_conversation("c1", R"({"agent_id":"sdk-agent","teamId":"team-1"})");
  auto body = [&]() -> asio::awaitable<void> {
    ConversationAgentTurnRequest request;
    request.user_id = "system_default_user";
    request.conversation_id = "c1";
    request.content = "ping";
    auto outcome = co_await service->run_agent_turn(std::move(request));
    EXPECT_TRUE(outcome && !outcome->failed);
    co_await table->clear();
  };
  run(body());
  const auto launches = lines(launches_path());
  ASSERT_EQ(launches.size(), 1u);
  const std::string token = launches[0]["env"].value("KALVEX_RUNTIME_TOKEN", "");
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}"))) << token;
  for (const auto& m : bus->messages()) EXPECT_NE(m.name, "message.userCreated");
}

TEST_F(SendAgent, ACooperativeAgentDrainsAndIsNotKilled) {
  start(json::object(), std::chrono::milliseconds(1500));
  add_conversation("c1");
  auto body = [&]() -> asio::awaitable<std::size_t> {
    kalvex::api::SendMessageRequest request;
    request.content = "wait";
    auto sent = co_await service->send_message("system_default_user", "c1", std::move(request), table);
    EXPECT_TRUE(sent);
    // The turn is running once the agent has the prompt.
    const bool running = co_await prompted();
    EXPECT_TRUE(running) << "the agent never got the prompt";
    auto summary = co_await service->cancel(table, "system_default_user", "c1", sent->turn_id);
    EXPECT_TRUE(summary);
    if (summary) {
      EXPECT_EQ(summary->state, kalvex::api::ConversationRuntimeStateKind::Cancelling);
    }
    co_await service->runtime_state()->wait_until_unclaimed("c1");
    co_await nap(std::chrono::milliseconds(2000));  // past the grace period
    const std::size_t alive = table->get_task("c1").has_value() ? 1 : 0;
    co_await table->clear();
    co_return alive;
  };
  EXPECT_EQ(run(body()), 1u) << "the agent that drained is still in the table";
  EXPECT_FALSE(requests("session/cancel").empty());
  EXPECT_EQ(completions("c1"), 1);
  EXPECT_FALSE(service->runtime_state()->is_cancelling("c1"));
}

TEST_F(SendAgent, TheWatchdogKillsAnAgentThatIgnoresTheCancel) {
  start(json{{"ignore_cancel", true}}, std::chrono::milliseconds(500));
  add_conversation("c1");
  auto body = [&]() -> asio::awaitable<void> {
    kalvex::api::SendMessageRequest request;
    request.content = "wait";
    auto sent = co_await service->send_message("system_default_user", "c1", std::move(request), table);
    EXPECT_TRUE(sent);
    const bool running = co_await prompted();
    EXPECT_TRUE(running) << "the agent never got the prompt";
    EXPECT_TRUE(co_await service->cancel(table, "system_default_user", "c1", sent->turn_id));
    co_await service->runtime_state()->wait_until_unclaimed("c1");
    co_await table->clear();
  };
  agent_test::LogCapture logs;
  run(body());
  EXPECT_EQ(logs.with_message("ACP cancel did not drain before timeout; killing task").size(), 1u);
  EXPECT_EQ(completions("c1"), 1);
  EXPECT_FALSE(service->runtime_state()->is_cancelling("c1"));
}

}  // namespace
}  // namespace send_agent_test

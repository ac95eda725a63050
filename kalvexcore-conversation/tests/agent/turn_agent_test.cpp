// Whole user turns against a real agent on the official ACP SDK (the
// scripted fixtures/turn-agent), built through the real task table and
// factory, on a real database file: what the clients receive, the rows, the
// replay with a fresh agent process, skill requests and their continuation
// limit, deletion during a turn, tool call ids shared by two conversations,
// and a terminal event lost while the database is locked.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fstream>
#include <set>
#include <thread>

#include "kalvexcore-ai-agent/capability/skill_manager.hpp"
#include "kalvexcore-ai-agent/factory/acp_manager_backend.hpp"
#include "kalvexcore-ai-agent/factory/factory.hpp"
#include "kalvexcore-ai-agent/manager/acp/session_sync.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-conversation/turn_orchestrator.hpp"
#include "kalvexcore-db/connection.hpp"
#include "kalvexcore-db/repos/sqlite_acp_sessions.hpp"
#include "kalvexcore-db/repos/sqlite_agent_metadata.hpp"
#include "kalvexcore-db/repos/sqlite_conversations.hpp"
#include "kalvexcore-db/repos/sqlite_providers.hpp"
#include "kalvexcore-db/startup.hpp"
#include "support/harness.hpp"
#include "support/turn_capture.hpp"

namespace conversation_agent_test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace kalvexcore_ai_agent;
using namespace kalvexcore_conversation;
using kalvex::json;
using kalvexcore_conversation::testing::CapturingBroadcaster;

class OneAgent final : public factory::IAgentCatalog {
 public:
  explicit OneAgent(kalvex::api::AgentMetadata agent) : agent_(std::move(agent)) {}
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

// Skills as folders of a temporary directory: <dir>/<name>/SKILL.md.
class FolderSkills final : public SkillResolver {
 public:
  explicit FolderSkills(fs::path dir) : dir_(std::move(dir)) {}
  asio::awaitable<std::vector<std::string>> auto_inject_names() override { co_return std::vector<std::string>{}; }
  asio::awaitable<std::vector<ResolvedAgentSkill>> resolve_skills(std::vector<std::string>) override {
    co_return std::vector<ResolvedAgentSkill>{};
  }
  asio::awaitable<std::vector<LoadedAgentSkill>> load_skill_bodies(std::vector<std::string> names) override {
    std::vector<LoadedAgentSkill> out;
    for (auto& n : names) {
      std::ifstream in(dir_ / n / "SKILL.md");
      if (!in) continue;
      std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      out.push_back({n, body});
    }
    co_return out;
  }
  asio::awaitable<std::size_t> link_workspace_skills(fs::path, std::vector<fs::path>,
                                                     std::vector<ResolvedAgentSkill>) override {
    co_return 0;
  }

 private:
  fs::path dir_;
};

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

class TurnAgent : public agent_test::ProcessTest {
 protected:
  asio::io_context io;
  agent_test::TempDir dir;
  kalvex::db::Database db =
      kalvex::db::init_database_staged_with_options_blocking(dir.path() / "kalvex-backend.db", false).value();
  std::shared_ptr<kalvex::db::IConversationRepository> conversations =
      std::make_shared<kalvex::db::SqliteConversationRepository>(db);
  std::shared_ptr<ConversationRuntimeStateService> state = std::make_shared<ConversationRuntimeStateService>();
  std::shared_ptr<CapturingBroadcaster> bus = std::make_shared<CapturingBroadcaster>();
  std::shared_ptr<WorkerTaskManagerImpl> table;
  std::optional<ConversationService> service;
  std::optional<kalvex::MpscReceiver<acp_agent::CatalogUpdate>> catalog_rx;
  std::shared_ptr<acp_agent::AcpSessionSyncService> sync;

  template <class T>
  T run(asio::awaitable<T> aw, std::chrono::seconds limit = std::chrono::seconds(90)) {
    return kalvex::testkit::run_coroutine(io, std::move(aw), kalvex::testkit::RunOptions{.limit = limit, .threads = 2});
  }

  fs::path prompts_path() const { return dir.path() / "prompts.jsonl"; }
  fs::path skills_dir() const { return dir.path() / "skills"; }

  // The agent of every conversation: node running the fixture with `turns`.
  void start(json turns) {
    kalvex::api::AgentMetadata agent;
    agent.id = "turn-agent";
    agent.name = "Turn agent";
    agent.agent_source = kalvex::api::AgentSource::Custom;
    agent.backend = "codex";
    agent.command = "/usr/bin/node";
    agent.args = {(fs::path(KALVEX_TURN_AGENT_DIR) / "turn-agent.mjs").string()};
    agent.env = {{"KALVEX_FIXTURE", json{{"turns", std::move(turns)}}.dump(), std::nullopt},
                 {"KALVEX_FIXTURE_STATE", (dir.path() / "prompt-count").string(), std::nullopt},
                 {"KALVEX_FIXTURE_LOG", prompts_path().string(), std::nullopt}};
    auto [sender, rx] = acp_agent::CatalogSender::channel();
    catalog_rx.emplace(std::move(rx));
    sync = acp_agent::AcpSessionSyncService::create(std::make_shared<kalvex::db::SqliteAcpSessionRepository>(db));
    factory::AgentFactoryDeps deps;
    deps.data_dir = dir.path() / "data";
    fs::create_directories(deps.data_dir);
    fs::create_directories(skills_dir());
    deps.acp_managers = factory::make_acp_manager_backend(
        AcpSkillManager::with_lister(std::make_shared<SkillPaths>(), nullptr), sender, sync);
    deps.providers = std::make_shared<kalvex::db::SqliteProviderRepository>(db);
    deps.registry = std::make_shared<OneAgent>(agent);
    deps.encryption_key.fill(7);
    deps.openclaw = std::make_shared<factory::OpenclawGatewayService>();
    table = WorkerTaskManagerImpl::new_with_active_leases(factory::build_agent_factory(std::move(deps)),
                                                          std::make_shared<ActiveLeaseRegistry>());
    service.emplace(ConversationService(dir.path(), bus, std::make_shared<FolderSkills>(skills_dir()), table,
                                        conversations,
                                        std::make_shared<kalvex::db::SqliteAgentMetadataRepository>(db),
                                        std::make_shared<kalvex::db::SqliteAcpSessionRepository>(db))
                        .with_runtime_state(state));
  }

  void add_conversation(const std::string& id) {
    kalvex::db::ConversationRow c;
    c.id = id;
    c.user_id = "system_default_user";
    c.name = id;
    c.type = "acp";
    c.extra = R"({"agent_id":"turn-agent"})";
    c.status = "pending";
    c.created_at = c.updated_at = 1;
    ASSERT_TRUE(run(conversations->create(c)));
  }

  BuildTaskOptions options(const std::string& conversation_id, std::vector<std::string> skills = {}) const {
    BuildTaskOptions o;
    auto ctx = std::make_shared<AcpSessionBuildContext>();
    ctx->extra.agent_id = "turn-agent";
    o.session.kind = ctx;
    o.session.conversation.conversation_id = conversation_id;
    o.session.conversation.user_id = "system_default_user";
    o.session.workspace.path = dir.path().string();
    o.session.skills = std::move(skills);
    o.apply_conversation_runtime_context("system_default_user", conversation_id, std::nullopt, std::nullopt,
                                         std::nullopt);
    return o;
  }

  TurnStartInput input(const std::string& conversation_id, std::string content, std::vector<std::string> skills = {}) {
    auto claim = ConversationRuntimeStateService::try_claim_turn(state, conversation_id, "turn_" + conversation_id);
    EXPECT_TRUE(claim.has_value());
    auto row = run(conversations->get(conversation_id)).value().value();
    kalvex::api::SendMessageRequest request;
    request.content = std::move(content);
    return TurnStartInput{"system_default_user", row, request, std::nullopt, options(conversation_id, std::move(skills)),
                          dir.path().string(), "turn_" + conversation_id, std::move(*claim)};
  }

  ConversationTurnOrchestrator orchestrator() const { return ConversationTurnOrchestrator{*service, table}; }

  UserTurnResult turn(const std::string& conversation_id, std::string content, std::vector<std::string> skills = {}) {
    auto in = input(conversation_id, std::move(content), std::move(skills));
    auto body = [](ConversationTurnOrchestrator o, TurnStartInput in,
                   std::shared_ptr<WorkerTaskManagerImpl> table) -> asio::awaitable<UserTurnResult> {
      auto result = co_await ConversationTurnOrchestrator::run_user_turn(std::move(o), std::move(in));
      co_await table->clear();
      co_return result;
    };
    return run(body(orchestrator(), std::move(in), table));
  }

  std::vector<json> prompts() const {
    std::vector<json> out;
    std::ifstream in(prompts_path());
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  std::vector<kalvex::db::MessageRow> rows(const std::string& conversation_id) const {
    auto raw = kalvex::db::Connection::open(db.path(), kalvex::db::ConnectionOptions{}).value();
    return raw
        ->fetch_all<kalvex::db::MessageRow>("SELECT * FROM messages WHERE conversation_id = ? ORDER BY created_at, rowid",
                                            conversation_id)
        .value();
  }
  // The stream payloads of one conversation, without the agent's own status
  // and catalogue events.
  std::vector<json> turn_streams(const std::string& conversation_id) const {
    static const std::set<std::string> kNoise = {"agent_status", "acp_session_info", "acp_model_info", "acp_mode_info",
                                                 "acp_config_option", "available_commands", "slash_commands_updated",
                                                 "acp_context_usage", "start", "session_assigned", "request_trace"};
    std::vector<json> out;
    for (auto& s : bus->streams()) {
      if (s["conversation_id"] == conversation_id && !kNoise.contains(s["type"].get<std::string>())) out.push_back(s);
    }
    return out;
  }
  static std::vector<std::string> types_of(const std::vector<json>& streams) {
    std::vector<std::string> out;
    for (const auto& s : streams) out.push_back(s["type"]);
    return out;
  }
};

TEST_F(TurnAgent, AFullTurnRelaysStoresAndCompletesOnce) {
  start(json::array({json::array({
      {{"text", "Hello "}},
      {{"thought", "checking"}},
      {{"text", "world"}},
      {{"tool_call", {{"toolCallId", "call-1"}, {"title", "Read notes"}, {"kind", "read"}, {"status", "pending"}}}},
      {{"tool_update", {{"toolCallId", "call-1"}, {"status", "completed"}}}},
      {{"text", "done"}},
  })}));
  add_conversation("c1");
  auto result = turn("c1", "hi");
  EXPECT_FALSE(result.failed);
  EXPECT_FALSE(result.error_message);

  const auto streams = turn_streams("c1");
  EXPECT_EQ(types_of(streams), (std::vector<std::string>{"content", "thinking", "thinking", "content", "acp_tool_call",
                                                          "acp_tool_call", "content", "finish"}));
  ASSERT_EQ(streams.size(), 8u);
  const std::string reply = streams[0]["msg_id"];
  EXPECT_EQ(reply.size(), 8u);
  EXPECT_EQ(streams[0]["data"], (json{{"content", "Hello "}}));
  EXPECT_EQ(streams[0]["turn_id"], "turn_c1");
  EXPECT_EQ(streams[0]["hidden"], false);
  const std::string thought = streams[1]["msg_id"];
  EXPECT_NE(thought, reply);
  EXPECT_EQ(streams[2]["msg_id"], thought);
  EXPECT_EQ(streams[2]["data"]["status"], "done");
  const std::string second = streams[3]["msg_id"];
  EXPECT_NE(second, reply);
  EXPECT_NE(second, thought);
  EXPECT_EQ(streams[4]["msg_id"], reply);  // outside any segment: the exchange's id
  EXPECT_EQ(streams[4]["data"]["update"]["tool_call_id"], "call-1");
  const std::string third = streams[6]["msg_id"];
  EXPECT_NE(third, second);
  EXPECT_EQ(streams[7]["msg_id"], reply);

  // Rows: text, thinking, text, the one tool call row, text.
  std::map<std::string, kalvex::db::MessageRow> by_id;
  for (auto& r : rows("c1")) by_id[r.id] = r;
  ASSERT_TRUE(by_id.contains(reply));
  EXPECT_EQ(by_id[reply].content, R"({"content":"Hello "})");
  EXPECT_EQ(by_id[reply].status, "finish");
  EXPECT_EQ(by_id[thought].type, "thinking");
  EXPECT_EQ(by_id[second].content, R"({"content":"world"})");
  EXPECT_EQ(by_id[third].content, R"({"content":"done"})");
  ASSERT_TRUE(by_id.contains("call-1"));
  EXPECT_EQ(by_id["call-1"].type, "acp_tool_call");
  EXPECT_EQ(by_id["call-1"].status, "finish");
  EXPECT_EQ(by_id.size(), 5u);

  const auto completed = bus->named("turn.completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0]["turn_id"], "turn_c1");
  EXPECT_EQ(completed[0]["canSendMessage"], true);
  // The claim is free again: the next message is accepted.
  auto next = ConversationRuntimeStateService::try_claim_turn(state, "c1", "turn_next");
  EXPECT_TRUE(next.has_value());
}

TEST_F(TurnAgent, AnAgentThatCannotBeBuiltFailsTheTurnWithOneTipAndStillCompletes) {
  start(json::array({json::array({{{"text", "never"}}})}));
  add_conversation("c1");
  auto in = input("c1", "hi");
  std::get<std::shared_ptr<AcpSessionBuildContext>>(in.task_options.session.kind)->extra.agent_id = "no-such-agent";
  agent_test::LogCapture logs;
  auto result = run(ConversationTurnOrchestrator::run_user_turn(orchestrator(), std::move(in)));
  EXPECT_TRUE(result.failed);
  ASSERT_TRUE(result.error_message);
  EXPECT_FALSE(result.error_message->empty());
  EXPECT_EQ(logs.with_message("Engine task build failed").size(), 1u);
  EXPECT_TRUE(logs.with_message("conversation turn auto replay starting").empty());
  std::vector<kalvex::db::MessageRow> tips;
  for (auto& r : rows("c1")) {
    if (r.type == "tips") tips.push_back(r);
  }
  ASSERT_EQ(tips.size(), 1u);
  const json tip = json::parse(tips[0].content);
  EXPECT_EQ(tip["source"], "send_failed");
  EXPECT_FALSE(tip["code"].is_null());
  EXPECT_EQ(bus->named("turn.completed").size(), 1u);
  EXPECT_TRUE(prompts().empty());
}

struct ReplayCase {
  std::string name;
  json turns;
  std::size_t prompts;
  bool failed;
  std::size_t error_tips;
};

TEST_F(TurnAgent, ReplayOnceForACleanRetryableFailure) {
  const json rate_limited = json::array({{{"fail", "rate limit exceeded (429)"}}});
  const json recovered = json::array({{{"text", "recovered"}}});
  const std::vector<ReplayCase> cases = {
      {"retryable before output: one replay", json::array({rate_limited, recovered}), 2, false, 0},
      {"retryable twice: one tip, failed", json::array({rate_limited, rate_limited}), 2, true, 1},
      {"after visible output: no replay", json::array({json::array({{{"text", "partial"}}, {{"fail", "rate limit exceeded (429)"}}})}),
       1, true, 1},
      {"not retryable: no replay", json::array({json::array({{{"fail", "invalid request: bad input"}}})}), 1, true, 1},
      {"agent exits mid-turn: replay", json::array({json::array({{{"exit", 3}}}), recovered}), 2, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir.path() / "prompt-count");
    fs::remove(prompts_path());
    bus->clear();
    start(c.turns);
    const std::string id = "c" + std::to_string(&c - cases.data());
    add_conversation(id);
    agent_test::LogCapture logs;
    auto result = turn(id, "question");
    EXPECT_EQ(result.failed, c.failed);
    const auto asked = prompts();
    ASSERT_EQ(asked.size(), c.prompts);
    if (c.prompts == 2) {
      EXPECT_NE(asked[0]["pid"], asked[1]["pid"]);  // a fresh agent process
      // The replay sends the same message under the same message id.
      std::vector<std::string> msg_ids;
      for (const auto& e : logs.with_message("ACP send_message started")) msg_ids.push_back(e.fields["msg_id"]);
      ASSERT_EQ(msg_ids.size(), 2u);
      EXPECT_EQ(msg_ids[0], msg_ids[1]);
      EXPECT_EQ(logs.with_message("conversation turn auto replay starting").size(), 1u);
    } else {
      EXPECT_TRUE(logs.with_message("conversation turn auto replay starting").empty());
    }
    std::size_t tips = 0;
    for (const auto& r : rows(id)) tips += r.type == "tips";
    EXPECT_EQ(tips, c.error_tips);
    const auto types = types_of(turn_streams(id));
    EXPECT_EQ(std::count(types.begin(), types.end(), "error"), c.failed ? 1 : 0);
    if (!c.failed) {
      EXPECT_EQ(types.back(), "finish");
    }
    EXPECT_EQ(bus->named("turn.completed").size(), 1u);
  }
}

TEST_F(TurnAgent, SkillRequestsAreAnsweredAndContinuedAtMostFourTimes) {
  start(json::array({json::array({{{"text", "I need [LOAD_SKILL: pdf] and [LOAD_SKILL: secret]"}}}),
                     json::array({{{"text", "thanks"}}})}));
  fs::create_directories(skills_dir() / "pdf");
  fs::create_directories(skills_dir() / "secret");
  std::ofstream(skills_dir() / "pdf" / "SKILL.md") << "Read PDFs carefully.";
  std::ofstream(skills_dir() / "secret" / "SKILL.md") << "never shown";
  add_conversation("c1");
  auto result = turn("c1", "make a pdf", {"pdf"});
  EXPECT_FALSE(result.failed);
  const auto asked = prompts();
  ASSERT_EQ(asked.size(), 2u);
  const std::string follow_up = asked[1]["prompt"];
  EXPECT_NE(follow_up.find("[Skill: pdf]\nRead PDFs carefully."), std::string::npos) << follow_up;
  EXPECT_EQ(follow_up.find("never shown"), std::string::npos);
  std::vector<json> systems;
  for (const auto& s : turn_streams("c1")) {
    if (s["type"] == "system") systems.push_back(s);
  }
  ASSERT_EQ(systems.size(), 1u);
  EXPECT_EQ(systems[0]["hidden"], true);
  EXPECT_EQ(systems[0]["data"], "[Skill: pdf]\nRead PDFs carefully.");
  EXPECT_EQ(bus->named("turn.completed").size(), 1u);

  // An agent that always asks: the first message and four continuations.
  fs::remove(dir.path() / "prompt-count");
  fs::remove(prompts_path());
  start(json::array({json::array({{{"text", "[LOAD_SKILL: pdf]"}}})}));
  add_conversation("c2");
  agent_test::LogCapture logs;
  result = turn("c2", "again", {"pdf"});
  EXPECT_FALSE(result.failed);
  EXPECT_EQ(prompts().size(), 5u);
  EXPECT_EQ(logs.with_message("Reached system response continuation limit; ending turn early").size(), 1u);
}

TEST_F(TurnAgent, DeletionMidTurnDropsTextForwardsTheFinishAndStaysSilent) {
  // The agent sends "after" only once the deletion is marked (its signal
  // file written), however slowly either side runs.
  const fs::path deleted = dir.path() / "deleted";
  start(json::array({json::array({{{"text", "before"}}, {{"waitFile", deleted.string()}}, {{"text", "after"}}})}));
  add_conversation("c1");
  auto in = input("c1", "go");
  auto body = [](ConversationTurnOrchestrator o, TurnStartInput in, std::shared_ptr<WorkerTaskManagerImpl> table,
                 std::shared_ptr<CapturingBroadcaster> bus, std::shared_ptr<ConversationRuntimeStateService> state,
                 fs::path deleted) -> asio::awaitable<UserTurnResult> {
    auto ex = co_await asio::this_coro::executor;
    auto watcher = [](std::shared_ptr<CapturingBroadcaster> bus, std::shared_ptr<ConversationRuntimeStateService> state,
                      fs::path deleted) -> asio::awaitable<void> {
      // By the clock: the agent's start alone can take seconds under load.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& s : bus->streams()) {
          if (s["type"] == "content") {
            state->mark_deleting("c1");
            std::ofstream(deleted).put('\n');
            co_return;
          }
        }
        co_await pause(std::chrono::milliseconds(10));
      }
    };
    asio::co_spawn(ex, watcher(bus, state, std::move(deleted)), asio::detached);
    auto result = co_await ConversationTurnOrchestrator::run_user_turn(std::move(o), std::move(in));
    co_await table->clear();
    co_return result;
  };
  run(body(orchestrator(), std::move(in), table, bus, state, deleted));
  const auto types = types_of(turn_streams("c1"));
  EXPECT_EQ(types, (std::vector<std::string>{"content", "finish"}));
  EXPECT_TRUE(bus->named("turn.completed").empty());
  for (const auto& r : rows("c1")) EXPECT_NE(r.type, "text") << r.content;
  EXPECT_FALSE(state->is_claimed("c1"));
}

TEST_F(TurnAgent, OneToolCallIdInTwoConversationsKeepsTwoRows) {
  start(json::array({json::array({
      {{"tool_call", {{"toolCallId", "call-1"}, {"title", "Read $CONVERSATION"}, {"kind", "read"}, {"status", "pending"}}}},
      {{"tool_update", {{"toolCallId", "call-1"}, {"status", "completed"}}}},
      {{"text", "ok"}},
  })}));
  add_conversation("c1");
  add_conversation("c2");
  EXPECT_FALSE(turn("c1", "one").failed);
  EXPECT_FALSE(turn("c2", "two").failed);
  for (const std::string id : {"c1", "c2"}) {
    std::vector<kalvex::db::MessageRow> calls;
    for (auto& r : rows(id)) {
      if (r.type == "acp_tool_call") calls.push_back(r);
    }
    ASSERT_EQ(calls.size(), 1u) << id;
    const json content = json::parse(calls[0].content);
    EXPECT_EQ(calls[0].msg_id, "call-1");
    EXPECT_EQ(calls[0].conversation_id, id);
    EXPECT_EQ(calls[0].status, "finish");
    EXPECT_EQ(content["update"]["title"], "Read " + id) << calls[0].content;
  }
}

TEST_F(TurnAgent, AFinishLostWhileTheDatabaseIsLockedStillEndsTheTurn) {
  const fs::path flooded = dir.path() / "flooded";
  const fs::path go = dir.path() / "go";
  start(json::array({json::array(
      {{{"flood", 25}},
       {{"tool_call", {{"toolCallId", "call-1"}, {"title", "Read"}, {"status", "pending"}}}},
       {{"after", json::array({{{"waitFile", go.string()}}, {{"flood", 300}}, {{"mark", flooded.string()}}})}}})}));
  add_conversation("c1");
  // The agent is up before the lock is taken: the turn's first write is the
  // relay's flush after the 20th chunk, which waits for the lock behind the
  // relay; the tool call's writes then hold the relay up while the agent
  // answers and, once its answer became the turn's "finish" (the test's go),
  // sends 300 more updates into a 256-event ring. The lock goes once the
  // agent's reader has handled all of them (the agent's mark), so the ring
  // has lapped the relay past the finish whatever the machine's load. (Under
  // load the finish, made when the send's coroutine next runs, could come
  // after dozens of those updates and survive the lap.)
  auto in = input("c1", "flood");
  auto locker = kalvex::db::Connection::open(db.path(), kalvex::db::ConnectionOptions{}).value();
  std::thread release;
  agent_test::LogCapture logs;
  // The session sync has handled the agent's session id (stored it, or found
  // no session row to store it in), so none of its writes waits for the lock.
  auto session_id_settled = [&] {
    auto row = locker->fetch_optional<kalvex::db::AcpSessionRow>("SELECT * FROM acp_session WHERE conversation_id = ?",
                                                                 std::string("c1"));
    return (row && *row && (*row)->session_id) ||
           !logs.with_message("session-sync: acp_session row missing; session_id not written").empty();
  };
  auto body = [&](ConversationTurnOrchestrator o, TurnStartInput in) -> asio::awaitable<UserTurnResult> {
    auto built = co_await table->get_or_build_task("c1", options("c1"));
    EXPECT_TRUE(built.has_value());
    for (int i = 0; i < 3000 && !session_id_settled(); ++i) co_await pause(std::chrono::milliseconds(20));
    EXPECT_TRUE(session_id_settled());
    EXPECT_TRUE(locker->execute("BEGIN IMMEDIATE"));
    release = std::thread([&] {
      const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      while (std::chrono::steady_clock::now() < limit && logs.with_message("ACP send_message completed").empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      std::ofstream(go) << "";
      while (std::chrono::steady_clock::now() < limit && !fs::exists(flooded)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      (void)locker->execute("COMMIT");
    });
    auto result = co_await ConversationTurnOrchestrator::run_user_turn(std::move(o), std::move(in));
    co_await table->clear();
    co_return result;
  };
  auto result = run(body(orchestrator(), std::move(in)));
  release.join();
  EXPECT_FALSE(result.failed);
  EXPECT_FALSE(logs.with_message("Stream relay lagged, some events dropped").empty());
  EXPECT_EQ(logs.with_message("Terminal event lost in a lag after a completed send; ending exchange as finished").size(),
            1u);
  EXPECT_EQ(bus->named("turn.completed").size(), 1u);
  EXPECT_FALSE(state->is_claimed("c1"));
}

}  // namespace
}  // namespace conversation_agent_test

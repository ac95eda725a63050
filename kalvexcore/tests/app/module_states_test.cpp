// The module-state build: its phase wrapper, its start-up lines and the
// closing of messages left running by an earlier process, on a real
// database file.
#include <gtest/gtest.h>

#include <expected>

#include "app_test_support.hpp"
#include "kalvexcore-db/repos/sqlite_conversations.hpp"
#include "kalvex-testing/fixtures.hpp"
#include "kalvexcore/app/module_builders.hpp"
#include "kalvexcore/app/module_states.hpp"
#include "kalvexcore/app/stale_messages.hpp"
#include "kalvexcore/app/startup_clock.hpp"
#include "log_capture.hpp"

namespace kalvex::app {
namespace {

using testing::LogCapture;
using kalvex::testkit::run_coroutine;
using testing::TempDir;

TEST(ModuleStatePhase, WrapsEachBuilderInItsTwoLinesAndPassesFailuresOn) {
  LogCapture logs;
  const StartupClock clock;
  std::vector<std::string> ran;
  auto ok = [&](std::string name) {
    return [&ran, name] {
      ran.push_back(name);
      return std::expected<int, RouterBuildError>(7);
    };
  };
  auto failing = [&] {
    ran.push_back("file");
    return std::expected<int, RouterBuildError>(
        std::unexpected(file_watch_build_error().with_source(std::string("inotify instance limit reached"))));
  };

  // Phases run in order until one fails; later phases do not run.
  std::optional<RouterBuildError> stopped;
  for (const std::string phase : {"system", "conversation", "file", "mcp"}) {
    auto result = phase == "file" ? build_module_state_phase(clock, phase, failing)
                                  : build_module_state_phase(clock, phase, ok(phase));
    if (!result) {
      stopped = result.error();
      break;
    }
    EXPECT_EQ(*result, 7);
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"system", "conversation", "file"}));
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->to_string(), "router.file_watch: failed to initialize file watch service");
  ASSERT_NE(stopped->cause(), nullptr);
  EXPECT_EQ(stopped->cause()->to_string(), "inotify instance limit reached");

  // Started and completed lines for every phase that ran, the failed one too.
  std::vector<std::pair<std::string, std::string>> lines;
  std::uint64_t last = 0;
  for (const auto& e : logs.events()) {
    lines.emplace_back(e.message, e.fields.at("phase").get<std::string>());
    const auto elapsed = e.fields.at("elapsed_ms").get<std::uint64_t>();
    EXPECT_GE(elapsed, last);
    last = elapsed;
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"startup: module state phase started", "system"},
      {"startup: module state phase completed", "system"},
      {"startup: module state phase started", "conversation"},
      {"startup: module state phase completed", "conversation"},
      {"startup: module state phase started", "file"},
      {"startup: module state phase completed", "file"},
  };
  EXPECT_EQ(lines, expected);
}

class StaleMessages : public ::testing::Test {
 protected:
  TempDir dir;
  db::Database database = testing::open_database(dir.path());
  db::SqliteConversationRepository repo{database};

  void add_conversation(const std::string& id) {
    db::ConversationRow c;
    c.id = id;
    c.user_id = "system_default_user";
    c.name = "Conversation " + id;
    c.type = "acp";
    c.extra = "{}";
    c.status = "pending";
    c.created_at = c.updated_at = 1;
    auto r = run_coroutine(repo.create(std::move(c)));
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  void add_message(const std::string& id, const std::string& conversation_id, std::string type, std::string content,
                   std::string status, std::string position = "left", std::int64_t created_at = 10) {
    db::MessageRow m;
    m.id = id;
    m.conversation_id = conversation_id;
    m.msg_id = "msg-" + id;
    m.type = std::move(type);
    m.content = std::move(content);
    m.position = std::move(position);
    m.status = std::move(status);
    m.created_at = created_at;
    ASSERT_TRUE(run_coroutine(repo.insert_message(std::move(m))).has_value());
  }
  db::MessageRow message(const std::string& conversation_id, const std::string& id) {
    auto m = run_coroutine(repo.get_message(conversation_id, id));
    EXPECT_TRUE(m && *m);
    return **m;
  }
};

TEST(FileRoots, TemporaryHomeAndADistinctWorkDirectory) {
  testkit::ScopedEnv tmp("TMPDIR", "/tmp/t1");
  testkit::ScopedEnv home("HOME", "/home/u");
  using Roots = std::vector<std::filesystem::path>;
  EXPECT_EQ(default_allowed_roots(""), (Roots{"/tmp/t1", "/home/u"}));
  EXPECT_EQ(default_allowed_roots("/home/u/"), (Roots{"/tmp/t1", "/home/u"}));
  EXPECT_EQ(default_allowed_roots("/tmp/t1"), (Roots{"/tmp/t1", "/home/u"}));
  EXPECT_EQ(default_allowed_roots("/srv/work"), (Roots{"/tmp/t1", "/home/u", "/srv/work"}));
  testkit::ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(default_allowed_roots("/srv/work"), (Roots{"/tmp/t1", "/tmp/t1", "/srv/work"}));
}

TEST(StaleMessageClassification, VisibleTextDecidesTheAction) {
  using A = StartupRecoveryAction;
  const std::vector<std::pair<std::string, A>> cases = {
      {R"({"content":"Hello"})", A::FinishVisibleOutput},
      {R"({"content":"  Hi  ","extra":1})", A::FinishVisibleOutput},
      {"plain streamed text", A::FinishVisibleOutput},
      {R"({"content":""})", A::FinishEmptyPlaceholder},
      {R"({"content":" \n\t\u3000"})", A::FinishEmptyPlaceholder},
      {R"({"content":42})", A::FinishEmptyPlaceholder},
      {R"({"text":"no content key"})", A::FinishEmptyPlaceholder},
      {R"(["content"])", A::FinishEmptyPlaceholder},
      {"", A::FinishEmptyPlaceholder},
      {"   ", A::FinishEmptyPlaceholder},
  };
  for (const auto& [content, action] : cases) EXPECT_EQ(classify_recovery_action(content), action) << content;
  EXPECT_EQ(to_string(A::FinishVisibleOutput), "FinishVisibleOutput");
  EXPECT_EQ(to_string(A::FinishEmptyPlaceholder), "FinishEmptyPlaceholder");
}

TEST_F(StaleMessages, ClosesRunningAssistantMessagesAndLeavesTheRest) {
  add_conversation("c1");
  add_message("visible", "c1", "text", R"({"content":"Hello"})", "work", "left", 1);
  add_message("empty", "c1", "thinking", R"({"content":"  "})", "pending", "left", 2);
  add_message("user", "c1", "text", R"({"content":"question"})", "work", "right", 3);
  add_message("done", "c1", "text", R"({"content":"old"})", "finish", "left", 4);
  add_message("tool", "c1", "tool_call", R"({"call_id":"t1","name":"ExecCommand","status":"running"})", "work", "left", 5);
  add_message("acp", "c1", "acp_tool_call", R"({"update":{"tool_call_id":"a1","status":"in_progress"}})", "pending",
              "left", 6);
  add_message("group", "c1", "tool_group",
              R"([{"call_id":"g1","name":"Read","status":"completed"},{"call_id":"g2","name":"Exec","status":"running"}])",
              "work", "left", 7);
  add_message("odd", "c1", "tool_call", "not json", "work", "left", 8);
  add_message("tool_done", "c1", "tool_call", R"({"call_id":"t2","status":"completed"})", "finish", "left", 9);
  LogCapture logs;

  run_coroutine(recover_stale_runtime_messages(repo));

  auto visible = message("c1", "visible");
  EXPECT_EQ(visible.status, "finish");
  EXPECT_FALSE(visible.hidden);
  EXPECT_EQ(visible.content, R"({"content":"Hello"})");
  auto empty = message("c1", "empty");
  EXPECT_EQ(empty.status, "finish");
  EXPECT_TRUE(empty.hidden);
  EXPECT_EQ(message("c1", "user").status, "work");
  EXPECT_FALSE(message("c1", "done").hidden);
  // The process that ran a tool is gone: its rows failed, and say so inside too.
  const auto tool = message("c1", "tool");
  EXPECT_EQ(tool.status, "error");
  EXPECT_EQ(json::parse(tool.content)["status"], "error");
  EXPECT_EQ(json::parse(tool.content)["name"], "ExecCommand");
  const auto acp = message("c1", "acp");
  EXPECT_EQ(acp.status, "error");
  EXPECT_EQ(json::parse(acp.content)["update"]["status"], "failed");
  const auto group = json::parse(message("c1", "group").content);
  EXPECT_EQ(message("c1", "group").status, "error");
  EXPECT_EQ(group[0]["status"], "completed");
  EXPECT_EQ(group[1]["status"], "error");
  EXPECT_EQ(message("c1", "odd").status, "error");
  EXPECT_EQ(message("c1", "odd").content, "not json");
  EXPECT_EQ(message("c1", "tool_done").status, "finish");

  const auto closed = logs.with_message("startup recovery closed stale runtime message");
  ASSERT_EQ(closed.size(), 6u);
  EXPECT_EQ(closed[0].fields["conversation_id"], "c1");
  EXPECT_EQ(closed[0].fields["msg_id"], "msg-visible");
  EXPECT_EQ(closed[0].fields["message_type"], "text");
  EXPECT_EQ(closed[0].fields["recovery_action"], "FinishVisibleOutput");
  EXPECT_EQ(closed[1].fields["message_type"], "thinking");
  EXPECT_EQ(closed[1].fields["recovery_action"], "FinishEmptyPlaceholder");
  const auto summary = logs.with_message("startup recovery completed for stale runtime messages");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0].fields["recovered"], 6);
  EXPECT_EQ(closed[2].fields["message_type"], "tool_call");
  EXPECT_EQ(closed[2].fields["recovery_action"], "FailInterruptedTool");

  // A second pass finds nothing and says nothing.
  logs.clear();
  run_coroutine(recover_stale_runtime_messages(repo));
  EXPECT_TRUE(logs.events().empty());
}

TEST_F(StaleMessages, ThePolicyMaySpareAConversation) {
  add_conversation("busy");
  add_conversation("idle");
  add_message("a", "busy", "text", R"({"content":"x"})", "work");
  add_message("b", "idle", "text", R"({"content":"y"})", "work");
  run_coroutine(recover_stale_runtime_messages(repo, [](std::string_view id) { return id != "busy"; }));
  EXPECT_EQ(message("busy", "a").status, "work");
  EXPECT_EQ(message("idle", "b").status, "finish");
}

TEST_F(StaleMessages, AFailedListingSkipsThePass) {
  database.close_blocking();
  LogCapture logs;
  run_coroutine(recover_stale_runtime_messages(repo));
  const auto skipped = logs.with_message("startup recovery skipped because stale runtime message query failed");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].level, log::Level::warn);
  EXPECT_TRUE(skipped[0].fields.contains("error"));
}

// The real services on the test's data directory and database.
std::expected<AppServices, AppServicesError> services_for(const std::filesystem::path& dir, db::Database database) {
  AppConfig config;
  config.host = "127.0.0.1";
  config.data_dir = dir;
  config.work_dir = dir;
  return run_coroutine(AppServices::from_config(config, std::move(database)));
}

TEST_F(StaleMessages, BuildModuleStatesClosesThemAfterItsLastMilestone) {
  add_conversation("c1");
  add_message("m1", "c1", "text", R"({"content":"partial answer"})", "work");
  auto services = services_for(dir.path(), database);
  ASSERT_TRUE(services.has_value()) << services.error().text;
  LogCapture logs;

  auto states = run_coroutine(build_module_states(*services));
  ASSERT_TRUE(states.has_value());
  EXPECT_EQ(message("c1", "m1").status, "finish");
  const std::vector<std::string> expected = {
      "startup: module state build started",
      "startup: extension states built",
      "startup: extension registry initialized",
      "Cron service initialized",  // no enabled jobs: 0 scheduled
      "startup: cron state initialized",
      "startup: agent service built",
      "startup: module states bundle started",
      "startup: module state phase started",  // system
      "startup: module state phase completed",
      "startup: module state phase started",  // conversation
      "startup: module state phase completed",
      "startup: module state phase started",  // remote_agent
      "startup: module state phase completed",
      "startup: module state phase started",
      "startup: module state phase completed",
      "startup: module state phase started",
      "startup: module state phase completed",
      "startup: module state phase started",  // file
      "startup: module state phase completed",
      "startup: module state phase started",  // mcp
      "startup: module state phase completed",
      "startup: module state phase started",  // team
      "startup: module state phase completed",
      "startup: module state phase started",  // office
      "startup: module state phase completed",
      "startup: module state phase started",  // shell
      "startup: module state phase completed",
      "startup: module state build completed",
      "startup recovery closed stale runtime message",
      "startup recovery completed for stale runtime messages",
  };
  std::vector<std::string> seen;
  // The keep-awake restore started by the system phase logs beside these,
  // and the extension registry's own lines between the milestones.
  for (const auto& e : logs.events())
    if (e.target.rfind("kalvexcore_system", 0) != 0 && e.target.rfind("kalvexcore_extension", 0) != 0)
      seen.push_back(e.message);
  EXPECT_EQ(seen, expected);
  std::vector<std::string> phases;
  for (const auto& e : logs.with_message("startup: module state phase started")) phases.push_back(e.fields["phase"]);
  EXPECT_EQ(phases, (std::vector<std::string>{"system", "conversation", "remote_agent", "agent", "connection_test", "file",
                                              "mcp", "team", "office", "shell"}));
  EXPECT_FALSE(logs.with_message("startup: module state build started")[0].fields.contains("elapsed_ms"));
  EXPECT_TRUE(logs.with_message("startup: module state build completed")[0].fields.contains("elapsed_ms"));
  // The assistant service reads assistants' rules for the conversations and
  // for the scheduled jobs' conversations.
  ASSERT_TRUE(states->assistant && states->conversation && states->cron);
  const std::shared_ptr<kalvexcore_conversation::AssistantRuleDispatcher> dispatcher = states->assistant;
  EXPECT_EQ(states->conversation->service.assistant_dispatcher(), dispatcher);
  EXPECT_EQ(states->cron->conversations.assistant_dispatcher(), dispatcher);
}

// The recovery writes pass the conversation write policy of the shared
// runtime state: once it refuses them (here: shutting down), nothing closes.
TEST_F(StaleMessages, BuildModuleStatesAsksTheRuntimeWritePolicy) {
  add_conversation("c1");
  add_message("m1", "c1", "text", R"({"content":"partial answer"})", "work");
  auto services = services_for(dir.path(), database);
  ASSERT_TRUE(services.has_value()) << services.error().text;
  ASSERT_TRUE(services->runtime_state);
  EXPECT_FALSE(services->runtime_state->is_claimed("c1"));
  services->runtime_state->mark_shutting_down();
  ASSERT_TRUE(run_coroutine(build_module_states(*services)).has_value());
  EXPECT_EQ(message("c1", "m1").status, "work");
}

}  // namespace
}  // namespace kalvex::app

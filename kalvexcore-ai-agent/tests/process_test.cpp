// Agent processes: start, standard error, the kill sequence, and the
// registry file with its watcher. No test leaves a process behind.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <thread>

#include "kalvexcore-ai-agent/manager/process_registry.hpp"
#include "support/harness.hpp"
#include "support/process_table.hpp"

namespace {

using namespace kalvexcore_ai_agent;
using namespace agent_test;
namespace asio = boost::asio;
using std::chrono::milliseconds;

class AgentProcessTest : public ProcessTest {};

CommandSpec sh(const std::string& script) { return CommandSpec{"sh", {"-c", script}, {}, std::nullopt}; }

// Processes live and die inside one run_coroutine(): their pipes belong to its io_context.
asio::awaitable<std::shared_ptr<CliAgentProcess>> must_spawn(CommandSpec spec) {
  auto r = co_await CliAgentProcess::spawn_for_sdk(std::move(spec));
  if (!r) throw std::runtime_error(r.error().to_string());
  co_return *r;
}

// Waits (up to 10 s) until the process has written `text` to standard error.
asio::awaitable<void> stderr_shows(CliAgentProcess& p, std::string_view text) {
  for (int i = 0; i < 500 && p.peek_stderr_tail(32).find(text) == std::string::npos; ++i) {
    co_await sleep_for(milliseconds(20));
  }
}

TEST(AgentProcessStart, PreviewShowsCountsAndNamesOnly) {
  CommandSpec spec{"claude", {"--a", "secret", "x"}, {{"A", "1"}, {"B", "2"}}, std::nullopt};
  EXPECT_EQ(CliAgentProcess::sdk_spawn_preview(spec),
            R"(program=claude args=3 explicit_env_keys=2 explicit_env_key_names=["A", "B"] cwd=<inherit>)");
  CommandSpec odd{"p", {}, {{"Q\"\\\n", "v"}}, "/w"};
  EXPECT_EQ(CliAgentProcess::sdk_spawn_preview(odd),
            R"(program=p args=0 explicit_env_keys=1 explicit_env_key_names=["Q\"\\\n"] cwd=/w)");
  EXPECT_EQ(CliAgentProcess::sdk_spawn_preview(CommandSpec{"p", {}, {}, std::nullopt}),
            "program=p args=0 explicit_env_keys=0 explicit_env_key_names=[] cwd=<inherit>");
}

TEST_F(AgentProcessTest, WorkingDirectoryIsCheckedBeforeAnythingStarts) {
  TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  std::filesystem::create_symlink(dir.path(), dir.path() / "link");
  struct Case {
    std::string cwd;
    std::optional<AgentError::Kind> failure;
    std::string text;
  };
  const std::vector<Case> cases = {
      {" \t ", AgentError::Kind::BadRequest, "Workspace directory is empty"},
      {(dir.path() / "file").string(), AgentError::Kind::WorkspacePathRuntimeUnavailable, (dir.path() / "file").string()},
      {" " + dir.path().string(), AgentError::Kind::WorkspacePathRuntimeUnavailable, " " + dir.path().string()},
      {(dir.path() / "link").string(), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto body = [&]() -> asio::awaitable<void> {
      auto spec = sh("pwd");
      spec.cwd = c.cwd;
      auto r = co_await CliAgentProcess::spawn_for_sdk(spec);
      if (c.failure) {
        EXPECT_FALSE(r) << c.cwd;
        if (!r) {
          EXPECT_EQ(r.error().kind(), *c.failure);
          EXPECT_EQ(r.error().text(), c.text);
        }
      } else {
        EXPECT_TRUE(r) << r.error().to_string();
        if (r) co_await (*r)->wait_for_exit();
      }
    };
    run_coroutine(body(), kOnTwoThreads);
  }
}

TEST_F(AgentProcessTest, UnknownProgramFailsWithThePreview) {
  auto r = run_coroutine(CliAgentProcess::spawn_for_sdk(CommandSpec{"kalvex-no-such-agent", {}, {}, std::nullopt}), kOnTwoThreads);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AgentError::Kind::Internal);
  EXPECT_EQ(r.error().text(),
            "Failed to spawn CLI process 'program=kalvex-no-such-agent args=0 explicit_env_keys=0 "
            "explicit_env_key_names=[] cwd=<inherit>': No such file or directory");
}

TEST_F(AgentProcessTest, ExplicitVariablesWinAndReachTheChild) {
  auto body = []() -> asio::awaitable<std::string> {
    auto spec = sh("echo \"$NODE_OPTIONS|$KALVEX_T\" >&2");
    spec.env = {{"KALVEX_T", "first"}, {"NODE_OPTIONS", "--x"}, {"KALVEX_T", "second"}};
    auto p = co_await must_spawn(spec);
    co_await p->wait_for_exit();
    co_await sleep_for(milliseconds(100));  // the reader drains the pipe
    co_return p->peek_stderr_tail(32);
  };
  EXPECT_EQ(run_coroutine(body(), kOnTwoThreads), "--x|second");
}

TEST_F(AgentProcessTest, StandardErrorTailIsBoundedAndLogged) {
  LogCapture logs;
  auto body = []() -> asio::awaitable<void> {
    auto p = co_await must_spawn(sh("printf 'one\\n\\n   \\ntwo\\r\\nthree\\n\\n\\n' >&2"));
    co_await p->wait_for_exit();
    co_await sleep_for(milliseconds(100));
    EXPECT_EQ(p->peek_stderr_tail(0), "");
    EXPECT_EQ(p->peek_stderr_tail(2), "two\nthree");
    EXPECT_EQ(p->peek_stderr_tail(32), "one\n\n   \ntwo\nthree");

    auto big = co_await must_spawn(
        sh("head -c 9999 /dev/zero | tr '\\0' '\\303' >&2; printf 'b\\251\\n' >&2"));
    co_await big->wait_for_exit();
    co_await sleep_for(milliseconds(100));
    const std::string tail = big->take_stderr();
    EXPECT_LE(tail.size(), kStderrTailBytes);
    EXPECT_GE(tail.size(), kStderrTailBytes - 3);
    EXPECT_NE(static_cast<unsigned char>(tail[0]) & 0xC0, 0x80);  // starts on a character boundary
    EXPECT_EQ(big->take_stderr(), "");
  };
  run_coroutine(body(), kOnTwoThreads);
  std::vector<std::string> logged;
  for (const auto& e : logs.with_message("CLI process stderr")) logged.push_back(e.fields["stderr"]);
  ASSERT_EQ(logged.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(logged.begin(), logged.begin() + 3), (std::vector<std::string>{"one", "two", "three"}));
}

TEST_F(AgentProcessTest, KillOfAnAgentThatExitsAtEndOfInput) {
  LogCapture logs;
  auto body = [&]() -> asio::awaitable<void> {
    CommandSpec request1{"cat", {}, {}, std::nullopt};
    auto p = co_await must_spawn(std::move(request1));
    auto r = co_await p->kill(milliseconds(500));
    EXPECT_TRUE(r);
    const auto order = logs.messages_of("kalvexcore_ai_agent::capability::cli_process");
    EXPECT_EQ(order, (std::vector<std::string>{"Stdin closed", "CLI leader already exited; sweeping process group"}));
    EXPECT_TRUE(p->exit_status()->success());
    // A second kill finds nothing to do and still succeeds.
    EXPECT_TRUE(co_await p->kill(milliseconds(500)));
    EXPECT_EQ(logs.with_message("Stdin closed").size(), 1u);
    EXPECT_FALSE(p->take_stdio());
  };
  run_coroutine(body(), kOnTwoThreads);
}

TEST_F(AgentProcessTest, KillTakesTheWholeGroupAfterTheGrace) {
  LogCapture logs;
  auto body = [&]() -> asio::awaitable<pid_t> {
    auto p = co_await must_spawn(fake_agent("ignore_eof"));
    co_await stderr_shows(*p, "grandchild");
    auto r = co_await p->kill(milliseconds(300));
    EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
    EXPECT_EQ(p->exit_status()->signal(), SIGKILL);
    const auto tail = p->peek_stderr_tail(32);
    std::smatch m;
    EXPECT_TRUE(std::regex_search(tail, m, std::regex("grandchild (\\d+)"))) << tail;
    co_return m.empty() ? 0 : std::stoi(m[1]);
  };
  const pid_t grandchild = run_coroutine(body(), kOnTwoThreads);
  EXPECT_EQ(logs.with_message("Grace period expired, sending SIGKILL").size(), 1u);
  EXPECT_EQ(logs.with_message("SIGKILL sent successfully").size(), 1u);
  ASSERT_NE(grandchild, 0);
  for (int i = 0; i < 50 && !kalvex_test::process_gone(grandchild); ++i) std::this_thread::sleep_for(milliseconds(20));
  EXPECT_TRUE(kalvex_test::process_gone(grandchild));
}

TEST_F(AgentProcessTest, DroppingTheHandleKillsTheGroup) {
  auto body = []() -> asio::awaitable<void> {
    auto p = co_await must_spawn(fake_agent("ignore_eof"));
    co_await stderr_shows(*p, "grandchild");
    EXPECT_FALSE(kalvex_test::process_gone(static_cast<pid_t>(p->pid())));
    p.reset();
  };
  run_coroutine(body(), kOnTwoThreads);
  // TearDown checks that neither the agent nor its grandchild survives.
}

TEST_F(AgentProcessTest, TakeStdioAfterCloseStdinGivesNothing) {
  auto body = []() -> asio::awaitable<void> {
    CommandSpec request2{"cat", {}, {}, std::nullopt};
    auto p = co_await must_spawn(std::move(request2));
    p->close_stdin();
    EXPECT_FALSE(p->take_stdio());
    co_await p->wait_for_exit();
    EXPECT_EQ((co_await p->wait_for_exit())->code(), 0);  // the stored status, no wait
  };
  run_coroutine(body(), kOnTwoThreads);
}

// ---- registry ----

namespace preg = process_registry;

preg::RegisteredAgentProcess entry(std::uint32_t pid) {
  preg::RegisteredAgentProcess e;
  e.pid = pid;
  e.conversation_id = "c" + std::to_string(pid);
  e.agent_type = "acp";
  e.registered_at_ms = 1700000000000;
  return e;
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(AgentProcessRegistry, FileFormatAndUpdates) {
  TempDir data;
  const auto path = preg::registry_path(data.path());
  ASSERT_TRUE(preg::register_agent_process(data.path(), entry(10)));
  EXPECT_EQ(read_text(path),
            "{\n  \"version\": 1,\n  \"processes\": [\n    {\n      \"pid\": 10,\n      \"conversation_id\": \"c10\",\n"
            "      \"agent_type\": \"acp\",\n      \"registered_at_ms\": 1700000000000\n    }\n  ]\n}");
  auto second = entry(11);
  second.process_group_id = 11;
  second.backend = "claude";
  second.command_preview = "claude --acp";
  ASSERT_TRUE(preg::register_agent_process(data.path(), second));
  auto replaced = entry(10);
  replaced.conversation_id = "again";
  ASSERT_TRUE(preg::register_agent_process(data.path(), replaced));
  auto read = preg::read_registry_file(path);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->processes.size(), 2u);
  EXPECT_EQ(read->processes[0], second);
  EXPECT_EQ(read->processes[1].conversation_id, "again");

  // Unregistering an unknown pid does not rewrite the file.
  const auto before = std::filesystem::last_write_time(path);
  std::filesystem::last_write_time(path, before - std::chrono::hours(1));
  ASSERT_TRUE(preg::unregister_agent_process(data.path(), 99));
  EXPECT_EQ(std::filesystem::last_write_time(path), before - std::chrono::hours(1));
  ASSERT_TRUE(preg::unregister_agent_process(data.path(), 11));
  EXPECT_EQ(preg::read_registry_file(path)->processes.size(), 1u);
}

TEST(AgentProcessRegistry, ForeignVersionsUnknownKeysAndBadFiles) {
  TempDir data;
  const auto path = preg::registry_path(data.path());
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << R"({ "version": 7, "processes": [{"pid": 3, "conversation_id": "c", "agent_type": "codex",
      "registered_at_ms": 5, "backend": null, "extra": 1}] })";
  ASSERT_TRUE(preg::register_agent_process(data.path(), entry(4)));
  auto read = preg::read_registry_file(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->version, 7u);
  EXPECT_EQ(read_text(path).find("extra"), std::string::npos);

  std::ofstream(path, std::ios::trunc) << R"({"processes": []})";
  auto failed = preg::register_agent_process(data.path(), entry(5));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("Failed to parse process registry " + path.string() + ": "));
  EXPECT_EQ(read_text(path), R"({"processes": []})");
}

TEST_F(AgentProcessTest, WatcherRemovesTheEntryOnceTheWholeGroupIsGone) {
  TempDir data;
  const auto path = preg::registry_path(data.path());
  auto body = [&]() -> asio::awaitable<bool> {
    // The grandchild would live five minutes: the test ends it once it has
    // looked, so how late a loaded machine lets it look does not matter.
    auto p = co_await CliAgentProcess::spawn_for_sdk(fake_agent("linger", "300"));
    if (!p) co_return false;
    auto pid = (*p)->pid();
    // (While any of the group lives, the unreaped leader keeps its id ours.)
    struct GroupKill {
      CliAgentProcess& process;
      pid_t group;
      ~GroupKill() {
        if (process.tree_alive()) ::kill(-group, SIGKILL);
      }
    } group_kill{**p, static_cast<pid_t>(pid)};
    auto registered = co_await preg::register_session_process(data.path(), *p, "conv", kalvex::AgentType::Acp,
                                                                  "backend-x", "python3 fake");
    if (!registered) co_return false;
    co_await (*p)->wait_for_exit();
    co_await sleep_for(milliseconds(400));
    // The leader is gone, its grandchild still runs: the entry stays.
    auto during = preg::read_registry_file(path);
    EXPECT_EQ(during->processes.size(), 1u);
    EXPECT_EQ(during->processes[0].pid, pid);
    EXPECT_EQ(during->processes[0].process_group_id, pid);
    EXPECT_EQ(during->processes[0].backend, "backend-x");
    // Its pid stays reserved (an unreaped leader) while the group lives, so
    // signals to the group cannot reach a process that reused the id.
    const auto proc = std::filesystem::path("/proc") / std::to_string(pid);
    EXPECT_TRUE(std::filesystem::exists(proc));
    EXPECT_TRUE((*p)->tree_alive());
    // Once the grandchild has ended too, the entry goes.
    ::kill(-static_cast<pid_t>(pid), SIGKILL);
    for (int i = 0; i < 1500 && !preg::read_registry_file(path)->processes.empty(); ++i) {
      co_await sleep_for(milliseconds(20));
    }
    EXPECT_TRUE(preg::read_registry_file(path)->processes.empty());
    EXPECT_FALSE(std::filesystem::exists(proc));  // reaped once nothing of the group was left
    EXPECT_FALSE((*p)->tree_alive());
    EXPECT_TRUE((*p)->force_kill());              // nothing left to signal
    co_return true;
  };
  EXPECT_TRUE(run_coroutine(body(), kOnTwoThreads));
}

}  // namespace

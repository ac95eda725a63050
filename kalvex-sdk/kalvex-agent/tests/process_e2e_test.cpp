// The engine with real child processes: an engine assembled around the MCP
// project's reference server (installed from npm when the tests run), and a
// stop that lands while sub-agents sit in long shell commands. After each
// test no process it started may be left.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

#include "engine_support.hpp"
#include "kalvex-agent/bootstrap.hpp"
#include "kalvex-agent/spawn.hpp"
#include "kalvex-testing/fixtures.hpp"
#include "kalvexcore-common/serialized.hpp"
#include "support/engine_process_test.hpp"

namespace process_e2e_test {
namespace {

using namespace engine_test;
using kalvex::testkit::ScopedEnv;
using kalvex_engine_test::run_mt;
using kalvex::testkit::TempDir;

const std::string kEverything =
    std::string(KALVEX_MCP_PEERS_DIR) + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

class EngineProcesses : public kalvex_engine_test::EngineProcessTest {};

// Polls until `ready` holds, for at most `limit`.
awaitable<void> wait_until(std::function<bool()> ready, std::chrono::milliseconds limit) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ready() && std::chrono::steady_clock::now() < until) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

std::vector<pid_t> read_pids(const fs::path& file) {
  std::ifstream in(file);
  std::vector<pid_t> pids;
  for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
  return pids;
}

struct BootstrapSeen {
  std::vector<std::string> tools;
  std::size_t mcp_handles = 0;
  std::string echo;
  std::string env;
  std::string search_echo;
  std::string limited_search_echo;
  std::string limited_search_sum;
  std::vector<std::string> limited_tools;
};

awaitable<kalvex_types::ToolResult> call(const AgentEngine& engine, std::string tool, json input) {
  co_return co_await engine.tools().get(tool)->execute(std::move(input));
}

awaitable<std::expected<BuiltEngine, kalvex_config::ShellError>> build(AgentBootstrap bootstrap) {
  co_return co_await std::move(bootstrap).build();
}

awaitable<BootstrapSeen> bootstrap_with_everything(fs::path work) {
  auto config = test_config();
  kalvex_config::McpServerConfig everything;
  everything.command = "node";
  everything.args = std::vector<std::string>{kEverything, "stdio"};
  everything.env = std::map<std::string, std::string>{{"KALVEX_SERVER_OWN", "server"}};
  config.mcp_servers["everything"] = everything;
  auto provider = std::make_shared<ScriptedProvider>();
  const AgentBootstrap::Env runtime{{"KALVEX_RUNTIME_MARK", "runtime-value"}};
  const json echo_input{{"message", "through the engine"}};
  const json echo_query{{"query", "echo"}};
  const json sum_query{{"query", "get-sum"}};
  BootstrapSeen seen;
  {
    auto bootstrap = AgentBootstrap(config, work, std::make_shared<RecordingSink>()).provider(provider).runtime_env(runtime);
    auto built = co_await build(std::move(bootstrap));
    if (!built) co_return seen;
    seen.tools = built->engine.tools().tool_names();
    seen.mcp_handles = built->mcp.size();
    seen.echo = (co_await call(built->engine, "echo", echo_input)).content;
    seen.env = (co_await call(built->engine, "get-env", json::object())).content;
    seen.search_echo = (co_await call(built->engine, "ToolSearch", echo_query)).content;
  }
  // A policy narrows the catalog to the tools it names, MCP ones included.
  const std::set<std::string> policy{"Read", "echo", "ToolSearch"};
  auto narrowed = AgentBootstrap(config, work, std::make_shared<RecordingSink>()).provider(provider).tool_policy(policy);
  auto limited = co_await build(std::move(narrowed));
  if (!limited) co_return seen;
  seen.limited_tools = limited->engine.tools().tool_names();
  seen.limited_search_echo = (co_await call(limited->engine, "ToolSearch", echo_query)).content;
  seen.limited_search_sum = (co_await call(limited->engine, "ToolSearch", sum_query)).content;
  co_return seen;
}

TEST_F(EngineProcesses, BootstrapAroundTheReferenceMcpServer) {
  TempDir dir;
  ScopedEnv config_home("XDG_CONFIG_HOME", (dir / "config").string());
  ScopedEnv memory("KALVEX_MEMORY_DIR", (dir / "memory").string());
  fs::create_directories(dir / "work" / ".git");
  const BootstrapSeen seen = run_mt(bootstrap_with_everything(dir / "work"));

  // Built-in tools, then the server's, then Skill, Spawn, the plan tools and ToolSearch.
  ASSERT_GT(seen.tools.size(), 12u);
  const std::vector<std::string> head(seen.tools.begin(), seen.tools.begin() + 7);
  EXPECT_EQ(head, (std::vector<std::string>{"Read", "Write", "Edit", "ExecCommand", "Grep", "Glob", "ViewImage"}));
  const std::vector<std::string> tail(seen.tools.end() - 5, seen.tools.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"Skill", "Spawn", "EnterPlanMode", "ExitPlanMode", "ToolSearch"}));
  const std::vector<std::string> served(seen.tools.begin() + 7, seen.tools.end() - 5);
  for (const char* name : {"echo", "get-env", "get-sum", "get-tiny-image"}) {
    EXPECT_NE(std::find(served.begin(), served.end(), name), served.end()) << name;
  }
  EXPECT_EQ(seen.mcp_handles, 1u);

  EXPECT_EQ(seen.echo, "Echo: through the engine");
  // The server runs with the engine's runtime environment under its own entries.
  EXPECT_NE(seen.env.find("\"KALVEX_RUNTIME_MARK\": \"runtime-value\""), std::string::npos) << seen.env;
  EXPECT_NE(seen.env.find("\"KALVEX_SERVER_OWN\": \"server\""), std::string::npos);
  // MCP tools are deferred: ToolSearch hands out their schema.
  const json found = json::parse(seen.search_echo);
  ASSERT_TRUE(found.is_array()) << seen.search_echo;
  ASSERT_EQ(found.size(), 1u) << seen.search_echo;
  EXPECT_EQ(found[0]["name"], "echo");
  EXPECT_TRUE(found[0]["parameters"]["properties"].contains("message"));

  // The policy keeps its tools in the catalog; the registry itself still holds everything.
  EXPECT_EQ(seen.limited_tools.size(), seen.tools.size());
  EXPECT_EQ(json::parse(seen.limited_search_echo).at(0)["name"], "echo");
  EXPECT_EQ(seen.limited_search_sum, "No deferred tools matching \"get-sum\" found.");
}

TEST_F(EngineProcesses, StopDuringStalledSubAgentsEndsThemAndTheirCommands) {
  TempDir dir;
  const fs::path pids = dir / "pids";
  // Each sub-agent runs a shell that starts a long sleep and waits for it.
  const std::string cmd = "sleep 300 & echo $! >> '" + pids.string() + "'; echo $$ >> '" + pids.string() + "'; wait";
  auto sub_provider = std::make_shared<ScriptedProvider>(
      std::vector<Answer>{tool_answer("x", "ExecCommand", json{{"cmd", cmd}})});
  auto parent_provider = std::make_shared<ScriptedProvider>(std::vector<Answer>{
      tool_answer("s", "Spawn",
                  json{{"tasks", json::array({json{{"name", "a"}, {"prompt", "go"}}, json{{"name", "b"}, {"prompt", "go"}}})}}),
      text_answer("after the sub-agents")});
  auto config = test_config();
  config.tools.auto_approve = true;
  kalvex_tools::ToolRegistry registry;
  registry.register_tool(std::make_shared<SpawnTool>(std::make_shared<const AgentSpawner>(
      config, std::nullopt, dir.path(), std::vector<std::pair<std::string, std::string>>{}, sub_provider)));
  auto sink = std::make_shared<RecordingSink>();
  auto engine = AgentEngine::new_with_provider_and_env(parent_provider, config, std::move(registry), sink, dir.path(), {});
  engine.set_tool_round_executor(std::make_shared<EngineToolRound>(nullptr, nullptr));

  // The host stops the turn once both sub-agents sit in their commands.
  const std::size_t winner = run_mt([&]() -> awaitable<std::size_t> {
    using namespace boost::asio::experimental::awaitable_operators;
    std::function<bool()> both_in_commands = [&] { return read_pids(pids).size() == 4; };
    auto raced = co_await kalvex::serialized(engine.run("split the work", "m") ||
                                             wait_until(std::move(both_in_commands), std::chrono::seconds(60)));
    co_return raced.index();
  }());
  ASSERT_EQ(winner, 1u) << "the turn ended by itself";
  const auto started = read_pids(pids);
  ASSERT_EQ(started.size(), 4u);
  for (const pid_t pid : started) {
    for (int i = 0; i < 500 && !kalvex_test::process_gone(pid); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(kalvex_test::process_gone(pid)) << pid;
  }

  // One outcome, the stop: no Spawn result, no error, no further model call
  // from the parent or the sub-agents, and nothing arrives later.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto calls = sink->calls();
  ASSERT_EQ(calls.size(), 2u) << ::testing::PrintToString(calls);
  EXPECT_EQ(calls[0], "start:m");
  EXPECT_TRUE(calls[1].starts_with("tool_call:s:Spawn:")) << calls[1];
  EXPECT_EQ(parent_provider->requests().size(), 1u);
  EXPECT_EQ(sub_provider->requests().size(), 2u);
  for (const auto& message : engine.messages()) {
    for (const auto& block : message.content) EXPECT_FALSE(std::holds_alternative<ToolResultBlock>(block));
  }
}

}  // namespace
}  // namespace process_e2e_test

#include <gtest/gtest.h>

#include "engine_support.hpp"
#include "kalvex-agent/bootstrap.hpp"
#include "kalvex-testing/fixtures.hpp"

namespace bootstrap_test {

using namespace engine_test;
using kalvex::testkit::ScopedEnv;

awaitable<std::expected<BuiltEngine, kalvex_config::ShellError>> build(AgentBootstrap bootstrap) {
  co_return co_await std::move(bootstrap).build();
}

std::string search(AgentEngine& engine, const std::string& query) {
  return run_coroutine(engine.tools().get("ToolSearch")->execute(json{{"query", query}})).content;
}

TEST(Bootstrap, RegistryOrderPromptAndPolicy) {
  TempDir tmp;
  ScopedEnv config_home("XDG_CONFIG_HOME", (tmp.path() / "config").string());
  ScopedEnv memory("KALVEX_MEMORY_DIR", (tmp.path() / "memory").string());
  ScopedEnv home("HOME", (tmp.path() / "home").string());
  const fs::path work = tmp.path() / "work";
  fs::create_directories(work / ".git");
  write_file(work / "AGENTS.md", "project rule");
  auto sink = std::make_shared<RecordingSink>();
  auto provider = std::make_shared<ScriptedProvider>();

  auto config = test_config();
  config.system_prompt = "custom part";
  auto built = run_coroutine(build(AgentBootstrap(config, work, sink).provider(provider)));
  ASSERT_TRUE(built);
  AgentEngine& engine = built->engine;
  EXPECT_EQ(engine.tools().tool_names(),
            (std::vector<std::string>{"Read", "Write", "Edit", "ExecCommand", "Grep", "Glob", "ViewImage", "Skill", "Spawn",
                                      "EnterPlanMode", "ExitPlanMode", "ToolSearch"}));
  EXPECT_EQ(engine.provider(), provider);
  const std::string& prompt = engine.system_prompt();
  EXPECT_TRUE(prompt.starts_with("You are an AI assistant that can use tools to help with tasks.")) << prompt;
  EXPECT_NE(prompt.find("\n\ncustom part\n\n"), std::string::npos);
  EXPECT_NE(prompt.find("project rule"), std::string::npos);
  EXPECT_NE(prompt.find("# auto memory"), std::string::npos);
  EXPECT_NE(search(engine, "plan mode").find("ExitPlanMode"), std::string::npos);
  EXPECT_TRUE(built->mcp.empty());

  // A policy narrows the ToolSearch catalog; plan tools can be switched off.
  auto narrow = test_config();
  narrow.plan.enabled = false;
  auto limited = run_coroutine(build(AgentBootstrap(narrow, work, sink).provider(provider).tool_policy(
      {"Read", "ToolSearch", "ViewImage"})));
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->engine.tools().get("EnterPlanMode"), nullptr);
  EXPECT_EQ(search(limited->engine, "plan"), "No deferred tools matching \"plan\" found.");
  EXPECT_FALSE(limited->engine.tool_policy().allows("Write"));
  EXPECT_EQ(limited->engine.system_prompt().find("Write files"), std::string::npos);
}

TEST(Bootstrap, McpServersGetTheRuntimeEnvironment) {
  auto config = test_config();
  kalvex_config::McpServerConfig own;
  own.command = "x";
  own.env = std::map<std::string, std::string>{{"SHARED", "server"}};
  config.mcp_servers["a"] = own;
  config.mcp_servers["b"] = kalvex_config::McpServerConfig{};
  auto bootstrap = AgentBootstrap(config, fs::temp_directory_path(), std::make_shared<RecordingSink>())
                       .runtime_env({{"SHARED", "runtime"}, {"EXTRA", "1"}});
  const auto servers = bootstrap.mcp_servers_with_runtime_env();
  EXPECT_EQ(servers.at("a").env, (std::map<std::string, std::string>{{"EXTRA", "1"}, {"SHARED", "server"}}));
  EXPECT_EQ(servers.at("b").env, (std::map<std::string, std::string>{{"EXTRA", "1"}, {"SHARED", "runtime"}}));
}

}  // namespace bootstrap_test

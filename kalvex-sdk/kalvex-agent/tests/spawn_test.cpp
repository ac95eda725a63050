#include <gtest/gtest.h>

#include "engine_support.hpp"
#include "kalvex-agent/spawn.hpp"

namespace spawn_test {

using namespace engine_test;

json tasks(std::size_t n) {
  json list = json::array();
  for (std::size_t i = 0; i < n; ++i) list.push_back(json{{"name", "t" + std::to_string(i)}, {"prompt", "do it"}});
  return json{{"tasks", list}};
}

TEST(SpawnToolTest, ArgumentChecksAndReport) {
  auto provider = std::make_shared<ScriptedProvider>(std::vector<Answer>{text_answer("done", 10, 5)});
  auto spawner = std::make_shared<const AgentSpawner>(test_config(), std::nullopt, fs::temp_directory_path(),
                                                      std::vector<std::pair<std::string, std::string>>{}, provider);
  SpawnTool tool(spawner);
  struct Case {
    json input;
    std::string error;
  };
  const std::vector<Case> cases{
      {json::object(), "Missing or invalid 'tasks' array"},
      {json{{"tasks", "x"}}, "Missing or invalid 'tasks' array"},
      {json{{"tasks", json::array({1})}}, "Each task must have a 'name' string"},
      {json{{"tasks", json::array({json{{"name", "a"}}})}}, "Each task must have a 'prompt' string"},
      {json{{"tasks", json::array()}}, "No tasks provided"},
      {tasks(6), "Too many sub-agents: 6 (max 5)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_coroutine(tool.execute(c.input)), kalvex_types::ToolResult::error(c.error)) << c.input.dump();
  }
  EXPECT_TRUE(provider->requests().empty());  // nothing started

  const auto five = run_coroutine(tool.execute(tasks(5)));
  EXPECT_FALSE(five.is_error);
  std::string expected;
  for (int i = 0; i < 5; ++i) {
    if (i) expected += "\n\n---\n\n";
    expected += "## t" + std::to_string(i) + " [OK]\ndone\n[turns: 1 | tokens: 10 in / 5 out]";
  }
  EXPECT_EQ(five.content, expected);
  EXPECT_EQ(provider->requests().size(), 5u);
  EXPECT_EQ(tool.describe(tasks(1)), "Spawn: sub-agent");
  EXPECT_EQ(tool.describe(json{{"task", std::string(100, 'a')}}), "Spawn: " + std::string(80, 'a'));
}

TEST(SpawnToolTest, ErrorOnlyWhenEveryTaskFailsAndPolicyRegistry) {
  auto failing = std::make_shared<ScriptedProvider>(
      std::vector<Answer>{kalvex_providers::ProviderError::api(401, "bad key")});
  SpawnTool tool(std::make_shared<const AgentSpawner>(test_config(), std::nullopt, fs::temp_directory_path(),
                                                      std::vector<std::pair<std::string, std::string>>{}, failing));
  const auto failed = run_coroutine(tool.execute(tasks(2)));
  EXPECT_TRUE(failed.is_error);
  EXPECT_NE(failed.content.find("## t0 [ERROR]\nSub-agent error: "), std::string::npos);
  EXPECT_NE(failed.content.find("[turns: 0 | tokens: 0 in / 0 out]"), std::string::npos);

  // One good and one failing sub-agent: a successful result.
  auto mixed = std::make_shared<ScriptedProvider>(
      std::vector<Answer>{text_answer("ok"), kalvex_providers::ProviderError::api(401, "bad key")});
  SpawnTool mixed_tool(std::make_shared<const AgentSpawner>(test_config(), std::nullopt, fs::temp_directory_path(),
                                                            std::vector<std::pair<std::string, std::string>>{}, mixed));
  const auto half = run_coroutine(mixed_tool.execute(tasks(2)));
  EXPECT_FALSE(half.is_error) << half.content;

  EXPECT_EQ(build_tool_registry(std::nullopt, "/", {}).tool_names(),
            (std::vector<std::string>{"Read", "Write", "Edit", "ExecCommand", "Grep", "Glob"}));
  EXPECT_EQ(build_tool_registry(std::set<std::string>{"Glob", "Read", "Spawn"}, "/", {}).tool_names(),
            (std::vector<std::string>{"Read", "Glob"}));
  EXPECT_TRUE(build_tool_registry(std::set<std::string>{}, "/", {}).empty());
}

}  // namespace spawn_test

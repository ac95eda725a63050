#include <gtest/gtest.h>

#include "engine_support.hpp"
#include "kalvex-agent/agent_tools.hpp"

namespace agent_tools_test {

using namespace engine_test;
using kalvex_types::PlanModeChange;

TEST(PlanModeTools, TextsFlagsAndModifiers) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  EnterPlanModeTool enter(flag);
  ExitPlanModeTool exit(flag);
  EXPECT_TRUE(run_coroutine(exit.execute(json::object())).is_error);
  EXPECT_EQ(run_coroutine(exit.execute(json::object())).content,
            "Not in plan mode. Use EnterPlanMode to enter plan mode first.");
  const auto entered = run_coroutine(enter.execute(json::object()));
  EXPECT_FALSE(entered.is_error);
  EXPECT_TRUE(entered.content.starts_with("Entered plan mode."));
  EXPECT_EQ(enter.context_modifier_for(json::object())->plan_mode, PlanModeChange::Enter);
  flag->store(true);  // the engine applied the modifier
  EXPECT_EQ(run_coroutine(enter.execute(json::object())),
            kalvex_types::ToolResult::error("Already in plan mode. Use ExitPlanMode to exit first."));
  EXPECT_FALSE(run_coroutine(exit.execute(json::object())).is_error);
  EXPECT_EQ(exit.context_modifier_for(json::object())->plan_mode, PlanModeChange::Leave);
  EXPECT_TRUE(enter.is_deferred());
  EXPECT_EQ(enter.describe(json::object()), "Enter plan mode");
  EXPECT_EQ(enter.input_schema(), json::parse(R"({"type":"object","properties":{},"required":[]})"));
}

TEST(SkillToolTest, LookupPermissionsAndInlineContent) {
  TempDir dir;
  kalvex_skills::SkillMetadata commit;
  commit.name = "commit";
  commit.content = "Write a commit message.";
  commit.model = "m2";
  kalvex_skills::SkillMetadata forked;
  forked.name = "fork";
  forked.content = "x";
  forked.context_fork = true;
  forked.model = "m3";
  kalvex_skills::SkillMetadata plain;
  plain.name = "plain";
  plain.content = "plain text";
  auto skills = std::make_shared<const std::vector<kalvex_skills::SkillMetadata>>(
      std::vector<kalvex_skills::SkillMetadata>{commit, forked, plain});
  SkillTool tool(kalvex_skills::SkillPermissionChecker({"fo*"}, {}, true), skills, dir.path().string());

  const auto ran = run_coroutine(tool.execute(json{{"skill", "/commit"}, {"args", "now"}}));
  EXPECT_FALSE(ran.is_error) << ran.content;
  EXPECT_NE(ran.content.find("Write a commit message."), std::string::npos);
  EXPECT_EQ(run_coroutine(tool.execute(json{{"skill", "//nope"}})).content,
            "Skill '//nope' not found. Available skills: commit, fork, plain");
  EXPECT_EQ(run_coroutine(tool.execute(json{{"skill", "fork"}})).content, "Skill 'fork' is denied by configuration.");
  EXPECT_EQ(run_coroutine(tool.execute(json{{"args", "x"}})).content, "Missing required parameter: skill");

  EXPECT_EQ(tool.context_modifier_for(json{{"skill", "commit"}})->model, "m2");
  EXPECT_FALSE(tool.context_modifier_for(json{{"skill", "fork"}}));
  EXPECT_FALSE(tool.context_modifier_for(json{{"skill", "plain"}}));
  EXPECT_EQ(tool.describe(json{{"skill", "commit"}, {"args", ""}}), "Skill commit");
  EXPECT_EQ(tool.describe(json{{"skill", "commit"}, {"args", "a b"}}), "Skill commit a b");
  EXPECT_EQ(tool.describe(json::object()), "Skill ?");

  SkillTool allowed(kalvex_skills::SkillPermissionChecker({}, {}, true), skills, dir.path().string());
  EXPECT_TRUE(run_coroutine(allowed.execute(json{{"skill", "fork"}})).content.starts_with(
      "Skill 'fork' requires fork execution context, but no AgentSpawner is available."));
  SkillTool empty(kalvex_skills::SkillPermissionChecker({}, {}, true),
                  std::make_shared<const std::vector<kalvex_skills::SkillMetadata>>(), dir.path().string());
  EXPECT_EQ(run_coroutine(empty.execute(json{{"skill", "x"}})).content, "Skill 'x' not found. Available skills: ");
}

}  // namespace agent_tools_test

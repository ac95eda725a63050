#include <gtest/gtest.h>

#include "kalvex-skills/permissions.hpp"
#include "kalvex-skills/skill_hooks.hpp"
#include "log_capture.hpp"

namespace {

using namespace kalvex_skills;
using kalvex::json;

SkillMetadata perm_skill(std::string name, std::vector<std::string> tools = {}, std::optional<json> hooks = std::nullopt) {
  SkillMetadata m;
  m.name = std::move(name);
  m.allowed_tools = std::move(tools);
  m.hooks = std::move(hooks);
  return m;
}

std::string outcome(const PermissionResult& r) {
  if (std::holds_alternative<PermissionAllowed>(r)) return "allowed";
  if (std::holds_alternative<PermissionDenied>(r)) return "denied";
  return "approval: " + std::get<PermissionNeedsApproval>(r).reason;
}

TEST(SkillPermissions, Table) {
  const json hooks = json::object({{"PreToolUse", json::array()}});
  struct Case {
    std::vector<std::string> deny, allow;
    bool auto_approve;
    SkillMetadata skill;
    std::string result;
  };
  const Case cases[] = {
      {{"a*"}, {"abc"}, false, perm_skill("abc"), "denied"},
      {{}, {"*"}, false, perm_skill("x", {"Bash"}, hooks), "allowed"},
      {{"team:*"}, {}, false, perm_skill("team:"), "denied"},
      {{"team:*"}, {}, false, perm_skill("teams"), "allowed"},
      {{"Abc"}, {}, false, perm_skill("abc"), "allowed"},
      {{"a*b"}, {}, false, perm_skill("axb"), "allowed"},  // "*" only counts at the end
      {{"a*b"}, {}, false, perm_skill("a*b"), "denied"},
      {{}, {}, false, perm_skill("plain"), "allowed"},
      {{}, {}, false, perm_skill("t", {"Bash", "Edit"}),
       "approval: Skill 't' declares allowed-tools (Bash, Edit) which grant elevated tool access."},
      {{}, {}, true, perm_skill("t", {"Bash", "Edit"}), "allowed"},
      {{}, {}, false, perm_skill("h", {}, hooks), "approval: Skill 'h' declares hooks which may run arbitrary shell commands."},
      {{}, {}, false, perm_skill("h", {"Bash"}, hooks),
       "approval: Skill 'h' declares hooks and allowed-tools which grant elevated privileges."},
      {{}, {}, true, perm_skill("h", {"Bash"}, hooks), "allowed"},
  };
  for (const auto& c : cases) {
    SkillPermissionChecker checker(c.deny, c.allow, c.auto_approve);
    EXPECT_EQ(outcome(checker.check(c.skill)), c.result) << c.skill.name;
  }
}

TEST(SkillHooks, ReadAndTurnedIntoHookDefinitions) {
  const json value = json::parse(R"({
    "PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "x", "timeout": 5}]}],
    "PostToolUse": [{"hooks": [{"type": "command", "command": "a", "timeout": 2.5},
                               {"type": "command", "command": "b", "timeout": -1},
                               {"type": "prompt", "command": "c"},
                               {"command": "d"},
                               {"type": "command"}]},
                    {"matcher": "E", "hooks": []}],
    "Stop": "nope",
    "Other": []
  })");
  kalvex_skills_test::LogCapture logs;
  auto parsed = parse_skill_hooks(value, "s", SkillSource::Project);
  ASSERT_TRUE(parsed);
  const auto defs = to_hook_defs(*parsed, "s");
  ASSERT_EQ(defs.pre_tool_use.size(), 1u);
  EXPECT_EQ(defs.pre_tool_use[0].name, "skill:s:pre_tool_use:0");
  EXPECT_EQ(defs.pre_tool_use[0].tool_match, (std::vector<std::string>{"Bash"}));
  EXPECT_EQ(defs.pre_tool_use[0].timeout_ms, 5000u);
  ASSERT_EQ(defs.post_tool_use.size(), 2u);
  EXPECT_EQ(defs.post_tool_use[1].name, "skill:s:post_tool_use:1");
  EXPECT_TRUE(defs.post_tool_use[1].tool_match.empty());
  EXPECT_EQ(defs.post_tool_use[0].timeout_ms, 30000u);
  EXPECT_EQ(defs.post_tool_use[1].timeout_ms, 30000u);
  EXPECT_TRUE(defs.stop.empty());
  std::vector<std::string> messages;
  for (const auto& w : logs.warnings()) {
    messages.push_back(w.message);
    EXPECT_EQ(w.fields.at("skill"), "s");
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"unknown hook event, skipping", "unsupported hook type, skipping",
                                                "hook missing type field, skipping",
                                                "command-type hook missing command field, skipping",
                                                "hook event value is not an array, skipping"}));

  SkillHooksConfig huge;
  huge.stop.push_back(SkillHookCommand{UINT64_MAX / 10, "x", std::nullopt});
  EXPECT_EQ(to_hook_defs(huge, "s").stop[0].timeout_ms, UINT64_MAX);
}

TEST(SkillHooks, IgnoredForMcpAndNonObjects) {
  kalvex_skills_test::LogCapture logs;
  const json pre = json::parse(R"({"PreToolUse": [{"hooks": [{"type": "command", "command": "x"}]}]})");
  EXPECT_FALSE(parse_skill_hooks(pre, "m", SkillSource::Mcp));
  EXPECT_FALSE(parse_skill_hooks(json::array(), "s", SkillSource::User));
  EXPECT_FALSE(parse_skill_hooks(std::nullopt, "s", SkillSource::User));
  EXPECT_FALSE(parse_skill_hooks(json::object(), "s", SkillSource::User));
  const auto w = logs.warnings();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].message, "hooks ignored for MCP source");
  EXPECT_EQ(w[1].message, "hooks_raw is not a JSON object, ignoring");
}

TEST(ContextModifierFromSkill, OnlyWhenTheSkillAsksForSomething) {
  EXPECT_FALSE(from_skill(perm_skill("s")));
  auto m = perm_skill("s", {"Bash"});
  m.model = "big";
  m.effort = EffortLevel::High;
  auto mod = from_skill(m);
  ASSERT_TRUE(mod);
  EXPECT_EQ(mod->allowed_tools, (std::vector<std::string>{"Bash"}));
  EXPECT_EQ(mod->model, "big");
  EXPECT_EQ(mod->effort, kalvex_types::Effort::High);
  EXPECT_EQ(mod->plan_mode, kalvex_types::PlanModeChange::None);
}

}  // namespace

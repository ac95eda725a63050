#pragma once
// Tools of the engine itself: the two plan-mode switches and the Skill tool.
//
//   auto plan = std::make_shared<std::atomic<bool>>(false);
//   registry.register_tool(std::make_shared<EnterPlanModeTool>(plan));
//   registry.register_tool(std::make_shared<SkillTool>(cwd, checker, skills));
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kalvex-skills/permissions.hpp"
#include "kalvex-skills/types.hpp"
#include "kalvex-tools/tool.hpp"

namespace kalvex_agent {

using PlanFlag = std::shared_ptr<std::atomic<bool>>;

// The tools only read the flag: it changes when the engine applies the
// call's context modifier.
class EnterPlanModeTool final : public kalvex_tools::Tool {
 public:
  explicit EnterPlanModeTool(PlanFlag flag) : flag_(std::move(flag)) {}
  std::string name() const override { return "EnterPlanMode"; }
  std::string description() const override;
  kalvex::json input_schema() const override;
  bool is_concurrency_safe() const override { return true; }
  kalvex_types::ToolCategory category() const override { return kalvex_types::ToolCategory::Info; }
  bool is_deferred() const override { return true; }
  std::string describe(const kalvex::json&) const override { return "Enter plan mode"; }
  std::optional<kalvex_types::ContextModifier> context_modifier_for(const kalvex::json& input) const override;
  boost::asio::awaitable<kalvex_types::ToolResult> execute(kalvex::json input) const override;

 private:
  PlanFlag flag_;
};

class ExitPlanModeTool final : public kalvex_tools::Tool {
 public:
  explicit ExitPlanModeTool(PlanFlag flag) : flag_(std::move(flag)) {}
  std::string name() const override { return "ExitPlanMode"; }
  std::string description() const override;
  kalvex::json input_schema() const override;
  bool is_concurrency_safe() const override { return true; }
  kalvex_types::ToolCategory category() const override { return kalvex_types::ToolCategory::Info; }
  bool is_deferred() const override { return true; }
  std::string describe(const kalvex::json&) const override { return "Exit plan mode"; }
  std::optional<kalvex_types::ContextModifier> context_modifier_for(const kalvex::json& input) const override;
  boost::asio::awaitable<kalvex_types::ToolResult> execute(kalvex::json input) const override;

 private:
  PlanFlag flag_;
};

using SharedSkills = std::shared_ptr<const std::vector<kalvex_skills::SkillMetadata>>;

// Runs a loaded skill by name: inline skills hand their prepared content back
// to the model. Forked skills need a sub-agent spawner, which this engine
// does not provide yet, so they fail with the fork-context message.
class SkillTool final : public kalvex_tools::Tool {
 public:
  SkillTool(kalvex_skills::SkillPermissionChecker checker, SharedSkills skills, std::string workspace,
            std::optional<std::string> session_id = std::nullopt);
  std::string name() const override { return "Skill"; }
  std::string description() const override;
  kalvex::json input_schema() const override;
  bool is_concurrency_safe() const override { return false; }
  kalvex_types::ToolCategory category() const override { return kalvex_types::ToolCategory::Info; }
  std::string describe(const kalvex::json& input) const override;
  std::optional<kalvex_config::HooksConfig> skill_hooks_for(const kalvex::json& input) const override;
  std::optional<kalvex_types::ContextModifier> context_modifier_for(const kalvex::json& input) const override;
  boost::asio::awaitable<kalvex_types::ToolResult> execute(kalvex::json input) const override;

 private:
  const kalvex_skills::SkillMetadata* find(const kalvex::json& input) const;

  kalvex_skills::SkillPermissionChecker checker_;
  SharedSkills skills_;
  std::string workspace_;
  std::optional<std::string> session_id_;
};

}  // namespace kalvex_agent

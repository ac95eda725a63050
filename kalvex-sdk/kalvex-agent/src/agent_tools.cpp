#include "kalvex-agent/agent_tools.hpp"

#include "kalvex-skills/executor.hpp"
#include "kalvex-skills/skill_hooks.hpp"

namespace kalvex_agent {

using kalvex::json;
using kalvex_types::ContextModifier;
using kalvex_types::PlanModeChange;
using kalvex_types::ToolResult;

namespace {

json empty_object_schema() {
  return json{{"type", "object"}, {"properties", json::object()}, {"required", json::array()}};
}

ContextModifier plan_change(PlanModeChange change) {
  ContextModifier modifier;
  modifier.plan_mode = change;
  return modifier;
}

}  // namespace

// ---- plan mode ----

std::string EnterPlanModeTool::description() const {
  return "Enter plan mode to focus on reading code and creating an implementation plan. While in plan mode, only "
         "read-only tools are available. Use ExitPlanMode when your plan is ready.";
}
json EnterPlanModeTool::input_schema() const {
  static const json schema = empty_object_schema();
  return schema;
}
std::optional<ContextModifier> EnterPlanModeTool::context_modifier_for(const json&) const {
  return plan_change(PlanModeChange::Enter);
}
boost::asio::awaitable<ToolResult> EnterPlanModeTool::execute(json) const {
  if (flag_ && flag_->load()) co_return ToolResult::error("Already in plan mode. Use ExitPlanMode to exit first.");
  co_return ToolResult::success(
      "Entered plan mode. You can now only use read-only tools to explore the codebase and create your "
      "implementation plan. When your plan is ready, use ExitPlanMode to exit plan mode and begin implementation.");
}

std::string ExitPlanModeTool::description() const {
  return "Exit plan mode after completing your implementation plan. This restores full tool access so you can begin "
         "implementing the plan.";
}
json ExitPlanModeTool::input_schema() const {
  static const json schema = empty_object_schema();
  return schema;
}
std::optional<ContextModifier> ExitPlanModeTool::context_modifier_for(const json&) const {
  return plan_change(PlanModeChange::Leave);
}
boost::asio::awaitable<ToolResult> ExitPlanModeTool::execute(json) const {
  if (flag_ && flag_->load()) {
    co_return ToolResult::success(
        "Exited plan mode. Full tool access has been restored. You can now proceed with implementing the plan.");
  }
  co_return ToolResult::error("Not in plan mode. Use EnterPlanMode to enter plan mode first.");
}

// ---- Skill ----

SkillTool::SkillTool(kalvex_skills::SkillPermissionChecker checker, SharedSkills skills, std::string workspace,
                     std::optional<std::string> session_id)
    : checker_(std::move(checker)), skills_(std::move(skills)), workspace_(std::move(workspace)),
      session_id_(std::move(session_id)) {}

std::string SkillTool::description() const {
  return "Invoke a named skill by name. Use the skill name exactly as listed in the system prompt. Optionally pass "
         "arguments as a single string.";
}

json SkillTool::input_schema() const {
  static const json schema = json{
      {"type", "object"},
      {"properties",
       {{"skill", {{"type", "string"}, {"description", "The skill name. E.g., \"commit\", \"review-pr\", or \"pdf\""}}},
        {"args", {{"type", "string"}, {"description", "Optional arguments for the skill"}}}}},
      {"required", json::array({"skill"})}};
  return schema;
}

const kalvex_skills::SkillMetadata* SkillTool::find(const json& input) const {
  if (!input.is_object() || !input.contains("skill") || !input["skill"].is_string() || !skills_) return nullptr;
  std::string_view name = input["skill"].get_ref<const std::string&>();
  while (name.starts_with('/')) name.remove_prefix(1);
  for (const auto& skill : *skills_) {
    if (skill.name == name) return &skill;
  }
  return nullptr;
}

std::string SkillTool::describe(const json& input) const {
  const std::string skill =
      input.is_object() && input.contains("skill") && input["skill"].is_string() ? input["skill"].get<std::string>() : "?";
  if (input.is_object() && input.contains("args") && input["args"].is_string() &&
      !input["args"].get_ref<const std::string&>().empty()) {
    return "Skill " + skill + " " + input["args"].get<std::string>();
  }
  return "Skill " + skill;
}

std::optional<kalvex_config::HooksConfig> SkillTool::skill_hooks_for(const json& input) const {
  const auto* skill = find(input);
  if (!skill || !skill->hooks) return std::nullopt;
  const auto parsed = kalvex_skills::parse_skill_hooks(skill->hooks, skill->name, skill->source);
  if (!parsed) return std::nullopt;
  return kalvex_skills::to_hook_defs(*parsed, skill->name);
}

std::optional<ContextModifier> SkillTool::context_modifier_for(const json& input) const {
  const auto* skill = find(input);
  if (!skill || skill->context_fork) return std::nullopt;
  return kalvex_skills::from_skill(*skill);
}

boost::asio::awaitable<ToolResult> SkillTool::execute(json input) const {
  if (!input.is_object() || !input.contains("skill") || !input["skill"].is_string()) {
    co_return ToolResult::error("Missing required parameter: skill");
  }
  const auto* skill = find(input);
  if (!skill) {
    std::string names;
    if (skills_) {
      for (const auto& s : *skills_) {
        if (!names.empty()) names += ", ";
        names += s.name;
      }
    }
    co_return ToolResult::error("Skill '" + input["skill"].get<std::string>() + "' not found. Available skills: " +
                                names);
  }
  const auto permission = checker_.check(*skill);
  if (std::holds_alternative<kalvex_skills::PermissionDenied>(permission)) {
    co_return ToolResult::error("Skill '" + skill->name + "' is denied by configuration.");
  }
  if (const auto* ask = std::get_if<kalvex_skills::PermissionNeedsApproval>(&permission)) {
    co_return ToolResult::error("Skill '" + skill->name + "' requires user approval before execution. " + ask->reason +
                                " Please ask the user to approve this skill in their configuration.");
  }
  std::optional<std::string> args;
  if (input.contains("args") && input["args"].is_string()) args = input["args"].get<std::string>();
  if (skill->context_fork) {
    co_return ToolResult::error("Skill '" + skill->name +
                                "' requires fork execution context, but no AgentSpawner is available. Fork support is "
                                "enabled via SkillTool::with_spawner().");
  }
  auto prepared = co_await kalvex_skills::prepare_inline_content(*skill, workspace_, std::move(args), session_id_);
  if (!prepared) co_return ToolResult::error(prepared.error().to_string());
  co_return ToolResult::success(std::move(*prepared));
}

}  // namespace kalvex_agent

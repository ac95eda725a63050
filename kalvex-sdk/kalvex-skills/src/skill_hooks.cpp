#include "kalvex-skills/skill_hooks.hpp"

#include <limits>

#include "kalvexcore-common/log.hpp"

namespace kalvex_skills {

namespace {

constexpr std::string_view kSkillHooksTarget = "kalvex_skills::hooks";

void warn(std::string_view message, std::string_view skill) {
  kalvex::log::warn(kSkillHooksTarget, message, {{"skill", std::string(skill)}});
}

void warn(std::string_view message, std::string_view skill, std::string_view key, kalvex::json value) {
  kalvex::log::warn(kSkillHooksTarget, message, {{"skill", std::string(skill)}, {key, std::move(value)}});
}

void read_group(const kalvex::json& group, std::vector<SkillHookCommand>& into, std::string_view skill) {
  if (!group.is_object()) return;
  std::optional<std::string> matcher;
  if (auto m = group.find("matcher"); m != group.end() && m->is_string()) matcher = m->get<std::string>();
  const auto hooks = group.find("hooks");
  if (hooks == group.end() || !hooks->is_array() || hooks->empty()) return;
  for (const auto& h : *hooks) {
    const auto type = h.is_object() ? h.find("type") : h.end();
    if (!h.is_object() || type == h.end() || !type->is_string()) {
      warn("hook missing type field, skipping", skill);
      continue;
    }
    if (type->get_ref<const std::string&>() != "command") {
      warn("unsupported hook type, skipping", skill, "type", *type);
      continue;
    }
    const auto command = h.find("command");
    if (command == h.end() || !command->is_string()) {
      warn("command-type hook missing command field, skipping", skill);
      continue;
    }
    std::optional<std::uint64_t> timeout;
    if (auto t = h.find("timeout");
        t != h.end() && t->is_number_integer() && (t->is_number_unsigned() || t->get<std::int64_t>() >= 0)) {
      timeout = t->get<std::uint64_t>();
    }
    into.push_back(SkillHookCommand{timeout, command->get<std::string>(), matcher});
  }
}

std::vector<kalvex_config::HookDef> defs_of(const std::vector<SkillHookCommand>& list, std::string_view skill,
                                            std::string_view event) {
  std::vector<kalvex_config::HookDef> out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& c = list[i];
    kalvex_config::HookDef d;
    d.name = "skill:" + std::string(skill) + ":" + std::string(event) + ":" + std::to_string(i);
    if (c.matcher) d.tool_match = {*c.matcher};
    d.command = c.command;
    d.timeout_ms = kalvex_config::kDefaultHookTimeoutMs;
    if (c.timeout) {
      constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
      d.timeout_ms = *c.timeout > kMax / 1000 ? kMax : *c.timeout * 1000;
    }
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace

std::optional<SkillHooksConfig> parse_skill_hooks(const std::optional<kalvex::json>& hooks, std::string_view skill_name,
                                                  SkillSource source) {
  if (source == SkillSource::Mcp) {
    kalvex::log::warn(kSkillHooksTarget, "hooks ignored for MCP source", {{"skill", std::string(skill_name)}});
    return std::nullopt;
  }
  if (!hooks) return std::nullopt;
  if (!hooks->is_object()) {
    warn("hooks_raw is not a JSON object, ignoring", skill_name);
    return std::nullopt;
  }
  SkillHooksConfig cfg;
  for (const auto& [event, value] : hooks->items()) {
    std::vector<SkillHookCommand>* list = nullptr;
    if (event == "PreToolUse") list = &cfg.pre_tool_use;
    else if (event == "PostToolUse") list = &cfg.post_tool_use;
    else if (event == "Stop") list = &cfg.stop;
    if (list == nullptr) {
      warn("unknown hook event, skipping", skill_name, "event", event);
      continue;
    }
    if (!value.is_array()) {
      warn("hook event value is not an array, skipping", skill_name, "event", event);
      continue;
    }
    for (const auto& group : value) read_group(group, *list, skill_name);
  }
  if (cfg.pre_tool_use.empty() && cfg.post_tool_use.empty() && cfg.stop.empty()) return std::nullopt;
  return cfg;
}

kalvex_config::HooksConfig to_hook_defs(const SkillHooksConfig& hooks, std::string_view skill_name) {
  kalvex_config::HooksConfig out;
  out.pre_tool_use = defs_of(hooks.pre_tool_use, skill_name, "pre_tool_use");
  out.post_tool_use = defs_of(hooks.post_tool_use, skill_name, "post_tool_use");
  out.stop = defs_of(hooks.stop, skill_name, "stop");
  return out;
}

std::optional<kalvex_types::ContextModifier> from_skill(const SkillMetadata& skill) {
  if (!skill.model && !skill.effort && skill.allowed_tools.empty()) return std::nullopt;
  kalvex_types::ContextModifier m;
  m.allowed_tools = skill.allowed_tools;
  m.model = skill.model;
  m.plan_mode = kalvex_types::PlanModeChange::None;
  m.effort = skill.effort;
  return m;
}

}  // namespace kalvex_skills

#pragma once
// What an invoked skill brings with it: its own hooks (merged into the
// engine's hook engine) and a context modifier (model, effort, tools that
// no longer need approval).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kalvex-config/hook_config.hpp"
#include "kalvex-skills/types.hpp"
#include "kalvex-types/tool.hpp"
#include "kalvexcore-common/json.hpp"

namespace kalvex_skills {

struct SkillHookCommand {
  std::optional<std::uint64_t> timeout;  // seconds
  std::string command;
  std::optional<std::string> matcher;
};

struct SkillHooksConfig {
  std::vector<SkillHookCommand> pre_tool_use;
  std::vector<SkillHookCommand> post_tool_use;
  std::vector<SkillHookCommand> stop;
};

// Reads the frontmatter "hooks" value ({"PreToolUse": [{"matcher", "hooks":
// [{"type": "command", "command", "timeout"}]}], ...}); malformed parts are
// skipped with a warning, MCP skills' hooks are ignored.
std::optional<SkillHooksConfig> parse_skill_hooks(const std::optional<kalvex::json>& hooks, std::string_view skill_name,
                                                  SkillSource source);

// Hook definitions named "skill:<skill>:<event>:<i>", so invoking the skill
// again adds nothing.
kalvex_config::HooksConfig to_hook_defs(const SkillHooksConfig& hooks, std::string_view skill_name);

std::optional<kalvex_types::ContextModifier> from_skill(const SkillMetadata& skill);

}  // namespace kalvex_skills

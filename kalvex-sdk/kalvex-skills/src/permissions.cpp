#include "kalvex-skills/permissions.hpp"

#include <algorithm>

namespace kalvex_skills {

PermissionRule PermissionRule::parse(std::string_view text) {
  if (!text.empty() && text.back() == '*') return {true, std::string(text.substr(0, text.size() - 1))};
  return {false, std::string(text)};
}

bool PermissionRule::matches(std::string_view name) const {
  return prefix ? name.starts_with(pattern) : name == pattern;
}

SkillPermissionChecker::SkillPermissionChecker(const std::vector<std::string>& deny,
                                               const std::vector<std::string>& allow, bool auto_approve)
    : auto_approve_(auto_approve) {
  for (const auto& d : deny) deny_.push_back(PermissionRule::parse(d));
  for (const auto& a : allow) allow_.push_back(PermissionRule::parse(a));
}

PermissionResult SkillPermissionChecker::check(const SkillMetadata& skill) const {
  const auto matching = [&](const std::vector<PermissionRule>& rules) {
    return std::any_of(rules.begin(), rules.end(), [&](const PermissionRule& r) { return r.matches(skill.name); });
  };
  if (matching(deny_)) return PermissionDenied{};
  if (matching(allow_)) return PermissionAllowed{};
  const bool has_tools = !skill.allowed_tools.empty();
  if (!skill.hooks) {
    if (!has_tools || auto_approve_) return PermissionAllowed{};
    std::string tools;
    for (std::size_t i = 0; i < skill.allowed_tools.size(); ++i) {
      if (i > 0) tools += ", ";
      tools += skill.allowed_tools[i];
    }
    return PermissionNeedsApproval{"Skill '" + skill.name + "' declares allowed-tools (" + tools +
                                   ") which grant elevated tool access."};
  }
  if (auto_approve_) return PermissionAllowed{};
  if (has_tools) {
    return PermissionNeedsApproval{"Skill '" + skill.name +
                                   "' declares hooks and allowed-tools which grant elevated privileges."};
  }
  return PermissionNeedsApproval{"Skill '" + skill.name + "' declares hooks which may run arbitrary shell commands."};
}

}  // namespace kalvex_skills

#pragma once
// Whether an invoked skill may run: deny rules first, then allow rules, then
// skills that grant themselves tools or hooks need the user's approval unless
// auto-approve is on.
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kalvex-skills/types.hpp"

namespace kalvex_skills {

struct PermissionRule {
  bool prefix = false;  // a trailing "*": every name that begins with `pattern`
  std::string pattern;

  static PermissionRule parse(std::string_view text);
  bool matches(std::string_view name) const;
};

struct PermissionAllowed {};
struct PermissionDenied {};
struct PermissionNeedsApproval {
  std::string reason;
};
using PermissionResult = std::variant<PermissionAllowed, PermissionDenied, PermissionNeedsApproval>;

class SkillPermissionChecker {
 public:
  SkillPermissionChecker(const std::vector<std::string>& deny, const std::vector<std::string>& allow,
                         bool auto_approve);

  PermissionResult check(const SkillMetadata& skill) const;

 private:
  std::vector<PermissionRule> deny_;
  std::vector<PermissionRule> allow_;
  bool auto_approve_;
};

}  // namespace kalvex_skills

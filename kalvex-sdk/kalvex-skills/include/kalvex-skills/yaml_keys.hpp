#pragma once
// The duplicate-key test of the frontmatter reader, for other readers of
// SKILL.md files: yaml-cpp keeps both members of a repeated key, while a
// YAML mapping may hold each key once.
//
//   if (auto dup = kalvex_skills::find_duplicate_key(root)) return refuse(*dup);
#include <optional>
#include <string>

namespace YAML {
class Node;
}

namespace kalvex_skills {

// "duplicate entry with key \"k\"" for the first repeated key at any depth
// (a null key counts as "~"); none when every mapping's keys are distinct.
std::optional<std::string> find_duplicate_key(const YAML::Node& node);

}  // namespace kalvex_skills

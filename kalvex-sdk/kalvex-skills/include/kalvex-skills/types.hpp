#pragma once
// The skill record of the built-in engine and the tags the loader gives it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kalvex-types/message.hpp"
#include "kalvexcore-common/json.hpp"

namespace kalvex_skills {

enum class SkillSource { User, Project, Bundled, Mcp };
enum class LoadedFrom { SkillsDir, CommandsDir, Bundled, Mcp };
// Low, medium, high, max; written by kalvex_types::effort_to_string.
using EffortLevel = kalvex_types::Effort;

struct SkillMetadata {
  std::string name;
  std::string description;
  bool description_from_frontmatter = false;
  std::vector<std::string> allowed_tools;
  std::vector<std::string> arguments;
  std::vector<std::string> paths;
  std::string content;
  std::size_t content_length = 0;
  std::optional<std::string> display_name;
  std::optional<std::string> argument_hint;
  std::optional<std::string> when_to_use;
  std::optional<std::string> version;
  std::optional<std::string> model;
  std::optional<std::string> agent;
  std::optional<std::string> shell;
  std::optional<std::string> skill_dir;
  std::optional<kalvex::json> hooks;
  bool hide_from_slash_command_tool = false;
  bool user_invocable = true;
  bool context_fork = false;
  std::optional<EffortLevel> effort;
  LoadedFrom loaded_from = LoadedFrom::SkillsDir;
  SkillSource source = SkillSource::User;
};

// One skill found, before duplicates are removed. `canonical_path` is only
// its identity: the resolved path of its file, or "<bundled:NAME>" /
// "<mcp:NAME>".
struct LoadedSkill {
  SkillMetadata metadata;
  std::string canonical_path;
};

}  // namespace kalvex_skills

#pragma once
// SKILL.md texts: an optional YAML frontmatter block, then the body. The
// block is read tolerantly (a second pass quotes values a plain YAML scalar
// cannot hold) and reading never fails the caller.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kalvex-skills/types.hpp"
#include "kalvexcore-common/json.hpp"

namespace kalvex_skills {

using StringOrVec = std::variant<std::string, std::vector<std::string>>;
using BoolOrString = std::variant<bool, std::string>;
using StringOrNumber = std::variant<std::string, std::int64_t>;

// One member per known key; absent when the key is missing or null.
struct FrontmatterData {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<StringOrVec> allowed_tools;
  std::optional<std::string> argument_hint;
  std::optional<StringOrVec> arguments;
  std::optional<std::string> when_to_use;
  std::optional<std::string> version;
  std::optional<std::string> model;
  std::optional<StringOrNumber> effort;
  std::optional<std::string> context;
  std::optional<std::string> agent;
  std::optional<StringOrVec> paths;
  std::optional<std::string> shell;
  std::optional<BoolOrString> user_invocable;
  std::optional<BoolOrString> hide_from_slash_command_tool;
  // The "hooks" value as JSON; absent too when JSON cannot express it.
  std::optional<kalvex::json> hooks;
  std::optional<std::string> type;
  std::optional<std::string> skills;
};

struct ParsedMarkdown {
  FrontmatterData frontmatter;
  std::string body;
};

ParsedMarkdown parse_frontmatter(std::string_view content);

// Reads a YAML text as frontmatter: the error text of the reader on failure.
struct FrontmatterReadError {
  std::string message;
};
std::variant<FrontmatterData, FrontmatterReadError> read_frontmatter_yaml(std::string_view yaml);

// The text the second pass reads: top-level values holding a character that
// cannot start or sit in a plain scalar are double-quoted.
std::string requote_yaml(std::string_view yaml);

// First pass, then the requoted second pass, then the empty frontmatter.
FrontmatterData parse_yaml_with_fallback(std::string_view yaml);

SkillMetadata parse_skill_fields(const FrontmatterData& fm, std::string_view body, std::string name, SkillSource source,
                                 LoadedFrom loaded_from, std::optional<std::string> skill_dir);

std::vector<std::string> expand_braces(std::string_view pattern);

// The text split into lines at "\n", one "\r" before it removed; a final
// line needs no terminator (and an empty tail makes no line).
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace kalvex_skills

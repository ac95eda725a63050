#pragma once
// Placeholders of a skill body filled at invocation: the skill folder, the
// session id, and the arguments by name, by index, by position and whole.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kalvex_skills {

// Splits at blanks and tabs outside quotes; quotes group and are dropped, no
// escapes, an unterminated quote runs to the end.
std::vector<std::string> parse_arguments(std::string_view args);

std::string substitute_arguments(std::string_view content, const std::optional<std::string>& args,
                                 const std::vector<std::string>& argument_names,
                                 const std::optional<std::string>& skill_dir,
                                 const std::optional<std::string>& session_id);

}  // namespace kalvex_skills

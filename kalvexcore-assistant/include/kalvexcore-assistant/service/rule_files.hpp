#pragma once
// The rule and skill texts of user-made and generated assistants: markdown
// files in "assistant-rules" and "assistant-skills" of the data directory,
// one per assistant and locale, named from the encoded assistant id and
// locale ("bare%3Aabc.zh-CN.md"; "bare%3Aabc.md" without locale). Files of
// the earlier naming, made of the raw id and locale ("bare:abc.md"), are
// moved to the encoded name when first read, unless their id or locale holds
// NUL, "/" or "\" (such a name could leave the folder).
//
//   auto text = read_assistant_md_with_legacy(rules_folder, "bare:abc", "zh-CN");   // "" when none
//   write_assistant_md(assistant_md_path(rules_folder, id, locale), text);
//
// Everything here is blocking file work.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kalvexcore-assistant/error.hpp"

namespace kalvexcore_assistant {

inline constexpr std::string_view kRuleFolder = "assistant-rules";
inline constexpr std::string_view kSkillFolder = "assistant-skills";
inline constexpr std::string_view kFallbackRuleLocale = "en-US";

// Keeps "0"-"9", "A"-"Z", "a"-"z", "_" and "-"; every other byte becomes
// "%XX" (upper-case hexadecimal).
std::string encode_filename_component(std::string_view text);

// folder / "<encoded id>.<encoded locale>.md", or "<encoded id>.md" when the
// locale is absent or empty (the locale is not trimmed).
std::filesystem::path assistant_md_path(const std::filesystem::path& folder, std::string_view assistant_id,
                                        std::optional<std::string_view> locale);

// The text of the exact file for the id and locale; "" when it is missing,
// unreadable or empty. A legacy file of the same id and locale is moved to
// the encoded name on the way (a failed move is logged and still answers).
std::string read_assistant_md_with_legacy(const std::filesystem::path& folder, std::string_view assistant_id,
                                          std::optional<std::string_view> locale);

// The rule of a user-made or generated assistant: the locale's file, else
// the file without locale, else the first readable non-empty locale file of
// the assistant (encoded names before legacy ones, then by name).
std::string read_user_md_with_fallback(const std::filesystem::path& folder, std::string_view assistant_id,
                                       std::optional<std::string_view> locale);

// Writes the text to a temporary sibling and renames it over `path`,
// creating the folder and its parents first. Internal "create dir failed: …"
// or "write failed: …".
std::expected<void, AssistantError> write_assistant_md(const std::filesystem::path& path, std::string_view content);

// Removes every file of the assistant (all locales, encoded and legacy
// names); whether any was removed. Failures are logged and skipped.
bool remove_assistant_md_files(const std::filesystem::path& folder, std::string_view assistant_id);

}  // namespace kalvexcore_assistant

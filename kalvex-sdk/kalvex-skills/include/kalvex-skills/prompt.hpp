#pragma once
// The skill listing of the system prompt: one line per skill, shortened when
// the whole listing would exceed its budget of display columns. Bundled
// skills always keep their full line.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kalvex-skills/types.hpp"

namespace kalvex_skills {

inline constexpr std::size_t kSkillDescriptionCap = 250;
inline constexpr std::size_t kSkillListingBudget = 8000;
inline constexpr std::size_t kSkillEntryOverhead = 4;
inline constexpr std::size_t kShortestUsefulDescription = 20;

// Terminal columns (East Asian Width; a grapheme cluster counts once).
std::size_t display_width(std::string_view text);

// Keeps characters while the running width stays below `limit` and appends
// "…".
std::string cut_to_width(std::string_view text, std::size_t limit);

std::string format_skill_description(const SkillMetadata& skill);

std::vector<std::string> shortened_entries(const std::vector<SkillMetadata>& skills,
                                           const std::vector<std::string>& full_lines, std::size_t width);
std::vector<std::string> name_only_entries(const std::vector<SkillMetadata>& skills,
                                           const std::vector<std::string>& full_lines);

std::string format_skills_within_budget(const std::vector<SkillMetadata>& skills,
                                        std::optional<std::size_t> context_window_tokens = std::nullopt);

}  // namespace kalvex_skills

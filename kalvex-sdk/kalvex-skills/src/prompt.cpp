#include "kalvex-skills/prompt.hpp"

#include "unicode.hpp"

namespace kalvex_skills {

namespace {

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

std::string full_line(const SkillMetadata& s) { return "- " + s.name + ": " + format_skill_description(s); }

}  // namespace

std::size_t display_width(std::string_view text) { return unicode::text_width(text); }

std::string cut_to_width(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t running = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto d = unicode::decode_at(text, pos);
    running += static_cast<std::size_t>(unicode::char_width(d.cp));
    if (running >= limit) break;
    out.append(text.substr(pos, d.len));
    pos += d.len;
  }
  out += "\u2026";
  return out;
}

std::string format_skill_description(const SkillMetadata& skill) {
  std::string d = skill.description;
  if (skill.when_to_use && !skill.when_to_use->empty()) d += " - " + *skill.when_to_use;
  if (display_width(d) <= kSkillDescriptionCap) return d;
  return cut_to_width(d, kSkillDescriptionCap);
}

std::vector<std::string> shortened_entries(const std::vector<SkillMetadata>& skills,
                                           const std::vector<std::string>& full_lines, std::size_t width) {
  std::vector<std::string> out;
  out.reserve(skills.size());
  for (std::size_t i = 0; i < skills.size(); ++i) {
    if (skills[i].source == SkillSource::Bundled) {
      out.push_back(full_lines[i]);
      continue;
    }
    std::string d = format_skill_description(skills[i]);
    if (display_width(d) > width) d = cut_to_width(d, width == 0 ? 0 : width - 1);
    out.push_back("- " + skills[i].name + ": " + d);
  }
  return out;
}

std::vector<std::string> name_only_entries(const std::vector<SkillMetadata>& skills,
                                           const std::vector<std::string>& full_lines) {
  std::vector<std::string> out;
  out.reserve(skills.size());
  for (std::size_t i = 0; i < skills.size(); ++i) {
    out.push_back(skills[i].source == SkillSource::Bundled ? full_lines[i] : "- " + skills[i].name);
  }
  return out;
}

std::string format_skills_within_budget(const std::vector<SkillMetadata>& skills,
                                        std::optional<std::size_t> context_window_tokens) {
  if (skills.empty()) return {};
  const std::size_t budget = context_window_tokens
                                 ? static_cast<std::size_t>(static_cast<double>(*context_window_tokens) * 4 * 0.01)
                                 : kSkillListingBudget;
  std::vector<std::string> full;
  full.reserve(skills.size());
  std::size_t total = skills.size() - 1;
  for (const auto& s : skills) {
    full.push_back(full_line(s));
    total += display_width(full.back());
  }
  std::size_t others = 0;
  for (const auto& s : skills) others += s.source != SkillSource::Bundled;
  if (total <= budget || others == 0) return join_lines(full);

  std::size_t remaining = budget;
  std::size_t overhead = others - 1;
  for (std::size_t i = 0; i < skills.size(); ++i) {
    if (skills[i].source == SkillSource::Bundled) {
      const std::size_t cost = display_width(full[i]) + 1;
      remaining = remaining > cost ? remaining - cost : 0;
    } else {
      overhead += display_width(skills[i].name) + kSkillEntryOverhead;
    }
  }
  const std::size_t per_skill = (remaining > overhead ? remaining - overhead : 0) / others;
  if (per_skill >= kShortestUsefulDescription) return join_lines(shortened_entries(skills, full, per_skill));
  return join_lines(name_only_entries(skills, full));
}

}  // namespace kalvex_skills

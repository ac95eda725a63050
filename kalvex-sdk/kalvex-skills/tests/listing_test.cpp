#include <gtest/gtest.h>

#include "kalvex-skills/prompt.hpp"
#include "kalvex-skills/shell.hpp"

namespace {

using namespace kalvex_skills;

SkillMetadata listed_skill(std::string name, std::string description, SkillSource source = SkillSource::User) {
  SkillMetadata m;
  m.name = std::move(name);
  m.description = std::move(description);
  m.source = source;
  return m;
}

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(DisplayWidth, Table) {
  struct Case {
    std::string text;
    std::size_t width;
  };
  const Case cases[] = {
      {"abc", 3},
      {"\u4e2d\u6587", 4},                     // CJK: two columns each
      {"\uff21", 2},                           // fullwidth A
      {"e\u0301", 1},                          // combining mark
      {"\U0001F600", 2},                       // emoji
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467", 2},  // one joined family
      {"\u2764\uFE0F", 2},                     // emoji presentation
      {"\u2026", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(display_width(c.text), c.width) << c.text;
}

TEST(SkillDescription, CapAndCut) {
  auto exact = listed_skill("s", std::string(250, 'x'));
  EXPECT_EQ(format_skill_description(exact), std::string(250, 'x'));
  auto long_one = listed_skill("s", std::string(300, 'x'));
  EXPECT_EQ(format_skill_description(long_one), std::string(249, 'x') + "\u2026");
  auto wide = listed_skill("s", repeat("\u4e2d", 200));  // 400 columns
  const auto cut = format_skill_description(wide);
  EXPECT_EQ(cut, repeat("\u4e2d", 124) + "\u2026");  // 248 columns: the next would reach 250
  auto with_when = listed_skill("s", "Does x");
  with_when.when_to_use = "asked";
  EXPECT_EQ(format_skill_description(with_when), "Does x - asked");
  with_when.when_to_use = "";
  EXPECT_EQ(format_skill_description(with_when), "Does x");
}

TEST(SkillListing, FitsOrShortensOrNamesOnly) {
  EXPECT_EQ(format_skills_within_budget({}), "");
  std::vector<SkillMetadata> few;
  for (int i = 0; i < 10; ++i) few.push_back(listed_skill("s" + std::to_string(i), "d"));
  const auto text = format_skills_within_budget(few);
  EXPECT_EQ(text.substr(0, 14), "- s0: d\n- s1: ");
  EXPECT_NE(text.back(), '\n');

  // 100 skills with 200-column descriptions: W = (8000 - 100*(4+4) - 99) / 100 = 71.
  std::vector<SkillMetadata> many;
  for (int i = 0; i < 100; ++i) many.push_back(listed_skill("s" + std::to_string(100 + i), std::string(200, 'd')));
  const auto shortened = format_skills_within_budget(many);
  EXPECT_EQ(shortened.substr(0, shortened.find('\n')), "- s100: " + std::string(69, 'd') + "\u2026");

  // With a small context window W falls below 20: names only, bundled lines stay whole.
  std::vector<SkillMetadata> mixed = many;
  mixed.insert(mixed.begin(), listed_skill("b", std::string(300, 'z'), SkillSource::Bundled));
  const auto names = format_skills_within_budget(mixed, 50000);
  EXPECT_EQ(names.substr(0, names.find('\n')), "- b: " + std::string(249, 'z') + "\u2026");
  EXPECT_NE(names.find("\n- s100\n- s101\n"), std::string::npos);

  std::vector<SkillMetadata> bundled(100, listed_skill("b", std::string(300, 'z'), SkillSource::Bundled));
  const auto full = format_skills_within_budget(bundled);
  EXPECT_GT(display_width(full), kSkillListingBudget);  // never shortened
}

TEST(SkillListing, ShortenedEntriesCutAtW) {
  const std::vector<SkillMetadata> s = {listed_skill("a", std::string(30, 'x')), listed_skill("b", std::string(31, 'x')),
                                        listed_skill("c", std::string(100, 'y'), SkillSource::Bundled)};
  const std::vector<std::string> full = {"fa", "fb", "fc"};
  const auto lines = shortened_entries(s, full, 30);
  EXPECT_EQ(lines[0], "- a: " + std::string(30, 'x'));
  EXPECT_EQ(lines[1], "- b: " + std::string(28, 'x') + "\u2026");
  EXPECT_EQ(lines[2], "fc");
  EXPECT_EQ(name_only_entries(s, full), (std::vector<std::string>{"- a", "- b", "fc"}));
}

TEST(ShellMatches, Forms) {
  auto m = extract_shell_matches("Run !`date` now");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].command, "date");
  EXPECT_EQ(m[0].full_match, "!`date`");
  EXPECT_EQ(m[0].start, 4u);
  EXPECT_EQ(m[0].end, 11u);
  EXPECT_TRUE(extract_shell_matches("x!`date`").empty());

  const std::string text = "intro\n```!\n  echo a\n!`inner`\n```\n!`first` and !`second`\n";
  auto all = extract_shell_matches(text);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].command, "echo a\n!`inner`");
  EXPECT_EQ(all[0].full_match, "```!\n  echo a\n!`inner`\n```");
  EXPECT_EQ(all[1].command, "first");
  EXPECT_EQ(all[2].command, "second");
  EXPECT_EQ(text.substr(all[2].start, all[2].end - all[2].start), "!`second`");

  EXPECT_TRUE(extract_shell_matches("```! text\necho\n```").empty());  // text after the fence
  EXPECT_EQ(extract_shell_matches("a\t!`x`").size(), 1u);
}

TEST(ShellMatches, FormatOutput) {
  EXPECT_EQ(format_output("o", "e"), "o\n[stderr]\ne");
  EXPECT_EQ(format_output("o", ""), "o");
  EXPECT_EQ(format_output("", "e"), "[stderr]\ne");
  EXPECT_EQ(format_output("", ""), "");
  EXPECT_EQ(ShellExecutionError::command_failed("p", "m").to_string(), "Shell command failed for pattern \"p\": m");
  EXPECT_EQ(ShellExecutionError{ShellExecutionError::BlockedForMcp{}}.to_string(), "Shell execution blocked for MCP skill");
}

}  // namespace

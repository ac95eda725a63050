#include <gtest/gtest.h>

#include "kalvex-skills/frontmatter.hpp"
#include "log_capture.hpp"

namespace {

using namespace kalvex_skills;
using kalvex_skills_test::LogCapture;

SkillMetadata record_of(const std::string& text) {
  auto p = parse_frontmatter(text);
  return parse_skill_fields(p.frontmatter, p.body, "n", SkillSource::User, LoadedFrom::SkillsDir, std::nullopt);
}

std::string block(const std::string& yaml, const std::string& body = "Body") { return "---\n" + yaml + "\n---\n" + body; }

TEST(FrontmatterSplit, BlocksAndTheirBodies) {
  struct Case {
    std::string text;
    std::optional<std::string> name;
    std::string body;
  };
  const Case cases[] = {
      {"---\nname: a\n---\nBody", "a", "Body"},
      {"---\r\nname: a\r\n---\r\nBody", "a", "Body"},
      {"---\nname: a\n---", "a", ""},
      {" ---\nname: a\n---\nBody", std::nullopt, " ---\nname: a\n---\nBody"},
      {"--- \nname: a\n---\nBody", std::nullopt, "--- \nname: a\n---\nBody"},
      {"\xEF\xBB\xBF---\nname: a\n---\nBody", std::nullopt, "\xEF\xBB\xBF---\nname: a\n---\nBody"},
      {"---\nname: a\n--- \nBody", std::nullopt, "---\nname: a\n--- \nBody"},  // never closed
      {"---\nname: a\n----\nBody", std::nullopt, "---\nname: a\n----\nBody"},
      {"---", std::nullopt, "---"},
      {"Just text", std::nullopt, "Just text"},
  };
  for (const auto& c : cases) {
    auto p = parse_frontmatter(c.text);
    EXPECT_EQ(p.frontmatter.name, c.name) << c.text;
    EXPECT_EQ(p.body, c.body) << c.text;
  }
}

TEST(FrontmatterSplit, AnEmptyBlockFailsBothPassesAndKeepsTheBody) {
  LogCapture logs;
  auto p = parse_frontmatter("---\n---\n");
  EXPECT_FALSE(p.frontmatter.name);
  EXPECT_EQ(p.body, "");
  const auto w = logs.warnings();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].message, "frontmatter first-pass parse failed");
  EXPECT_EQ(w[1].message, "frontmatter second-pass parse failed, returning empty");
  EXPECT_TRUE(w[1].fields.contains("error"));
}

TEST(FrontmatterRead, TheTwoPasses) {
  {
    LogCapture logs;
    auto m = record_of(block("description: @user helper"));
    EXPECT_EQ(m.description, "@user helper");
    EXPECT_EQ(logs.warnings().size(), 1u);
  }
  {
    LogCapture logs;
    auto m = record_of(block("name: x\ndescription: Use when: asked", "Body line"));
    EXPECT_FALSE(m.display_name);  // both passes failed: everything empty
    EXPECT_EQ(m.description, "Body line");
    EXPECT_EQ(m.content, "Body line");
    EXPECT_EQ(logs.warnings().size(), 2u);
  }
  {
    LogCapture logs;
    EXPECT_EQ(record_of(block("description: Handles #tags")).description, "Handles");
    EXPECT_TRUE(logs.warnings().empty());
  }
  EXPECT_EQ(record_of(block("allowed-tools: Read, Grep ,, Bash")).allowed_tools,
            (std::vector<std::string>{"Read", "Grep", "Bash"}));
  EXPECT_EQ(record_of(block("allowed-tools: [Read, Grep]")).allowed_tools, (std::vector<std::string>{"Read", "Grep"}));
  // Another line forces the second pass: the flow list becomes one text.
  EXPECT_EQ(record_of(block("allowed-tools: [Read, Grep]\ndescription: @x")).allowed_tools,
            (std::vector<std::string>{"[Read", "Grep]"}));
  EXPECT_EQ(record_of(block("paths: src/{a,b}/*.rs, docs/**")).paths,
            (std::vector<std::string>{"src/a/*.rs", "src/b/*.rs", "docs/**"}));
  EXPECT_EQ(record_of(block("paths: {a,b}")).paths, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(record_of(block("paths:\n  - x/{1,2}\n  - ' y '")).paths, (std::vector<std::string>{"x/1", "x/2", " y "}));
}

TEST(FrontmatterRead, TypedScalarsFollowTheCoreSchema) {
  struct Case {
    std::string yaml;
    bool user_invocable;
    std::optional<EffortLevel> effort;
    bool emptied;  // both passes fail
  };
  const Case cases[] = {
      {"user-invocable: false", false, std::nullopt, false},
      {"user-invocable: 'TRUE'", true, std::nullopt, false},
      {"user-invocable: True", true, std::nullopt, false},
      {"user-invocable: yes", false, std::nullopt, false},  // a text in YAML 1.2
      {"user-invocable: on", false, std::nullopt, false},
      {"user-invocable: 1", true, std::nullopt, true},
      {"effort: 7", true, EffortLevel::Max, false},
      {"effort: -1", true, EffortLevel::Max, false},
      {"effort: 0", true, EffortLevel::Low, false},
      {"effort: 1", true, EffortLevel::Medium, false},
      {"effort: High", true, EffortLevel::High, false},
      {"effort: normal", true, EffortLevel::Medium, false},
      {"effort: MAXIMUM", true, EffortLevel::Max, false},
      {"effort: extreme", true, std::nullopt, false},
      {"effort: ' low'", true, std::nullopt, false},
      {"effort: 2.5", true, std::nullopt, true},
      {"effort: 99999999999999999999", true, std::nullopt, true},
      {"effort: '2'", true, std::nullopt, false},  // a text, not a number
  };
  for (const auto& c : cases) {
    LogCapture logs;
    auto m = record_of(block("description: d\n" + c.yaml));
    EXPECT_EQ(m.user_invocable, c.user_invocable) << c.yaml;
    EXPECT_EQ(m.effort, c.effort) << c.yaml;
    EXPECT_EQ(m.description_from_frontmatter, !c.emptied) << c.yaml;
  }
}

TEST(FrontmatterRead, TextFormsAndReadErrors) {
  auto m = record_of(block("name: true\nversion: 1.0\nmodel: inherit\ncontext: fork\nagent: ~\nshell: null"));
  EXPECT_EQ(m.display_name, "true");
  EXPECT_EQ(m.version, "1.0");
  EXPECT_FALSE(m.model);
  EXPECT_TRUE(m.context_fork);
  EXPECT_FALSE(m.agent);
  EXPECT_FALSE(m.shell);
  EXPECT_EQ(record_of(block("model: Inherit")).model, "Inherit");
  EXPECT_FALSE(record_of(block("context: Fork")).context_fork);
  struct Failing {
    std::string yaml;
  };
  const Failing failing[] = {{"paths: 5"},         {"allowed-tools: true"}, {"name:\n  - a"},
                             {"name: a\nname: b"}, {"arguments:\n  - a\n  - 3"}, {"hooks:\n  a: 1\n  a: 2"}};
  for (const auto& f : failing) {
    LogCapture logs;
    auto r = record_of(block("description: d\n" + f.yaml));
    EXPECT_FALSE(r.description_from_frontmatter) << f.yaml;
    EXPECT_EQ(logs.warnings().size(), 2u) << f.yaml;
  }
}

TEST(FrontmatterRead, HooksBecomeJson) {
  auto m = record_of(block("hooks:\n  PreToolUse:\n    - matcher: Bash\n      hooks:\n        - type: command\n"
                           "          command: echo hi\n          timeout: 5"));
  ASSERT_TRUE(m.hooks);
  EXPECT_EQ(m.hooks->dump(), R"({"PreToolUse":[{"hooks":[{"command":"echo hi","timeout":5,"type":"command"}],"matcher":"Bash"}]})");
  // A key JSON cannot hold drops the hooks silently, not the record.
  LogCapture logs;
  auto bad = record_of(block("description: d\nhooks:\n  ? [a, b]\n  : x"));
  EXPECT_FALSE(bad.hooks);
  EXPECT_TRUE(bad.description_from_frontmatter);
  EXPECT_TRUE(logs.warnings().empty());
}

TEST(SkillFields, DescriptionFallsBackToTheFirstProseLine) {
  EXPECT_EQ(record_of(block("description: '   '", "# Title\n\n  First line  \nSecond")).description, "First line");
  auto headings = record_of(block("name: a", "# One\n\n## Two\n"));
  EXPECT_EQ(headings.description, "");
  EXPECT_FALSE(headings.description_from_frontmatter);
  auto given = record_of(block("description: '  Trimmed  '"));
  EXPECT_EQ(given.description, "Trimmed");
  EXPECT_TRUE(given.description_from_frontmatter);
  auto m = record_of(block("when-to-use: ' w '\nargument-hint: <x>\narguments: a, b", "ab\n"));
  EXPECT_EQ(m.when_to_use, " w ");
  EXPECT_EQ(m.argument_hint, "<x>");
  EXPECT_EQ(m.arguments, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(m.content, "ab\n");
  EXPECT_EQ(m.content_length, 3u);
  EXPECT_FALSE(m.hide_from_slash_command_tool);
  EXPECT_TRUE(m.user_invocable);
}

TEST(BraceExpansion, Table) {
  struct Case {
    std::string pattern;
    std::vector<std::string> out;
  };
  const Case cases[] = {
      {"plain", {"plain"}},
      {"a{,b}", {"a", "ab"}},
      {"src/{a,b}/{x,y}.rs", {"src/a/x.rs", "src/a/y.rs", "src/b/x.rs", "src/b/y.rs"}},
      {"{a,{b,c}}", {"a}", "b", "c}"}},
      {"open{a,b", {"open{a,b"}},
      {"x}{", {"x}{"}},
      {"{}", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_braces(c.pattern), c.out) << c.pattern;
}

}  // namespace

#include <gtest/gtest.h>

#include "kalvex-skills/executor.hpp"
#include "support/engine_process_test.hpp"

namespace {

using namespace kalvex_skills;
using kalvex_engine_test::run_mt;
using kalvex::testkit::TempDir;

class InlineShell : public kalvex_engine_test::EngineProcessTest {};

SkillMetadata inline_skill(std::string content, LoadedFrom from = LoadedFrom::SkillsDir) {
  SkillMetadata m;
  m.name = "s";
  m.content = std::move(content);
  m.loaded_from = from;
  return m;
}

std::expected<std::string, ShellExecutionError> prepare(SkillMetadata s, const std::filesystem::path& cwd,
                                                        std::optional<std::string> args = std::nullopt) {
  return run_mt(prepare_inline_content(std::move(s), cwd, std::move(args), "sess"));
}

TEST_F(InlineShell, OutputsAreSplicedInPlace) {
  TempDir dir;
  auto s = inline_skill("Where: !`pwd` and !`printf 'a\\n\\n'`\n```!\necho one\necho two >&2\n```\nquiet: !`true` end");
  s.skill_dir = "/skills/s";
  auto r = prepare(s, dir.path());
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(*r, "Base directory for this skill: /skills/s\n\nWhere: " + dir.path().string() +
                    " and a\none\n[stderr]\ntwo\nquiet:  end");
}

TEST_F(InlineShell, PlaceholdersFirstThenCommands) {
  TempDir dir;
  auto s = inline_skill("!`printf '%s' $0` ${KALVEX_SESSION_ID}");
  auto r = prepare(s, dir.path(), "word");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(*r, "word sess");
}

TEST_F(InlineShell, FailuresNameTheCommandAndThePattern) {
  TempDir dir;
  struct Case {
    std::string content;
    std::string error;
  };
  const Case cases[] = {
      {"x !`exit 2`",
       "Shell command failed for pattern \"!`exit 2`\": Shell command failed for pattern \"exit 2\": exit code 2"},
      {"!`kill -9 $$`",
       "Shell command failed for pattern \"!`kill -9 $$`\": Shell command failed for pattern \"kill -9 $$\": exit code -1"},
  };
  for (const auto& c : cases) {
    auto r = prepare(inline_skill(c.content), dir.path());
    ASSERT_FALSE(r.has_value()) << c.content;
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  // Printing anything makes a non-zero exit a success.
  auto printed = prepare(inline_skill("!`echo out; exit 1`"), dir.path());
  ASSERT_TRUE(printed.has_value());
  EXPECT_EQ(*printed, "out");
}

TEST_F(InlineShell, TimedOutCommandsAreKilledAndReported) {
  TempDir dir;
  auto r = run_mt(execute_shell_commands("!`printf early; sleep 30`", LoadedFrom::SkillsDir, dir.path(),
                                         std::chrono::milliseconds(200)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "Shell command failed for pattern \"!`printf early; sleep 30`\": Shell command failed for pattern "
            "\"printf early; sleep 30\": timed out after 200ms\nearly");
}

TEST_F(InlineShell, CommandsRunAtOnce) {
  // Each waits for the other's marker: run one after the other, both would
  // time out.
  TempDir dir;
  const std::string text =
      "!`touch a; while [ ! -e b ]; do sleep 0.05; done; echo A` !`touch b; while [ ! -e a ]; do sleep 0.05; done; echo B`";
  auto r = run_mt(execute_shell_commands(text, LoadedFrom::SkillsDir, dir.path(), std::chrono::seconds(20)));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(*r, "A B");
}

TEST_F(InlineShell, McpSkillsNeverRunCommands) {
  TempDir dir;
  const std::string content = "```!\ntouch ran\n```\n!`touch ran`";
  auto r = prepare(inline_skill(content, LoadedFrom::Mcp), dir.path());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, content);
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
}

TEST_F(InlineShell, AMissingWorkingDirectoryFailsTheCommand) {
  auto r = prepare(inline_skill("!`true`"), "/nonexistent/dir");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "Shell command failed for pattern \"!`true`\": Shell command failed for pattern \"true\": No such file or "
            "directory");
}

}  // namespace

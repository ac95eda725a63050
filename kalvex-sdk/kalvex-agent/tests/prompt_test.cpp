// The system prompt from real files: a scratch git work tree with nested
// AGENTS.md files and include chains.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "engine_support.hpp"
#include "kalvex-agent/prompt_texts.hpp"
#include "kalvex-agent/system_prompt.hpp"
#include "kalvex-testing/fixtures.hpp"

namespace prompt_test {

using namespace engine_test;
using kalvex::testkit::ScopedEnv;

kalvex_config::ResolvedShell sh() { return kalvex_config::ResolvedShell{"/bin/sh", kalvex_config::ShellKind::Sh}; }

TEST(AgentsMd, NestedFilesInAGitWorkTree) {
  TempDir tmp;
  ScopedEnv config("XDG_CONFIG_HOME", (tmp.path() / "config").string());
  ScopedEnv home("HOME", (tmp.path() / "home").string());
  const fs::path repo = tmp.path() / "outside" / "repo";
  const fs::path work = repo / "sub" / "work";
  fs::create_directories(repo / ".git");
  fs::create_directories(work);
  write_file(tmp.path() / "outside" / "AGENTS.md", "above the work tree");
  write_file(repo / "AGENTS.md", "root rules");
  write_file(work / "AGENTS.md", "work rules");
  write_file(repo / "sub" / "AGENTS.md", "   \n\t\n");  // blank: skipped
  write_file(tmp.path() / "config" / "kalvex" / "AGENTS.md", "global rules\n@~/x.json");
  write_file(tmp.path() / "home" / "x.json", "{\"secret\": 1}");
  write_file(repo / "local.md", "local include");
  write_file(work / "AGENTS.md", "work rules\n@~/x.json\n@../../local.md");

  const auto files = collect_agents_md(work);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_TRUE(files[0].global);
  EXPECT_EQ(files[0].content, "global rules\n{\"secret\": 1}");  // the user's own file may include anything
  EXPECT_EQ(files[1].path, repo / "AGENTS.md");
  EXPECT_EQ(files[1].content, "root rules");
  EXPECT_EQ(files[2].path, work / "AGENTS.md");
  EXPECT_EQ(files[2].content, "work rules\nlocal include");  // the home include is dropped for a project file

  const std::string section = format_agents_md_section(files);
  EXPECT_TRUE(section.starts_with("Codebase and user instructions are shown below."));
  EXPECT_NE(section.find("\n\nContents of " + (repo / "AGENTS.md").string() + " (project instructions):\n\nroot rules"),
            std::string::npos);
  EXPECT_NE(section.find("(user's global instructions for all projects):\n\nglobal rules"), std::string::npos);
  EXPECT_EQ(format_agents_md_section({}), "");
}

TEST(AgentsMd, IncludeRules) {
  TempDir tmp;
  const fs::path d = tmp.path();
  write_file(d / "a.md", "A\n@b.md");
  write_file(d / "b.md", "B\n@a.md");  // back to the top file: dropped
  write_file(d / "code.py", "print()");
  write_file(d / "notes.txt", "notes");
  ASSERT_EQ(::mkfifo((d / "pipe.md").c_str(), 0644), 0);  // skipped, never waited on
  for (int i = 1; i <= 7; ++i) {
    write_file(d / ("l" + std::to_string(i) + ".md"),
               "L" + std::to_string(i) + (i < 7 ? "\n@l" + std::to_string(i + 1) + ".md" : ""));
  }
  write_file(d / "AGENTS.md",
             "top\n@a.md\n@./code.py\n@missing.md\n@pipe.md\n```\n@notes.txt\n```\n@notes.txt#section\n@notes.txt\n"
             "@`x`.md\n@  \n@l1.md\n@AGENTS.md");
  const auto file = read_agents_md(d / "AGENTS.md", false, fs::canonical(d));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->content,
            "top\nA\nB\n```\n@notes.txt\n```\nnotes\n@`x`.md\n@  \nL1\nL2\nL3\nL4\nL5");
  write_file(d / "blank.md", " \n");
  EXPECT_FALSE(read_agents_md(d / "blank.md", false));
  EXPECT_FALSE(read_agents_md(d / "none.md", false));
  EXPECT_FALSE(read_agents_md(d / "pipe.md", false));
}

TEST(SystemPrompt, IntroGuidanceAndSections) {
  TempDir tmp;
  ScopedEnv config("XDG_CONFIG_HOME", (tmp.path() / "config").string());
  fs::create_directories(tmp.path() / "w" / ".git");
  const std::string w = (tmp.path() / "w").string();
  const std::string intro = intro_section("m1", w, "Default shell: sh");
  char date[16];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
  EXPECT_EQ(intro, "You are an AI assistant that can use tools to help with tasks.\nYou are powered by the model m1.\n"
                   "Working directory: " + w + "\nCurrent date: " + date +
                   "\nOperating system: linux\nArchitecture: x86_64\nDefault shell: sh");

  EXPECT_EQ(tool_guidance(ToolPolicy{std::set<std::string>{"Read", "Grep"}}),
            "# Using your tools\n - Use the available dedicated workspace tools when they fit the task:\n"
            "   - Content search: Grep\n   - Read files: Read\n - You can call multiple tools in a single response. If "
            "there are no dependencies between them, make all independent calls in parallel. However, if one call "
            "depends on a previous result, run them sequentially.");
  const std::string full = tool_guidance({});
  EXPECT_TRUE(full.starts_with("# Using your tools\n"));
  EXPECT_EQ(std::count(full.begin(), full.end(), '\n'), 10);
  // The fixed texts the rest of the prompt was balanced against.
  EXPECT_EQ(full.size(), 899u);
  EXPECT_NE(full.find("\n   - Write files: Write (not echo redirection or cat with a here-document)\n"), std::string::npos);
  EXPECT_EQ(toon_note().size(), 564u);
  EXPECT_TRUE(toon_note().starts_with("# TOON Format\n"));
  const std::string header = format_agents_md_section({AgentsMdFile{"/p/AGENTS.md", "x", false}});
  EXPECT_EQ(header.find("\n\nContents of /p/AGENTS.md (project instructions):\n\nx"), 193u);

  SystemPromptCache cache;
  const std::string bare = build_system_prompt_with_shell_and_tool_policy(cache, std::nullopt, w, "m1", sh(), {},
                                                                          std::nullopt, std::nullopt, false, false, {});
  EXPECT_EQ(bare, intro_section("m1", w, kalvex_config::render_shell_prompt(sh())) + "\n\n" + full);

  kalvex_skills::SkillMetadata skill;
  skill.name = "deploy";
  skill.description = "Deploys things";
  SystemPromptCache fresh;
  const std::string with_skills = build_system_prompt_with_shell_and_tool_policy(
      fresh, std::string("custom text"), w, "m1", sh(), {skill}, std::nullopt, std::nullopt, true, true, {});
  EXPECT_NE(with_skills.find("\n\ncustom text\n\n# TOON Format"), std::string::npos);
  EXPECT_NE(with_skills.find(std::string(plan_mode_note())), std::string::npos);
  EXPECT_NE(with_skills.find("<system-reminder>\nThe following skills are available for use with the Skill tool:"),
            std::string::npos);
  SystemPromptCache limited;
  const std::string without = build_system_prompt_with_shell_and_tool_policy(
      limited, std::nullopt, w, "m1", sh(), {skill}, std::nullopt, std::nullopt, false, false,
      ToolPolicy{std::set<std::string>{"Read"}});
  EXPECT_EQ(without.find("system-reminder"), std::string::npos);
}

}  // namespace prompt_test

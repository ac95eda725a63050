// The system prompt from real files: a scratch git work tree with nested
// AGENTS.md files and include chains.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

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

// The peak resident memory of this process since the last reset, and the reset.
std::size_t peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
  return 0;
}
bool reset_peak_rss() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

// Large includes (distinct files, hard links of one file, and files that fit
// only until the budget is spent) share one budget with the AGENTS.md files:
// what passes it is left out with a line in its place and named in one WARN,
// the prompt stays within the budget, and what is left out is never read.
TEST(AgentsMd, IncludesShareOneBudgetAndWhatPassesItIsLeftOutAndNamed) {
  TempDir tmp;
  ScopedEnv config("XDG_CONFIG_HOME", (tmp.path() / "config").string());
  const fs::path w = tmp.path() / "w";
  fs::create_directories(w / ".git");
  const auto sparse = [&](const fs::path& p, off_t size) {
    std::ofstream(p).close();
    ASSERT_EQ(::truncate(p.c_str(), size), 0);
  };
  constexpr off_t k64MiB = 64 << 20;
  sparse(w / "big1.md", k64MiB);
  sparse(w / "big2.md", k64MiB);
  sparse(w / "one.md", k64MiB);
  for (const char* link : {"link1.md", "link2.md", "link3.md", "link4.md"}) fs::create_hard_link(w / "one.md", w / link);
  const std::string part(100 * 1024, 'p');  // two fit, the third passes the budget
  write_file(w / "part1.md", "P1" + part);
  write_file(w / "part2.md", "P2" + part);
  write_file(w / "part3.md", "P3" + part);
  write_file(w / "small.md", "small rules");
  write_file(w / "AGENTS.md",
             "top rules\n@big1.md\n@link1.md\n@link2.md\n@part1.md\n@big2.md\n@part2.md\n@link3.md\n@part3.md\n"
             "@link4.md\n@small.md");

  kalvex::testkit::LogCapture logs;
  const bool measured = reset_peak_rss();
  const std::size_t rss_before = peak_rss_kib();
  SystemPromptCache cache;
  const std::string prompt = build_system_prompt_with_shell_and_tool_policy(
      cache, std::nullopt, w.string(), "m1", sh(), {}, std::nullopt, std::nullopt, false, false, {});
  if (measured) {
    EXPECT_LT(peak_rss_kib(), rss_before + 32 * 1024) << "the prompt's build read what it left out";
  }

  EXPECT_LT(prompt.size(), kAgentsMdBudgetBytes + 8192);
  const std::vector<std::string> left_out = {"big1.md", "link1.md", "link2.md", "big2.md",
                                             "link3.md", "part3.md", "link4.md"};
  for (const auto& name : left_out)
    EXPECT_NE(prompt.find("\n" + left_out_line(w / name) + "\n"), std::string::npos) << name;
  EXPECT_NE(prompt.find("top rules\n"), std::string::npos);
  EXPECT_NE(prompt.find("P1pppp"), std::string::npos);
  EXPECT_NE(prompt.find("P2pppp"), std::string::npos);
  EXPECT_EQ(prompt.find("P3pppp"), std::string::npos);
  EXPECT_TRUE(prompt.ends_with("small rules") || prompt.find("small rules") != std::string::npos);

  const auto warn = logs.find("AGENTS.md instructions past their budget were left out");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->level, kalvex::log::Level::warn);
  EXPECT_EQ(warn->fields["budget_bytes"], kAgentsMdBudgetBytes);
  std::string names;
  for (const auto& name : left_out) names += (names.empty() ? "" : ", ") + (w / name).string();
  EXPECT_EQ(warn->fields["left_out"], names);

  // A top-level file past the budget stands as its line; the next still fits.
  write_file(w / "AGENTS.md", "@small.md");
  fs::create_directories(tmp.path() / "config" / "kalvex");
  sparse(tmp.path() / "config" / "kalvex" / "AGENTS.md", k64MiB);
  const auto files = collect_agents_md(w);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].content, left_out_line(tmp.path() / "config" / "kalvex" / "AGENTS.md"));
  EXPECT_EQ(files[1].content, "small rules");
}

}  // namespace prompt_test

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "kalvex-skills/bundled.hpp"
#include "kalvex-skills/loader.hpp"
#include "kalvex-skills/paths.hpp"
#include "log_capture.hpp"
#include "support/engine_process_test.hpp"

namespace {

using namespace kalvex_skills;
using kalvex_engine_test::run_mt;
using kalvex::testkit::TempDir;
namespace fs = std::filesystem;

void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

void skill_at(const fs::path& dir, const std::string& description) {
  write_text(dir / "SKILL.md", "---\ndescription: " + description + "\n---\nBody of " + description + "\n");
}

// HOME and XDG_CONFIG_HOME point into the scratch tree for the test's life.
class SkillTree : public ::testing::Test {
 protected:
  void SetUp() override {
    save("HOME");
    save("XDG_CONFIG_HOME");
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    fs::create_directories(dir_ / "home");
  }
  void TearDown() override {
    for (const auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }
  void save(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  fs::path user_skills() const { return dir_ / "config/kalvex/skills"; }
  fs::path user_commands() const { return dir_ / "config/kalvex/commands"; }

  TempDir dir_;
  std::map<std::string, std::optional<std::string>> saved_;
};

std::vector<std::string> names(const std::vector<SkillMetadata>& skills) {
  std::vector<std::string> out;
  for (const auto& s : skills) out.push_back(s.name);
  return out;
}

const SkillMetadata* find_skill(const std::vector<SkillMetadata>& skills, const std::string& name) {
  for (const auto& s : skills) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

TEST_F(SkillTree, TheWalkStopsAtTheRepositoryRootAndAGitFileCounts) {
  const fs::path repo = dir_ / "home/work/repo";
  const fs::path cwd = repo / "pkg/sub";
  fs::create_directories(cwd);
  write_text(repo / ".git", "gitdir: elsewhere\n");  // a linked worktree's .git file
  fs::create_directories(cwd / ".kalvex/skills");
  fs::create_directories(repo / "pkg/.kalvex/skills");
  fs::create_directories(repo / ".kalvex/skills");
  fs::create_directories(dir_ / "home/work/.kalvex/skills");  // above the root: not found
  EXPECT_EQ(project_skills_dirs(cwd),
            (std::vector<fs::path>{cwd / ".kalvex/skills", repo / "pkg/.kalvex/skills", repo / ".kalvex/skills"}));
  // Outside a repository the walk ends at the home directory, included.
  fs::remove(repo / ".git");
  fs::create_directories(dir_ / "home/.kalvex/skills");
  const auto up_to_home = project_skills_dirs(cwd);
  ASSERT_EQ(up_to_home.size(), 5u);
  EXPECT_EQ(up_to_home.back(), dir_ / "home/.kalvex/skills");
  EXPECT_EQ(find_git_root(cwd), std::nullopt);
}

TEST_F(SkillTree, FolderScansNamesAndSkips) {
  const fs::path root = dir_ / "skills";
  skill_at(root / "a", "A");
  skill_at(root / "a/b", "nested under a skill");  // not searched
  skill_at(root / "tools/git", "Git");
  skill_at(root / ".hidden/h", "Hidden");
  write_text(root / "lower/skill.md", "no");
  skill_at(root / "lower/deeper", "Deeper");
  write_text(root / "SKILL.md", "a file directly in the root");
  fs::create_directories(root / "linked");
  skill_at(dir_ / "elsewhere/real", "Real");
  fs::create_symlink(dir_ / "elsewhere/real/SKILL.md", root / "linked/SKILL.md");  // a linked SKILL.md is no skill
  fs::create_symlink(dir_ / "elsewhere", root / "via-link");  // a linked folder is followed
  fs::create_symlink(root, root / "tools/loop");              // a cycle back to the root
  write_text(root / "bad/SKILL.md", std::string("\xff\xfe not text"));
  fs::create_directories(root / "piped");
  ASSERT_EQ(::mkfifo((root / "piped/SKILL.md").c_str(), 0644), 0);  // skipped, never waited on

  auto found = scan_skills_dir(root, SkillSource::User);
  std::vector<std::string> got;
  for (const auto& s : found) got.push_back(s.metadata.name);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{".hidden:h", "a", "lower:deeper", "tools:git", "via-link:real"}))
      << "the link cycle is entered once";
  for (const auto& s : found) {
    EXPECT_EQ(s.metadata.source, SkillSource::User);
    EXPECT_EQ(s.metadata.loaded_from, LoadedFrom::SkillsDir);
    if (s.metadata.name == "tools:git") {
      EXPECT_EQ(s.metadata.skill_dir, (root / "tools/git").string());
      EXPECT_EQ(s.metadata.description, "Git");
      EXPECT_EQ(s.canonical_path, fs::canonical(root / "tools/git/SKILL.md").string());
    }
  }
}

TEST_F(SkillTree, CommandsFolderPrecedence) {
  const fs::path root = dir_ / "commands";
  skill_at(root / "deploy", "folder deploy");
  write_text(root / "deploy.md", "---\ndescription: file deploy\n---\n");
  write_text(root / "ops/release.md", "Release it\n");
  write_text(root / "Deploy.MD", "not a command");
  write_text(root / "broken.md", "---\ndescription: file broken\n---\n");
  fs::create_directories(root / "broken");
  fs::create_symlink("/nonexistent/SKILL.md", root / "broken/SKILL.md");  // a dangling link: no skill
  auto found = scan_commands_dir(root, SkillSource::Project);
  std::map<std::string, std::string> got;
  for (const auto& s : found) got[s.metadata.name] = s.metadata.description;
  EXPECT_EQ(got, (std::map<std::string, std::string>{
                     {"deploy", "folder deploy"}, {"ops:release", "Release it"}, {"broken", "file broken"}}));
  for (const auto& s : found) {
    EXPECT_EQ(s.metadata.loaded_from, LoadedFrom::CommandsDir);
    if (s.metadata.name == "ops:release") {
      EXPECT_EQ(s.metadata.skill_dir, (root / "ops/release").string());
    }
  }
  // The folder's SKILL.md unreadable: the file is loaded instead.
  if (::geteuid() != 0) {
    ::chmod((root / "deploy/SKILL.md").c_str(), 0);
    auto again = scan_commands_dir(root, SkillSource::Project);
    std::map<std::string, std::string> got2;
    for (const auto& s : again) got2[s.metadata.name] = s.metadata.description;
    EXPECT_EQ(got2["deploy"], "file deploy");
  }
}

TEST_F(SkillTree, NamespacesRelativeToTheRoot) {
  EXPECT_EQ(build_namespace("/r", "/r/team/review"), "team:review");
  EXPECT_EQ(build_namespace("/r", "/r"), "");
  EXPECT_EQ(build_namespace("/r/", "/r/team/review"), "team:review");
  EXPECT_EQ(build_namespace("/r", "/elsewhere/x"), "x");
  EXPECT_EQ(build_namespace("/r", "/r/bad\xff"), "bad\xEF\xBF\xBD");
}

class FakeMcp : public McpSkillSource {
 public:
  std::vector<std::string> server_names() const override { return {"docs", "plain", "broken"}; }
  bool server_supports_resources(const std::string& s) const override { return s != "plain"; }
  boost::asio::awaitable<std::expected<std::vector<McpResourceRef>, std::string>> list_resources(std::string s) override {
    listed.push_back(s);
    if (s == "broken") co_return std::unexpected(std::string("Transport error: gone"));
    co_return std::vector<McpResourceRef>{{"skill://guides/setup"}, {"file:///etc/passwd"}, {"skill://missing"},
                                          {"skill://review"}};
  }
  boost::asio::awaitable<std::expected<std::string, std::string>> read_resource(std::string, std::string uri) override {
    read.push_back(uri);
    if (uri == "skill://missing") co_return std::unexpected("No text content in resource '" + uri + "'");
    co_return "---\ndescription: from mcp " + uri + "\nhooks: {Stop: []}\n---\n!`date`\n";
  }
  std::vector<std::string> listed, read;
};

TEST_F(SkillTree, LoadAllSkillsPrecedenceAndDuplicates) {
  const fs::path repo = dir_ / "home/repo";
  const fs::path cwd = repo / "sub";
  fs::create_directories(repo / ".git");
  skill_at(user_skills() / "review", "user review");
  skill_at(repo / ".kalvex/skills/review", "project review");
  skill_at(cwd / ".kalvex/skills/lint", "near lint");
  skill_at(repo / ".kalvex/skills/lint", "far lint");
  skill_at(repo / ".kalvex/skills/only-project", "p");
  write_text(user_commands() / "cmd.md", "user command\n");
  write_text(repo / ".kalvex/commands/pcmd.md", "project command\n");
  skill_at(dir_ / "extra/x", "extra");
  // The same folder reached again as an additional folder: kept once, first.
  auto mcp = std::make_shared<FakeMcp>();
  kalvex_skills_test::LogCapture logs;
  auto all = run_mt(load_all_skills(cwd, {dir_ / "extra", repo / ".kalvex/skills", dir_ / "missing"}, mcp));
  EXPECT_EQ(names(all), (std::vector<std::string>{"docs:guides:setup", "docs:review", "review", "lint", "only-project",
                                                  "x", "cmd", "pcmd"}));
  EXPECT_EQ(find_skill(all, "review")->description, "user review");
  EXPECT_EQ(find_skill(all, "lint")->description, "near lint");
  const auto* m = find_skill(all, "docs:guides:setup");
  EXPECT_EQ(m->source, SkillSource::Mcp);
  EXPECT_EQ(m->loaded_from, LoadedFrom::Mcp);
  EXPECT_FALSE(m->skill_dir);
  EXPECT_EQ(find_skill(all, "cmd")->source, SkillSource::User);
  EXPECT_EQ(find_skill(all, "x")->source, SkillSource::Project);
  EXPECT_EQ(mcp->listed, (std::vector<std::string>{"docs", "broken"}));
  EXPECT_EQ(mcp->read, (std::vector<std::string>{"skill://guides/setup", "skill://missing", "skill://review"}));
  std::vector<std::string> warned;
  for (const auto& w : logs.warnings()) warned.push_back(w.message);
  EXPECT_EQ(warned, (std::vector<std::string>{"failed to read mcp resource", "failed to list mcp resources"}));
}

// Skill files are kept as last read, and every change shows on the next
// scan: new text of the same size, a file renamed over it, a removed file.
TEST_F(SkillTree, AChangedSkillFileIsReadAgain) {
  const fs::path root = dir_ / "skills";
  skill_at(root / "one", "aaaa");
  const auto described = [&] {
    auto found = scan_skills_dir(root, SkillSource::Project);
    return found.empty() ? std::string("<none>") : found[0].metadata.description;
  };
  EXPECT_EQ(described(), "aaaa");
  EXPECT_EQ(described(), "aaaa");
  skill_at(root / "one", "bbbb");
  EXPECT_EQ(described(), "bbbb");
  write_text(root / "next.md", "---\ndescription: cccc\n---\nBody of cccc\n");
  fs::rename(root / "next.md", root / "one" / "SKILL.md");
  EXPECT_EQ(described(), "cccc");
  fs::remove(root / "one" / "SKILL.md");
  EXPECT_EQ(described(), "<none>");
  // The same file found under another root is its own record.
  skill_at(root / "one", "dddd");
  auto as_command = scan_commands_dir(root, SkillSource::User);
  ASSERT_EQ(as_command.size(), 1u);
  EXPECT_EQ(as_command[0].metadata.loaded_from, LoadedFrom::CommandsDir);
  EXPECT_EQ(scan_skills_dir(root, SkillSource::Project)[0].metadata.loaded_from, LoadedFrom::SkillsDir);
}

TEST(SkillDedup, PathsThenNames) {
  auto rec = [](std::string name, std::string desc) {
    SkillMetadata m;
    m.name = std::move(name);
    m.description = std::move(desc);
    return m;
  };
  std::vector<LoadedSkill> in = {{rec("a", "1"), "/p/a"}, {rec("b", "2"), "/p/a"}, {rec("a", "3"), "/p/c"},
                                 {rec("c", "4"), "/p/d"}};
  auto out = deduplicate_by_name(deduplicate(std::move(in)));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].description, "1");
  EXPECT_EQ(out[1].description, "4");
  EXPECT_EQ(uri_to_skill_name("docs", "skill://guides/setup"), "docs:guides:setup");
  EXPECT_EQ(uri_to_skill_name("docs", "notes/a"), "docs:notes:a");
}

class BundledSkills : public ::testing::Test {
 protected:
  void TearDown() override {
    std::lock_guard lock(registry().mutex);
    registry().definitions.clear();
    std::error_code ec;
    fs::remove_all(get_bundled_skill_extract_dir("").parent_path(), ec);
  }
};

TEST_F(BundledSkills, EmptyRegistryCreatesNothing) {
  auto skills = run_mt(prepare_bundled_skills());
  EXPECT_TRUE(skills.empty());
  EXPECT_FALSE(fs::exists(get_bundled_skill_extract_dir("").parent_path()));
}

TEST_F(BundledSkills, FilesAreWrittenPrivatelyAndRewrittenOnTheNextLoad) {
  {
    std::lock_guard lock(registry().mutex);
    auto def = [](std::string name, std::vector<BundledSkillFile> files) {
      BundledSkillDefinition d;
      d.name = std::move(name);
      d.description = "d";
      d.content = "c";
      d.files = std::move(files);
      return d;
    };
    auto with_files = def("tool", {{"run.sh", "echo 1"}, {"lib/./x.txt", "x"}});
    with_files.context = "fork";
    registry().definitions = {with_files, def("plain", {}), def("esc", {{"../out", "x"}}),
                              def("abs", {{"/tmp/out", "x"}})};
  }
  kalvex_skills_test::LogCapture logs;
  auto skills = run_mt(prepare_bundled_skills());
  ASSERT_EQ(skills.size(), 4u);
  const fs::path dir = get_bundled_skill_extract_dir("tool");
  EXPECT_EQ(skills[0].skill_dir, dir.string());
  EXPECT_TRUE(skills[0].context_fork);
  EXPECT_EQ(skills[0].source, SkillSource::Bundled);
  EXPECT_FALSE(skills[1].skill_dir);
  EXPECT_FALSE(skills[2].skill_dir);
  EXPECT_FALSE(skills[3].skill_dir);
  const auto w = logs.warnings();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].fields.at("skill"), "esc");
  EXPECT_EQ(w[0].fields.at("error"), "bundled skill file path escapes skill dir: ../out");
  EXPECT_EQ(w[1].fields.at("error"), "bundled skill file path must be relative: /tmp/out");
  struct stat st;
  ASSERT_EQ(::lstat(dir.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir / "run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream f(dir / "lib/x.txt");
  std::string x;
  f >> x;
  EXPECT_EQ(x, "x");
  // A second load writes the files again and keeps the folder.
  write_text(dir / "run.sh", "changed");
  auto again = run_mt(prepare_bundled_skills());
  EXPECT_EQ(again[0].skill_dir, dir.string());
  std::ifstream g(dir / "run.sh");
  std::string text((std::istreambuf_iterator<char>(g)), {});
  EXPECT_EQ(text, "echo 1");
}

TEST_F(BundledSkills, ALinkInPlaceOfTheFolderOrAFileIsRefused) {
  TempDir elsewhere;
  const fs::path base = get_bundled_skill_extract_dir("").parent_path();
  fs::create_symlink(elsewhere.path(), base);
  auto r = extract_bundled_skill_files("tool", {{"f", "x"}});
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  fs::remove(base);
  fs::create_directories(base / "tool");
  fs::create_symlink(elsewhere / "target", base / "tool/f");
  auto through_link = extract_bundled_skill_files("tool", {{"f", "x"}});
  EXPECT_FALSE(through_link.has_value());
  EXPECT_FALSE(fs::exists(elsewhere / "target"));
  EXPECT_FALSE(extract_bundled_skill_files("../up", {{"f", "x"}}).has_value());
}

}  // namespace

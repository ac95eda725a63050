// Workspace skill links, the managed context file, the native skill
// directories and the auto workspace removal rules, on real folders and a
// real database file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "kalvexcore-common/fs.hpp"
#include "kalvexcore-conversation/shared_skill_resolver.hpp"
#include "kalvexcore-conversation/skill_service.hpp"
#include "kalvexcore-conversation/workspace.hpp"
#include "support/ops_workspace_fixture.hpp"

namespace kalvexcore_conversation {
namespace {

using namespace testing;  // NOLINT
using kalvex::db::testing::conversation;

constexpr std::string_view kPdfSkill = "---\nname: pdf\ndescription: Reads PDF files\n---\n\nUse pdftotext.\n";
constexpr std::string_view kDocxSkill = "---\nname: docx\ndescription: ''\n---\nbody\n";

// Restores KALVEX_VQDX_CLI_PATH as it was.
class ScopedVqdxEnv {
 public:
  explicit ScopedVqdxEnv(std::optional<std::string> value) {
    if (const char* old = std::getenv("KALVEX_VQDX_CLI_PATH")) old_ = old;
    if (value) {
      ::setenv("KALVEX_VQDX_CLI_PATH", value->c_str(), 1);
    } else {
      ::unsetenv("KALVEX_VQDX_CLI_PATH");
    }
  }
  ~ScopedVqdxEnv() {
    if (old_) {
      ::setenv("KALVEX_VQDX_CLI_PATH", old_->c_str(), 1);
    } else {
      ::unsetenv("KALVEX_VQDX_CLI_PATH");
    }
  }

 private:
  std::optional<std::string> old_;
};

std::string expected_block(const fs::path& pdf, const fs::path& docx, const std::optional<std::string>& vqdx) {
  std::string out =
      "<!-- kalvex-managed-skill-context -->\n\nThis workspace has the following assistant skills injected by Kalvex. "
      "Read the listed SKILL.md files and follow their instructions when the user asks for those capabilities.\n\n"
      "## docx\n- Skill file: `" +
      docx.string() + "/SKILL.md`\n\n## pdf\nReads PDF files\n- Skill file: `" + pdf.string() + "/SKILL.md`\n";
  if (vqdx) {
    out += "\n> **Binary location** \xE2\x80\x94 Kalvex injects the VQDX-CLI executable path as `KALVEX_VQDX_CLI_PATH` "
           "in the backend environment. If your tool execution environment strips custom environment variables, use "
           "the absolute path below instead of the variable:\n> `" +
           *vqdx + "`\n";
  }
  return out;
}

class OpsWorkspaceTest : public OpsServiceFixture {};

TEST_F(OpsWorkspaceTest, EngineConversationGetsLinksInItsNativeDirAndNoContextFile) {
  const auto pdf = builtin_skill("pdf", kPdfSkill);
  const auto docx = builtin_skill("docx", kDocxSkill);
  auto row = conversation("c1", 1);
  row.type = "kalvexng";
  const auto ws = today_parent(work) / "kalvexng-temp-c1";
  fs::create_directories(ws);
  // A trailing separator names the same workspace.
  await(service().ensure_workspace_skill_links(row, engine_options(ws.string() + "/", {"pdf", "docx", "missing"})));
  EXPECT_EQ(fs::read_symlink(ws / ".kalvex/skills/pdf"), pdf);
  EXPECT_EQ(fs::read_symlink(ws / ".kalvex/skills/docx"), docx);
  EXPECT_FALSE(fs::exists(ws / ".kalvex/skills/missing"));
  EXPECT_FALSE(fs::exists(ws / ".claude"));
}

TEST_F(OpsWorkspaceTest, WorkspaceOfAnotherDayIsLeftAloneUnlessCustom) {
  builtin_skill("pdf", kPdfSkill);
  auto row = conversation("c1", 1);
  row.type = "kalvexng";
  const auto old = work / "conversations/2001/01/01/kalvexng-temp-c1";
  fs::create_directories(old);
  await(service().ensure_workspace_skill_links(row, engine_options(old.string(), {"pdf"})));
  EXPECT_FALSE(fs::exists(old / ".kalvex"));
  await(service().ensure_workspace_skill_links(row, engine_options(old.string(), {"pdf"}, true)));
  EXPECT_TRUE(fs::is_symlink(old / ".kalvex/skills/pdf"));
}

TEST_F(OpsWorkspaceTest, OpenclawContextFileBytes) {
  const auto pdf = builtin_skill("pdf", kPdfSkill);
  const auto docx = builtin_skill("docx", kDocxSkill);
  add_agent("openclaw-builtin", "openclaw", R"([".claude/skills"])");
  struct Case {
    const char* name;
    std::optional<std::string> existing;
    std::optional<std::string> vqdx;
    std::string kept;
  };
  const std::string old_block = "<!-- kalvex-managed-skill-context -->\nold\n## gone\nuser text below\n";
  const Case cases[] = {
      {"no file, no variable", std::nullopt, std::nullopt, ""},
      {"old block after user notes", "my notes\n" + old_block, std::nullopt, "my notes\n"},
      {"no final newline", "my notes", std::nullopt, "my notes"},
      {"marker twice", "a\n" + old_block + old_block, std::nullopt, "a\n"},
      {"variable empty", std::nullopt, "", ""},
      {"variable set", "keep\n", "/opt/vqdx/bin/vqdx", "keep\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "oc" + std::to_string(n++);
    auto row = conversation(id, 1);
    const auto ws = today_parent(work) / ("openclaw-temp-" + id);
    fs::create_directories(ws);
    if (c.existing) write_file(ws / ".claude/CLAUDE.md", *c.existing);
    ScopedVqdxEnv env(c.vqdx);
    await(service().ensure_workspace_skill_links(row, acp_options(ws.string(), {"pdf", "docx"}, "openclaw")));
    EXPECT_EQ(read_file(ws / ".claude/CLAUDE.md"), c.kept + expected_block(pdf, docx, c.vqdx)) << c.name;
    EXPECT_TRUE(fs::is_symlink(ws / ".claude/skills/pdf")) << c.name;
    // A second run finds its own marker and gives the same bytes.
    await(service().ensure_workspace_skill_links(row, acp_options(ws.string(), {"pdf", "docx"}, "openclaw")));
    EXPECT_EQ(read_file(ws / ".claude/CLAUDE.md"), c.kept + expected_block(pdf, docx, c.vqdx)) << c.name;
  }
}

// A link at the context file's place is read but never written through: the
// file outside the workspace stays as it was, and the write leaves nothing
// beside the new file.
TEST_F(OpsWorkspaceTest, ContextFileReplacesALinkAndLeavesNothingBeside) {
  const auto pdf = builtin_skill("pdf", kPdfSkill);
  const auto docx = builtin_skill("docx", kDocxSkill);
  add_agent("openclaw-builtin", "openclaw", R"([".claude/skills"])");
  auto row = conversation("oc-link", 1);
  const auto ws = today_parent(work) / "openclaw-temp-oc-link";
  fs::create_directories(ws / ".claude");
  write_file(work / "outside.md", "outside notes\n");
  fs::create_symlink(work / "outside.md", ws / ".claude/CLAUDE.md");
  ScopedVqdxEnv env(std::nullopt);
  await(service().ensure_workspace_skill_links(row, acp_options(ws.string(), {"pdf", "docx"}, "openclaw")));
  EXPECT_FALSE(fs::is_symlink(ws / ".claude/CLAUDE.md"));
  EXPECT_EQ(read_file(ws / ".claude/CLAUDE.md"), "outside notes\n" + expected_block(pdf, docx, std::nullopt));
  EXPECT_EQ(read_file(work / "outside.md"), "outside notes\n");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(ws / ".claude")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"CLAUDE.md", "skills"}));
}

TEST_F(OpsWorkspaceTest, ContextFileOnlyForExactOpenclawInItsAutoWorkspace) {
  builtin_skill("pdf", kPdfSkill);
  add_agent("openclaw-builtin", "openclaw", R"([".claude/skills"])");
  add_agent("oc-upper", "OpenClaw", R"([".claude/skills"])");
  // Custom workspace: links, no file.
  auto row = conversation("c1", 1);
  const auto custom = files / "user-project";
  fs::create_directories(custom);
  await(service().ensure_workspace_skill_links(row, acp_options(custom.string(), {"pdf"}, "openclaw", std::nullopt, true)));
  EXPECT_TRUE(fs::is_symlink(custom / ".claude/skills/pdf"));
  EXPECT_FALSE(fs::exists(custom / ".claude/CLAUDE.md"));
  // Letter case differs: links, no file.
  auto upper = conversation("c2", 1);
  const auto ws = today_parent(work) / "OpenClaw-temp-c2";
  fs::create_directories(ws);
  await(service().ensure_workspace_skill_links(upper, acp_options(ws.string(), {"pdf"}, "OpenClaw")));
  EXPECT_TRUE(fs::is_symlink(ws / ".claude/skills/pdf"));
  EXPECT_FALSE(fs::exists(ws / ".claude/CLAUDE.md"));
}

TEST_F(OpsWorkspaceTest, NativeSkillDirsTable) {
  add_agent("claude-builtin", "claude", R"([".claude/skills"])");
  add_agent("custom-claude", "claude", std::nullopt, "custom");
  add_agent("weird", "weird", R"(["/etc", "../up", "ok/skills", "a/../../b"])");
  add_agent("bad-json", "bad", R"({"x":1})");
  add_agent("empty", "empty", "[]");
  struct Case {
    const char* name;
    std::optional<std::string> agent_id;
    std::optional<kalvex::json> backend;
    kalvex::AgentType type;
    std::optional<std::vector<std::string>> expected;
  };
  using V = std::vector<std::string>;
  const Case cases[] = {
      {"engine", std::nullopt, std::nullopt, kalvex::AgentType::Kalvexng, V{".kalvex/skills"}},
      {"builtin by backend", std::nullopt, kalvex::json("claude"), kalvex::AgentType::Acp, V{".claude/skills"}},
      {"row by id wins even without dirs", "custom-claude", kalvex::json("claude"), kalvex::AgentType::Acp, std::nullopt},
      {"unknown id falls back", "nope", kalvex::json("claude"), kalvex::AgentType::Acp, V{".claude/skills"}},
      {"no backend", std::nullopt, std::nullopt, kalvex::AgentType::Acp, std::nullopt},
      {"backend not a string", std::nullopt, kalvex::json(3), kalvex::AgentType::Acp, std::nullopt},
      {"escaping entries dropped", std::nullopt, kalvex::json("weird"), kalvex::AgentType::Acp, V{"ok/skills"}},
      {"not a list", std::nullopt, kalvex::json("bad"), kalvex::AgentType::Acp, std::nullopt},
      {"empty list", std::nullopt, kalvex::json("empty"), kalvex::AgentType::Acp, V{}},
      {"gemini", std::nullopt, kalvex::json("claude"), kalvex::AgentType::Gemini, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(await(native_skills_dirs(c.agent_id, c.backend, agents, c.type)), c.expected) << c.name;
  }
}

TEST_F(OpsWorkspaceTest, LinkerKeepsExistingEntriesAndUsesTheSkillFallbackDir) {
  const auto pdf = builtin_skill("pdf", kPdfSkill);
  const auto docx = builtin_skill("docx", kDocxSkill);
  const auto ws = files / "ws";
  fs::create_directories(ws / ".claude/skill");
  write_file(ws / ".claude/skill/docx", "a plain file");
  fs::create_directory_symlink(files / "nowhere", ws / ".claude/skill/dangling");
  const std::vector<ResolvedAgentSkill> list{{"docx", docx}, {"pdf", pdf}, {"dangling", pdf}};
  auto made = await(skill_service::link_workspace_skills(ws, {".claude/skills", "/abs", "../out"}, list));
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, 1U);
  EXPECT_EQ(read_file(ws / ".claude/skill/docx"), "a plain file");
  EXPECT_EQ(fs::read_symlink(ws / ".claude/skill/pdf"), pdf);
  EXPECT_FALSE(fs::exists(ws / ".claude/skills"));
  EXPECT_FALSE(fs::exists(files / "out"));

  // A receiving directory blocked by a file fails the whole run.
  write_file(ws / "blocked", "x");
  auto blocked = await(skill_service::link_workspace_skills(ws, {"blocked/skills"}, list));
  EXPECT_FALSE(blocked);
  EXPECT_EQ(await(resolver->link_workspace_skills(ws, {}, list)), 0U);
}

TEST_F(OpsWorkspaceTest, ResolverNamesBodiesAndAllowedList) {
  builtin_skill("auto-inject/Zeta", "---\ndescription: z\n---\nzeta body");
  builtin_skill("auto-inject/alpha", "---\ndescription: a\n---\nalpha body");
  builtin_skill("plain", "plain body");
  const auto user_dir = paths->user_skills / "mine";
  write_file(user_dir / "SKILL.md", "---\ndescription: m\n---\n\nmine body");
  fs::create_directories(paths->user_skills / "gone");
  for (auto [name, path, source] :
       {std::tuple{"Zeta", paths->builtin_skills / "auto-inject/Zeta", "builtin"},
        std::tuple{"alpha", paths->builtin_skills / "auto-inject/alpha", "builtin"},
        std::tuple{"plain", paths->builtin_skills / "plain", "builtin"},
        std::tuple{"mine", user_dir, "user"},
        std::tuple{"gone", paths->user_skills / "gone", "user"}}) {
    kalvex::db::UpsertSkillParams p;
    p.name = name;
    p.path = path.string();
    p.source = source;
    ASSERT_TRUE(await(skills->upsert(std::move(p))));
  }
  EXPECT_EQ(await(resolver->auto_inject_names()), (std::vector<std::string>{"Zeta", "alpha"}));
  const auto resolved = await(resolver->resolve_skills({"plain", "mine", "a/b", "", "unknown", "alpha"}));
  ASSERT_EQ(resolved.size(), 3U);
  EXPECT_EQ(resolved[0].name, "alpha");
  EXPECT_EQ(resolved[1].path, user_dir);
  EXPECT_TRUE(await(resolver->resolve_skills({})).empty());

  // "gone" resolves to a folder without SKILL.md: left out of the bodies.
  kalvex::db::testing::LogCapture logs;
  const auto bodies = await(resolver->load_skill_bodies({"mine", "gone"}));
  ASSERT_EQ(bodies.size(), 1U);
  EXPECT_EQ(bodies[0], (LoadedAgentSkill{"mine", "mine body"}));
  EXPECT_TRUE(logs.contains("Failed to read requested skill body"));

  SharedSkillResolver shared({"mine", "plain"}, resolver);
  const auto allowed = await(shared.load_skill_bodies({"MINE", "plain", "alpha", "plain"}));
  ASSERT_EQ(allowed.size(), 2U);
  EXPECT_EQ(allowed[0].body, "plain body");
  SharedSkillResolver none({}, resolver);
  EXPECT_TRUE(await(none.load_skill_bodies({"mine"})).empty());
}

TEST_F(OpsWorkspaceTest, DeleteRuleRemovalAndDatedParents) {
  const auto skill = builtin_skill("pdf", kPdfSkill);
  const auto day = work / "conversations/2026/03/07";
  const auto ws = day / "kalvexng-temp-c1";
  fs::create_directories(ws / ".kalvex/skills");
  fs::create_directory_symlink(skill, ws / ".kalvex/skills/pdf");
  auto row = conversation("c1", 1, kalvex::json{{"workspace", "  " + ws.string() + " "}}.dump());
  const auto svc = service();
  const auto target = svc.auto_workspace_to_delete_for_row(row, "c1");
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, fs::canonical(ws));
  EXPECT_FALSE(svc.auto_workspace_to_delete_for_row(row, "c2"));  // another conversation's id

  // A user folder swapped in for the workspace after the check stays intact.
  const auto user = files / "user-ws";
  write_file(user / "notes.txt", "mine");
  fs::rename(ws, files / "moved");
  fs::create_directory_symlink(user, ws);
  ASSERT_TRUE(await(remove_workspace_tree(*target)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(ws)));
  EXPECT_EQ(read_file(user / "notes.txt"), "mine");
  // The real tree, with its link into the skill library, goes; the skill stays.
  ASSERT_TRUE(await(remove_workspace_tree(files / "moved")));
  EXPECT_EQ(read_file(skill / "SKILL.md"), kPdfSkill);

  // A sibling in the month keeps the month and the year.
  fs::create_directories(work / "conversations/2026/03/08/other");
  await(cleanup_empty_date_workspace_parents(work, ws));
  EXPECT_FALSE(fs::exists(day));
  EXPECT_TRUE(fs::exists(work / "conversations/2026/03"));
  fs::remove_all(work / "conversations/2026/03/08/other");
  await(cleanup_empty_date_workspace_parents(work, work / "conversations/2026/03/08/other"));
  EXPECT_FALSE(fs::exists(work / "conversations/2026"));
  EXPECT_TRUE(fs::exists(work / "conversations"));

  // User workspaces and non-dated places never qualify.
  fs::create_directories(files / "elsewhere/x-temp-c3");
  EXPECT_FALSE(svc.auto_workspace_to_delete_for_row(
      conversation("c3", 1, kalvex::json{{"workspace", (files / "elsewhere/x-temp-c3").string()}}.dump()), "c3"));
  fs::create_directories(work / "conversations/acp-temp-c4");
  EXPECT_TRUE(svc.auto_workspace_to_delete_for_row(
      conversation("c4", 1, kalvex::json{{"workspace", (work / "conversations/acp-temp-c4").string()}}.dump()), "c4"));
  EXPECT_FALSE(date_workspace_parent_dirs(work, work / "conversations/acp-temp-c4"));
  fs::create_directories(work / "conversations/a/b/acp-temp-c5");
  EXPECT_FALSE(svc.auto_workspace_to_delete_for_row(
      conversation("c5", 1, kalvex::json{{"workspace", (work / "conversations/a/b/acp-temp-c5").string()}}.dump()), "c5"));
  EXPECT_FALSE(svc.auto_workspace_to_delete_for_row(conversation("c6", 1, "not json"), "c6"));
  EXPECT_FALSE(svc.auto_workspace_to_delete_for_row(conversation("c7", 1, R"({"workspace":"rel/acp-temp-c7"})"), "c7"));
}

TEST_F(OpsWorkspaceTest, TeamTempWorkspaceIsCreatedUnderTodaysParent) {
  const auto created = service().create_team_temp_workspace("t1");
  ASSERT_TRUE(created);
  EXPECT_EQ(fs::path(*created), today_parent(work) / "team-temp-t1");
  EXPECT_TRUE(fs::is_directory(*created));
  EXPECT_TRUE(service().create_team_temp_workspace("t1"));  // an existing one is fine
  write_file(files / "blocker", "x");
  const ConversationService blocked(files / "blocker", bus, resolver, nullptr, repo, agents, sessions);
  const auto failed = blocked.create_team_temp_workspace("t2");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("Failed to create Team temporary workspace: "));
}

}  // namespace
}  // namespace kalvexcore_conversation

// Exact texts: wake payload and task-board summary, role prompts and tool
// usage for both transports, dump files, system-note stripping.
#include <sys/stat.h>

#include <fstream>

#include "kalvexcore-team-prompts/role_prompt.hpp"
#include "kalvexcore-team-prompts/team_tool_usage.hpp"
#include "kalvexcore-team/prompt_dump.hpp"
#include "kalvexcore-team/prompts.hpp"
#include "team_test_support.hpp"

namespace kalvexcore_team {
namespace {

using prompts::build_wake_payload;

TeamAgent agent(std::string slot, std::string name, TeammateRole role) { return testing::member(slot, name, role); }

TeamTask task(std::string id, TaskStatus status, std::optional<std::string> owner = std::nullopt,
              std::int64_t updated = 0, std::vector<std::string> blocked_by = {}) {
  TeamTask t;
  t.id = std::move(id);
  t.subject = "subject " + t.id;
  t.status = status;
  t.owner = std::move(owner);
  t.updated_at = updated;
  t.created_at = 0;
  t.blocked_by = std::move(blocked_by);
  return t;
}

MailboxMessage message(std::string from, std::string content, std::optional<std::string> summary = std::nullopt,
                       MailboxMessageType type = MailboxMessageType::Message) {
  MailboxMessage m;
  m.id = "msg-" + content;
  m.from_agent_id = std::move(from);
  m.content = std::move(content);
  m.summary = std::move(summary);
  m.type = type;
  return m;
}

std::size_t count_rows(const std::string& text) {
  std::size_t n = 0;
  std::size_t pos = text.find("|---|---|---|---|---|\n");
  if (pos == std::string::npos) return 0;
  pos += 22;
  while (text.compare(pos, 2, "| ") == 0) {
    ++n;
    pos = text.find('\n', pos) + 1;
  }
  return n;
}

TEST(WakePayload, EmptyBoardAndNoMessagesReadsExactly) {
  auto lead = agent("lead-1", "Ada", TeammateRole::Lead);
  EXPECT_EQ(build_wake_payload(lead, {}, {}, {"lead-1"}),
            "## New Messages\n\nNo new messages.\n\n## Current Task Board Summary\n\nNo tasks on the board.\n\n"
            "You are **Ada** (role: lead). Proceed with your work.\n");
}

TEST(WakePayload, MessagesWithAndWithoutSummariesAndTheTable) {
  auto mate = agent("m1", "Bo", TeammateRole::Teammate);
  std::vector<MailboxMessage> messages{message("user", "hello\nthere"), message("lead-1", "do it", ""),
                                       message("m2", "idle", "done", MailboxMessageType::IdleNotification)};
  std::vector<TeamTask> tasks{task("0123456789ab", TaskStatus::InProgress, "m1", 5, {"blocker-aaaa"}),
                              task("blocker-aaaa", TaskStatus::Pending, "gone", 1)};
  const auto text = build_wake_payload(mate, tasks, messages, {"lead-1", "m1", "m2"});
  EXPECT_EQ(text,
            "## New Messages\n\n"
            "- From `user` [message]: hello\nthere\n"
            "- From `lead-1` [message]: do it\n  Summary: \n"
            "- From `m2` [idle_notification]: idle\n  Summary: done\n\n"
            "## Current Task Board Summary\n\n"
            "Showing 2 of 2 tasks.\nHidden: active=0, completed=0, deleted=0.\n\n"
            "| ID | Subject | Status | Owner | Blocked By |\n|---|---|---|---|---|\n"
            "| 01234567… | subject 0123456789ab | in_progress | m1 | blocker-… |\n"
            "| blocker-… | subject blocker-aaaa | pending | gone (removed) | - |\n\n"
            "You are **Bo** (role: teammate). Proceed with your work.\n");
}

TEST(TaskBoardSummary, LimitsCountsAndOrder) {
  auto lead = agent("lead", "L", TeammateRole::Lead);
  std::set<std::string> members{"lead", "m1"};
  std::vector<TeamTask> many;
  for (int i = 0; i < 45; ++i) many.push_back(task("t" + std::to_string(100 + i), TaskStatus::Pending, {}, i));
  auto text = prompts::wake_summary::render_task_board_summary(lead, many, members);
  EXPECT_NE(text.find("Showing 40 of 45 tasks.\nHidden: active=5, completed=0, deleted=0.\n"
                      "More tasks are available via `team_task_list`; use filters when needed.\n"),
            std::string::npos);
  EXPECT_EQ(count_rows(text), 40u);
  EXPECT_NE(text.find("| t144… |"), std::string::npos);  // newest update first
  EXPECT_EQ(text.find("| t100… |"), std::string::npos);

  std::vector<TeamTask> mixed;
  for (int i = 0; i < 35; ++i) mixed.push_back(task("a" + std::to_string(100 + i), TaskStatus::Pending));
  for (int i = 0; i < 12; ++i) mixed.push_back(task("c" + std::to_string(100 + i), TaskStatus::Completed, {}, i));
  text = prompts::wake_summary::render_task_board_summary(lead, mixed, members);
  EXPECT_EQ(count_rows(text), 40u);
  EXPECT_NE(text.find("Hidden: active=0, completed=7, deleted=0."), std::string::npos);
  EXPECT_NE(text.find("| c111… |"), std::string::npos);
  EXPECT_EQ(text.find("| c106… |"), std::string::npos);

  // A teammate with nothing of its own sees an empty table.
  auto mate = agent("m1", "M", TeammateRole::Teammate);
  text = prompts::wake_summary::render_task_board_summary(mate, mixed, members);
  EXPECT_NE(text.find("Showing 0 of 47 tasks."), std::string::npos);
  EXPECT_EQ(count_rows(text), 0u);
  // Own completed tasks beyond three are counted as hidden.
  std::vector<TeamTask> own;
  for (int i = 0; i < 5; ++i) own.push_back(task("o" + std::to_string(i), TaskStatus::Completed, "m1", i));
  text = prompts::wake_summary::render_task_board_summary(mate, own, members);
  EXPECT_NE(text.find("Showing 3 of 5 tasks.\nHidden: active=0, completed=2, deleted=0."), std::string::npos);
  // Only deleted tasks.
  std::vector<TeamTask> deleted{task("d1", TaskStatus::Deleted), task("d2", TaskStatus::Deleted)};
  text = prompts::wake_summary::render_task_board_summary(lead, deleted, members);
  EXPECT_NE(text.find("Showing 0 of 2 tasks.\nHidden: active=0, completed=0, deleted=2.\nMore tasks"),
            std::string::npos);
}

TEST(TaskBoardSummary, CellsShortenSubjectsAndBlockers) {
  auto lead = agent("lead", "L", TeammateRole::Lead);
  auto exact = task("x1", TaskStatus::Pending);
  exact.subject = std::string(119, 'a') + "é";  // 120 characters
  auto longer = task("x2", TaskStatus::Pending);
  longer.subject = std::string(121, 'b');
  auto blocked = task("x3", TaskStatus::Pending, {}, 0, {"b1", "b2", "b3", "b4", "b5", "b6", "b7"});
  auto text = prompts::wake_summary::render_task_board_summary(lead, {exact, longer, blocked}, {"lead"});
  EXPECT_NE(text.find("| " + exact.subject + " |"), std::string::npos);
  EXPECT_NE(text.find("| " + std::string(120, 'b') + "... |"), std::string::npos);
  EXPECT_NE(text.find("| b1…, b2…, b3…, b4…, b5…, +2 more |"), std::string::npos);
}

TEST(RolePrompts, LeadAndTeammateFramesAndPlaceholders) {
  auto lead = agent("lead-slot", "Chief", TeammateRole::Lead);
  auto text = prompts::build_lead_prompt_for_transport(lead, "Team \"X\"", false);
  EXPECT_TRUE(text.starts_with("Team: \"Team \"X\"\"\n\n## Team Governance\n"));
  EXPECT_NE(text.find("Name: Chief\nSlot ID: lead-slot\nRole: lead\n"), std::string::npos);
  EXPECT_NE(text.find("recommended assistant.\n8."), std::string::npos);
  EXPECT_NE(text.find("\n- \n"), std::string::npos);  // the empty formatting bullet
  EXPECT_EQ(text.find("${"), std::string::npos);
  EXPECT_EQ(text.find("{{"), std::string::npos);
  EXPECT_EQ(text.find("Lead-only tools are unavailable"), std::string::npos);
  EXPECT_FALSE(text.ends_with("\n"));

  auto mate = agent("m1", "Has {{AGENT_SLOT_ID}} in it", TeammateRole::Teammate);
  auto no_lead = prompts::build_teammate_prompt_for_transport(mate, "Crew", {mate}, true);
  EXPECT_NE(no_lead.find("Leader: Lead (slot_id: lead)\n"), std::string::npos);
  EXPECT_NE(no_lead.find("Name: Has m1 in it\n"), std::string::npos);
  EXPECT_NE(no_lead.find("Team: Crew\n"), std::string::npos);
  EXPECT_TRUE(no_lead.starts_with("## Team Governance\n"));
  auto two_leads = prompts::build_teammate_prompt_for_transport(
      mate, "Crew", {mate, agent("l1", "First", TeammateRole::Lead), agent("l2", "Second", TeammateRole::Lead)}, false);
  EXPECT_NE(two_leads.find("Leader: First (slot_id: l1)\n"), std::string::npos);
}

TEST(ToolUsage, TransportsAndRolesChangeOnlyTheirParts) {
  using kalvexcore_team_prompts::team_tool_usage::build_team_tool_usage;
  const auto lead_mcp = build_team_tool_usage(TeammateRole::Lead, false);
  const auto lead_cli = build_team_tool_usage(TeammateRole::Lead, true);
  const auto mate_mcp = build_team_tool_usage(TeammateRole::Teammate, false);
  EXPECT_TRUE(lead_mcp.starts_with("You MUST use the `team_*` MCP tools for ALL team coordination.\n"));
  EXPECT_TRUE(lead_cli.starts_with("You MUST use KalvexCore Team CLI for ALL team coordination:\n"));
  EXPECT_NE(lead_mcp.find("| When | MCP tool | Input summary |\n| --- | --- | --- |\n"), std::string::npos);
  EXPECT_NE(lead_cli.find("| When | CLI command | Canonical tool | Input summary |\n"), std::string::npos);
  EXPECT_NE(lead_cli.find(" | `team task create` | `team_task_create` | "), std::string::npos);
  EXPECT_NE(lead_mcp.find(" | `team_spawn_agent` | "), std::string::npos);
  EXPECT_EQ(mate_mcp.find("team_spawn_agent"), std::string::npos);
  EXPECT_TRUE(mate_mcp.ends_with("\nLead-only tools are unavailable to teammates.\n"));
  EXPECT_TRUE(lead_mcp.ends_with(" |\n"));
  auto rows = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n'); };
  EXPECT_LT(rows(mate_mcp) - 2, rows(lead_mcp));
}

TEST(PromptDump, SegmentsFilesAndModes) {
  using namespace prompt_dump;
  EXPECT_EQ(sanitize_segment("a/b c"), "a_b_c");
  EXPECT_EQ(sanitize_segment(""), "none");
  EXPECT_EQ(sanitize_segment(std::string(200, 'x')).size(), 96u);
  EXPECT_EQ(sanitize_segment("é.-_"), "_.-_");
  EXPECT_EQ(sanitize_segment("../.."), ".._..");

  kalvex::testkit::TempDir dir;
  EXPECT_TRUE(std::holds_alternative<NotWritten>(dump_team_wake_prompt(std::nullopt, WakePromptDump{})));
  const auto folder = dir.path() / "prompt-dumps";
  WakePromptDump wake{"team/1", "", "conv", "the prompt", 2, TeammateRole::Lead, true};
  auto written = dump_team_wake_prompt(folder, wake);
  ASSERT_TRUE(std::holds_alternative<std::filesystem::path>(written));
  const auto& path = std::get<std::filesystem::path>(written);
  EXPECT_EQ(path.parent_path(), folder);
  EXPECT_TRUE(path.filename().string().ends_with("-team-wake-prompt-team_1-none.txt"));
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(text.starts_with("kind: team-wake-prompt\nscope: team-wake-content-only\nnot_final_agent_input: true\n"
                               "team_id: team/1\nslot_id: \nconversation_id: conv\nrole: lead\n"
                               "needs_role_prompt: true\nunread_count: 2\ncreated_at_ms: "));
  EXPECT_TRUE(text.ends_with("\n\n---- prompt ----\nthe prompt\n"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ToolsListDump tools{"t", "s", TeammateRole::Lead, {kalvex::json{{"name", "team_members"}}}};
  auto listed = dump_team_tools_list(folder, tools);
  ASSERT_TRUE(std::holds_alternative<std::filesystem::path>(listed));
  std::ifstream in2(std::get<std::filesystem::path>(listed));
  auto doc = kalvex::json::parse(in2);
  EXPECT_EQ(doc["caller_role"], "lead");
  EXPECT_EQ(doc["kind"], "team-tools-list");
  EXPECT_EQ(doc["tools"][0]["name"], "team_members");
}

TEST(SystemNotes, StrippingCases) {
  using visibility::strip_system_notes;
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a [SYSTEM NOTE: x] b", "a  b"},
      {"line one\n[SYSTEM NOTE: hidden]\nline two", "line one\nline two"},
      {"keep [SYSTEM NOTE: open", "keep [SYSTEM NOTE: open"},
      {"x [SYSTEM NOTE: a [b] c] y", "x  c] y"},
      {"  [SYSTEM NOTE: only]  \n", ""},
  };
  for (const auto& k : cases) EXPECT_EQ(strip_system_notes(k.in), k.out) << k.in;
}

}  // namespace
}  // namespace kalvexcore_team

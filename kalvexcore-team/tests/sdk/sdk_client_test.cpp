// The team tool server of a live session started by the team service,
// spoken to by the official MCP SDK's Client as the lead and as teammates,
// over the HTTP form and over framed TCP (tests/sdk/team-client.mjs). The
// tools run against the real session: its roster, mailbox, task board and
// work queues on a real team file.
#include <cstdio>
#include <fstream>

#include "kalvex-testing/fixtures.hpp"
#include "session_support.hpp"

namespace kalvexcore_team {
namespace {

using boost::asio::awaitable;
using kalvex::json;
using testing::member;
using testing::TeamWorld;
using testing::wait_until;

const std::filesystem::path kClient = std::filesystem::path(KALVEX_TEAM_TEST_DIR) / "sdk" / "team-client.mjs";

json step(std::string as, std::string form, std::string name, json arguments = json::object()) {
  return json{{"as", std::move(as)}, {"form", std::move(form)}, {"op", "call"}, {"name", std::move(name)},
              {"arguments", std::move(arguments)}};
}
json list(std::string as, std::string form) { return json{{"as", std::move(as)}, {"form", std::move(form)}, {"op", "list"}}; }

// The text of a successful call's one content entry, read as JSON.
json text_of(const json& result) {
  EXPECT_FALSE(result.value("isError", false)) << result.dump();
  EXPECT_FALSE(result.contains("thrown")) << result.dump();
  auto parsed = kalvex::from_json_text<json>(result.at("content").at(0).at("text").get<std::string>());
  EXPECT_TRUE(parsed.has_value()) << result.dump();
  return parsed ? *parsed : json();
}
// The payload of a failed call.
json error_of(const json& result) {
  EXPECT_TRUE(result.value("isError", false)) << result.dump();
  return result.value("structuredContent", json::object());
}
std::vector<std::string> names(const json& listed) {
  std::vector<std::string> out;
  for (const auto& t : listed.at("tools")) out.push_back(t.at("name").get<std::string>());
  return out;
}

struct SdkTeam : ::testing::Test, TeamWorld {
  boost::asio::io_context ctx;
  std::optional<kalvex::testkit::ContextThreads> threads;
  std::shared_ptr<TeamSession> session;

  SdkTeam() {
    seed_team("team-1", {member("lead", "Lead", TeammateRole::Lead), member("m1", "Mia", TeammateRole::Teammate),
                         member("m2", "Max", TeammateRole::Teammate)});
    catalog->entries = {{"helper", "Helper", "kalvexng", "Writes things", {"docs"}},
                        {"nobackend", "Nobody", std::nullopt, "", {}}};
    define_assistant("helper", "Helper", "kalvexng");
    threads.emplace(ctx, 2);
    auto started = kalvex::testkit::run_coroutine_on(ctx.get_executor(), service->ensure_session("team-1", "user-1"));
    EXPECT_TRUE(started) << (started ? "" : started.error().message());
    session = service->published_session("team-1");
  }
  ~SdkTeam() override {
    service->stop_session_unchecked("team-1");
    if (session) kalvex::testkit::run_coroutine_on(ctx.get_executor(), session->event_loops()->wait_idle());
    session.reset();
    threads->join();
  }

  // Runs the steps through the SDK client, within a minute.
  json run(json steps) {
    json plan{{"sdk_dir", KALVEX_MCP_PEERS_DIR},
              {"http_port", session->tool_server()->http_port()},
              {"tcp_port", session->tool_server()->tcp_port()},
              {"token", session->tool_server()->token()},
              {"steps", std::move(steps)}};
    const auto path = db.dir.path() / "plan.json";
    std::ofstream(path) << plan.dump();
    const std::string command = "timeout 60 node " + kClient.string() + " " + path.string();
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
      EXPECT_EQ(::pclose(p), 0) << out;
    }
    auto parsed = kalvex::from_json_text<json>(out);
    EXPECT_TRUE(parsed.has_value()) << out;
    return parsed ? *parsed : json::array();
  }

  std::int64_t mail(const std::string& to, const std::string& like) {
    return count("SELECT COUNT(*) FROM mailbox WHERE to_agent_id = '" + to + "' AND content LIKE '" + like + "'");
  }
};

TEST_F(SdkTeam, LeadAndTeammatesUseEveryToolOverBothForms) {
  json r = run(json::array({
      list("lead", "http"),
      list("m1", "tcp"),
      list("lead", "tcp"),
      list("m1", "http"),
      step("m1", "http", "team_members"),
      step("m1", "tcp", "team_send_message", {{"to", "lead"}, {"message", "hello lead"}}),
      step("lead", "http", "team_send_message", {{"to", "*"}, {"message", "all hands"}, {"files", {"/tmp/a.txt"}}}),
      step("lead", "tcp", "team_task_create", {{"subject", "Write docs"}, {"owner", "m1"}}),
      step("m1", "http", "team_spawn_agent", {{"name", "Nia"}, {"assistant_id", "helper"}}),
      step("lead", "http", "team_list_assistants"),
      step("lead", "tcp", "team_describe_assistant", {{"assistant_id", " helper "}, {"locale", "en-US"}}),
      step("m2", "http", "team_describe_assistant"),
      step("m2", "tcp", "team_list_assistants", {{"x", 1}}),
      step("lead", "http", "team_rename_agent", {{"slot_id", "m2"}, {"new_name", "Maxine"}}),
      step("lead", "tcp", "team_rename_agent", {{"slot_id", "m1"}, {"new_name", " MAXINE "}}),
      step("lead", "tcp", "team_spawn_agent", {{"name", "Nia"}, {"assistant_id", "helper"}}),
      step("lead", "http", "team_spawn_agent", {{"name", "Ola"}, {"model", "m"}}),
      step("m1", "tcp", "team_send_message", {{"to", "Mia"}, {"message", "by name"}}),
      step("lead", "http", "team_nope"),
      step("m1", "tcp", "team_task_create", {{"subject", "x"}, {"extra", true}, {"blocked_by", {"t-none"}}}),
  }));
  ASSERT_EQ(r.size(), 20u) << r.dump();

  // Lists: ten for the lead, seven for a teammate; MCP entries over HTTP,
  // whole descriptors over framed TCP.
  EXPECT_EQ(names(r[0]).size(), 10u);
  EXPECT_TRUE(r[0]["tools"][0].contains("inputSchema"));
  EXPECT_EQ(names(r[1]), (std::vector<std::string>{"team_members", "team_send_message", "team_task_create",
                                                   "team_task_update", "team_task_list", "team_list_assistants",
                                                   "team_describe_assistant"}));
  EXPECT_TRUE(r[1]["tools"][0].contains("input_schema"));
  EXPECT_EQ(r[1]["tools"][0]["permission"], "any_team_agent");
  EXPECT_EQ(names(r[2]).size(), 10u);
  EXPECT_EQ(names(r[3]).size(), 7u);

  const json members = text_of(r[4]);
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].size(), 6u);  // assistant_id, model, name, role, slot_id, status

  const json queued = text_of(r[5]);
  EXPECT_EQ(queued["target"]["slot_id"], "lead");
  EXPECT_EQ(queued["target"]["role"], "lead");
  EXPECT_EQ(mail("lead", "hello lead"), 1);
  text_of(r[6]);
  EXPECT_EQ(mail("m1", "all hands"), 1);
  EXPECT_EQ(mail("m2", "all hands"), 1);
  EXPECT_EQ(mail("lead", "all hands"), 0);  // never the sender's own
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox WHERE content = 'all hands' AND files LIKE '%/tmp/a.txt%'"), 2);
  // Mirrored into the recipients' conversations as teammate bubbles.
  EXPECT_GE(bus->named("team.teammateMessage").size(), 3u);

  const json task = text_of(r[7]).value("task", json::object());
  EXPECT_EQ(task["subject"], "Write docs");
  EXPECT_EQ(task["owner"], "m1");

  const json denied = error_of(r[8]);
  EXPECT_EQ(denied["code"], "permission_denied");
  EXPECT_EQ(denied["message"], "Only Lead can use team_spawn_agent");

  const json assistants = text_of(r[9]);
  ASSERT_EQ(assistants["assistants"].size(), 1u);  // the entry without a back end is not offered
  EXPECT_EQ(assistants["assistants"][0]["assistant_id"], "helper");
  const json described = text_of(r[10]);
  EXPECT_EQ(described["assistant_id"], "helper");
  EXPECT_EQ(described["status"], "ok");
  EXPECT_NE(described["description_markdown"].get<std::string>().find("Backend: kalvexng"), std::string::npos);

  const json missing = error_of(r[11]);
  EXPECT_EQ(missing["code"], "schema_validation_failed");
  EXPECT_EQ(missing["message"], "Missing required field: assistant_id");
  EXPECT_EQ(missing["details"], (json{{"field", "assistant_id"}}));
  const json no_args = error_of(r[12]);
  EXPECT_EQ(no_args["code"], "schema_validation_failed");
  EXPECT_EQ(no_args["details"], (json{{"tool", "team_list_assistants"}}));

  EXPECT_EQ(text_of(r[13])["agent"]["name"], "Maxine");
  EXPECT_EQ(count("SELECT COUNT(*) FROM teams WHERE agents LIKE '%\"Maxine\"%'"), 1);
  EXPECT_EQ(bus->named("team.agentRenamed").size(), 1u);
  const json taken = error_of(r[14]);
  EXPECT_EQ(taken["code"], "runtime_context_missing");
  EXPECT_EQ(taken["message"], "Agent name already taken:  MAXINE ");

  const json spawned = text_of(r[15]);
  EXPECT_EQ(spawned["action"], "agent_spawned");
  EXPECT_EQ(spawned["agent"]["name"], "Nia");
  EXPECT_EQ(spawned["agent"]["role"], "teammate");
  const json old_field = error_of(r[16]);
  EXPECT_EQ(old_field["code"], "schema_validation_failed");
  EXPECT_EQ(old_field["details"], (json{{"field", "model"}, {"required_field", "assistant_id"}}));

  const json by_name = error_of(r[17]);
  EXPECT_EQ(by_name["code"], "agent_not_found");
  EXPECT_EQ(by_name["message"], "Invalid agent target 'Mia': expected slot_id or \"*\". Call team_members to get slot_id.");
  const json unknown = error_of(r[18]);
  EXPECT_EQ(unknown["code"], "unknown_tool");
  EXPECT_EQ(unknown["message"], "Unknown tool: team_nope");
  const json blocked = error_of(r[19]);
  EXPECT_EQ(blocked["code"], "runtime_context_missing");
  EXPECT_EQ(blocked["message"], "Blocked task not found: t-none");

  // The task board again, with the task made above.
  const std::string id = task.value("task_id", "");
  json r2 = run(json::array({
      step("m1", "tcp", "team_task_update", {{"task_id", id}, {"status", "in_progress"}}),
      step("m2", "http", "team_task_list", {{"status", "in_progress"}}),
      step("m2", "http", "team_task_list", {{"status", "done"}}),
  }));
  ASSERT_EQ(r2.size(), 3u);
  EXPECT_EQ(text_of(r2[0])["task"]["status"], "in_progress");
  const json listed = text_of(r2[1]);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], id);
  EXPECT_EQ(error_of(r2[2])["code"], "schema_validation_failed");
}

TEST_F(SdkTeam, ShutdownApprovalRemovesTheTeammateAndARejectionTellsTheLead) {
  json r = run(json::array({
      step("lead", "tcp", "team_shutdown_agent", {{"slot_id", "m1"}, {"reason", "work is done"}}),
      step("lead", "http", "team_shutdown_agent", {{"slot_id", "lead"}}),
      step("m1", "tcp", "team_shutdown_agent", {{"slot_id", "m2"}}),
      step("lead", "tcp", "team_shutdown_agent", {{"slot_id", "m2"}}),
      step("m2", "http", "team_send_message", {{"to", "nobody"}, {"message", "shutdown_rejected:  still busy "}}),
      step("m1", "tcp", "team_send_message", {{"to", "lead"}, {"message", "\n shutdown_approved \n"}}),
  }));
  ASSERT_EQ(r.size(), 6u) << r.dump();
  const json requested = text_of(r[0]);
  EXPECT_EQ(requested, (json{{"action", "shutdown_requested"}, {"reason", "work is done"}, {"status", "ok"},
                             {"target_slot_id", "m1"}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox WHERE to_agent_id = 'm1' AND type = 'shutdown_request' AND "
                  "content = 'work is done'"),
            1);
  EXPECT_EQ(error_of(r[1])["message"], "Invalid request: cannot shutdown the team lead");
  EXPECT_EQ(error_of(r[2])["code"], "permission_denied");
  EXPECT_EQ(text_of(r[3])["reason"], nullptr);
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox WHERE to_agent_id = 'm2' AND content = 'shutdown requested'"), 1);
  EXPECT_EQ(text_of(r[4]), (json{{"action", "shutdown_rejected"}, {"reason", "still busy"}, {"status", "ok"}}));
  EXPECT_EQ(mail("lead", "Teammate ''Max'' declined shutdown: still busy"), 1);
  EXPECT_EQ(text_of(r[5]), (json{{"status", "shutdown_approved_received"}}));

  // About half a second later the approving teammate is gone.
  kalvex::testkit::run_coroutine_on(ctx.get_executor(), wait_until([&] { return !bus->named("team.agentRemoved").empty(); }, 5000));
  ASSERT_EQ(bus->named("team.agentRemoved").size(), 1u);
  EXPECT_EQ(bus->named("team.agentRemoved")[0]["slot_id"], "m1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM teams WHERE agents LIKE '%\"m1\"%'"), 0);
  // The lead's notice follows the event.
  kalvex::testkit::run_coroutine_on(
      ctx.get_executor(), wait_until([&] { return mail("lead", "Teammate ''Mia'' was removed from the team%") > 0; }, 5000));
  EXPECT_EQ(mail("lead", "Teammate ''Mia'' was removed from the team%"), 1);
  json after = run(json::array({step("lead", "http", "team_members")}));
  EXPECT_EQ(text_of(after[0]).size(), 2u);
}

TEST_F(SdkTeam, TwoConcurrentCreatesBlockedByOneTaskBothLand) {
  json r = run(json::array({step("lead", "tcp", "team_task_create", {{"subject", "Blocker"}})}));
  const std::string blocker = text_of(r[0])["task"].value("task_id", "");
  json both = run(json::array({json{
      {"op", "parallel"},
      {"steps", json::array({step("m1", "http", "team_task_create", {{"subject", "A"}, {"blocked_by", {blocker}}}),
                             step("m2", "http", "team_task_create", {{"subject", "B"}, {"blocked_by", {blocker}}}),
                             step("lead", "http", "team_task_create", {{"subject", "C"}, {"blocked_by", {blocker}}})})}}}));
  ASSERT_EQ(both[0].size(), 3u) << both.dump();
  std::vector<std::string> made;
  for (const auto& one : both[0]) made.push_back(text_of(one)["task"].value("task_id", ""));
  json listed = run(json::array({step("lead", "tcp", "team_task_list")}));
  std::vector<std::string> blocks;
  for (const auto& t : text_of(listed[0])) {
    if (t["id"] == blocker) blocks = t["blocks"].get<std::vector<std::string>>();
  }
  std::sort(made.begin(), made.end());
  std::sort(blocks.begin(), blocks.end());
  EXPECT_EQ(blocks, made);
}

}  // namespace
}  // namespace kalvexcore_team

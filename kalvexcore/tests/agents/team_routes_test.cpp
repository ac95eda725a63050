// The team routes through the built server in local mode, on teams seeded
// with sqlite3 whose members run the scripted manager-agent on the official
// ACP SDK ("mgr"): refused bodies at the size limit and the router's 405s,
// the records of a seeded team and what its deletion leaves behind (rows,
// member conversations, agent processes), a member turn held by the agent
// under the run commands, the session mode on a running and an idle member,
// and the activity lease across the idle scan. Events are read on /ws.
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "agent_server.hpp"
#include "kalvexcore-http/router.hpp"

namespace kalvex::app {
namespace {

const fs::path kTeamManagerAgent =
    fs::path(KALVEX_BINARY_DIR) / "kalvexcore-ai-agent" / "sdk-agent" / "manager-agent.mjs";
constexpr const char* kOwner = "system_default_user";

class TeamRoutesServer : public AgentServer {
 protected:
  void SetUp() override {
    AgentServer::SetUp();
    ASSERT_TRUE(fs::exists(kTeamManagerAgent)) << kTeamManagerAgent;
    fs::create_directories(workspace);
  }
  void TearDown() override {
    if (server) stop();
    EXPECT_FALSE(agents_left());
  }

  // The member agent: holds every prompt that mentions "HOLD" until it is
  // cancelled, confirms "mode" changes, logs what it receives.
  void add_member_agent() {
    add_program("mgr-agent", "exec node " + kTeamManagerAgent.string() + " " + marker() + " \"$@\"");
    const json script = {
        {"wait_on", "HOLD"},
        {"set_config", "ack"},
        {"config_options", json::array({{{"id", "mode"},
                                         {"name", "Mode"},
                                         {"type", "select"},
                                         {"currentValue", "ask"},
                                         {"options", json::array({{{"value", "ask"}, {"name", "Ask"}},
                                                                  {{"value", "code"}, {"name", "Code"}}})}}})}};
    const json env = json::array({{{"name", "KALVEX_FIXTURE"}, {"value", script.dump()}},
                                  {{"name", "KALVEX_FIXTURE_LOG"}, {"value", agent_log.string()}}});
    exec("INSERT INTO agent_metadata (id, name, backend, agent_type, agent_source, command, env, created_at, "
         "updated_at) VALUES ('mgr', 'mgr', 'mgr', 'acp', 'custom', 'mgr-agent', '" + env.dump() + "', 1, 1)");
  }
  // A team of `owner` with a lead "lead" and a teammate "mate" in their own
  // conversations on "mgr".
  void seed_team(const std::string& team, const std::string& owner = kOwner) {
    json agents = json::array();
    for (const auto& [slot, role] : std::vector<std::pair<std::string, std::string>>{{"lead", "lead"}, {"mate", "teammate"}}) {
      const std::string conversation = team + "-" + slot;
      const json extra = {{"agent_id", "mgr"}, {"teamId", team}, {"slot_id", slot}, {"role", role},
                          {"backend", "mgr"}, {"workspace", workspace.string()}};
      exec("INSERT INTO conversations(id, user_id, name, type, extra, status, created_at, updated_at) VALUES('" +
           conversation + "', '" + owner + "', '" + slot + "', 'acp', '" + extra.dump() + "', 'finished', 1, 1)");
      agents.push_back({{"slot_id", slot}, {"name", slot == "lead" ? "Lead" : "Mate"}, {"role", role},
                        {"conversation_id", conversation}, {"backend", "mgr"}, {"model", "m"}});
    }
    exec("INSERT INTO teams (id, user_id, name, workspace, agents, lead_agent_id, created_at, updated_at) VALUES ('" +
         team + "', '" + owner + "', 'Crew " + team + "', '" + workspace.string() + "', '" + agents.dump() +
         "', 'lead', 1, 1)");
  }

  void serve(std::map<std::string, std::optional<std::string>> extra_env = {}) {
    auto e = env();
    for (auto& [k, v] : extra_env) e[k] = v;
    server = testing::start_server({"--data-dir", data.string(), "--local"}, e);
    const auto p = server->wait_for_port();
    ASSERT_TRUE(p) << server->out();
    port = *p;
    listen();
  }
  // A fresh /ws client: one left unread for long is dropped by the server.
  void listen() {
    ws = std::make_unique<testing::Client>(port);
    ASSERT_TRUE(ws->websocket_subscribed(port, "/ws"));
  }
  testing::Reply call(const std::string& method, const std::string& path, const std::optional<std::string>& body = {},
                      const std::string& content_type = "application/json") {
    return testing::request(port, method, path, body, content_type);
  }
  static json body_of(const testing::Reply& r) { return json::parse(r.body, nullptr, false); }
  static std::string error_of(const testing::Reply& r) { return body_of(r).value("error", ""); }

  json next_event(const std::function<bool(const json&)>& wanted, const std::string& what = "such event") {
    return next_ws_event(*ws, wanted, what);
  }
  // The first event of each name, in whatever order they come.
  std::map<std::string, json> next_of_each(const std::set<std::string>& names) {
    std::map<std::string, json> seen;
    next_event(
        [&](const json& e) {
          const std::string name = e.value("name", "");
          if (names.contains(name) && !seen.contains(name)) seen[name] = e;
          return seen.size() == names.size();
        },
        "every one of the events");
    return seen;
  }
  json next_named(const std::string& name) {
    return next_event([&](const json& e) { return e.value("name", "") == name; }, name);
  }
  // Lines of the agents' request log with that method.
  std::vector<json> agent_requests(const std::string& method) {
    std::vector<json> out;
    std::istringstream lines(testing::read_file(agent_log));
    for (std::string line; std::getline(lines, line);) {
      auto j = json::parse(line, nullptr, false);
      if (j.is_object() && j.value("method", "") == method) out.push_back(j);
    }
    return out;
  }
  // The run state once the lead's turn has started.
  json wait_lead_running(const std::string& team) {
    json state;
    EXPECT_TRUE(eventually([&] {
      state = body_of(call("GET", "/api/teams/" + team + "/run-state"))["data"];
      for (const auto& s : state["slot_work"]) {
        if (s["slot_id"] == "lead" && s["active_turn_id"].is_string()) return true;
      }
      return false;
    })) << state.dump();
    return state;
  }

  fs::path workspace = dir.path() / "workspace";
  fs::path agent_log = dir.path() / "agent-requests.jsonl";
  std::uint16_t port = 0;
  std::unique_ptr<testing::Client> ws;
};

TEST_F(TeamRoutesServer, BodiesAtTheLimitAndTheRoutersAnswers) {
  add_member_agent();
  seed_team("t1");
  serve();
  // Exactly the limit is read and parsed (the padding is JSON blank space);
  // one byte more is refused before any reading.
  const std::string head = R"({"name":"Padded")";
  const std::string at_limit = head + std::string(http::kDefaultBodyLimit - head.size() - 1, ' ') + "}";
  ASSERT_EQ(at_limit.size(), http::kDefaultBodyLimit);
  const auto read = call("PATCH", "/api/teams/t1/name", at_limit);
  EXPECT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(one("SELECT name FROM teams WHERE id = 't1'"), "Padded");
  const auto over = call("PATCH", "/api/teams/t1/name", at_limit + " ");
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(error_of(over), "Request body is too large.");

  struct Case {
    const char* name;
    const char* method;
    std::string path;
    std::optional<std::string> body;
    std::string content_type;
    int status;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"put on a team", "PUT", "/api/teams/t1", std::nullopt, "", 405, "Method not allowed."},
      {"post on the options", "POST", "/api/teams/t1/conversations/t1-lead/config-options", "{}", "application/json",
       405, "Method not allowed."},
      {"patch on the session", "PATCH", "/api/teams/t1/session", "{}", "application/json", 405, "Method not allowed."},
      {"no JSON type", "POST", "/api/teams/t1/messages", R"({"content":"x"})", "text/plain", 415,
       "Unsupported media type."},
      {"both member keys", "POST", "/api/teams",
       R"({"name":"n","agents":[],"assistants":[]})", "application/json", 400, "Invalid JSON request body."},
      {"blank assistant id", "POST", "/api/teams",
       R"({"name":"n","assistants":[{"name":"A","role":"lead","model":"m","assistant_id":" "}]})",
       "application/json", 400, "Invalid JSON request body."},
      {"flat add without model", "POST", "/api/teams/t1/agents", R"({"name":"B","role":"teammate","assistant_id":"x"})",
       "application/json", 400, "Invalid JSON request body."},
      {"files as a text", "POST", "/api/teams/t1/agents/mate/messages", R"({"content":"x","files":"/a"})",
       "application/json", 400, "Invalid JSON request body."},
      // "assistants" alone is read: the service answers, not the reader.
      {"assistants alone", "POST", "/api/teams",
       R"({"name":"n","assistants":[{"name":"A","role":"lead","model":"m","assistant_id":"nobody"}]})",
       "application/json", 400, "Assistant is not available for team mode: nobody"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = call(c.method, c.path, c.body, c.content_type);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(error_of(r), c.error) << r.body;
    if (c.status == 405) {
      EXPECT_NE(r.head.find("llow:"), std::string::npos) << r.head;
    }
  }
  // No refusal stored or started anything.
  EXPECT_EQ(one("SELECT COUNT(*) FROM teams"), "1");
  EXPECT_EQ(one("SELECT COUNT(*) FROM mailbox"), "0");
  EXPECT_FALSE(agents_left());
}

TEST_F(TeamRoutesServer, ASeededTeamIsReadRenamedAndDeletedWithAllItHeld) {
  add_member_agent();
  seed_team("t1");
  seed_team("theirs", "someone-else");
  serve();
  const auto listed = call("GET", "/api/teams");
  ASSERT_EQ(listed.status, 200);
  const json teams = body_of(listed)["data"];
  ASSERT_EQ(teams.size(), 1u) << teams.dump();
  EXPECT_EQ(teams[0]["id"], "t1");
  EXPECT_EQ(teams[0]["leader_assistant_id"], "lead");
  EXPECT_EQ(teams[0]["assistants"][1]["backend"], "mgr");
  EXPECT_FALSE(teams[0]["assistants"][1].contains("assistant_id"));

  // Another user's team: 403 before anything starts.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/teams/theirs"}, {"POST", "/api/teams/theirs/session"},
           {"POST", "/api/teams/theirs/active-lease"}, {"DELETE", "/api/teams/theirs"}}) {
    const auto r = call(method, path);
    EXPECT_EQ(r.status, 403) << path << r.body;
    EXPECT_EQ(error_of(r), "Forbidden.");
  }
  const auto ghost = call("GET", "/api/teams/ghost");
  EXPECT_EQ(ghost.status, 404);
  EXPECT_EQ(error_of(ghost), "ghost");
  EXPECT_FALSE(agents_left());

  // An empty name is stored; the event names the team.
  EXPECT_EQ(call("PATCH", "/api/teams/t1/name", R"({"name":""})").status, 200);
  const json renamed = next_named("team.renamed");
  EXPECT_EQ(renamed["data"], (json{{"team_id", "t1"}, {"team_name", ""}}));
  EXPECT_EQ(one("SELECT name FROM teams WHERE id = 't1'"), "");

  // A member turn runs (its agent process is up), then the team goes.
  const auto ack = call("POST", "/api/teams/t1/messages", R"({"content":"hello"})");
  ASSERT_EQ(ack.status, 200) << ack.body;
  ASSERT_TRUE(eventually([&] { return agents_left(); }));
  exec("INSERT INTO team_tasks (id, team_id, subject, status, created_at, updated_at) "
       "VALUES ('task-1', 't1', 'Ship', 'pending', 1, 1)");
  const auto removed = call("DELETE", "/api/teams/t1");
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(body_of(removed), (json{{"success", true}}));
  const json gone = next_named("team.removed");
  EXPECT_EQ(gone["data"], (json{{"team_id", "t1"}}));
  const json changed = next_event([](const json& e) {
    return e.value("name", "") == "team.listChanged" && e["data"].value("action", "") == "removed";
  });
  EXPECT_EQ(changed["data"]["team_id"], "t1");
  EXPECT_EQ(one("SELECT COUNT(*) FROM teams WHERE id = 't1'"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM mailbox WHERE team_id = 't1'"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM team_tasks WHERE team_id = 't1'"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM conversations WHERE id LIKE 't1-%'"), "0");
  EXPECT_TRUE(eventually([&] { return !agents_left(); }));
  // The other user's team is untouched.
  EXPECT_EQ(one("SELECT COUNT(*) FROM conversations WHERE id LIKE 'theirs-%'"), "2");
}

TEST_F(TeamRoutesServer, AHeldTurnUnderTheRunCommandsAndTheSessionMode) {
  add_member_agent();
  seed_team("t1");
  seed_team("t2");
  serve();
  // A conversation that ran before keeps its ACP session state; a seed
  // writes the mode into it.
  exec("INSERT INTO acp_session (conversation_id, agent_source, agent_id, session_config) "
       "VALUES ('t2-lead', 'custom', 'mgr', '{}')");
  // Before any session: every member is seeded, no agent starts.
  EXPECT_EQ(call("POST", "/api/teams/t2/session-mode", R"({"mode":"code"})").status, 200);
  EXPECT_EQ(one("SELECT session_mode FROM teams WHERE id = 't2'"), "code");
  EXPECT_EQ(one("SELECT json_extract(extra, '$.session_mode') FROM conversations WHERE id = 't2-mate'"), "code");
  EXPECT_NE(one("SELECT session_config FROM acp_session WHERE conversation_id = 't2-lead'").find("code"),
            std::string::npos);
  EXPECT_FALSE(agents_left());
  // Options of another team's conversation are not this team's.
  const auto foreign_options = call("GET", "/api/teams/t1/conversations/t2-lead/config-options");
  EXPECT_EQ(foreign_options.status, 404);
  EXPECT_EQ(error_of(foreign_options), "t2-lead");

  // The lead's turn holds; the run state shows the live run.
  const auto ack = call("POST", "/api/teams/t1/messages", R"({"content":"HOLD until told"})");
  ASSERT_EQ(ack.status, 200) << ack.body;
  const json acked = body_of(ack)["data"];
  EXPECT_TRUE(acked["message_id"].is_string());
  const std::string run = acked["run"].value("team_run_id", "");
  const json state = wait_lead_running("t1");
  EXPECT_TRUE(state["session_generation"].is_string());
  EXPECT_EQ(state["active_run"]["team_run_id"], run);
  EXPECT_EQ(state["active_run"]["status"], "running");

  // The mode reaches the running lead and is answered once it confirmed.
  ASSERT_TRUE(eventually([&] { return !agent_requests("session/prompt").empty(); }));
  EXPECT_EQ(call("POST", "/api/teams/t1/session-mode", R"({"mode":"code"})").status, 200);
  const auto set = agent_requests("session/set_config_option");
  ASSERT_FALSE(set.empty());
  EXPECT_EQ(set.back()["params"]["configId"], "mode");
  EXPECT_EQ(set.back()["params"]["value"], "code");
  const auto options = call("GET", "/api/teams/t1/conversations/t1-lead/config-options");
  EXPECT_EQ(options.status, 200) << options.body;
  EXPECT_TRUE(body_of(options)["data"]["config_options"].is_array()) << options.body;

  // Cancelling the run stops the held turn and ends the run.
  listen();
  EXPECT_EQ(call("POST", "/api/teams/t1/runs/not-it/cancel", "{}").status, 400);
  const auto cancelled = call("POST", "/api/teams/t1/runs/" + run + "/cancel", R"({"reason":"enough"})");
  EXPECT_EQ(cancelled.status, 200) << cancelled.body;
  // The run ends as its work is withdrawn, before the turn is told to stop.
  auto events = next_of_each({"team.childTurnCancelled", "team.runCancelled"});
  const json turn = events["team.childTurnCancelled"].value("data", json::object());
  EXPECT_EQ(turn.value("slot_id", ""), "lead");
  EXPECT_EQ(turn.value("conversation_id", ""), "t1-lead");
  EXPECT_EQ(turn.value("status", ""), "cancelled");
  EXPECT_EQ(events["team.runCancelled"].value("data", json::object()).value("team_run_id", ""), run);
  EXPECT_TRUE(eventually([&] { return !agent_requests("session/cancel").empty(); }));
  EXPECT_TRUE(body_of(call("GET", "/api/teams/t1/run-state"))["data"]["active_run"].is_null());

  // A held teammate turn, paused: the lead hears of it.
  const auto to_mate = call("POST", "/api/teams/t1/agents/mate/messages", R"({"content":"HOLD this"})");
  ASSERT_EQ(to_mate.status, 200) << to_mate.body;
  const std::string second = body_of(to_mate)["data"]["run"].value("team_run_id", "");
  ASSERT_TRUE(eventually([&] {
    const json state = body_of(call("GET", "/api/teams/t1/run-state"))["data"];
    for (const auto& s : state["slot_work"]) {
      if (s["slot_id"] == "mate" && s["active_turn_id"].is_string()) return true;
    }
    return false;
  }));
  listen();
  const auto paused = call("POST", "/api/teams/t1/runs/" + second + "/agents/mate/pause", R"({"reason":"hold on"})");
  EXPECT_EQ(paused.status, 200) << paused.body;
  EXPECT_EQ(next_named("team.childTurnCancelled").value("data", json::object()).value("slot_id", ""), "mate");
  EXPECT_TRUE(eventually([&] {
    return one("SELECT COUNT(*) FROM mailbox WHERE team_id = 't1' AND to_agent_id = 'lead' AND from_agent_id = 'mate' "
               "AND content = 'hold on'") == "1";
  }));
  EXPECT_EQ(call("DELETE", "/api/teams/t1/session").status, 200);
  EXPECT_EQ(call("DELETE", "/api/teams/t1/session").status, 200);
}

TEST_F(TeamRoutesServer, LeasedMembersOutliveTheIdleScan) {
  add_member_agent();
  seed_team("t1");
  seed_team("t2");
  serve({{"KALVEX_IDLE_TIMEOUT_SECS", "1"}, {"KALVEX_TEAM_IDLE_TIMEOUT_SECS", "1"},
         {"KALVEX_IDLE_SCAN_INTERVAL_SECS", "1"}});
  // The lease needs no session.
  EXPECT_EQ(call("POST", "/api/teams/t1/active-lease").status, 200);
  EXPECT_EQ(call("POST", "/api/teams/ghost/active-lease").status, 404);
  for (const char* team : {"t1", "t2"}) {
    ASSERT_EQ(call("POST", std::string("/api/teams/") + team + "/messages", R"({"content":"hello"})").status, 200);
  }
  ASSERT_TRUE(eventually([&] { return agent_requests("session/prompt").size() >= 2; }));
  const auto live = [&](const char* team) {
    return body_of(call("GET", std::string("/api/teams/") + team + "/run-state"))["data"]["session_generation"].is_string();
  };
  // Both turns end at once; the idle scan then stops the team without a
  // lease, and the leased one stays through the following scans.
  EXPECT_TRUE(eventually([&] { return !live("t2"); }, std::chrono::seconds(30)));
  EXPECT_EQ(call("POST", "/api/teams/t1/active-lease").status, 200);
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(live("t1"));
  EXPECT_EQ(call("DELETE", "/api/teams/t1/session").status, 200);
}

}  // namespace
}  // namespace kalvex::app

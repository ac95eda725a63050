// The team service through the built server in local mode: a team created
// from the engine's generated assistant over POST /api/teams (the assistants'
// team catalogue as the program composes it), and teams of two and five
// seeded with sqlite3 (row, members, each member's binding) started, stopped,
// started again and changed, with the session events read on /ws and the
// members' tool-server port dialled before and after the stop; a teammate on
// the built-in engine removed while its turn waits on the scripted vendor.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>

#include "agents/engine_server.hpp"
#include "api-types/team_tools.hpp"
#include "kalvexcore/cmd_mcp_bridge.hpp"
#include "mcp_helper_support.hpp"

namespace kalvex::app {
namespace {

constexpr const char* kTeamOwner = "system_default_user";
constexpr const char* kEngineAssistantId = "bare:632f31d2";

// Whether something accepts a TCP connection on 127.0.0.1:port.
bool team_port_accepts(std::uint16_t port) { return testing::Client(port).connected(); }

class TeamServiceServer : public EngineServer {
 protected:
  void SetUp() override {
    EngineServer::SetUp();
    fs::create_directories(workspace);
  }
  void TearDown() override {
    if (server) stop();
  }

  void serve() {
    server = testing::start_server({"--data-dir", data.string(), "--local"}, engine_env());
    const auto p = server->wait_for_port();
    ASSERT_TRUE(p) << server->out();
    port = *p;
    ws = std::make_unique<testing::Client>(port);
    ASSERT_TRUE(ws->websocket_subscribed(port, "/ws"));
  }

  // A team with a lead "lead" and teammates "m1".."m<n-1>", each in its own
  // engine conversation bound to its slot; the lead is listed in `lead_at`.
  std::vector<std::string> seed_team(const std::string& team, int members, int lead_at = 0) {
    json agents = json::array();
    std::vector<std::string> slots;
    for (int i = 0; i < members; ++i) {
      const bool lead = i == lead_at;
      const std::string slot = lead ? "lead" : "m" + std::to_string(i);
      const std::string role = lead ? "lead" : "teammate";
      const std::string conversation = team + "-" + slot;
      const json extra = {{"teamId", team}, {"slot_id", slot}, {"role", role}, {"backend", "kalvexng"},
                          {"workspace", workspace.string()}};
      exec("INSERT INTO conversations(id, user_id, name, type, extra, status, created_at, updated_at) VALUES('" +
           conversation + "', '" + kTeamOwner + "', '" + slot + "', 'kalvexng', '" + extra.dump() +
           "', 'finished', 1, 1)");
      agents.push_back({{"slot_id", slot}, {"name", "Name " + slot}, {"role", role}, {"conversation_id", conversation},
                        {"backend", "kalvexng"}, {"model", "m"}});
      slots.push_back(slot);
    }
    exec("INSERT INTO teams (id, user_id, name, workspace, agents, lead_agent_id, created_at, updated_at) VALUES ('" +
         team + "', '" + kTeamOwner + "', 'Crew " + team + "', '" + workspace.string() + "', '" + agents.dump() +
         "', 'lead', 1, 1)");
    return slots;
  }

  testing::Reply call(const std::string& method, const std::string& path, const std::optional<std::string>& body = {}) {
    return testing::request(port, method, path, body, "application/json");
  }
  static json body_of(const testing::Reply& r) { return json::parse(r.body, nullptr, false); }

  // The session and member-runtime events of `team` up to one that `last`
  // accepts, as "session:status[/phase][#count]" and "runtime:<slot>:status".
  std::vector<std::string> session_events(const std::string& team, const std::function<bool(const json&)>& last) {
    std::vector<std::string> out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto frame = ws->read_text_frame();
      if (!frame) continue;
      const auto e = json::parse(*frame, nullptr, false);
      if (!e.is_object()) continue;
      const std::string name = e.value("name", "");
      const json& d = e["data"];
      if (!d.is_object() || d.value("team_id", "") != team) continue;
      if (name == "team.sessionStatusChanged") {
        std::string s = "session:" + d.value("status", "");
        if (d.contains("phase")) s += "/" + d["phase"].get<std::string>();
        if (d.contains("server_count")) s += "#" + std::to_string(d["server_count"].get<int>());
        out.push_back(std::move(s));
      } else if (name == "team.agentRuntimeStatusChanged") {
        out.push_back("runtime:" + d.value("slot_id", "") + ":" + d.value("status", ""));
      } else if (name.starts_with("team.")) {
        out.push_back(name);
      }
      if (last(e)) return out;
    }
    ADD_FAILURE() << "the events of " << team << " did not end; got " << json(out).dump();
    return out;
  }
  static bool is_session_end(const json& e) {
    return e.value("name", "") == "team.sessionStatusChanged" &&
           (e["data"].value("status", "") == "ready" || e["data"].value("status", "") == "failed");
  }
  json extra_of(const std::string& conversation) {
    const auto out = sqlite(db, "SELECT extra FROM conversations WHERE id = '" + conversation + "'");
    if (text::is_blank(out)) return json();
    return json::parse(json::parse(out)[0]["extra"].get<std::string>(), nullptr, false);
  }
  template <class Pred>
  static bool within_seconds(Pred pred, int seconds = 30) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return pred();
  }

  // A team "acp" of a lead and a teammate "m1" on the SDK agent fixture,
  // served and started, with each member's process started by a first turn:
  // the runtime token each process was started with, by conversation.
  std::map<std::string, std::string> start_sdk_pair() {
    const fs::path manager = fs::path(KALVEX_BINARY_DIR) / "kalvexcore-ai-agent" / "sdk-agent" / "manager-agent.mjs";
    EXPECT_TRUE(fs::exists(manager)) << manager;
    const fs::path launches = dir.path() / "launches.jsonl";
    add_program("mgr-agent", "exec node " + manager.string() + " " + marker() + " \"$@\"");
    const json agent_env = json::array({{{"name", "KALVEX_FIXTURE_LAUNCH_LOG"}, {"value", launches.string()}}});
    insert("mgr", "agent_type, agent_source, command, env", "'acp', 'custom', 'mgr-agent', '" + agent_env.dump() + "'");
    json agents = json::array();
    for (const std::string slot : {"lead", "m1"}) {
      const std::string role = slot == "lead" ? "lead" : "teammate";
      const json extra = {{"teamId", "acp"}, {"slot_id", slot}, {"role", role}, {"agent_id", "mgr"},
                          {"workspace", workspace.string()}};
      exec("INSERT INTO conversations(id, user_id, name, type, extra, status, created_at, updated_at) VALUES('acp-" +
           slot + "', '" + kTeamOwner + "', '" + slot + "', 'acp', '" + extra.dump() + "', 'finished', 1, 1)");
      agents.push_back({{"slot_id", slot}, {"name", "Name " + slot}, {"role", role}, {"conversation_id", "acp-" + slot},
                        {"backend", "acp"}, {"model", ""}});
    }
    exec("INSERT INTO teams (id, user_id, name, workspace, agents, lead_agent_id, created_at, updated_at) VALUES "
         "('acp', '" + std::string(kTeamOwner) + "', 'Crew acp', '" + workspace.string() + "', '" + agents.dump() +
         "', 'lead', 1, 1)");
    serve();
    const auto started = call("POST", "/api/teams/acp/session");
    EXPECT_EQ(started.status, 200) << started.body;
    session_events("acp", is_session_end);

    // A member's process starts with its first turn.
    for (const std::string slot : {"lead", "m1"}) {
      const auto sent = call("POST", "/api/teams/acp/agents/" + slot + "/messages", R"({"content":"echo hello"})");
      EXPECT_EQ(sent.status, 200) << sent.body;
    }
    std::map<std::string, std::string> tokens;
    within_seconds([&] {
      std::ifstream in(launches);
      for (std::string line; std::getline(in, line);) {
        const json launch = json::parse(line, nullptr, false);
        if (!launch.is_object()) continue;
        const json& env = launch["env"];
        if (env.contains("KALVEX_RUNTIME_TOKEN") && env.contains("KALVEX_CONVERSATION_ID"))
          tokens[env["KALVEX_CONVERSATION_ID"]] = env["KALVEX_RUNTIME_TOKEN"];
      }
      return tokens.size() == 2;
    });
    EXPECT_EQ(tokens.size(), 2u) << testing::read_file(launches);
    return tokens;
  }

  fs::path workspace = dir.path() / "workspace";
  std::uint16_t port = 0;
  std::unique_ptr<testing::Client> ws;
};

TEST_F(TeamServiceServer, ATeamOfTheEnginesGeneratedAssistantIsCreatedOverHttp) {
  serve();
  const json body = {{"name", "Writers"},
                     {"agents", json::array({{{"name", "Mate"}, {"role", "teammate"}, {"model", ""}, {"assistant_id", kEngineAssistantId}},
                                             {{"name", "Boss"}, {"role", "lead"}, {"model", ""}, {"assistant_id", kEngineAssistantId}}})}};
  const auto created = call("POST", "/api/teams", body.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  const json team = body_of(created)["data"];
  ASSERT_EQ(team["assistants"].size(), 2u);
  EXPECT_EQ(team["assistants"][0]["name"], "Boss");
  EXPECT_EQ(team["assistants"][0]["role"], "lead");
  EXPECT_EQ(team["assistants"][0]["assistant_backend"], "kalvexng");
  EXPECT_EQ(team["leader_assistant_id"], team["assistants"][0]["slot_id"]);
  const std::string id = team["id"];
  EXPECT_EQ(one("SELECT workspace_mode || '/' || (created_at = updated_at) FROM teams WHERE id = '" + id + "'"),
            "shared/1");
  for (const auto& member : team["assistants"]) {
    const json extra = extra_of(member["conversation_id"]);
    EXPECT_EQ(extra["teamId"], id);
    EXPECT_EQ(extra["slot_id"], member["slot_id"]);
    EXPECT_EQ(extra["assistant_id"], kEngineAssistantId);
    EXPECT_EQ(extra["workspace"], team["workspace"]);
  }

  // A builtin that starts disabled is listed by the assistants, not offered to teams.
  const std::string conversations = one("SELECT COUNT(*) FROM conversations");
  const json refused_body = {
      {"name", "No"}, {"agents", json::array({{{"name", "A"}, {"role", "lead"}, {"model", ""}, {"assistant_id", "word-creator"}}})}};
  const auto refused = call("POST", "/api/teams", refused_body.dump());
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(body_of(refused).value("error", ""), "Assistant is not available for team mode: word-creator");
  EXPECT_EQ(one("SELECT COUNT(*) FROM teams"), "1");
  EXPECT_EQ(one("SELECT COUNT(*) FROM conversations"), conversations);
}

TEST_F(TeamServiceServer, ASeededPairIsStartedStoppedAndStartedAgainWithAFreshToolServer) {
  seed_team("pair", 2, 1);
  serve();
  ASSERT_EQ(call("POST", "/api/teams/pair/session").status, 200);
  // The attaches start lead first; they end in either order.
  auto started = session_events("pair", is_session_end);
  ASSERT_EQ(started.size(), 9u) << json(started).dump();
  std::sort(started.begin() + 5, started.begin() + 7);
  EXPECT_EQ(started, (std::vector<std::string>{"session:starting/loading_team", "session:starting/starting_bridge",
                                               "session:starting/attaching_agents", "runtime:lead:pending",
                                               "runtime:m0:pending", "runtime:lead:ready", "runtime:m0:ready",
                                               "session:starting/recovering", "session:ready#2"}));
  const json first = extra_of("pair-lead")["team_mcp_stdio_config"];
  ASSERT_TRUE(first.is_object()) << extra_of("pair-lead").dump();
  EXPECT_EQ(extra_of("pair-m0")["team_mcp_stdio_config"]["token"], first["token"]);
  EXPECT_EQ(first["slot_id"], "lead");
  const auto bridge_port = first["port"].get<std::uint16_t>();
  EXPECT_TRUE(team_port_accepts(bridge_port));

  // A second start only reconciles.
  ASSERT_EQ(call("POST", "/api/teams/pair/session").status, 200);
  EXPECT_EQ(session_events("pair", is_session_end), (std::vector<std::string>{"session:ready"}));

  // Stopped: nothing listens on the members' port any more.
  ASSERT_EQ(call("DELETE", "/api/teams/pair/session").status, 200);
  EXPECT_TRUE(within_seconds([&] { return !team_port_accepts(bridge_port); }));

  // Started again: the nine events and another token.
  ASSERT_EQ(call("POST", "/api/teams/pair/session").status, 200);
  EXPECT_EQ(session_events("pair", is_session_end).size(), 9u);
  const json second = extra_of("pair-lead")["team_mcp_stdio_config"];
  EXPECT_NE(second["token"], first["token"]);
  EXPECT_TRUE(team_port_accepts(second["port"].get<std::uint16_t>()));

  EXPECT_EQ(call("POST", "/api/teams/ghost/session").status, 404);
}

TEST_F(TeamServiceServer, AFiveMemberTeamStartsLeadFirstAndLosesATeammateWhileLive) {
  const auto slots = seed_team("five", 5, 2);
  serve();
  ASSERT_EQ(call("POST", "/api/teams/five/session").status, 200);
  const auto events = session_events("five", is_session_end);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "session:ready#5") << json(events).dump();
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const std::string& e) { return e.ends_with(":ready"); }), 5)
      << json(events).dump();
  auto first_runtime =
      std::find_if(events.begin(), events.end(), [](const std::string& e) { return e.starts_with("runtime:"); });
  ASSERT_NE(first_runtime, events.end());
  EXPECT_EQ(*first_runtime, "runtime:lead:pending");

  // The lead stays; a teammate goes with its conversation; the lead is told.
  const auto lead_refused = call("DELETE", "/api/teams/five/agents/lead");
  EXPECT_EQ(lead_refused.status, 400);
  EXPECT_EQ(body_of(lead_refused).value("error", ""), "cannot remove the team lead");
  const auto removed = call("DELETE", "/api/teams/five/agents/m3");
  ASSERT_EQ(removed.status, 200) << removed.body;
  const auto after = session_events("five", [](const json& e) { return e.value("name", "") == "team.agentRemoved"; });
  EXPECT_EQ(after.back(), "team.agentRemoved") << json(after).dump();
  EXPECT_EQ(one("SELECT COUNT(*) FROM conversations WHERE id = 'five-m3'"), "0");
  EXPECT_EQ(one("SELECT json_array_length(agents) FROM teams WHERE id = 'five'"), "4");
  EXPECT_TRUE(within_seconds([&] {
    return one("SELECT COUNT(*) FROM mailbox WHERE team_id = 'five' AND to_agent_id = 'lead' AND from_agent_id = "
               "'team_system' AND content LIKE 'Teammate ''Name m3'' was removed from the team%'") == "1";
  }));
  EXPECT_TRUE(fs::is_directory(workspace));
  ASSERT_EQ(call("DELETE", "/api/teams/five/session").status, 200);
}

// The tool server of a session the built server started, spoken to by the
// official MCP SDK's Client over framed TCP with the port, token and slots
// that the members' conversations were given (tests/sdk/team-client.mjs of
// the team package).
TEST_F(TeamServiceServer, TheMembersToolServerAnswersTheSdkClientAsLeadAndTeammate) {
  seed_team("tools", 3);
  serve();
  ASSERT_EQ(call("POST", "/api/teams/tools/session").status, 200);
  session_events("tools", is_session_end);
  const json lead = extra_of("tools-lead")["team_mcp_stdio_config"];
  const json mate = extra_of("tools-m1")["team_mcp_stdio_config"];
  ASSERT_TRUE(lead.is_object() && mate.is_object());
  EXPECT_EQ(mate["slot_id"], "m1");
  auto call_step = [](const json& member, std::string name, json arguments) {
    return json{{"as", member["slot_id"]}, {"form", "tcp"}, {"op", "call"}, {"name", std::move(name)},
                {"arguments", std::move(arguments)}};
  };
  const json plan = {
      {"sdk_dir", std::string(KALVEX_BINARY_DIR) + "/kalvex-sdk/kalvex-mcp/mcp-peers"},
      {"http_port", 0},
      {"tcp_port", lead["port"]},
      {"token", lead["token"]},
      {"steps", json::array({{{"as", "lead"}, {"form", "tcp"}, {"op", "list"}},
                             {{"as", "m1"}, {"form", "tcp"}, {"op", "list"}},
                             call_step(mate, "team_members", json::object()),
                             call_step(mate, "team_task_create", {{"subject", "Check the build"}}),
                             call_step(mate, "team_rename_agent", {{"slot_id", "m2"}, {"new_name", "Zed"}}),
                             call_step(lead, "team_rename_agent", {{"slot_id", "m2"}, {"new_name", "Zed"}})})}};
  const fs::path plan_file = dir.path() / "plan.json";
  std::ofstream(plan_file) << plan.dump();
  const std::string out = command_output("timeout 60 node " + std::string(KALVEX_SOURCE_DIR) +
                                         "/kalvexcore-team/tests/sdk/team-client.mjs " + plan_file.string());
  const json r = json::parse(out, nullptr, false);
  ASSERT_TRUE(r.is_array() && r.size() == 6) << out;
  EXPECT_EQ(r[0]["tools"].size(), 10u);
  EXPECT_EQ(r[1]["tools"].size(), 7u);
  EXPECT_EQ(json::parse(r[2]["content"][0]["text"].get<std::string>()).size(), 3u);
  EXPECT_FALSE(r[3].value("isError", false)) << r[3].dump();
  EXPECT_EQ(one("SELECT subject FROM team_tasks WHERE team_id = 'tools'"), "Check the build");
  EXPECT_EQ(r[4]["structuredContent"]["code"], "permission_denied");
  EXPECT_FALSE(r[5].value("isError", false)) << r[5].dump();
  EXPECT_EQ(one("SELECT json_extract(agents, '$[2].name') FROM teams WHERE id = 'tools'"), "Zed");
  ASSERT_EQ(call("DELETE", "/api/teams/tools/session").status, 200);
}

TEST_F(TeamServiceServer, ATeammateRemovedWhileItsEngineTurnWaitsLeavesNoRunActive) {
  // The vendor answers the head of a stream and then nothing.
  Vendor vendor(dir.path(), json::array({json{{"chunks", json::array()}, {"after", "stall"}}}));
  add_provider("p1", vendor.base() + "/v1", "sk-team");
  serve();
  // Two engine conversations made by the server, then bound as a pair.
  const std::string lead = create_conversation(port, {{"workspace", workspace.string()}});
  const std::string mate = create_conversation(port, {{"workspace", workspace.string()}});
  ASSERT_FALSE(lead.empty() || mate.empty());
  json agents = json::array();
  for (const auto& [slot, conversation] : std::vector<std::pair<std::string, std::string>>{{"lead", lead}, {"m0", mate}}) {
    const std::string role = slot == "lead" ? "lead" : "teammate";
    exec("UPDATE conversations SET extra = json_set(extra, '$.teamId', 'eng', '$.slot_id', '" + slot + "', '$.role', '" +
         role + "', '$.backend', 'kalvexng') WHERE id = '" + conversation + "'");
    agents.push_back({{"slot_id", slot}, {"name", "Name " + slot}, {"role", role}, {"conversation_id", conversation},
                      {"backend", "kalvexng"}, {"model", "gpt-4o"}});
  }
  exec("INSERT INTO teams (id, user_id, name, workspace, agents, lead_agent_id, created_at, updated_at) VALUES ('eng', '" +
       std::string(kTeamOwner) + "', 'Engines', '" + workspace.string() + "', '" + agents.dump() + "', 'lead', 1, 1)");
  ASSERT_EQ(call("POST", "/api/teams/eng/session").status, 200);
  EXPECT_EQ(session_events("eng", is_session_end).back(), "session:ready#2");

  const auto sent = call("POST", "/api/teams/eng/agents/m0/messages", json{{"content", "work on it"}}.dump());
  ASSERT_EQ(sent.status, 200) << sent.body;
  json state;
  const auto mate_running = [&] {
    state = body_of(call("GET", "/api/teams/eng/run-state"))["data"];
    for (const auto& w : state["slot_work"])
      if (w["slot_id"] == "m0" && w["active_turn_id"].is_string()) return true;
    return false;
  };
  ASSERT_TRUE(within_seconds(mate_running)) << state.dump();
  ASSERT_TRUE(within_seconds([&] { return !vendor.requests().empty(); }));

  const auto removed = call("DELETE", "/api/teams/eng/agents/m0");
  ASSERT_EQ(removed.status, 200) << removed.body;
  state = body_of(call("GET", "/api/teams/eng/run-state"))["data"];
  EXPECT_TRUE(state["active_run"].is_null()) << state.dump();
  for (const auto& w : state["slot_work"]) {
    if (w["slot_id"] != "m0") continue;
    EXPECT_TRUE(w["active_turn_id"].is_null()) << state.dump();
    EXPECT_EQ(w["state"], "idle") << state.dump();
  }
  EXPECT_EQ(one("SELECT COUNT(*) FROM conversations WHERE id = '" + mate + "'"), "0");
  // The member's stream was given up (the vendor saw its client go).
  EXPECT_TRUE(within_seconds([&] {
    const auto r = testing::request(static_cast<std::uint16_t>(std::stoi(vendor.base().substr(vendor.base().rfind(':') + 1))),
                                    "GET", "/__closed");
    const auto closed = json::parse(dechunked(r.body), nullptr, false);
    return closed.is_array() && !closed.empty();
  }));
  ASSERT_EQ(call("DELETE", "/api/teams/eng/session").status, 200);
}

// kill -9 while the lead's answer to the team streams: after the restart, and
// the session's start that wakes the lead again, the lead keeps the text it
// had streamed so far (its rows closed), as a plain engine conversation does.
TEST_F(TeamServiceServer, TheLeadsStreamedTextOutlivesAKillDuringItsTurn) {
  // Thirty chunks of text, then the vendor neither ends nor closes the stream;
  // text rows are written every twentieth chunk.
  json chunks = json::array();
  std::string streamed;
  std::string flushed;
  for (int i = 0; i < 30; ++i) {
    const std::string piece = "piece-" + std::to_string(i) + " ";
    chunks.push_back(sse(delta_chunk({{"content", piece}})));
    streamed += piece;
    if (i < 20) flushed += piece;
  }
  const json stalled{{"chunks", chunks}, {"after", "stall"}};
  Vendor vendor(dir.path(), json::array({stalled, stalled, text_answer({"after the restart"})}));
  add_provider("p1", vendor.base() + "/v1", "sk-team");
  serve();
  const std::string plain = create_conversation(port, {{"workspace", workspace.string()}});
  const std::string lead = create_conversation(port, {{"workspace", workspace.string()}});
  const std::string mate = create_conversation(port, {{"workspace", workspace.string()}});
  ASSERT_FALSE(plain.empty() || lead.empty() || mate.empty());
  json agents = json::array();
  for (const auto& [slot, conversation] : std::vector<std::pair<std::string, std::string>>{{"lead", lead}, {"m0", mate}}) {
    const std::string role = slot == "lead" ? "lead" : "teammate";
    exec("UPDATE conversations SET extra = json_set(extra, '$.teamId', 'eng', '$.slot_id', '" + slot + "', '$.role', '" +
         role + "', '$.backend', 'kalvexng') WHERE id = '" + conversation + "'");
    agents.push_back({{"slot_id", slot}, {"name", "Name " + slot}, {"role", role}, {"conversation_id", conversation},
                      {"backend", "kalvexng"}, {"model", "gpt-4o"}});
  }
  exec("INSERT INTO teams (id, user_id, name, workspace, agents, lead_agent_id, created_at, updated_at) VALUES ('eng', '" +
       std::string(kTeamOwner) + "', 'Engines', '" + workspace.string() + "', '" + agents.dump() + "', 'lead', 1, 1)");
  ASSERT_EQ(call("POST", "/api/teams/eng/session").status, 200);
  EXPECT_EQ(session_events("eng", is_session_end).back(), "session:ready#2");

  // The assistant text a conversation holds: its left-side text rows, in order.
  const auto kept_text = [&](const std::string& c) {
    const auto out = sqlite(db, "SELECT content FROM messages WHERE conversation_id = '" + c +
                                    "' AND type = 'text' AND position = 'left' ORDER BY created_at");
    std::string text;
    if (text::is_blank(out)) return text;
    for (const auto& row : json::parse(out)) text += json::parse(row["content"].get<std::string>()).value("content", "");
    return text;
  };
  {
    Events events(port);
    send(port, plain, "go on");
    const auto sent = call("POST", "/api/teams/eng/messages", json{{"content", "go on"}}.dump());
    ASSERT_EQ(sent.status, 200) << sent.body;
    // Both streams are past their last chunk on /ws, and each has had its
    // first twenty chunks written.
    std::map<std::string, std::string> seen;
    const auto done = [&] { return seen[plain] == streamed && seen[lead] == streamed; };
    events.wait([&](const json& m) {
      for (const auto& c : {plain, lead}) {
        if (Events::is_stream(m, c) && m["data"]["type"] == "content") seen[c] += m["data"]["data"].value("content", "");
      }
      return done();
    });
    ASSERT_TRUE(done()) << json(seen).dump();
    ASSERT_TRUE(within_seconds([&] { return kept_text(plain) == flushed && kept_text(lead) == flushed; }))
        << kept_text(plain) << " / " << kept_text(lead);
  }
  server->signal(SIGKILL);
  ASSERT_TRUE(server->wait_exit(std::chrono::seconds(10)));
  server.reset();
  serve();
  ASSERT_EQ(call("POST", "/api/teams/eng/session").status, 200);
  session_events("eng", is_session_end);
  // The lead is woken again for the message it had not answered.
  ASSERT_TRUE(within_seconds([&] { return kept_text(lead) == flushed + "after the restart"; }, 60)) << kept_text(lead);
  EXPECT_EQ(kept_text(plain), flushed);
  for (const auto& c : {plain, lead}) {
    EXPECT_EQ(one("SELECT COUNT(*) FROM messages WHERE conversation_id = '" + c + "' AND status = 'work'"), "0") << c;
    EXPECT_EQ(one("SELECT COUNT(*) FROM messages WHERE conversation_id = '" + c + "' AND hidden = 1"), "0") << c;
  }
  ASSERT_EQ(call("DELETE", "/api/teams/eng/session").status, 200);
}

// A member agent on the SDK agent fixture gets its runtime token in its
// environment when its first turn starts its process; with it the runtime team-tools
// routes of the built server answer in its name, and a teammate is refused
// a lead-only tool.
TEST_F(TeamServiceServer, AMembersRuntimeTokenOpensTheRuntimeTeamToolRoutes) {
  auto tokens = start_sdk_pair();
  ASSERT_EQ(tokens.size(), 2u);

  auto runtime = [&](const std::string& method, const std::string& path, const std::string& conversation,
                     const std::string& token, std::optional<std::string> body = std::nullopt) {
    testing::Client c(port);
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                      "x-kalvexcore-user-id: " + std::string(kTeamOwner) + "\r\nx-kalvexcore-conversation-id: " +
                      conversation + "\r\nx-kalvexcore-runtime-token: " + token + "\r\n";
    if (body) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) + "\r\n";
    req += "\r\n" + body.value_or("");
    EXPECT_TRUE(c.send(req));
    const std::string text = c.read_until("\x01never");
    const auto at = text.find("\r\n\r\n");
    return std::pair{text.size() > 12 ? std::stoi(text.substr(9, 3)) : 0,
                     json::parse(at == std::string::npos ? "" : text.substr(at + 4), nullptr, false)};
  };
  const auto [ctx_status, ctx] = runtime("GET", "/api/runtime/team-tools/context", "acp-m1", tokens["acp-m1"]);
  EXPECT_EQ(ctx_status, 200) << ctx.dump();
  EXPECT_EQ(ctx["data"]["slot_id"], "m1");
  EXPECT_EQ(ctx["data"]["team_id"], "acp");
  const auto [members_status, members] = runtime("POST", "/api/runtime/team-tools/call", "acp-m1", tokens["acp-m1"],
                                                 R"({"tool":"team_members","arguments":{}})");
  EXPECT_EQ(members_status, 200) << members.dump();
  EXPECT_EQ(members["data"].size(), 2u);
  const auto [denied_status, denied] = runtime("POST", "/api/runtime/team-tools/call", "acp-m1", tokens["acp-m1"],
                                               R"({"tool":"team_spawn_agent","arguments":{"name":"X"}})");
  EXPECT_EQ(denied_status, 403);
  EXPECT_EQ(denied["error"]["message"], "Only Lead can use team_spawn_agent");
  // The lead's token is not the teammate's.
  const auto [swapped_status, swapped] = runtime("GET", "/api/runtime/team-tools/context", "acp-m1", tokens["acp-lead"]);
  EXPECT_EQ(swapped_status, 401);
  ASSERT_EQ(call("DELETE", "/api/teams/acp/session").status, 200);
}

// The team command line of the built program, run as each member of a live
// session with the runtime token that member's process was started with:
// the member's role decides the tools the server lists for it and the calls
// it may make, the roster is the team's whoever asks, and no token value
// reaches any output.
TEST_F(TeamServiceServer, TheTeamCommandLineActsAsTheMemberWhoseRuntimeTokenItCarries) {
  auto tokens = start_sdk_pair();
  ASSERT_EQ(tokens.size(), 2u);
  std::vector<testing::ProgramResult> runs;
  const auto team = [&](const std::string& conversation, std::vector<std::string> words,
                        std::optional<std::string> input = std::nullopt) {
    testing::RunOptions o;
    o.clear_environment = true;
    o.env = {{"KALVEX_BASE_URL", "http://127.0.0.1:" + std::to_string(port) + "/"},
             {"KALVEX_USER_ID", kTeamOwner},
             {"KALVEX_CONVERSATION_ID", conversation},
             {"KALVEX_RUNTIME_TOKEN", tokens.at(conversation)}};
    o.stdin_text = std::move(input);
    words.insert(words.begin(), "team");
    runs.push_back(testing::run_program_with(words, o));
    return std::pair{runs.back(), json::parse(runs.back().out, nullptr, false)};
  };
  // The roster comes as the tool's result; it may be carried as its JSON text.
  const auto roster_of = [](const json& envelope) {
    const json& data = envelope["data"];
    return data.is_string() ? json::parse(data.get<std::string>(), nullptr, false) : data;
  };

  const std::vector<std::pair<std::string, api::TeamToolRole>> members = {{"acp-lead", api::TeamToolRole::Lead},
                                                                          {"acp-m1", api::TeamToolRole::Teammate}};
  for (const auto& [conversation, role] : members) {
    SCOPED_TRACE(conversation);
    const auto [context_run, context] = team(conversation, {"context"});
    EXPECT_EQ(context_run.status, 0) << context_run.err;
    EXPECT_EQ(context["data"]["conversation_id"], conversation) << context_run.out;
    EXPECT_EQ(context["data"]["role"], std::string(kalvex::enum_text(role)));
    std::vector<std::string> allowed;
    for (const auto& d : api::team_tool_descriptors_for_role(role)) allowed.push_back(d.name);
    EXPECT_EQ(context["data"]["allowed_tools"], json(allowed));

    const auto [members_run, listed] = team(conversation, {"members"});
    EXPECT_EQ(members_run.status, 0) << members_run.err;
    EXPECT_EQ(members_run.err, "");
    EXPECT_EQ(listed["success"], true) << members_run.out;
    EXPECT_EQ(listed["meta"]["command"], "team call");
    std::vector<std::string> roster;
    for (const auto& m : roster_of(listed)) roster.push_back(m.value("slot_id", "") + ":" + m.value("role", ""));
    EXPECT_EQ(roster, (std::vector<std::string>{"lead:lead", "m1:teammate"})) << members_run.out;
  }
  ASSERT_LT(api::team_tool_descriptors_for_role(api::TeamToolRole::Teammate).size(),
            api::team_tool_descriptors_for_role(api::TeamToolRole::Lead).size());

  // A call each: the teammate's lead-only call is the server's refusal, its
  // message reaches the lead, and the lead's task lands on the board.
  const auto [refused_run, refused] =
      team("acp-m1", {"spawn-agent"}, R"({"assistant_id":"no-such-assistant","name":"Third"})");
  EXPECT_EQ(refused_run.status, 3);
  EXPECT_EQ(refused_run.err, "TEAM_CLI_HTTP_STATUS_ERROR command=team status=403 Forbidden: runtime bridge returned "
                             "non-success status\n");
  EXPECT_EQ(refused["error"]["message"], "Only Lead can use team_spawn_agent") << refused_run.out;
  const auto [sent_run, sent] = team("acp-m1", {"send-message"}, R"({"to":"lead","message":"from m1"})");
  EXPECT_EQ(sent_run.status, 0) << sent_run.out << sent_run.err;
  EXPECT_EQ(sent["success"], true);
  EXPECT_TRUE(within_seconds([&] {
    return one("SELECT COUNT(*) FROM mailbox WHERE team_id = 'acp' AND to_agent_id = 'lead' AND from_agent_id = 'm1' "
               "AND content = 'from m1'") == "1";
  })) << sent_run.out;
  const auto [created_run, created] = team("acp-lead", {"task", "create"}, R"({"subject":"write the plan"})");
  EXPECT_EQ(created_run.status, 0) << created_run.out << created_run.err;
  const auto [board_run, board] = team("acp-m1", {"task", "list"});
  EXPECT_EQ(board_run.status, 0) << board_run.err;
  EXPECT_NE(board_run.out.find("write the plan"), std::string::npos) << board_run.out;

  for (const auto& run : runs) {
    for (const auto& [conversation, token] : tokens) {
      ASSERT_FALSE(token.empty());
      EXPECT_EQ(run.out.find(token), std::string::npos) << run.out;
      EXPECT_EQ(run.err.find(token), std::string::npos) << run.err;
    }
  }
  ASSERT_EQ(call("DELETE", "/api/teams/acp/session").status, 200);
}

// The members reach the live team tool server through both helper commands
// with the configuration the session wrote into their conversations: each
// sees the tools of its role, every tool is called once, a wrong token is
// refused, and no helper process is left.
TEST_F(TeamServiceServer, MembersReachTheLiveToolServerThroughBothHelpers) {
  seed_team("live", 2, 0);
  serve();
  ASSERT_EQ(call("POST", "/api/teams/live/session").status, 200);
  (void)session_events("live", is_session_end);
  const json lead = extra_of("live-lead")["team_mcp_stdio_config"];
  const json mate = extra_of("live-m1")["team_mcp_stdio_config"];
  ASSERT_TRUE(lead.is_object() && mate.is_object());
  EXPECT_EQ(fs::path(lead["binary_path"].get<std::string>()), testing::program_path());
  const int tool_port = lead["port"].get<int>();

  const auto names_of = [](const json& list) {
    std::vector<std::string> out;
    if (!list.contains("result")) {
      ADD_FAILURE() << list.dump();
      return out;
    }
    for (const auto& t : list.at("result").at("tools")) out.push_back(t.at("name"));
    return out;
  };
  std::vector<std::string> all;
  for (const auto& d : api::team_tool_descriptors()) all.push_back(d.name);
  std::vector<std::string> open_to_all;
  for (const auto& d : api::team_tool_descriptors_for_role(api::TeamToolRole::Teammate)) open_to_all.push_back(d.name);
  ASSERT_LT(open_to_all.size(), all.size());

  // The stdio server: the list by role, then every tool once as the teammate.
  testing::StdioSession as_lead(tool_port, lead["token"], lead["slot_id"]);
  as_lead.initialize();
  EXPECT_EQ(names_of(as_lead.request("tools/list")), all);
  testing::StdioSession as_mate(tool_port, mate["token"], mate["slot_id"]);
  as_mate.initialize();
  EXPECT_EQ(names_of(as_mate.request("tools/list")), open_to_all);
  const json members = as_mate.call("team_members", json::object());
  EXPECT_EQ(members["result"]["isError"], false) << members.dump();
  const std::string roster = members["result"]["content"][0].value("text", "");
  EXPECT_NE(roster.find("\"lead\""), std::string::npos) << roster;
  const std::vector<std::pair<std::string, json>> calls = {
      {"team_send_message", {{"to", "lead"}, {"message", "hello from m1"}}},
      {"team_task_create", {{"subject", "write the plan"}}},
      {"team_task_update", {{"task_id", "no-such-task"}, {"status", "completed"}}},
      {"team_task_list", json::object()},
      {"team_list_assistants", json::object()},
      {"team_describe_assistant", {{"assistant_id", "no-such-assistant"}}},
      {"team_spawn_agent", {{"name", "Third"}, {"assistant_id", "no-such-assistant"}}},
      {"team_rename_agent", {{"slot_id", "m1"}, {"new_name", "Renamed"}}},
      {"team_shutdown_agent", {{"slot_id", "m1"}}},
  };
  for (const auto& [tool, arguments] : calls) {
    SCOPED_TRACE(tool);
    const json answer = as_mate.call(tool, arguments);
    ASSERT_TRUE(answer.contains("result")) << answer.dump();  // never a protocol error
    const bool lead_only = std::find(open_to_all.begin(), open_to_all.end(), tool) == open_to_all.end();
    if (lead_only) {
      EXPECT_EQ(answer["result"]["isError"], true);
      EXPECT_EQ(answer["result"]["structuredContent"]["domainCode"], "permission_denied") << answer.dump();
    }
  }
  const json board = as_mate.call("team_task_list", json::object());
  EXPECT_NE(board["result"]["content"][0].value("text", "").find("write the plan"), std::string::npos) << board.dump();

  // A wrong token: the list is refused, a call names the tool server's code.
  testing::StdioSession stranger(tool_port, "not-the-token", "m1");
  stranger.initialize();
  EXPECT_EQ(stranger.request("tools/list")["error"]["code"], -32603);
  EXPECT_EQ(stranger.call("team_members", json::object())["result"]["structuredContent"]["upstreamCode"], -32600);

  // The bridge: the lead's own "initialize" authenticates the one connection.
  testing::InteractiveProgram::Options o;
  o.env = testing::team_mcp_env(tool_port, lead["token"], lead["slot_id"]);
  testing::InteractiveProgram bridge({"mcp-bridge"}, o);
  bridge.write(cmd_mcp_bridge::stdio_frame(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"));
  bridge.write(cmd_mcp_bridge::stdio_frame(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"));
  // Two frames back; the second body is the list.
  const auto bodies = [&] {
    std::vector<json> out;
    std::string_view rest = bridge.out();
    while (true) {
      const auto head = rest.find("\r\n\r\n");
      if (head == std::string_view::npos || !rest.starts_with("Content-Length: ")) break;
      const auto n = std::stoul(std::string(rest.substr(16, head - 16)));
      if (rest.size() < head + 4 + n) break;
      out.push_back(json::parse(rest.substr(head + 4, n)));
      rest.remove_prefix(head + 4 + n);
    }
    return out;
  };
  EXPECT_TRUE(bridge.read_until([&](const std::string&) { return bodies().size() >= 2; }));
  const auto answers = bodies();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["result"]["serverInfo"]["name"], "kalvexcore-team-mcp");
  EXPECT_EQ(names_of(answers[1]), all);
  bridge.close_stdin();
  EXPECT_EQ(bridge.wait(), 0);

  for (auto* s : {&as_lead, &as_mate, &stranger}) {
    s->program().close_stdin();
    EXPECT_EQ(s->program().wait(), 0);
  }
  // The team command line against the real runtime routes: a token the server never issued.
  testing::RunOptions cli;
  cli.clear_environment = true;
  cli.env = {{"KALVEX_BASE_URL", "http://127.0.0.1:" + std::to_string(port)},
             {"KALVEX_USER_ID", kTeamOwner},
             {"KALVEX_CONVERSATION_ID", "live-m1"},
             {"KALVEX_RUNTIME_TOKEN", "never-issued"}};
  const auto refused = testing::run_program_with({"team", "members"}, cli);
  EXPECT_EQ(refused.status, 3);
  EXPECT_EQ(refused.err, "TEAM_CLI_HTTP_STATUS_ERROR command=team status=401 Unauthorized: runtime bridge returned "
                         "non-success status\n");
  const json envelope = json::parse(refused.out, nullptr, false);
  EXPECT_EQ(envelope["error"]["code"], "runtime_auth_failed") << refused.out;
  EXPECT_EQ(envelope["meta"]["command"], "team call");

  ASSERT_EQ(call("DELETE", "/api/teams/live/session").status, 200);
  // No helper of this team is left (other tests may run helpers of their own meanwhile).
  for (const pid_t pid : processes_with(testing::program_path().string() + std::string(1, '\0') + "mcp-")) {
    const std::string environ_text = testing::read_file("/proc/" + std::to_string(pid) + "/environ");
    EXPECT_EQ(environ_text.find(lead["token"].get<std::string>()), std::string::npos) << pid;
  }
}

}  // namespace
}  // namespace kalvex::app

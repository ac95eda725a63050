// Black-box tests of sending and of whole turns through the built server in
// local mode: the ACP agent on the official SDK answers (behind a wrapper on
// the server's PATH), a `ws` client on /ws sees what the clients see, and the
// rows are read back with the sqlite3 CLI.
#include "agents/agent_server.hpp"
#include "http_test_support.hpp"

#include <functional>
#include <sstream>

namespace kalvex::app {
namespace {

using http::test::NodeWsClient;

// One realtime envelope as the client received it: its name, its data and
// the frame's text (the order of keys on the wire).
struct Seen {
  std::string name;
  json data;
  std::string text;
};

class ConversationTurns : public AgentServer {
 protected:
  void SetUp() override {
    if (auto missing = http::test::ensure_node_ws()) GTEST_SKIP() << *missing;
    AgentServer::SetUp();
    ASSERT_TRUE(fs::exists(kSdkAgent)) << kSdkAgent;
    const auto wrapper = add_sdk_wrapper();
    insert("sdk", "agent_type, agent_source, command, env",
           "'acp', 'custom', '" + wrapper.string() + "', '[{\"name\":\"SDK_FIXTURE_MODE\",\"value\":\"ok\"}]'");
    fs::create_directories(workspace);
    add_conversation("c1", R"({"agent_id":"sdk","workspace":")" + workspace.string() + R"("})");
  }
  void TearDown() override {
    if (server) stop();
    // Every agent the server started went with it.
    EXPECT_FALSE(agents_left());
  }

  void add_conversation(const std::string& id, const std::string& extra) {
    exec("INSERT INTO conversations(id, user_id, name, type, extra, status, created_at, updated_at) VALUES('" + id +
         "', 'system_default_user', 'name of " + id + "', 'acp', '" + extra + "', 'pending', 1000, 1000)");
  }

  std::unique_ptr<NodeWsClient> connect(std::uint16_t port) {
    auto ws = std::make_unique<NodeWsClient>("ws://127.0.0.1:" + std::to_string(port) + "/ws", "[]");
    EXPECT_TRUE(ws->wait_for("\"open\""));
    return ws;
  }
  static testing::Reply send(std::uint16_t port, const std::string& conversation, const json& body) {
    return request(port, "POST", "/api/conversations/" + conversation + "/messages", body.dump());
  }

  // Envelopes up to and including the "turn.completed" of `turn_id`.
  static std::vector<Seen> until_completed(NodeWsClient& ws, const std::string& turn_id) {
    std::vector<Seen> out;
    while (auto line = ws.next_line(std::chrono::seconds(30))) {
      const auto event = json::parse(*line);
      if (event.value("event", "") != "message") continue;
      const std::string text = event["data"];
      const auto envelope = json::parse(text);
      // The start-up preparation of the managed runtime reports on the same
      // channel at any moment; it is no part of a turn's order.
      if (envelope.value("name", "") == "runtime.statusChanged") continue;
      out.push_back({envelope["name"], envelope["data"], text});
      if (out.back().name == "turn.completed" && out.back().data.value("turn_id", "") == turn_id) break;
    }
    return out;
  }
  static std::vector<Seen> named(const std::vector<Seen>& seen, std::string_view name) {
    std::vector<Seen> out;
    for (const auto& s : seen)
      if (s.name == name) out.push_back(s);
    return out;
  }
  // The text of every "content" the relay published.
  static std::string streamed_text(const std::vector<Seen>& seen) {
    std::string out;
    for (const auto& s : named(seen, "message.stream"))
      if (s.data["type"] == "content") out += s.data["data"]["content"].get<std::string>();
    return out;
  }
  json messages(const std::string& conversation) {
    const auto out = sqlite(db, "SELECT id, msg_id, type, content, position, status, hidden FROM messages WHERE "
                                "conversation_id='" + conversation + "' ORDER BY created_at, rowid");
    return text::is_blank(out) ? json::array() : json::parse(out);
  }

  fs::path workspace = dir.path() / "workspace";
};

TEST_F(ConversationTurns, AStreamedTurnReachesTheClientsInOrderIsStoredAndCompletesOnce) {
  const auto port = start();
  auto ws = connect(port);

  const auto accepted = send(port, "c1", {{"content", "stream"}});
  ASSERT_EQ(accepted.status, 202) << accepted.body;
  const json answer = data_of(accepted);
  const std::string msg_id = answer["msg_id"];
  const std::string turn_id = answer["turn_id"];
  EXPECT_EQ(msg_id.size(), 8u);
  EXPECT_FALSE(turn_id.empty());
  EXPECT_TRUE(answer["runtime"].is_object()) << accepted.body;

  const auto seen = until_completed(*ws, turn_id);
  ASSERT_FALSE(seen.empty());
  ASSERT_EQ(seen.back().name, "turn.completed") << "the turn never completed";

  // The user's message comes first, with exactly its keys, sorted.
  ASSERT_EQ(seen.front().name, "message.userCreated");
  const auto& created = seen.front().data;
  std::vector<std::string> keys;
  for (const auto& [k, v] : created.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"content", "conversation_id", "created_at", "hidden", "msg_id", "position",
                                            "status"}));
  EXPECT_EQ(created["content"], "stream");
  EXPECT_EQ(created["msg_id"], msg_id);
  EXPECT_EQ(created["conversation_id"], "c1");
  EXPECT_EQ(created["position"], "right");

  // The agent's answer, as the relay republished it.
  const auto streams = named(seen, "message.stream");
  std::vector<std::string> types;
  for (const auto& s : streams) {
    EXPECT_EQ(s.data["conversation_id"], "c1") << s.text;
    EXPECT_EQ(s.data["turn_id"], turn_id) << s.text;
    EXPECT_EQ(s.data["hidden"], false) << s.text;
    // Keys on the wire are sorted and snake case.
    EXPECT_EQ(s.text.find("\"data\":{\"conversation_id\""), s.text.find("\"data\":{")) << s.text;
    EXPECT_EQ(s.text.find("toolCallId"), std::string::npos) << s.text;
    types.push_back(s.data["type"]);
  }
  // "Hel" and "lo" come as two events, or as one when they reached the relay
  // together (adjacent deltas of a message are merged there).
  std::vector<std::string> answer_types;
  for (const auto& t : types)
    if ((t == "content" || t == "thinking" || t == "acp_tool_call" || t == "plan" || t == "finish") &&
        !(t == "content" && !answer_types.empty() && answer_types.back() == "content"))
      answer_types.push_back(t);
  EXPECT_EQ(answer_types, (std::vector<std::string>{"content", "thinking", "thinking", "acp_tool_call",
                                                    "acp_tool_call", "plan", "finish"}))
      << ::testing::PrintToString(types);
  ASSERT_GE(streams.size(), 8u);
  auto first_of = [&](std::string_view type, int nth = 0) -> const Seen& {
    for (const auto& s : streams)
      if (s.data["type"] == type && nth-- == 0) return s;
    static const Seen none;
    return none;
  };
  // The reply's first text segment takes the message id the client was
  // given for the reply; thinking gets an id of its own and ends "done".
  const std::string reply = first_of("content").data["msg_id"];
  EXPECT_EQ(reply.size(), 8u);
  EXPECT_NE(reply, msg_id);
  std::string hello;
  for (const auto& st : streams)
    if (st.data["type"] == "content" && !st.data.contains("replace")) {
      EXPECT_EQ(st.data["msg_id"], reply);
      hello += st.data["data"]["content"].get<std::string>();
    }
  EXPECT_EQ(hello, "Hello");
  const std::string thought = first_of("thinking").data["msg_id"];
  EXPECT_NE(thought, reply);
  EXPECT_EQ(first_of("thinking", 1).data["msg_id"], thought);
  EXPECT_EQ(first_of("thinking", 1).data["data"]["status"], "done");
  EXPECT_EQ(first_of("acp_tool_call").data["data"]["update"]["tool_call_id"], "call-1");
  EXPECT_EQ(first_of("finish").data["msg_id"], reply);

  const auto& completed = seen.back().data;
  EXPECT_EQ(completed["conversation_id"], "c1");
  EXPECT_EQ(completed["status"], "finished");
  EXPECT_EQ(completed["canSendMessage"], true);
  EXPECT_EQ(named(seen, "turn.completed").size(), 1u);

  // Stored: the user's message, the text, the thinking block and the one
  // tool call row, all in this conversation.
  const auto rows = messages("c1");
  std::map<std::string, json> by_id;
  for (const auto& r : rows) by_id[r["id"]] = r;
  ASSERT_TRUE(by_id.contains(msg_id)) << rows.dump();
  EXPECT_EQ(by_id[msg_id]["content"], R"({"content":"stream"})");
  EXPECT_EQ(by_id[msg_id]["position"], "right");
  ASSERT_TRUE(by_id.contains(reply)) << rows.dump();
  EXPECT_EQ(by_id[reply]["type"], "text");
  EXPECT_EQ(by_id[reply]["content"], R"({"content":"Hello"})");
  EXPECT_EQ(by_id[reply]["status"], "finish");
  ASSERT_TRUE(by_id.contains(thought)) << rows.dump();
  EXPECT_EQ(by_id[thought]["type"], "thinking");
  EXPECT_EQ(json::parse(by_id[thought]["content"].get<std::string>())["content"], "pondering");
  ASSERT_TRUE(by_id.contains("call-1")) << rows.dump();
  EXPECT_EQ(by_id["call-1"]["type"], "acp_tool_call");
  EXPECT_EQ(by_id["call-1"]["status"], "finish");
  EXPECT_EQ(sqlite(db, "SELECT status FROM conversations WHERE id='c1'"), "[{\"status\":\"finished\"}]\n");

  // The claim is free again: the next message is accepted, stored as sent
  // and answered.
  const auto next = send(port, "c1", {{"content", " hi "}});
  ASSERT_EQ(next.status, 202) << next.body;
  const std::string next_turn = data_of(next)["turn_id"];
  EXPECT_NE(next_turn, turn_id);
  const auto second = until_completed(*ws, next_turn);
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second.back().name, "turn.completed");
  EXPECT_EQ(streamed_text(second), "echo: hi ");
  const std::string next_id = data_of(next)["msg_id"];
  EXPECT_EQ(sqlite(db, "SELECT content FROM messages WHERE id='" + next_id + "'"),
            "[{\"content\":\"{\\\"content\\\":\\\" hi \\\"}\"}]\n");
}


TEST_F(ConversationTurns, SendRefusalsOneTurnAtATimeAndCancel) {
  add_conversation("team", R"({"agent_id":"sdk","teamId":"t1"})");
  const auto port = start();
  auto ws = connect(port);

  struct Case {
    std::string conversation;
    json body;
    int status;
    std::string error;
  };
  const std::vector<Case> refused = {
      {"c1", {{"content", " \n\t "}}, 400, "Message content must not be empty"},
      {"c1", {{"files", json::array()}}, 400, ""},
      {"nope", {{"content", "hi"}}, 404, "Conversation nope not found"},
      {"team", {{"content", "hi"}}, 403, "Forbidden."},
  };
  for (const auto& c : refused) {
    const auto r = send(port, c.conversation, c.body);
    EXPECT_EQ(r.status, c.status) << c.conversation << " " << c.body.dump() << ": " << r.body;
    const auto doc = json::parse(r.body, nullptr, false);
    EXPECT_EQ(doc.value("success", true), false) << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(doc.value("error", ""), c.error) << r.body;
    }
  }
  // Nothing of a refused send was stored.
  EXPECT_EQ(messages("c1").size(), 0u);
  EXPECT_EQ(messages("team").size(), 0u);

  // One turn at a time: the agent keeps its answer open until cancelled.
  const auto first = send(port, "c1", {{"content", "wait"}});
  ASSERT_EQ(first.status, 202) << first.body;
  const std::string turn_id = data_of(first)["turn_id"];
  ASSERT_TRUE(ws->wait_for("working", std::chrono::seconds(30))) << "the agent never started answering";
  const auto busy = send(port, "c1", {{"content", "again"}});
  EXPECT_EQ(busy.status, 409) << busy.body;
  EXPECT_EQ(json::parse(busy.body).value("error", ""), "conversation c1 is already running") << busy.body;

  // A cancel naming another turn changes nothing and answers the runtime.
  const auto other = request(port, "POST", "/api/conversations/c1/cancel", R"({"turn_id":"turn_other"})");
  ASSERT_EQ(other.status, 200) << other.body;
  EXPECT_EQ(data_of(other)["runtime"]["turn_id"], turn_id) << other.body;
  EXPECT_EQ(data_of(other)["runtime"]["can_send_message"], false) << other.body;

  // The right one: the agent hears it and ends its answer; it stays alive
  // for the next message, which is stored and runs at once.
  const auto cancelled = request(port, "POST", "/api/conversations/c1/cancel", json{{"turn_id", turn_id}}.dump());
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  EXPECT_TRUE(data_of(cancelled)["runtime"].is_object()) << cancelled.body;
  const auto seen = until_completed(*ws, turn_id);
  ASSERT_FALSE(seen.empty());
  ASSERT_EQ(seen.back().name, "turn.completed");
  const auto agents = processes_with(marker());
  EXPECT_EQ(agents.size(), 1u);

  const auto after = send(port, "c1", {{"content", "after"}});
  ASSERT_EQ(after.status, 202) << after.body;
  const auto next = until_completed(*ws, data_of(after)["turn_id"]);
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(next.back().name, "turn.completed");
  EXPECT_EQ(streamed_text(next), "echo:after");
  EXPECT_EQ(processes_with(marker()), agents);  // the same agent answered
  const auto rows = messages("c1");
  bool stored = false;
  for (const auto& r : rows) stored = stored || r["content"] == R"({"content":"after"})";
  EXPECT_TRUE(stored) << rows.dump();
}

TEST_F(ConversationTurns, TaskOptionsThatCannotBeBuiltEndTheTurnWithOneTip) {
  add_conversation("c2", R"({"agent_source":"custom"})");
  const auto port = start();
  auto ws = connect(port);

  const auto accepted = send(port, "c2", {{"content", "hello"}});
  ASSERT_EQ(accepted.status, 202) << accepted.body;
  const std::string turn_id = data_of(accepted)["turn_id"];
  const auto seen = until_completed(*ws, turn_id);
  ASSERT_FALSE(seen.empty());
  ASSERT_EQ(seen.back().name, "turn.completed");
  EXPECT_EQ(seen.front().name, "message.userCreated");
  const auto tips = named(seen, "message.stream");
  ASSERT_EQ(tips.size(), 1u);
  EXPECT_EQ(tips[0].data["type"], "tips");
  EXPECT_EQ(tips[0].data["turn_id"], turn_id);
  EXPECT_EQ(tips[0].data["data"]["code"], "BAD_REQUEST") << tips[0].text;
  EXPECT_EQ(tips[0].data["data"]["source"], "send_failed") << tips[0].text;
  EXPECT_EQ(tips[0].data["data"]["details"], "ACP non-builtin agent requires agent_id in extra") << tips[0].text;
  const auto& runtime = seen.back().data["runtime"];
  EXPECT_EQ(runtime["state"], "idle") << runtime.dump();
  EXPECT_EQ(runtime["can_send_message"], true) << runtime.dump();

  // Stored: the user's message and the tip; no agent was started.
  const auto rows = messages("c2");
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  EXPECT_EQ(rows[1]["type"], "tips");
  EXPECT_FALSE(agents_left());

  const auto ensured = request(port, "POST", "/api/conversations/c2/runtime/ensure", "{}");
  EXPECT_EQ(ensured.status, 400) << ensured.body;
  EXPECT_EQ(json::parse(ensured.body).value("error", ""), "ACP non-builtin agent requires agent_id in extra");
}

TEST_F(ConversationTurns, TheAgentRunsInTheWorkspaceWithTheConversationsVariables) {
  const fs::path launches = dir.path() / "launches.jsonl";
  const fs::path requests = dir.path() / "requests.jsonl";
  const auto wrapper = add_program("manager-wrapper", "exec node " + (kSdkAgent.parent_path() / "manager-agent.mjs").string() +
                                                          " " + marker() + " \"$@\"");
  insert("mgr", "agent_type, agent_source, command, env",
         "'acp', 'custom', '" + wrapper.string() + "', '[{\"name\":\"KALVEX_FIXTURE_LAUNCH_LOG\",\"value\":\"" +
             launches.string() + "\"},{\"name\":\"KALVEX_FIXTURE_LOG\",\"value\":\"" + requests.string() + "\"}]'");
  add_conversation("c3", R"({"agent_id":"mgr","workspace":")" + workspace.string() + R"("})");
  const auto port = start();
  auto ws = connect(port);
  const auto accepted = send(port, "c3", {{"content", "echo me"}});
  ASSERT_EQ(accepted.status, 202) << accepted.body;
  ASSERT_EQ(until_completed(*ws, data_of(accepted)["turn_id"]).back().name, "turn.completed");

  const auto text = testing::read_file(launches);
  ASSERT_FALSE(text.empty());
  const auto launch = json::parse(text.substr(0, text.find('\n')));
  const auto& env = launch["env"];
  EXPECT_EQ(env.value("KALVEX_CONVERSATION_ID", ""), "c3") << env.dump();
  EXPECT_EQ(env.value("KALVEX_USER_ID", ""), "system_default_user") << env.dump();
  EXPECT_EQ(env.value("KALVEX_BASE_URL", ""), "http://127.0.0.1:" + std::to_string(port)) << env.dump();
  EXPECT_TRUE(env.contains("KALVEX_HELPER_BIN")) << env.dump();
  // A user's own send is not a team turn: no runtime token.
  EXPECT_FALSE(env.contains("KALVEX_RUNTIME_TOKEN")) << env.dump();
  // With that environment the helper program reaches this server as the agent.
  EXPECT_TRUE(fs::equivalent(env.value("KALVEX_HELPER_BIN", ""), testing::program_path())) << env.dump();
  testing::RunOptions agent;
  for (const char* name : {"KALVEX_BASE_URL", "KALVEX_CONVERSATION_ID", "KALVEX_USER_ID"}) {
    agent.env[name] = env.value(name, "");
  }
  const auto context = testing::run_program_with({"config", "context"}, agent);
  ASSERT_EQ(context.status, 0) << context.err;
  const auto data = json::parse(context.out)["data"];
  EXPECT_EQ(data["conversation_id"], "c3");
  EXPECT_EQ(data["user_id"], "system_default_user");
  // The session is opened in the conversation's workspace.
  bool opened = false;
  std::istringstream lines(testing::read_file(requests));
  for (std::string line; std::getline(lines, line);) {
    const auto r = json::parse(line);
    if (r["method"] != "session/new") continue;
    opened = true;
    EXPECT_EQ(r["params"]["cwd"], workspace.string()) << line;
  }
  EXPECT_TRUE(opened);
}

bool eventually_true(const std::function<bool()>& check, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return check();
}

// The process group `pid` leads or belongs to, and its live members.
pid_t group_id_of(pid_t pid) {
  const auto stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(stat.substr(close + 2));
  std::string state, ppid, pgrp;
  in >> state >> ppid >> pgrp;
  return static_cast<pid_t>(std::stol(pgrp));
}
std::vector<pid_t> live_group_members(pid_t pgid) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (alive(pid) && group_id_of(pid) == pgid) out.push_back(pid);
  }
  return out;
}

// kill -9 of the server while the agent's tool runs a child: the next start
// ends the agent and its child, closes the tool's row as failed, and the
// conversation's next turn starts a new agent.
TEST_F(ConversationTurns, AServerKilledDuringATurnLeavesNoAgentProcessBehindItsRestart) {
  auto port = start();
  std::vector<pid_t> members;
  {
    auto ws = connect(port);
    ASSERT_EQ(send(port, "c1", {{"content", "child"}}).status, 202);
    ASSERT_TRUE(ws->wait_for("child:", std::chrono::seconds(30))) << "the agent never started its child";
    ASSERT_TRUE(eventually_true([&] {
      const auto agents = processes_with(marker());
      if (agents.size() != 1) return false;
      members = live_group_members(group_id_of(agents[0]));
      return members.size() >= 2;  // the agent and its sleep
    }));
    ASSERT_TRUE(eventually_true([&] {
      for (const auto& r : messages("c1"))
        if (r["type"] == "acp_tool_call" && r["status"] == "work") return true;
      return false;
    })) << messages("c1").dump();
  }
  server->signal(SIGKILL);
  ASSERT_TRUE(server->wait_exit(std::chrono::seconds(10)));
  for (const pid_t p : members) EXPECT_TRUE(alive(p)) << "nothing outlived the server: the test shows nothing";

  port = start();
  // Served only once start-up, its recovery included, is done.
  ASSERT_EQ(request(port, "GET", "/api/conversations/c1").status, 200);
  EXPECT_TRUE(eventually_true([&] {
    for (const pid_t p : members)
      if (alive(p)) return false;
    return true;
  })) << "the agent's group outlived the restart";
  const auto registry = json::parse(testing::read_file(data / "runtime" / "agent-process-registry.json"), nullptr, false);
  if (registry.is_object()) {
    EXPECT_EQ(registry["processes"], json::array()) << registry.dump();
  }
  bool closed = false;
  for (const auto& r : messages("c1")) {
    if (r["type"] != "acp_tool_call") continue;
    EXPECT_EQ(r["status"], "error") << r.dump();
    EXPECT_EQ(json::parse(r["content"].get<std::string>())["update"].value("status", ""), "failed") << r.dump();
    closed = true;
  }
  EXPECT_TRUE(closed) << messages("c1").dump();

  auto ws = connect(port);
  const auto after = send(port, "c1", {{"content", "after"}});
  ASSERT_EQ(after.status, 202) << after.body;
  const auto next = until_completed(*ws, data_of(after)["turn_id"]);
  ASSERT_FALSE(next.empty());
  // A new agent session: its first message carries the index of the
  // builtin auto-inject skills before the user's text.
  const auto text = streamed_text(next);
  EXPECT_TRUE(text.starts_with("echo:") && text.ends_with("after")) << text;
}

// SIGTERM while an ACP agent's answer is open (shown, not finished): the stop
// ends the agent, stores the text the clients saw and closes its row, then
// exits; the restart finds nothing left to recover.
TEST_F(ConversationTurns, ASigtermDuringAnAcpAnswerStoresTheTextShownAndClosesIt) {
  const auto port = start();
  {
    auto ws = connect(port);
    ASSERT_EQ(send(port, "c1", {{"content", "wait"}}).status, 202);
    ASSERT_TRUE(ws->wait_for("working", std::chrono::seconds(30))) << "the agent never answered";
  }
  const auto stopped = testing::stop_server(*server);
  server.reset();
  ASSERT_EQ(stopped.status, 0) << stopped.err;
  std::string stored;
  for (const auto& r : messages("c1")) {
    if (r["position"] != "left" || r["type"] != "text") continue;
    stored += json::parse(r["content"].get<std::string>()).value("content", "");
    EXPECT_NE(r["status"], "work") << r.dump();
  }
  EXPECT_EQ(stored, "working") << messages("c1").dump();
}

}  // namespace
}  // namespace kalvex::app

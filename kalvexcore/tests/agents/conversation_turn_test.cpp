// Black-box tests of sending and of whole turns through the built server in
// local mode: the ACP agent on the official SDK answers (behind a wrapper on
// the server's PATH), a `ws` client on /ws sees what the clients see, and the
// rows are read back with the sqlite3 CLI.
#include "agents/agent_server.hpp"
#include "http_test_support.hpp"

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
  std::vector<std::string> answer_types;
  for (const auto& t : types)
    if (t == "content" || t == "thinking" || t == "acp_tool_call" || t == "plan" || t == "finish") answer_types.push_back(t);
  EXPECT_EQ(answer_types, (std::vector<std::string>{"content", "content", "thinking", "thinking", "acp_tool_call",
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
  EXPECT_EQ(first_of("content").data["data"], (json{{"content", "Hel"}}));
  EXPECT_EQ(first_of("content", 1).data["data"], (json{{"content", "lo"}}));
  EXPECT_EQ(first_of("content", 1).data["msg_id"], reply);
  const std::string thought = first_of("thinking").data["msg_id"];
  EXPECT_NE(thought, reply);
  EXPECT_EQ(first_of("thinking", 1).data["msg_id"], thought);
  EXPECT_EQ(first_of("thinking", 1).data["data"]["status"], "done");
  EXPECT_EQ(first_of("acp_tool_call").data["data"]["update"]["tool_call_id"], "call-1");
  EXPECT_EQ(first_of("finish").data["msg_id"], reply);
  EXPECT_TRUE(named(seen, "message.stream").back().data["type"] == "finish" ||
              std::find(types.begin(), types.end(), "finish") != types.end());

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
  std::string echoed;
  for (const auto& s : named(second, "message.stream"))
    if (s.data["type"] == "content") echoed += s.data["data"]["content"].get<std::string>();
  EXPECT_EQ(echoed, "echo: hi ");
  const std::string next_id = data_of(next)["msg_id"];
  EXPECT_EQ(sqlite(db, "SELECT content FROM messages WHERE id='" + next_id + "'"),
            "[{\"content\":\"{\\\"content\\\":\\\" hi \\\"}\"}]\n");
}

}  // namespace
}  // namespace kalvex::app

// Conversations with agents on the official ACP SDK (the agent package's
// scripted manager-agent), through the built server in local mode: sending
// and the realtime events, confirmations, cancel and its watchdog, and what
// only a live agent can answer (usage, slash commands, side questions).
#include <chrono>

#include "agent_server.hpp"
#include "kalvexcore-conversation/send.hpp"

namespace kalvex::app {
namespace {

class ConversationAgents : public AgentServer {
 protected:
  // An agent row whose process is the manager-agent with `script`; its
  // command line carries a marker of its own.
  void add_agent(const std::string& id, const json& script, bool side_questions = false) {
    add_program(id + "-agent", "exec node " + kManagerAgent.string() + " " + agent_marker(id) + " \"$@\"");
    const json env = json::array({{{"name", "KALVEX_FIXTURE"}, {"value", script.dump()}}});
    const json policy = {{"supports_side_question", side_questions}};
    insert(id, "agent_type, agent_source, command, env, behavior_policy",
           "'acp', 'custom', '" + id + "-agent', '" + env.dump() + "', '" + policy.dump() + "'");
  }
  std::string agent_marker(const std::string& id) const { return marker() + "/" + id; }

  void add_conversation(const std::string& id, const std::string& agent, json extra = json::object()) {
    extra["agent_id"] = agent;
    exec("INSERT INTO conversations(id, user_id, name, type, extra, status, created_at, updated_at) VALUES('" + id +
         "', 'system_default_user', '" + id + "', 'acp', '" + extra.dump() + "', 'finished', 1, 1)");
  }

  // The next event of that name (for that conversation) on the /ws client.
  static std::optional<json> wait_event(testing::Client& ws, const std::string& name, const std::string& conversation) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto frame = ws.read_text_frame();
      if (!frame) continue;  // the receive limit passed; keep waiting until the deadline
      const auto event = json::parse(*frame, nullptr, false);
      if (!event.is_object() || event.value("name", "") != name) continue;
      const auto& data = event["data"];
      if (data.is_object() && data.contains("conversation_id") && data["conversation_id"] != conversation) continue;
      return data;
    }
    return std::nullopt;
  }

  // Sends a message; the turn id of the 202 answer.
  std::string send(std::uint16_t port, const std::string& conversation, const std::string& content) {
    const auto r = request(port, "POST", "/api/conversations/" + conversation + "/messages",
                           json{{"content", content}}.dump());
    EXPECT_EQ(r.status, 202) << r.body;
    return data_of(r).value("turn_id", "");
  }

};

json envelope(const testing::Reply& r) { return json::parse(r.body, nullptr, false); }

TEST_F(ConversationAgents, SendConfirmCancelAndWhatTheLiveAgentTells) {
  ASSERT_TRUE(fs::exists(kManagerAgent)) << kManagerAgent;
  const json script = {
      {"usage", {{"used", 1234}, {"size", 200000}, {"cost", {{"amount", 0.5}, {"currency", "USD"}}}}},
      {"commands", json::array({{{"name", "deploy"}, {"description", "Ship it"}},
                                {{"name", "tip"}, {"description", "A tip"},
                                 {"_meta", {{"completion_behavior", "neutral_tip_on_empty"},
                                            {"empty_turn_tip_code", "nothing"}}}}})}};
  add_agent("sdk", script, /*side_questions=*/true);
  add_conversation("c1", "sdk", {{"skills", json::array({"Review", "", "review", "Deploy"})}});
  const auto port = start();
  testing::Client ws(port);
  ASSERT_TRUE(ws.websocket_subscribed(port, "/ws"));

  // Nothing runs yet: the three questions find no agent and start none.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/usage"}, {"GET", "/slash-commands"}, {"POST", "/side-question"}}) {
    const auto r = request(port, method, "/api/conversations/c1" + path,
                           method == "POST" ? std::optional<std::string>(R"({"question":"q"})") : std::nullopt);
    EXPECT_EQ(r.status, 404) << path << ": " << r.body;
    EXPECT_EQ(envelope(r)["error"], "No active agent for this conversation") << path;
  }
  EXPECT_FALSE(agents_left());

  // A send is answered at once; the message is announced over /ws.
  const std::string turn = send(port, "c1", "permission");
  EXPECT_TRUE(turn.starts_with("turn_")) << turn;
  const auto created = wait_event(ws, "message.userCreated", "c1");
  ASSERT_TRUE(created);

  // The agent asks; the answer's data keeps the last of a key given twice.
  std::string call_id;
  std::string last;
  ASSERT_TRUE(eventually([&] {
    const auto reply = request(port, "GET", "/api/conversations/c1/confirmations");
    last = reply.body;
    const auto pending = data_of(reply);
    if (!pending.is_array() || pending.empty()) return false;
    call_id = pending[0].value("call_id", "");
    return true;
  })) << last << request(port, "GET", "/api/conversations/c1/messages").body;
  const std::string confirm_path = "/api/conversations/c1/confirmations/" + call_id + "/confirm";
  const std::string answer = R"({"msg_id":"m1","data":{"option_id":"never","option_id":"allow"}})";
  const auto confirmed = request(port, "POST", confirm_path, answer);
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;
  EXPECT_TRUE(wait_event(ws, "confirmation.remove", "c1"));
  const auto again = request(port, "POST", confirm_path, answer);
  EXPECT_EQ(again.status, 400) << again.body;
  ASSERT_TRUE(wait_event(ws, "turn.completed", "c1"));
  EXPECT_NE(request(port, "GET", "/api/conversations/c1/messages").body.find("chosen:allow"), std::string::npos);

  // Before the agent reports usage there is none.
  const auto no_usage = request(port, "GET", "/api/conversations/c1/usage");
  EXPECT_EQ(no_usage.status, 200);
  EXPECT_EQ(no_usage.body, R"({"success":true,"data":null})");

  send(port, "c1", "report");
  ASSERT_TRUE(wait_event(ws, "turn.completed", "c1"));
  const auto usage = request(port, "GET", "/api/conversations/c1/usage");
  EXPECT_EQ(usage.body,
            R"({"success":true,"data":{"cost":{"amount":0.5,"currency":"USD"},"size":200000,"used":1234}})");
  const auto commands = request(port, "GET", "/api/conversations/c1/slash-commands");
  EXPECT_EQ(data_of(commands), json::parse(R"([
      {"command":"deploy","description":"Ship it"},
      {"command":"tip","description":"A tip","completion_behavior":"neutral_tip_on_empty",
       "empty_turn_tip_code":"nothing"},
      {"command":"Review","description":"built-in assistant skill"}])"))
      << commands.body;

  // Side questions: the framework's own refusals, the blank question, the answer.
  struct SideCase {
    std::string body;
    std::string content_type;
    int status;
    std::string error;
  };
  for (const auto& c : std::vector<SideCase>{
           {R"({"question":5})", "application/json", 422, "Unprocessable entity."},
           {R"({"question":"a","question":"b"})", "application/json", 422, "Unprocessable entity."},
           {R"({})", "application/json", 422, "Unprocessable entity."},
           {R"({"question":)", "application/json", 400, "Bad request."},
           {R"({"question":"q"})", "text/plain", 415, "Unsupported media type."},
           {R"({"question":" \t "})", "application/json", 400, "question must not be empty"},
       }) {
    testing::Client client(port);
    client.send("POST /api/conversations/c1/side-question HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: " +
                c.content_type + "\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body);
    const auto text = client.read_until("\x01never");
    ASSERT_GT(text.size(), 12u);
    EXPECT_EQ(std::stoi(text.substr(9, 3)), c.status) << c.body;
    const auto doc = json::parse(text.substr(text.find("\r\n\r\n") + 4), nullptr, false);
    EXPECT_EQ(doc.value("error", ""), c.error) << c.body;
  }
  const auto side = request(port, "POST", "/api/conversations/c1/side-question", R"({"question":"why?"})");
  EXPECT_EQ(side.body, R"({"success":true,"data":{"status":"ok","answer":)"
                       R"("Side question support will be fully wired in app integration phase."}})");

  // A cancel naming another turn answers 200 and leaves the turn running;
  // the right one ends it.
  const std::string waiting = send(port, "c1", "wait");
  ASSERT_TRUE(wait_event(ws, "message.stream", "c1"));
  const auto wrong = request(port, "POST", "/api/conversations/c1/cancel", R"({"turn_id":"turn_other"})");
  EXPECT_EQ(wrong.status, 200) << wrong.body;
  const auto runtime = data_of(request(port, "GET", "/api/conversations/c1"))["runtime"];
  EXPECT_EQ(runtime.value("turn_id", ""), waiting) << runtime;
  EXPECT_EQ(runtime.value("is_processing", false), true) << runtime;
  const auto right = request(port, "POST", "/api/conversations/c1/cancel", json{{"turn_id", waiting}}.dump());
  EXPECT_EQ(right.status, 200) << right.body;
  ASSERT_TRUE(wait_event(ws, "turn.completed", "c1"));

  ws.close();
  stop();
  EXPECT_FALSE(agents_left());
}

TEST_F(ConversationAgents, WatchdogKillsAnAgentThatIgnoresCancel) {
  add_agent("deaf", {{"ignore_cancel", true}});
  add_agent("plain", json::object());
  add_conversation("c2", "deaf");
  add_conversation("c3", "plain");
  const auto port = start();
  testing::Client ws(port);
  ASSERT_TRUE(ws.websocket_subscribed(port, "/ws"));

  // An agent whose catalogue entry has no side questions, and its usage
  // before any report.
  send(port, "c3", "hello");
  ASSERT_TRUE(wait_event(ws, "turn.completed", "c3"));
  EXPECT_EQ(request(port, "POST", "/api/conversations/c3/side-question", R"({"question":"why?"})").body,
            R"({"success":true,"data":{"status":"unsupported"}})");
  EXPECT_EQ(request(port, "GET", "/api/conversations/c3/slash-commands").body, R"({"success":true,"data":[]})");

  const std::string turn = send(port, "c2", "wait");
  ASSERT_TRUE(wait_event(ws, "message.stream", "c2"));
  const auto deaf = processes_with(agent_marker("deaf"));
  ASSERT_EQ(deaf.size(), 1u);
  const auto cancel_sent = std::chrono::steady_clock::now();
  const auto cancelled = request(port, "POST", "/api/conversations/c2/cancel", json{{"turn_id", turn}}.dump());
  EXPECT_EQ(cancelled.status, 200) << cancelled.body;
  // The agent never hears the cancel; the watchdog kills it once its grace
  // period has passed since the cancel, not before, and the turn ends. (Timed
  // from before the request, so a slow machine can only make it look later.)
  EXPECT_TRUE(eventually([&] { return processes_with(agent_marker("deaf")).empty(); }, std::chrono::seconds(90)));
  const auto grace = kalvexcore_conversation::SendSettings{}.cancel_watchdog_grace;
  EXPECT_GE(std::chrono::steady_clock::now() - cancel_sent, grace) << "the agent was gone before the grace ended";
  EXPECT_TRUE(wait_event(ws, "turn.completed", "c2"));
  // The other conversation's agent is untouched.
  EXPECT_EQ(processes_with(agent_marker("plain")).size(), 1u);

  ws.close();
  stop();
  EXPECT_FALSE(agents_left());
}

}  // namespace
}  // namespace kalvex::app

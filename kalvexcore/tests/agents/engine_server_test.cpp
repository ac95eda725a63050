// The built-in engine through the built server: provider rows in the SQLite
// file, the scripted vendor as the model's HTTP API, the conversation routes
// and the stream events every /ws client sees.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <set>

#include "agents/engine_server.hpp"
#include "../../../kalvexcore-db/tests/wal_commits.hpp"

namespace kalvex::app {
namespace {

const json kDefaultOptions = json::parse(R"([
  {"label":"messages.confirmation.yesAllowOnce","value":"proceed_once","params":null},
  {"label":"messages.confirmation.yesAllowAlways","value":"proceed_always","params":null},
  {"label":"messages.confirmation.no","value":"cancel","params":null}])");

std::string concatenated_content(const std::vector<json>& events) {
  std::string text;
  for (const auto& e : events)
    if (e.value("type", "") == "content") text += e["data"].value("content", "");
  return text;
}

std::vector<json> of_type(const std::vector<json>& events, const std::string& type) {
  std::vector<json> out;
  for (const auto& e : events)
    if (e.value("type", "") == type) out.push_back(e);
  return out;
}

// The text of the last stored message of a session.
std::string last_message_text(const json& state) {
  if (!state.is_object() || state["messages"].empty()) return {};
  std::string text;
  for (const auto& block : state["messages"].back()["content"]) {
    text += block.value("text", "");
    if (block.value("type", "") == "tool_result") text += block.value("content", "");
  }
  return text;
}

// The key the server sealed is the key Python seals: the provider list opens it.
TEST_F(EngineServer, AProviderRowSealedOutsideTheServerIsReadBack) {
  add_provider("p1", "http://127.0.0.1:9/v1", "sk-sealed-outside");
  const auto port = start_engine_server();
  const auto providers = data_of(request(port, "GET", "/api/providers"));
  ASSERT_EQ(providers.size(), 1u) << providers.dump();
  EXPECT_EQ(providers[0]["api_key"], "sk-sealed-outside");
  stop();
}

TEST_F(EngineServer, ATextTurnStreamsOneFinishAndSavesTheSession) {
  Vendor vendor(dir.path(), json::array({text_answer({"Hello", " there", "!"}), text_answer({"Still here."})}));
  add_provider("p1", vendor.base() + "/v1", "sk-one");
  const auto port = start_engine_server();
  Events events(port);
  const auto c = create_conversation(port);
  const auto sent = send(port, c, "Say hello");
  const auto turn = events.turn(c);

  const auto types = types_of(turn);
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.front(), "start") << json(turn).dump();
  EXPECT_EQ(count_type(turn, "finish"), 1u) << json(turn).dump();
  EXPECT_EQ(count_type(turn, "error"), 0u) << json(turn).dump();
  EXPECT_EQ(concatenated_content(turn), "Hello there!");
  // Three deltas, or fewer events when they reached the relay together (merged).
  EXPECT_GE(count_type(turn, "content"), 1u);
  EXPECT_LE(count_type(turn, "content"), 3u);
  // One turn id throughout; the answer's text is one segment under the id the turn's start carries.
  for (const auto& e : turn) {
    EXPECT_EQ(e["turn_id"], sent["turn_id"]);
    if (e["type"] == "content") {
      EXPECT_EQ(e["msg_id"], turn.front()["msg_id"]);
    }
  }
  // The finish is the last stream event of the turn.
  EXPECT_EQ(types.back(), "finish");

  const auto state = state_of(c);
  ASSERT_TRUE(state.is_object()) << "no " << state_file(c);
  EXPECT_EQ(state["id"], c);
  ASSERT_EQ(state["messages"].size(), 2u) << state.dump();
  EXPECT_EQ(state["messages"][0]["role"], "user");
  EXPECT_EQ(state["messages"][0]["content"][0]["text"], "Say hello");
  EXPECT_EQ(last_message_text(state), "Hello there!");

  // The vendor saw the configured endpoint, key and model.
  auto requests = vendor.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["path"], "/v1/chat/completions");
  EXPECT_EQ(Vendor::header(requests[0], "authorization"), "Bearer sk-one");
  EXPECT_EQ(requests[0]["body"]["model"], "gpt-4o");
  EXPECT_EQ(requests[0]["body"]["stream"], true);
  EXPECT_EQ(conversation_of(requests[0]["body"]), std::vector<std::string>{"user:Say hello"});

  // After "turn.completed" the next message is accepted and carries the first exchange.
  send(port, c, "Are you there?");
  const auto second = events.turn(c);
  EXPECT_EQ(concatenated_content(second), "Still here.");
  EXPECT_EQ(count_type(second, "finish"), 1u);
  requests = vendor.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(conversation_of(requests[1]["body"]),
            (std::vector<std::string>{"user:Say hello", "assistant:Hello there!", "user:Are you there?"}));
  EXPECT_EQ(state_of(c)["messages"].size(), 4u);
  stop();
}

// A tool call between two texts splits the answer into two stored segments:
// the first keeps the message id of the turn's start, the second gets its own.
TEST_F(EngineServer, AToolCallSplitsTheTextIntoTwoSegments) {
  const auto ws = dir.path() / "split";
  fs::create_directories(ws);
  auto first = tool_answer({{"call_r", "ExecCommand", json{{"cmd", "echo split-check"}}}});
  first["chunks"].insert(first["chunks"].begin(), sse(delta_chunk({{"content", "Let me check."}})));
  Vendor vendor(dir.path(), json::array({first, text_answer({"All ", "done."})}));
  add_provider("p1", vendor.base() + "/v1", "sk-one");
  const auto port = start_engine_server();
  Events events(port);
  const auto c = create_conversation(port, {{"workspace", ws.string()}, {"session_mode", "yolo"}});
  send(port, c, "check it");
  const auto turn = events.turn(c);
  EXPECT_EQ(count_type(turn, "finish"), 1u) << json(turn).dump();

  std::vector<std::string> order;
  std::string first_id, second_id;
  for (const auto& e : turn) {
    const std::string type = e["type"];
    if (type == "content") {
      const std::string text = e["data"]["content"];
      if (text == "Let me check.") first_id = e["msg_id"];
      if (text.ends_with("done.")) second_id = e["msg_id"];  // "All " may come merged with it
    }
    if (order.empty() || order.back() != type) order.push_back(type);
  }
  EXPECT_EQ(first_id, turn.front()["msg_id"]);
  EXPECT_FALSE(second_id.empty());
  EXPECT_NE(second_id, first_id);
  // start, the first text, the call (running, then its result), the second text, finish.
  const std::vector<std::string> want{"start", "content", "tool_call", "content", "finish"};
  std::vector<std::string> visible;
  for (const auto& t : order)
    if (std::find(want.begin(), want.end(), t) != want.end() && (visible.empty() || visible.back() != t)) visible.push_back(t);
  EXPECT_EQ(visible, want) << json(order).dump();
  const auto calls = of_type(turn, "tool_call");
  ASSERT_EQ(calls.size(), 2u) << json(calls).dump();
  EXPECT_EQ(calls[0]["data"]["call_id"], "kalvexng-call_r");
  EXPECT_EQ(calls[0]["data"]["status"], "running");
  EXPECT_EQ(calls[0]["data"]["input"], json({{"cmd", "echo split-check"}}));
  EXPECT_EQ(calls[1]["data"]["call_id"], "kalvexng-call_r");
  EXPECT_EQ(calls[1]["data"]["status"], "completed");
  EXPECT_NE(calls[1]["data"].value("output", "").find("split-check"), std::string::npos) << calls[1].dump();

  // The stored rows: both segments under their ids, and the call.
  const auto page = data_of(request(port, "GET", "/api/conversations/" + c + "/messages"));
  const auto text = page.dump();
  EXPECT_NE(text.find("Let me check."), std::string::npos) << text;
  EXPECT_NE(text.find("All done."), std::string::npos) << text;
  EXPECT_NE(text.find(first_id), std::string::npos) << text;
  EXPECT_NE(text.find(second_id), std::string::npos) << text;
  EXPECT_NE(text.find("kalvexng-call_r"), std::string::npos) << text;
  stop();
}

// A fast answer of many deltas reaches the session and the stored message
// whole. The end is read from the stored data, not from /ws: a client that
// reads slower than the deltas come loses messages there, the turn's last
// ones among them on a slow machine (the realtime layer drops for a full
// client queue and logs "REALTIME_BACKPRESSURE"; that is its design).
TEST_F(EngineServer, AFastLongAnswerArrivesWhole) {
  std::vector<std::string> deltas;
  std::string whole;
  for (int i = 0; i < 3000; ++i) {
    deltas.push_back("tok" + std::to_string(i) + " ");
    whole += deltas.back();
  }
  Vendor vendor(dir.path(), json::array({text_answer(deltas)}));
  add_provider("p1", vendor.base() + "/v1", "sk-one");
  const auto port = start_engine_server();
  Events events(port);  // a /ws client that may fall behind must not hold the turn up
  const auto c = create_conversation(port);
  send(port, c, "talk");
  const std::string tail = whole.substr(whole.size() - 40);
  std::string page;
  for (int i = 0; i < 900; ++i) {
    page = data_of(request(port, "GET", "/api/conversations/" + c + "/messages")).dump();
    if (page.find(tail) != std::string::npos && last_message_text(state_of(c)) == whole) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(last_message_text(state_of(c)), whole);
  EXPECT_NE(page.find(tail), std::string::npos);
  stop();
}

// "default" mode asks before a Write; only the two offered approvals run it.
TEST_F(EngineServer, DefaultModeAsksBeforeAWriteAndOnlyTheOfferedValuesApprove) {
  struct Case {
    std::string name;
    json data;
    bool runs;
  };
  const std::vector<Case> cases{
      {"proceed_once", {{"value", "proceed_once"}}, true},
      {"cancel", {{"value", "cancel"}}, false},
      {"unknown value", {{"value", "yes please"}}, false},
      {"value not a text", {{"value", 1}}, false},
      {"no value", json::object(), false},
  };
  json script = json::array();
  std::vector<fs::path> workspaces;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    workspaces.push_back(dir.path() / ("approval-" + std::to_string(i)));
    fs::create_directories(workspaces.back());
    const auto target = workspaces.back() / "out.txt";
    script.push_back(tool_answer({{"call_w" + std::to_string(i), "Write",
                                   json{{"file_path", target.string()}, {"content", "written"}}}}));
    script.push_back(text_answer({"done"}));
  }
  Vendor vendor(dir.path(), script);
  add_provider("p1", vendor.base() + "/v1", "sk-one");
  const auto port = start_engine_server();
  Events events(port);

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string call_id = "call_w" + std::to_string(i);
    const auto target = workspaces[i] / "out.txt";
    const auto c = create_conversation(port, {{"workspace", workspaces[i].string()}, {"session_mode", "default"}});
    const auto sent = send(port, c, "write it");

    const auto asked = events.stream(c, "acp_permission");
    ASSERT_TRUE(asked) << json(events.all()).dump();
    auto confirmation = (*asked)["data"];
    EXPECT_FALSE(confirmation.value("id", "").empty());
    EXPECT_EQ(confirmation["call_id"], call_id);
    EXPECT_EQ(confirmation["title"], "edit wants to use: Write");
    EXPECT_EQ(confirmation["action"], "Write");
    EXPECT_EQ(confirmation["description"], "Write to " + target.string());
    EXPECT_EQ(confirmation["command_type"], "edit");
    EXPECT_EQ(confirmation["options"], kDefaultOptions);
    const auto listed = data_of(request(port, "GET", "/api/conversations/" + c + "/confirmations"));
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0], confirmation);
    EXPECT_FALSE(fs::exists(target));

    const auto answered = confirm(port, c, call_id, sent["msg_id"], cases[i].data);
    EXPECT_EQ(answered.status, 200) << answered.body;
    const auto turn = events.turn(c);
    EXPECT_EQ(count_type(turn, "finish"), 1u) << json(turn).dump();
    EXPECT_EQ(count_type(turn, "error"), 0u) << json(turn).dump();
    EXPECT_EQ(data_of(request(port, "GET", "/api/conversations/" + c + "/confirmations")), json::array());
    EXPECT_EQ(fs::exists(target), cases[i].runs);
    const auto calls = of_type(turn, "tool_call");
    if (cases[i].runs) {
      EXPECT_EQ(testing::read_file(target), "written");
      bool completed = false;
      for (const auto& e : calls)
        completed = completed || (e["data"]["call_id"] == "kalvexng-" + call_id && e["data"]["status"] == "completed");
      EXPECT_TRUE(completed) << json(calls).dump();
    } else {
      bool denied = false;
      for (const auto& e : calls)
        denied = denied || (e["data"]["call_id"] == call_id &&
                            e["data"]["name"] == "cancelled: User denied the tool request" &&
                            e["data"]["status"] == "error");
      EXPECT_TRUE(denied) << json(calls).dump();
    }
  }
  stop();
}

// "proceed_always" with always_allow stops later asks of the same kind.
TEST_F(EngineServer, ProceedAlwaysStopsLaterEditAsksAndYoloNeverAsks) {
  const auto ws = dir.path() / "always";
  const auto yolo_ws = dir.path() / "yolo";
  fs::create_directories(ws);
  fs::create_directories(yolo_ws);
  Vendor vendor(dir.path(),
                json::array({tool_answer({{"call_a", "Write", json{{"file_path", (ws / "a.txt").string()}, {"content", "a"}}}}),
                             text_answer({"one"}),
                             tool_answer({{"call_b", "Write", json{{"file_path", (ws / "b.txt").string()}, {"content", "b"}}}}),
                             text_answer({"two"}),
                             tool_answer({{"call_y", "Write", json{{"file_path", (yolo_ws / "y.txt").string()}, {"content", "y"}}},
                                          {"call_e", "ExecCommand", json{{"cmd", "echo ran > e.txt"}}}}),
                             text_answer({"three"})}));
  add_provider("p1", vendor.base() + "/v1", "sk-one");
  const auto port = start_engine_server();
  Events events(port);

  const auto c = create_conversation(port, {{"workspace", ws.string()}, {"session_mode", "default"}});
  const auto sent = send(port, c, "write a");
  ASSERT_TRUE(events.stream(c, "acp_permission"));
  EXPECT_EQ(confirm(port, c, "call_a", sent["msg_id"], {{"value", "proceed_always"}}, true).status, 200);
  EXPECT_EQ(count_type(events.turn(c), "finish"), 1u);
  EXPECT_EQ(testing::read_file(ws / "a.txt"), "a");

  send(port, c, "write b");
  const auto second = events.turn(c);
  EXPECT_EQ(count_type(second, "acp_permission"), 0u) << json(second).dump();
  EXPECT_EQ(count_type(second, "finish"), 1u);
  EXPECT_EQ(testing::read_file(ws / "b.txt"), "b");

  const auto y = create_conversation(port, {{"workspace", yolo_ws.string()}, {"session_mode", "yolo"}});
  send(port, y, "write and run");
  const auto third = events.turn(y);
  EXPECT_EQ(count_type(third, "acp_permission"), 0u) << json(third).dump();
  EXPECT_EQ(count_type(third, "finish"), 1u);
  EXPECT_EQ(testing::read_file(yolo_ws / "y.txt"), "y");
  EXPECT_EQ(testing::read_file(yolo_ws / "e.txt"), "ran\n");
  stop();
}

// A cancel while a command runs or while an approval waits ends the turn once;
// the session records the interruption and the command's processes are gone.
TEST_F(EngineServer, ACancelDuringACommandOrAnApprovalEndsTheTurnOnce) {
  const std::string marker = "kalvexng-e2e-" + std::to_string(::getpid()) + "-" + dir.path().filename().string();
  const auto ws = dir.path() / "cancel";
  fs::create_directories(ws);
  Vendor vendor(dir.path(),
                json::array({tool_answer({{"call_s", "ExecCommand", json{{"cmd", "sleep 600; echo " + marker}}}}),
                             tool_answer({{"call_w", "Write", json{{"file_path", (ws / "w.txt").string()}, {"content", "w"}}}}),
                             text_answer({"after the cancels"})}));
  add_provider("p1", vendor.base() + "/v1", "sk-one");
  const auto port = start_engine_server();
  Events events(port);

  // During the command.
  const auto c = create_conversation(port, {{"workspace", ws.string()}, {"session_mode", "yolo"}});
  const auto sent = send(port, c, "sleep");
  const auto running = events.wait([&](const json& m) {
    return Events::is_stream(m, c) && m["data"]["type"] == "tool_call" && m["data"]["data"]["status"] == "running";
  });
  ASSERT_TRUE(running) << json(events.all()).dump();
  ASSERT_TRUE(eventually([&] { return !processes_with(marker).empty(); })) << "the command never started";
  EXPECT_EQ(cancel(port, c, sent["turn_id"]).status, 200);
  auto turn = events.turn(c);
  EXPECT_EQ(count_type(turn, "finish"), 1u) << json(turn).dump();
  EXPECT_EQ(count_type(turn, "error"), 0u) << json(turn).dump();
  EXPECT_TRUE(eventually([&] { return processes_with(marker).empty(); })) << "the command outlived the cancel";
  EXPECT_TRUE(eventually([&] {
    return last_message_text(state_of(c)).find("Tool execution canceled by user") != std::string::npos;
  })) << state_of(c).dump();

  // During an approval wait.
  const auto d = create_conversation(port, {{"session_mode", "default"}});
  const auto sent2 = send(port, d, "write");
  ASSERT_TRUE(events.stream(d, "acp_permission"));
  EXPECT_EQ(cancel(port, d, sent2["turn_id"]).status, 200);
  turn = events.turn(d);
  EXPECT_EQ(count_type(turn, "finish"), 1u) << json(turn).dump();
  EXPECT_EQ(count_type(turn, "error"), 0u) << json(turn).dump();
  EXPECT_EQ(data_of(request(port, "GET", "/api/conversations/" + d + "/confirmations")), json::array());
  EXPECT_FALSE(fs::exists(ws / "w.txt"));
  EXPECT_TRUE(eventually([&] {
    return last_message_text(state_of(d)).find("Tool execution canceled by user") != std::string::npos;
  })) << state_of(d).dump();

  // The next turn of the first conversation answers the interrupted call.
  send(port, c, "go on");
  EXPECT_EQ(concatenated_content(events.turn(c)), "after the cancels");
  const auto requests = vendor.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_TRUE(contains_text(conversation_of(requests[2]["body"]), "tool:call_s:Tool execution canceled by user"))
      << json(conversation_of(requests[2]["body"])).dump();
  stop();
}

TEST_F(EngineServer, AProviderRefusalEndsTheTurnWithTheClassifiedErrorAndIsNotReplayed) {
  Vendor vendor(dir.path(), json::array({status_answer(401, R"({"error":{"message":"Incorrect API key provided"}})"),
                                         status_answer(429, R"({"error":{"message":"slow down"}})")}));
  add_provider("p1", vendor.base() + "/v1", "sk-wrong");
  const auto port = start_engine_server();
  Events events(port);
  const auto c = create_conversation(port);
  send(port, c, "hello");
  auto turn = events.turn(c);
  auto errors = of_type(turn, "error");
  ASSERT_EQ(errors.size(), 1u) << json(turn).dump();
  EXPECT_EQ(count_type(turn, "finish"), 0u);
  const auto& e = errors[0]["data"];
  EXPECT_EQ(e["message"], "The model provider rejected the request") << e.dump();
  EXPECT_EQ(e["code"], "USER_LLM_PROVIDER_AUTH_FAILED") << e.dump();
  EXPECT_EQ(e["retryable"], false) << e.dump();
  EXPECT_EQ(e.value("model", ""), "gpt-4o") << e.dump();
  EXPECT_EQ(e.value("detail", "").rfind("Kalvexng agent error: ", 0), 0u) << e.dump();
  EXPECT_EQ(vendor.requests().size(), 1u);

  // A retryable refusal before any output is still not replayed on the built-in engine.
  const auto d = create_conversation(port);
  send(port, d, "hello again");
  turn = events.turn(d);
  errors = of_type(turn, "error");
  ASSERT_EQ(errors.size(), 1u) << json(turn).dump();
  EXPECT_EQ(errors[0]["data"]["code"], "USER_LLM_PROVIDER_RATE_LIMITED") << errors[0].dump();
  EXPECT_EQ(errors[0]["data"]["retryable"], true);
  EXPECT_EQ(count_type(turn, "start"), 1u) << json(turn).dump();
  EXPECT_EQ(vendor.requests().size(), 2u);
  stop();
}

// The engine's non-fatal notices (here the turn budget) are tips: the turn
// goes on to its one finish.
TEST_F(EngineServer, ANoticeIsATipAndDoesNotEndTheTurn) {
  // One round of tools reaches the budget of one turn; the closing answer is empty.
  Vendor vendor(dir.path(), json::array({tool_answer({{"call_n", "ExecCommand", json{{"cmd", "echo budget"}}}}),
                                         json{{"chunks", json::array({usage_and_done("stop")})}}}));
  add_provider("p1", vendor.base() + "/v1", "sk-one");
  const auto port = start_engine_server();
  Events events(port);
  const auto c = create_conversation(port, {{"max_turns", 1}, {"session_mode", "yolo"}});
  send(port, c, "hello");
  const auto turn = events.turn(c);
  EXPECT_EQ(count_type(turn, "error"), 0u) << json(turn).dump();
  EXPECT_EQ(count_type(turn, "finish"), 1u) << json(turn).dump();
  const auto tips = of_type(turn, "tips");
  ASSERT_EQ(tips.size(), 1u) << json(turn).dump();
  EXPECT_EQ(tips[0]["data"]["type"], "error");
  EXPECT_NE(tips[0]["data"].value("content", "").find("turn budget"), std::string::npos) << tips[0].dump();
  EXPECT_EQ(types_of(turn).back(), "finish");
  stop();
}

std::string session_text(const std::string& id, const fs::path& cwd, const json& messages) {
  return json{{"id", id},
              {"created_at", "2026-01-01T00:00:00Z"},
              {"updated_at", "2026-01-01T00:00:00Z"},
              {"provider", "openai"},
              {"model", "gpt-4o"},
              {"cwd", cwd.string()},
              {"total_usage", {{"input_tokens", 1}, {"output_tokens", 1}, {"cache_creation_tokens", 0}, {"cache_read_tokens", 0}}},
              {"messages", messages}}
      .dump(2);
}

json text_message(const std::string& role, const std::string& text) {
  return json{{"role", role}, {"content", json::array({{{"type", "text"}, {"text", text}}})}};
}

// After a restart: a saved call that never got its result is not sent to the
// vendor, and a session kept only in the workspace's legacy place resumes.
TEST_F(EngineServer, ARestartDropsAnOrphanCallAndResumesALegacySession) {
  Vendor vendor(dir.path(), json::array({text_answer({"resumed"})}));
  add_provider("p1", vendor.base() + "/v1", "sk-one");
  auto port = start_engine_server();
  const auto c = create_conversation(port);
  const auto legacy = create_conversation(port);
  const auto legacy_ws = workspace_of(port, legacy);
  stop();

  const auto orphan = json::array(
      {text_message("user", "first question"), text_message("assistant", "first answer"),
       text_message("user", "second question"),
       json{{"role", "assistant"},
            {"content", json::array({{{"type", "tool_use"}, {"id", "orphan_1"}, {"name", "Read"}, {"input", {{"file_path", "/x"}}}}})}}});
  fs::create_directories(state_file(c).parent_path());
  std::ofstream(state_file(c)) << session_text(c, dir.path(), orphan);
  const auto legacy_file = legacy_ws / ".kalvexng" / "sessions" / "sessions" / legacy / "state.json";
  fs::create_directories(legacy_file.parent_path());
  std::ofstream(legacy_file) << session_text(legacy, legacy_ws,
                                             json::array({text_message("user", "legacy question"),
                                                          text_message("assistant", "legacy answer")}));

  port = start_engine_server();
  Events events(port);
  send(port, c, "third question");
  EXPECT_EQ(count_type(events.turn(c), "finish"), 1u);
  send(port, legacy, "legacy follow-up");
  EXPECT_EQ(count_type(events.turn(legacy), "finish"), 1u);

  const auto requests = vendor.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto first = conversation_of(requests[0]["body"]);
  EXPECT_EQ(first, (std::vector<std::string>{"user:first question", "assistant:first answer", "user:second question",
                                             "user:third question"}))
      << json(first).dump();
  EXPECT_FALSE(contains_text(first, "orphan_1"));
  const auto second = conversation_of(requests[1]["body"]);
  EXPECT_EQ(second, (std::vector<std::string>{"user:legacy question", "assistant:legacy answer", "user:legacy follow-up"}))
      << json(second).dump();
  // From then on the session lives under the data directory.
  EXPECT_EQ(state_of(legacy)["messages"].size(), 4u);
  stop();
}

// The engine's own store keeps 20 sessions; the server's keeps them all.
TEST_F(EngineServer, TheFirstOfTwentyOneConversationsStillResumesWithItsHistory) {
  Vendor vendor(dir.path(), json::array({text_answer({"ok"})}));
  add_provider("p1", vendor.base() + "/v1", "sk-one");
  auto port = start_engine_server();
  std::vector<std::string> ids;
  {
    Events events(port);
    for (int i = 0; i < 21; ++i) {
      ids.push_back(create_conversation(port));
      send(port, ids.back(), "question " + std::to_string(i));
      ASSERT_EQ(count_type(events.turn(ids.back()), "finish"), 1u) << i;
    }
  }
  for (const auto& id : ids) EXPECT_TRUE(fs::exists(state_file(id))) << id;
  stop();

  port = start_engine_server();
  Events events(port);
  send(port, ids[0], "follow-up");
  EXPECT_EQ(count_type(events.turn(ids[0]), "finish"), 1u);
  const auto requests = vendor.requests();
  ASSERT_EQ(requests.size(), 22u);
  EXPECT_EQ(conversation_of(requests.back()["body"]),
            (std::vector<std::string>{"user:question 0", "assistant:ok", "user:follow-up"}));
  stop();
}

// Files under <data-dir>/prompt-dumps whose text mentions `needle`.
std::vector<std::string> dumps_with(const fs::path& data, const std::string& needle) {
  std::vector<std::string> out;
  if (!fs::exists(data / "prompt-dumps")) return out;
  for (const auto& e : fs::recursive_directory_iterator(data / "prompt-dumps")) {
    if (!e.is_regular_file()) continue;
    auto text = testing::read_file(e.path());
    if (text.find(needle) != std::string::npos || e.path().string().find(needle) != std::string::npos)
      out.push_back(std::move(text));
  }
  return out;
}

// A JSON object inside a dump file that has `key` (the dump's own framing is
// the writer's business).
json find_member(const json& j, const std::string& key) {
  if (j.is_object()) {
    if (j.contains(key)) return j[key];
    for (const auto& [k, v] : j.items()) {
      auto found = find_member(v, key);
      if (!found.is_null()) return found;
    }
  } else if (j.is_array()) {
    for (const auto& v : j) {
      auto found = find_member(v, key);
      if (!found.is_null()) return found;
    }
  }
  return nullptr;
}

// --dump-prompts: the team bridge beats a stored server of its name, a
// conversation server replaces it, and secret values never reach the file.
TEST_F(EngineServer, PromptDumpsShowTheMcpTableWithMaskedValues) {
  Vendor vendor(dir.path(), json::array({text_answer({"ok"})}));
  add_provider("p1", vendor.base() + "/v1", "sk-dump-secret");
  exec("INSERT INTO mcp_servers (id, name, transport_type, transport_config, enabled, builtin, created_at, updated_at) "
       "VALUES ('stored-team', 'kalvexcore-team', 'stdio', '{\"command\":\"/bin/true\",\"args\":[\"stored\"],"
       "\"env\":{\"STORED_SECRET\":\"stored-secret-value\"}}', 1, 0, 1, 1)");
  const auto port = start_engine_server({"--dump-prompts"});
  Events events(port);
  const json team{{"team_id", "t1"}, {"port", 4242}, {"token", "team-token-secret"}, {"slot_id", "slot-1"},
                  {"binary_path", "/bin/true"}};
  const auto a = create_conversation(port, {{"team_mcp_stdio_config", team}, {"system_prompt", "Be brief."}});
  send(port, a, "first");
  EXPECT_EQ(count_type(events.turn(a), "finish"), 1u);
  const auto b = create_conversation(
      port, {{"team_mcp_stdio_config", team},
             {"session_mcp_servers",
              json::array({{{"id", "conv-team"},
                            {"name", "kalvexcore-team"},
                            {"transport", {{"type", "stdio"}, {"command", "/bin/true"}, {"args", {"conversation"}},
                                           {"env", {{"CONV_SECRET", "conversation-secret-value"}}}}}}})}});
  send(port, b, "second");
  EXPECT_EQ(count_type(events.turn(b), "finish"), 1u);
  stop();

  for (const auto& [c, args] : {std::pair{a, json::array({"mcp-team-stdio"})}, std::pair{b, json::array({"conversation"})}}) {
    SCOPED_TRACE(c);
    const auto dumps = dumps_with(data, c);
    std::optional<json> final_input;
    for (const auto& text : dumps) {
      EXPECT_EQ(text.find("team-token-secret"), std::string::npos);
      EXPECT_EQ(text.find("conversation-secret-value"), std::string::npos);
      EXPECT_EQ(text.find("stored-secret-value"), std::string::npos);
      EXPECT_EQ(text.find("sk-dump-secret"), std::string::npos);
      if (text.find("kalvexng-final-input") != std::string::npos) final_input = json::parse(text, nullptr, false);
    }
    ASSERT_TRUE(final_input) << dumps.size() << " dumps";
    const auto servers = find_member(*final_input, "mcp_servers");
    ASSERT_TRUE(servers.is_object() || servers.is_array()) << final_input->dump();
    const auto bridge = find_member(servers, "kalvexcore-team");
    ASSERT_FALSE(bridge.is_null()) << servers.dump();
    EXPECT_EQ(find_member(bridge, "args"), args) << bridge.dump();
    const auto text = servers.dump();
    if (c == a) {
      EXPECT_NE(text.find("TEAM_MCP_TOKEN"), std::string::npos) << text;
      EXPECT_EQ(text.find("stored"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find("CONV_SECRET"), std::string::npos) << text;
    }
  }
}

// A conversation's stdio MCP server, started by absolute node path, serves a
// tool call; one named by bare "npx" needs the managed runtime, which this
// test's server cannot fetch, so it is skipped and the turn goes on.
TEST_F(EngineServer, AConversationMcpServerServesAToolCallAndABareNpxOneIsSkipped) {
  const fs::path entry = fs::path(KALVEX_MCP_EVERYTHING_DIR) / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  ASSERT_TRUE(fs::exists(entry)) << entry;
  Vendor vendor(dir.path(), json::array({tool_answer({{"call_m", "echo", json{{"message", "from the model"}}}}),
                                         text_answer({"echoed"})}));
  add_provider("p1", vendor.base() + "/v1", "sk-one");
  const auto port = start_engine_server();
  Events events(port);
  const json servers = json::array(
      {{{"id", "ev"}, {"name", "everything"},
        {"transport", {{"type", "stdio"}, {"command", "/usr/bin/node"}, {"args", {entry.string(), "stdio"}}}}},
       {{"id", "ev2"}, {"name", "everything-npx"},
        {"transport", {{"type", "stdio"}, {"command", "npx"}, {"args", {"-y", "@modelcontextprotocol/server-everything"}}}}}});
  const auto c = create_conversation(port, {{"session_mode", "yolo"}, {"session_mcp_servers", servers}});
  send(port, c, "echo something");
  const auto turn = events.turn(c, std::chrono::seconds(120));
  EXPECT_EQ(count_type(turn, "finish"), 1u) << json(turn).dump();
  bool echoed = false;
  for (const auto& e : of_type(turn, "tool_call"))
    echoed = echoed || (e["data"]["status"] == "completed" &&
                        e["data"].value("output", "").find("Echo: from the model") != std::string::npos);
  EXPECT_TRUE(echoed) << json(of_type(turn, "tool_call")).dump();

  // Only the first server's tools were offered: the second would have
  // collided and been renamed "mcp__...".
  const auto requests = vendor.requests();
  ASSERT_EQ(requests.size(), 2u);
  std::vector<std::string> names;
  for (const auto& t : requests[0]["body"].value("tools", json::array())) names.push_back(t["function"]["name"]);
  EXPECT_NE(std::find(names.begin(), names.end(), "echo"), names.end()) << json(names).dump();
  for (const auto& n : names) EXPECT_NE(n.rfind("mcp__", 0), 0u) << n;
  const auto stopped = testing::stop_server(*server);
  EXPECT_NE((stopped.out + stopped.err + logs_text()).find("session_mcp: failed to convert session snapshot; skipping"),
            std::string::npos);
}

// A provider created over HTTP serves a turn; after its key changes the next
// turn carries the new key.
TEST_F(EngineServer, AProviderCreatedOverHttpServesTurnsAndAKeyChangeReachesTheNextTurn) {
  auto first = text_answer({"with the first key"});
  first["bearer"] = "sk-first";
  auto second = text_answer({"with the second key"});
  second["bearer"] = "sk-second";
  Vendor vendor(dir.path(), json::array({first, second}));
  const auto port = start_engine_server();
  Events events(port);
  const auto created = request(port, "POST", "/api/providers",
                               json{{"platform", "openai"}, {"name", "fake"}, {"base_url", vendor.base() + "/v1"},
                                    {"api_key", "sk-first"}, {"models", {"gpt-4o"}}}
                                   .dump());
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string provider = data_of(created)["id"];
  const auto c = create_conversation(port, json::object(), provider);
  send(port, c, "one");
  EXPECT_EQ(concatenated_content(events.turn(c)), "with the first key");

  const auto changed = request(port, "PUT", "/api/providers/" + provider, R"({"api_key":"sk-second"})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  send(port, c, "two");
  const auto turn = events.turn(c);
  EXPECT_EQ(concatenated_content(turn), "with the second key") << json(turn).dump();
  const auto requests = vendor.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(Vendor::header(requests[0], "authorization"), "Bearer sk-first");
  EXPECT_EQ(Vendor::header(requests[1], "authorization"), "Bearer sk-second");
  // The recycled agent resumed the saved session.
  EXPECT_EQ(conversation_of(requests[1]["body"]),
            (std::vector<std::string>{"user:one", "assistant:with the first key", "user:two"}));
  stop();
}

// What another account on the machine could read: the files the server makes
// in its data directory, the modes it leaves to agent processes and to files
// written for the user, and the provider key a vendor echoes in an error.
// Started under the umask most desktops have.
class PrivateData : public EngineServer {
 protected:
  void SetUp() override {
    previous_umask_ = ::umask(022);
    EngineServer::SetUp();
  }
  void TearDown() override { ::umask(previous_umask_); }

  // Every entry under `root` whose mode lets anyone but the owner in, with its mode.
  static std::vector<std::string> open_to_others(const fs::path& root) {
    std::vector<std::string> out;
    struct stat st {};
    if (::lstat(root.c_str(), &st) == 0 && (st.st_mode & 077) != 0) out.push_back(root.string());
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path().filename() == "statement.sql") continue;  // this test's own sqlite3 input
      if (::lstat(it->path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
      const mode_t mode = st.st_mode & 07777;
      const bool ok = S_ISDIR(st.st_mode) ? mode == 0700 : (mode == 0600 || mode == 0700);
      if (!ok) out.push_back(it->path().string() + " " + std::to_string(mode));
    }
    return out;
  }

  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }

  mode_t previous_umask_ = 022;
};

TEST_F(PrivateData, TheServersFilesAreTheOwnersAndAgentWorkKeepsTheUsersUmask) {
  const auto ws = dir.path() / "ws-private";
  fs::create_directories(ws);
  Vendor vendor(dir.path(),
                json::array({tool_answer({{"call_u", "ExecCommand", json{{"cmd", "umask > " + (ws / "umask.txt").string()}}},
                                          {"call_w", "Write",
                                           json{{"file_path", (ws / "made" / "w.txt").string()}, {"content", "w"}}}}),
                             text_answer({"done"})}));
  add_provider("p1", vendor.base() + "/v1", "sk-private-one");
  // A data directory a looser umask left open is closed at start.
  ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
  const auto port = start_engine_server();
  Events events(port);
  const auto c = create_conversation(port, {{"workspace", ws.string()}, {"session_mode", "yolo"}});
  send(port, c, "check the umask");
  const auto turn = events.turn(c);
  EXPECT_EQ(count_type(turn, "finish"), 1u) << json(turn).dump();
  stop();

  EXPECT_EQ(mode_of(data), 0700u);
  // The database and its companions, the logs, the engine's sessions (their
  // state.json), the secret key: the owner's only.
  EXPECT_TRUE(fs::exists(state_file(c)));
  EXPECT_TRUE(fs::exists(data / "logs"));
  const auto open = open_to_others(data);
  EXPECT_TRUE(open.empty()) << json(open).dump();

  // What runs or is written for the user keeps the user's umask.
  EXPECT_EQ(testing::read_file(ws / "umask.txt"), "0022\n");
  EXPECT_EQ(mode_of(ws / "made"), 0755u);
  EXPECT_EQ(mode_of(ws / "made" / "w.txt"), 0644u);
}

TEST_F(PrivateData, AKeyTheVendorEchoesIsInNoLogMessageFrameOrOutput) {
  // No "sk-" prefix: no word pattern would catch it, only the key itself.
  const std::string key = "kx-live-7f3a9c2e5b1d44aa";
  const std::string echo =
      json{{"error", {{"message", "Incorrect API key provided: Bearer " + key}, {"type", "invalid_request_error"},
                      {"key", key}}}}.dump();
  Vendor vendor(dir.path(), json::array({status_answer(401, echo)}));
  add_provider("p1", vendor.base() + "/v1", key);
  const auto port = start_engine_server();
  Events events(port);
  const auto c = create_conversation(port);
  send(port, c, "hello");
  const auto turn = events.turn(c);
  const auto errors = of_type(turn, "error");
  ASSERT_EQ(errors.size(), 1u) << json(turn).dump();
  EXPECT_EQ(errors[0]["data"]["code"], "USER_LLM_PROVIDER_AUTH_FAILED") << errors[0].dump();
  const auto messages = request(port, "GET", "/api/conversations/" + c + "/messages");
  EXPECT_EQ(messages.status, 200);
  const auto stopped = testing::stop_server(*server);
  EXPECT_EQ(stopped.status, 0);

  // The error line was written, with the mask where the key was.
  const std::string logs = logs_text();
  EXPECT_NE(logs.find("Kalvexng engine.run() failed, emitting Error"), std::string::npos);
  EXPECT_NE(logs.find("Bearer [redacted]"), std::string::npos) << logs;
  EXPECT_EQ(logs.find(key), std::string::npos);
  EXPECT_EQ(stopped.out.find(key), std::string::npos);
  EXPECT_EQ(stopped.err.find(key), std::string::npos);
  EXPECT_EQ(messages.body.find(key), std::string::npos) << messages.body;
  EXPECT_EQ(json(events.all()).dump().find(key), std::string::npos);
  // Nor in any stored byte: the database (the key itself is sealed there), its
  // companions, the sessions.
  for (const auto& e : fs::recursive_directory_iterator(data)) {
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(testing::read_file(e.path()).find(key), std::string::npos) << e.path();
  }
}

// ---- what a new user meets first: a relative data directory, deletes and what
// they leave on disk, a second server on one data directory, the health check

std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class FirstHour : public EngineServer {
 protected:
  // The server started from `cwd` with the given arguments (a shell in
  // front that execs it, so the pid is the server's).
  std::unique_ptr<testing::ServerProcess> start_in(const fs::path& cwd, const std::vector<std::string>& args) {
    std::string line = "cd " + shell_quoted(cwd.string()) + " && exec " + shell_quoted(testing::program_path().string()) +
                       " --port 0 --parent-pid " + std::to_string(::getpid());
    for (const auto& a : args) line += " " + shell_quoted(a);
    return std::make_unique<testing::ServerProcess>(std::vector<std::string>{"/bin/sh", "-c", line},
                                                    testing::quiet_server_env(engine_env()));
  }

  json create_auto(std::uint16_t port) {
    const json body{{"type", "kalvexng"}, {"name", "auto"}, {"model", {{"provider_id", "p1"}, {"model", "gpt-4o"}}},
                    {"extra", json::object()}};
    const auto r = request(port, "POST", "/api/conversations", body.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return data_of(r);
  }

  int remove_conversation(std::uint16_t port, const std::string& c) {
    return request(port, "DELETE", "/api/conversations/" + c).status;
  }
};

// "--data-dir data" given from another directory: the auto workspace is
// stored as an absolute path inside that data directory, and a delete
// removes it (a relative path was never recognised as the conversation's own).
TEST_F(FirstHour, ARelativeDataDirectoryStoresAbsoluteWorkspacesThatADeleteRemoves) {
  add_provider("p1", "http://127.0.0.1:9/v1", "sk-x");
  server = start_in(dir.path(), {"--data-dir", "data", "--local"});
  const auto port = server->wait_for_port();
  ASSERT_TRUE(port) << server->out() << server->err();

  const auto created = create_auto(*port);
  const std::string c = created.value("id", "");
  const fs::path workspace = workspace_of(*port, c);
  ASSERT_TRUE(workspace.is_absolute()) << workspace;
  const auto canonical_data = fs::canonical(data);
  EXPECT_EQ(fs::canonical(workspace).string().rfind((canonical_data / "conversations").string(), 0), 0u) << workspace;
  EXPECT_TRUE(fs::is_directory(workspace));
  // What the database holds is what the route showed.
  EXPECT_NE(sqlite(db, "SELECT extra FROM conversations WHERE id='" + c + "'").find(workspace.string()),
            std::string::npos);

  EXPECT_EQ(remove_conversation(*port, c), 200);
  EXPECT_FALSE(fs::exists(workspace));
  // The dated parents it was alone in went with it.
  EXPECT_FALSE(fs::exists(workspace.parent_path()));
  // The log files went to the same data directory.
  EXPECT_TRUE(fs::is_directory(data / "logs"));
  stop();
}

// Two turns of one engine conversation, one of another; deleting the first
// removes its saved session, and the other still resumes after a restart.
TEST_F(FirstHour, DeletingAnEngineConversationRemovesItsSessionAndLeavesTheOthers) {
  Vendor vendor(dir.path(), json::array({text_answer({"one"}), text_answer({"two"}), text_answer({"three"}),
                                         text_answer({"four"})}));
  add_provider("p1", vendor.base() + "/v1", "sk-one");
  auto port = start_engine_server();
  {
    Events events(port);
    const auto gone = create_conversation(port);
    const auto kept = create_conversation(port);
    send(port, gone, "first");
    events.turn(gone);
    send(port, gone, "second");
    events.turn(gone);
    send(port, kept, "keep me");
    events.turn(kept);
    ASSERT_TRUE(fs::exists(state_file(gone)));
    ASSERT_TRUE(fs::exists(state_file(kept)));

    EXPECT_EQ(remove_conversation(port, gone), 200);
    EXPECT_FALSE(fs::exists(state_file(gone).parent_path()));
    EXPECT_TRUE(fs::exists(state_file(kept)));
    // Nothing brings it back while the server winds the agent down.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(state_file(gone).parent_path()));
    stop();

    port = start_engine_server();
    Events after(port);
    send(port, kept, "still there?");
    after.turn(kept);
    const auto requests = vendor.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(conversation_of(requests[3]["body"]),
              (std::vector<std::string>{"user:keep me", "assistant:three", "user:still there?"}));
    EXPECT_FALSE(fs::exists(state_file(gone).parent_path()));
  }
  stop();
}

// A second server on a data directory in use stops at once with the
// failure line, before announcing a port; the first goes on serving and
// finishes its turn; once the first is killed outright, a new one starts.
TEST_F(FirstHour, OneServerPerDataDirectory) {
  json slow = text_answer({"slow", " but", " whole"});
  slow["delayMs"] = 400;
  Vendor vendor(dir.path(), json::array({slow}));
  add_provider("p1", vendor.base() + "/v1", "sk-one");
  const auto port = start_engine_server();
  Events events(port);
  const auto c = create_conversation(port);
  send(port, c, "take your time");
  ASSERT_TRUE(events.stream(c, "start"));

  auto second = testing::start_server({"--data-dir", data.string(), "--local"}, engine_env());
  const auto status = second->wait_exit(std::chrono::seconds(10));
  ASSERT_EQ(status, 1) << second->err();
  const auto err = second->err();
  EXPECT_NE(err.find("BOOTSTRAP_DATA_INIT_FAILED stage=data.lock: "), std::string::npos) << err;
  EXPECT_NE(err.find(data.string()), std::string::npos) << err;
  EXPECT_EQ(second->out().find("KALVEXCORE_LISTENING"), std::string::npos) << second->out();
  // A command that does not serve takes no lock.
  const auto doctor = testing::run_program({"--data-dir", data.string(), "doctor"}, testing::quiet_server_env(engine_env()));
  EXPECT_EQ(doctor.status, 0) << doctor.err;
  EXPECT_EQ(doctor.err.find("data.lock"), std::string::npos) << doctor.err;

  std::string text;
  for (const auto& e : events.turn(c))
    if (e.value("type", "") == "content") text += e["data"].value("content", "");
  EXPECT_EQ(text, "slow but whole");
  EXPECT_EQ(request(port, "GET", "/api/conversations/" + c).status, 200);

  struct stat st {};
  ASSERT_EQ(::stat((data / ".server.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  server->signal(SIGKILL);
  ASSERT_TRUE(server->wait_exit(std::chrono::seconds(10)));
  const auto again = start_engine_server();
  ASSERT_NE(again, 0);
  EXPECT_EQ(request(again, "GET", "/api/conversations/" + c).status, 200);
  stop();
}

// The probe asks no output limit of its own: with a model that has no
// default limit the vendor's request carries no "max_tokens" at all.
TEST_F(FirstHour, TheHealthCheckSendsNoOutputLimitOfItsOwn) {
  Vendor vendor(dir.path(), json::array({text_answer({"OK"})}));
  add_provider("p1", vendor.base() + "/v1", "sk-one");
  const auto port = start_engine_server();
  const auto r = request(port, "POST", "/api/agents/provider-health-check",
                         json{{"provider_id", "p1"}, {"model", "gpt-4o"}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(data_of(r).value("status", ""), "healthy") << r.body;
  const auto requests = vendor.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& body = requests[0]["body"];
  EXPECT_FALSE(body.contains("max_tokens")) << body.dump();
  EXPECT_FALSE(body.contains("max_completion_tokens")) << body.dump();
  EXPECT_EQ(body["model"], "gpt-4o");
  // It leaves no session behind.
  EXPECT_FALSE(fs::exists(data / "kalvexng-health-check-sessions"));
  EXPECT_TRUE(eventually([&] { return logs_text().find("Provider health check succeeded") != std::string::npos; }));
  stop();
}

// ---- faults of the vendor and of the server itself

class EngineFaults : public EngineServer {
 protected:
  // The engine's own settings file, read when a conversation's agent starts.
  void provider_settings(const std::string& toml) {
    const auto file = home / ".config" / "kalvex" / "config.toml";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "[providers.openai]\n" << toml << "\n";
  }
  json rows(const std::string& conversation) {
    const auto out = sqlite(db, "SELECT type, content, position, status FROM messages WHERE conversation_id='" +
                                    conversation + "' ORDER BY created_at, rowid");
    return text::is_blank(out) ? json::array() : json::parse(out);
  }
};

json stalled_answer() { return json{{"chunks", json::array()}, {"after", "stall"}}; }
json silent_answer() { return json{{"noHead", true}}; }

// A vendor that goes silent, after its head or before it, fails the turn once
// its retries are spent; bytes that carry no answer keep a slow one alive;
// without a limit only a cancel ends a silent vendor's turn.
TEST_F(EngineFaults, ASilentVendorEndsTheTurnWithAnErrorAndKeepAlivesKeepItGoing) {
  json keep_alive = text_answer({"kept"});
  json chunks = json::array();
  for (int i = 0; i < 5; ++i) chunks.push_back(": keep-alive\n\n");
  for (const auto& c : keep_alive["chunks"]) chunks.push_back(c);
  keep_alive = json{{"chunks", chunks}, {"delayMs", 1000}};
  Vendor vendor(dir.path(), json::array({stalled_answer(), stalled_answer(), stalled_answer(), silent_answer(),
                                         silent_answer(), silent_answer(), keep_alive, stalled_answer(),
                                         text_answer({"back"})}));
  add_provider("p1", vendor.base() + "/v1", "sk-one");
  provider_settings("stream_idle_timeout_secs = 2");
  const auto port = start_engine_server();
  Events events(port);
  const auto c = create_conversation(port);

  // Headers, then silence: the first request and the two stream retries.
  send(port, c, "one");
  auto turn = events.turn(c, std::chrono::seconds(60));
  EXPECT_EQ(count_type(turn, "error"), 1u) << json(turn).dump();
  EXPECT_EQ(count_type(turn, "finish"), 0u) << json(turn).dump();
  EXPECT_EQ(vendor.requests().size(), 3u);

  // No answer at all: the three connect attempts.
  send(port, c, "two");
  turn = events.turn(c, std::chrono::seconds(60));
  EXPECT_EQ(count_type(turn, "error"), 1u) << json(turn).dump();
  EXPECT_EQ(vendor.requests().size(), 6u);

  // A comment every second for five seconds, then the answer.
  send(port, c, "three");
  turn = events.turn(c, std::chrono::seconds(60));
  EXPECT_EQ(count_type(turn, "error"), 0u) << json(turn).dump();
  EXPECT_EQ(count_type(turn, "finish"), 1u) << json(turn).dump();
  EXPECT_EQ(concatenated_content(turn), "kept");
  EXPECT_EQ(vendor.requests().size(), 7u);

  // The limit off: the turn waits for the silent vendor until it is cancelled.
  provider_settings("stream_idle_timeout_secs = 0");
  const auto d = create_conversation(port);
  const auto sent = send(port, d, "four");
  ASSERT_TRUE(eventually([&] { return vendor.requests().size() == 8u; }));
  EXPECT_FALSE(events.wait([&](const json& m) { return Events::is_completed(m, d); }, std::chrono::seconds(4)));
  EXPECT_EQ(request(port, "POST", "/api/conversations/" + d + "/messages", json{{"content", "again"}}.dump()).status,
            409);
  EXPECT_EQ(cancel(port, d, sent["turn_id"]).status, 200);
  turn = events.turn(d, std::chrono::seconds(30));
  EXPECT_EQ(count_type(turn, "finish"), 1u) << json(turn).dump();
  send(port, d, "five");
  EXPECT_EQ(concatenated_content(events.turn(d)), "back");
  stop();
}

// A stream that stops half way, with neither a finish reason nor [DONE], is
// an error that keeps the text it gave, never a finished answer.
TEST_F(EngineFaults, AStreamCutOffHalfWayIsAnErrorThatKeepsItsText) {
  const json cut = json{{"chunks", json::array({sse(delta_chunk({{"content", "half "}})), sse(delta_chunk({{"content", "way"}}))})}};
  Vendor vendor(dir.path(), json::array({cut, text_answer({"whole"})}));
  add_provider("p1", vendor.base() + "/v1", "sk-one");
  const auto port = start_engine_server();
  Events events(port);
  const auto c = create_conversation(port);
  send(port, c, "one");
  const auto turn = events.turn(c);
  // The segment as streamed (a closing replacement of it repeats it whole).
  std::string streamed;
  for (const auto& e : of_type(turn, "content"))
    if (!e.value("replace", false)) streamed += e["data"].value("content", "");
  EXPECT_EQ(streamed, "half way") << json(turn).dump();
  EXPECT_EQ(count_type(turn, "error"), 1u) << json(turn).dump();
  EXPECT_EQ(count_type(turn, "finish"), 0u) << json(turn).dump();
  // Text came, so nothing is sent again.
  EXPECT_EQ(vendor.requests().size(), 1u);
  const auto stored = rows(c);
  bool kept = false;
  for (const auto& r : stored) {
    if (r["position"] != "left") continue;
    EXPECT_NE(r["status"], "finish") << stored.dump();
    kept = kept || r.value("content", "").find("half way") != std::string::npos;
  }
  EXPECT_TRUE(kept) << stored.dump();
  send(port, c, "two");
  EXPECT_EQ(concatenated_content(events.turn(c)), "whole");
  stop();
}

// One answer calling `name` with `arguments` as the model wrote them.
json raw_tool_answer(const std::string& id, const std::string& name, const std::string& arguments) {
  const json call{{"index", 0}, {"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments}}}};
  return json{{"chunks", json::array({sse(delta_chunk({{"tool_calls", json::array({call})}})), usage_and_done("tool_calls")})}};
}

// A tool call whose arguments nest 100,000 levels deep, of a known tool or an
// unknown one, ends its turn with one error and runs nothing; the server keeps
// serving, and the next turn gets an answer.
TEST_F(EngineFaults, AToolCallNestedTooDeepEndsItsTurnWithOneErrorAndTheServerServesOn) {
  constexpr std::size_t kLevels = 100000;
  const std::string deep = "{\"cmd\":" + std::string(kLevels, '[') + std::string(kLevels, ']') + "}";
  Vendor vendor(dir.path(), json::array({raw_tool_answer("call_deep", "ExecCommand", deep),
                                         raw_tool_answer("call_odd", "NoSuchTool", deep), text_answer({"still here"})}));
  add_provider("p1", vendor.base() + "/v1", "sk-one");
  const auto port = start_engine_server();
  Events events(port);
  const auto c = create_conversation(port, {{"session_mode", "yolo"}});
  for (const std::string tool : {"ExecCommand", "NoSuchTool"}) {
    SCOPED_TRACE(tool);
    send(port, c, "call it");
    const auto turn = events.turn(c);
    const auto errors = of_type(turn, "error");
    ASSERT_EQ(errors.size(), 1u) << json(turn).dump().substr(0, 2000);
    EXPECT_NE(errors[0]["data"].dump().find("nested deeper than 128 levels"), std::string::npos) << errors[0].dump();
    EXPECT_EQ(count_type(turn, "tool_call"), 0u) << json(turn).dump().substr(0, 2000);
    EXPECT_EQ(count_type(turn, "finish"), 0u);
  }
  EXPECT_EQ(vendor.requests().size(), 2u);  // a refused answer is not asked for again
  EXPECT_EQ(request(port, "GET", "/health").status, 200);
  send(port, c, "and now?");
  EXPECT_EQ(concatenated_content(events.turn(c)), "still here");
  // Nothing of the refused calls was kept.
  EXPECT_EQ(state_of(c).dump().find("[[[["), std::string::npos);
  EXPECT_EQ(rows(c).dump().find("[[[["), std::string::npos);
  stop();
}

// The server's peak resident memory so far, in KiB (0 where it cannot be read).
std::uint64_t peak_rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  return 0;
}

// The model's Read of what is no regular file: sixteen conversations at once
// on one named pipe in their workspace, then one on /dev/zero. Each turn ends
// with Read's error handed to the model and the model's next answer; the
// conversation list answers while they run, and nothing is read of the
// device. (Before, each Read held a pool thread in the pipe's open until a
// writer came, and /dev/zero was read until memory ran out.)
TEST_F(EngineFaults, ReadsOfAPipeOrADeviceEndTheirTurnsWithTheToolsErrorWhileTheServerServes) {
  const auto ws = dir.path() / "shared-ws";
  fs::create_directories(ws);
  const auto pipe = ws / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  // Should a Read wait in the pipe's open after all, the end of the test lets it go.
  struct Release {
    fs::path pipe;
    ~Release() {
      const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  } release{pipe};
  const auto reading = [](const std::string& path, const std::string& then) {
    return json::array({json{{"byLastRole", {{"user", tool_answer({{"call_read", "Read", {{"file_path", path}}}})},
                                             {"tool", text_answer({then})}}}}});
  };
  Vendor piped(dir.path(), reading(pipe.string(), "after the pipe"));
  Vendor zeroed(dir.path(), reading("/dev/zero", "after the device"));
  add_provider("p1", piped.base() + "/v1", "sk-one");
  add_provider("p2", zeroed.base() + "/v1", "sk-two");
  const auto port = start_engine_server();
  Events events(port);
  const auto all_completed = [&](std::set<std::string> open) {
    while (!open.empty()) {
      const auto done = events.wait([&](const json& m) {
        return m.value("name", "") == "turn.completed" && open.contains(m["data"].value("conversation_id", ""));
      });
      if (!done) {
        ADD_FAILURE() << "turns still open: " << json(open).dump();
        return;
      }
      open.erase((*done)["data"].value("conversation_id", ""));
    }
  };
  // The stored rows of a conversation hold the tool's error and the answer after it.
  const auto expect_read_failed = [&](const std::string& c, const std::string& path, const std::string& then) {
    const auto stored = rows(c).dump();
    EXPECT_NE(stored.find("Failed to read file " + path + ": not a regular file"), std::string::npos) << stored;
    EXPECT_NE(stored.find(then), std::string::npos) << stored;
  };

  constexpr int kConversations = 16;
  std::set<std::string> open;
  for (int i = 0; i < kConversations; ++i) open.insert(create_conversation(port, {{"workspace", ws.string()}, {"session_mode", "yolo"}}));
  for (const auto& c : open) send(port, c, "read the pipe");
  const auto listed = request(port, "GET", "/api/conversations");
  EXPECT_EQ(listed.status, 200) << listed.body;
  all_completed(open);
  for (const auto& c : open) expect_read_failed(c, pipe.string(), "after the pipe");
  EXPECT_EQ(piped.requests().size(), 2u * kConversations);

  const auto before = peak_rss_kib(server->pid());
  const auto z = create_conversation(port, {{"workspace", ws.string()}, {"session_mode", "yolo"}}, "p2");
  send(port, z, "read the device");
  all_completed({z});
  expect_read_failed(z, "/dev/zero", "after the device");
  const auto after = peak_rss_kib(server->pid());
  RecordProperty("peak_rss_kib_before_device_read", std::to_string(before));
  RecordProperty("peak_rss_kib_after_device_read", std::to_string(after));
  EXPECT_EQ(request(port, "GET", "/api/conversations").status, 200);
  stop();
}

// A turn whose writes start failing half way (the disk filled while a
// command ran) streams its answer and still ends with "turn.completed",
// which says that the conversation could not be saved; once writes work
// again the conversation goes on, and no temporary session file is left.
TEST_F(EngineFaults, ATurnOnAFullDiskEndsWithTurnCompletedCarryingTheError) {
  const auto gate = dir.path() / "gate";
  const std::string wait_for_gate = "while [ ! -e '" + gate.string() + "' ]; do sleep 0.05; done; echo through";
  Vendor vendor(dir.path(), json::array({tool_answer({{"call_g", "ExecCommand", json{{"cmd", wait_for_gate}}}}),
                                         text_answer({"Streamed ", "on a full disk"}), text_answer({"saved again"})}));
  add_provider("p1", vendor.base() + "/v1", "sk-one");
  const auto previous = ::signal(SIGXFSZ, SIG_IGN);
  const auto port = start_engine_server();
  ::signal(SIGXFSZ, previous);
  Events events(port);
  const auto c = create_conversation(port, {{"session_mode", "yolo"}});
  send(port, c, "run it");
  ASSERT_TRUE(events.wait([&](const json& m) {
    return Events::is_stream(m, c) && m["data"]["type"] == "tool_call" && m["data"]["data"]["status"] == "running";
  }));
  std::vector<json> turn;
  {
    const testing::FileSizeLimit full(server->pid(), 1);
    std::ofstream(gate).flush();
    turn = events.turn(c);
  }
  EXPECT_EQ(concatenated_content(turn), "Streamed on a full disk") << json(turn).dump();
  std::optional<json> completed;
  for (const auto& m : events.all())
    if (Events::is_completed(m, c)) completed = m["data"];
  ASSERT_TRUE(completed) << "the turn never ended";
  ASSERT_TRUE((*completed).contains("error")) << completed->dump();
  EXPECT_EQ((*completed)["error"]["message"], "The conversation could not be saved") << completed->dump();
  EXPECT_FALSE((*completed)["error"].value("detail", "").empty()) << completed->dump();
  EXPECT_EQ((*completed)["status"], "finished");
  EXPECT_EQ((*completed)["canSendMessage"], true);

  EXPECT_FALSE(fs::exists(state_file(c).parent_path() / "state.json.tmp"));
  send(port, c, "and now?");
  EXPECT_EQ(concatenated_content(events.turn(c)), "saved again");
  std::optional<json> next;
  for (const auto& m : events.all())
    if (Events::is_completed(m, c)) next = m["data"];
  ASSERT_TRUE(next);
  EXPECT_FALSE((*next).contains("error")) << next->dump();
  EXPECT_NE(rows(c).dump().find("saved again"), std::string::npos);
  stop();
}

// The members of a process group, by /proc.
std::vector<pid_t> group_members(pid_t pgid) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = testing::read_file(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream in(stat.substr(close + 2));
    std::string state, ppid, pgrp;
    in >> state >> ppid >> pgrp;
    if (state != "Z" && !pgrp.empty() && std::stol(pgrp) == pgid) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

pid_t group_of(pid_t pid) {
  const auto stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  std::istringstream in(stat.substr(close + 2));
  std::string state, ppid, pgrp;
  in >> state >> ppid >> pgrp;
  return static_cast<pid_t>(std::stol(pgrp));
}

// A process of the test in a group of its own, standing for an unrelated
// program that got a pid the server once recorded.
struct Unrelated {
  Unrelated() {
    pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      ::execl("/bin/sleep", "sleep", "120", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(pid, pid);
  }
  ~Unrelated() {
    ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
  }
  pid_t pid = -1;
};

// kill -9 of the server while a command runs: the next start ends the
// command's whole group and closes its row as failed, leaves a recorded pid
// that another program holds now alone, and the next turn works.
// The disk flushes of a turn: the user message is one commit, and the
// answer's text is stored with the conversation's status in one more. A long
// answer adds its 20-chunk flushes, kept as before.
TEST_F(EngineFaults, AShortTurnIsTwoDurableCommits) {
  Vendor vendor(dir.path(), json::array({text_answer({"Short", " answer."})}));
  add_provider("p1", vendor.base() + "/v1", "sk-one");
  const auto port = start_engine_server();
  Events events(port);
  const auto c = create_conversation(port);
  send(port, c, "warm up");  // the first turn also builds the agent and records its workspace
  events.turn(c);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const kalvex::db::testing::WalPosition before = kalvex::db::testing::wal_position(db);
    send(port, c, "turn " + std::to_string(i));
    events.turn(c);
    const int commits = kalvex::db::testing::wal_commits_since(db, before);
    EXPECT_GE(commits, 1);
    EXPECT_LE(commits, 2);
  }
  const auto stored = rows(c);
  ASSERT_EQ(stored.size(), 8u) << stored.dump();
  EXPECT_EQ(stored[7]["content"], R"({"content":"Short answer."})");
  EXPECT_EQ(stored[7]["status"], "finish");
  EXPECT_EQ(one("SELECT status FROM conversations WHERE id='" + c + "'"), "finished");
  stop();
}

// A kill -9 while an answer streams keeps its 20-chunk flush, and the restart
// closes that row.
TEST_F(EngineFaults, AKillMidStreamKeepsTheFlushedChunksAndTheRestartClosesTheRow) {
  json chunks = json::array();
  std::string flushed;
  for (int i = 0; i < 25; ++i) {
    const std::string d = "d" + std::to_string(100 + i) + " ";
    chunks.push_back(sse(delta_chunk({{"content", d}})));
    if (i < 20) flushed += d;
  }
  Vendor vendor(dir.path(), json::array({json{{"chunks", chunks}, {"delayMs", 5}, {"after", "stall"}}}));
  add_provider("p1", vendor.base() + "/v1", "sk-one");
  const auto port = start_engine_server();
  const auto c = create_conversation(port);
  send(port, c, "stream and hang");
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : rows(c)) {
      if (r["position"] == "left" && r["status"] == "work" &&
          r["content"].get<std::string>().find(flushed) != std::string::npos)
        return true;
    }
    return false;
  })) << rows(c).dump();
  server->signal(SIGKILL);
  ASSERT_TRUE(server->wait_exit(std::chrono::seconds(10)));

  const auto restarted = start_engine_server();
  ASSERT_EQ(request(restarted, "GET", "/api/conversations/" + c).status, 200);
  const auto stored = rows(c);
  bool kept = false;
  for (const auto& r : stored) {
    if (r["position"] != "left" || r["type"] != "text") continue;
    EXPECT_EQ(r["status"], "finish") << stored.dump();
    kept = kept || r["content"].get<std::string>().find(flushed) != std::string::npos;
  }
  EXPECT_TRUE(kept) << stored.dump();
  stop();
}

TEST_F(EngineFaults, AServerKilledDuringACommandLeavesNoProcessBehindItsRestart) {
  const std::string marker = "kalvexng-kill-" + std::to_string(::getpid()) + "-" + dir.path().filename().string();
  Vendor vendor(dir.path(), json::array({tool_answer({{"call_k", "ExecCommand", json{{"cmd", "sleep 300; echo " + marker}}}}),
                                         text_answer({"after the restart"})}));
  add_provider("p1", vendor.base() + "/v1", "sk-one");
  auto port = start_engine_server();
  std::string c;
  std::vector<pid_t> members;
  {
    Events events(port);
    c = create_conversation(port, {{"session_mode", "yolo"}});
    send(port, c, "sleep");
    ASSERT_TRUE(events.wait([&](const json& m) {
      return Events::is_stream(m, c) && m["data"]["type"] == "tool_call" && m["data"]["data"]["status"] == "running";
    }));
    // The shell and its sleep.
    ASSERT_TRUE(eventually([&] {
      const auto shells = processes_with(marker);
      if (shells.empty()) return false;
      members = group_members(group_of(shells[0]));
      return members.size() >= 2;
    })) << "the command never started";
  }
  server->signal(SIGKILL);
  ASSERT_TRUE(server->wait_exit(std::chrono::seconds(10)));
  for (const pid_t p : members) EXPECT_TRUE(alive(p)) << "nothing outlived the server: the test shows nothing";

  // A record whose pid another program holds now.
  Unrelated other;
  const auto records = data / "runtime" / "process-groups";
  ASSERT_TRUE(fs::is_directory(records));
  std::ofstream(records / (std::to_string(other.pid) + ".json"))
      << json{{"pgid", other.pid}, {"start_time", 1}, {"boot_id", testing::read_file("/proc/sys/kernel/random/boot_id").substr(0, 36)},
              {"program", "sleep"}, {"recorded_at_ms", 1}}
             .dump();

  port = start_engine_server();
  // Served only once start-up, its recovery included, is done.
  ASSERT_EQ(request(port, "GET", "/api/conversations/" + c).status, 200);
  EXPECT_TRUE(eventually([&] {
    for (const pid_t p : members)
      if (alive(p)) return false;
    return true;
  })) << "the command's group outlived the restart";
  EXPECT_TRUE(alive(other.pid)) << "an unrelated process was signalled";
  EXPECT_NE(logs_text().find("swept a process group left running by an earlier run"), std::string::npos);

  const auto stored = rows(c);
  bool closed = false;
  for (const auto& r : stored) {
    if (r["type"] != "tool_call") continue;
    EXPECT_EQ(r["status"], "error") << stored.dump();
    EXPECT_EQ(json::parse(r["content"].get<std::string>()).value("status", ""), "error") << stored.dump();
    closed = true;
  }
  EXPECT_TRUE(closed) << stored.dump();

  Events events(port);
  send(port, c, "go on");
  const auto turn = events.turn(c);
  EXPECT_EQ(count_type(turn, "finish"), 1u) << json(turn).dump();
  EXPECT_EQ(concatenated_content(turn), "after the restart");
  stop();
}

}  // namespace
}  // namespace kalvex::app

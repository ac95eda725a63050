// What the built server keeps across the events around a running engine
// conversation: a normal stop while an answer streams, a provider edit while
// the conversation stays open, and the folders the server reports it writes.
#include "agents/engine_server.hpp"

namespace kalvex::app {
namespace {

// How often `needle` occurs in `text`.
std::size_t occurrences(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size()) ++n;
  return n;
}

class EngineLifecycle : public EngineServer {};

// SIGTERM while the vendor holds an answer open: before the relay's first
// flush of 20 chunks, and after two. The clients were shown every word; the
// stop stores them all and closes the message itself (a restart's recovery is
// for what a kill leaves), and the log says what was stored.
TEST_F(EngineLifecycle, ASigtermWhileAnAnswerStreamsStoresEveryWordShown) {
  std::size_t stops = 0;
  for (const std::size_t words : {std::size_t{7}, std::size_t{45}}) {
    SCOPED_TRACE(std::to_string(words) + " words");
    std::vector<std::string> deltas;
    std::string expected;
    for (std::size_t i = 1; i <= words; ++i) {
      deltas.push_back("w" + std::to_string(i) + " ");
      expected += deltas.back();
    }
    json answer = text_answer(deltas);
    answer["chunks"].erase(answer["chunks"].size() - 1);  // no end of the answer...
    answer["after"] = "stall";                            // ...and the response left open
    Vendor vendor(dir.path(), json::array({answer}));
    exec("DELETE FROM providers");
    add_provider("p1", vendor.base() + "/v1", "sk-one");
    const auto port = start_engine_server();
    Events events(port);
    const auto c = create_conversation(port);
    send(port, c, "Count");
    ASSERT_EQ(shown_until(events, c, words), expected);

    const auto stopped = testing::stop_server(*server);
    ASSERT_EQ(stopped.status, 0) << stopped.err;
    const auto at_stop = stored_answer(c);
    EXPECT_EQ(at_stop.text, expected);
    for (const auto& status : at_stop.statuses) EXPECT_NE(status, "work") << "left for the recovery to close";
    const auto logs = logs_text();
    EXPECT_NE(logs.find("\"stored_text_len\":" + std::to_string(expected.size())), std::string::npos);
    EXPECT_EQ(occurrences(logs, "conversation turns ended during shutdown"), ++stops);

    start_engine_server();
    stop();
    EXPECT_EQ(stored_answer(c).text, expected);
  }
}

// A provider edit reaches the open conversation's next turn: a new address
// (base URL, platform, full-URL reading) recycles its engine session as a new
// key does; a new name alone leaves the session running.
TEST_F(EngineLifecycle, AProviderEditThatMovesItsAddressReachesTheOpenConversationsNextTurn) {
  Vendor a(dir.path(), json::array({text_answer({"from a"})}));
  Vendor b(dir.path(), json::array({text_answer({"from b"})}));
  add_provider("p1", a.base() + "/v1", "sk-one");
  const auto port = start_engine_server();
  Events events(port);
  const auto c = create_conversation(port);
  send(port, c, "turn 0");
  events.turn(c);
  ASSERT_EQ(a.requests().size(), 1u);

  struct Case {
    std::string edit;
    const Vendor* reached;
    std::string path;
    bool recycled;
  };
  const std::vector<Case> cases = {
      {R"({"name":"renamed","models":["gpt-4o","gpt-4.1"]})", &a, "/v1/chat/completions", false},
      {R"({"base_url":")" + b.base() + R"(/v1"})", &b, "/v1/chat/completions", true},
      {R"({"platform":"gemini"})", &b, "/v1/v1beta/openai/chat/completions", true},
      {R"({"is_full_url":true})", &b, "/v1", true},
  };
  std::size_t recycles = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& k = cases[i];
    SCOPED_TRACE(k.edit);
    const auto a_before = a.requests().size();
    const auto b_before = b.requests().size();
    const auto edited = request(port, "PUT", "/api/providers/p1", k.edit);
    ASSERT_EQ(edited.status, 200) << edited.body;
    send(port, c, "turn " + std::to_string(i + 1));
    const auto turn = events.turn(c);
    EXPECT_EQ(count_type(turn, "finish"), 1u) << json(turn).dump();
    const Vendor& other = k.reached == &a ? b : a;
    const auto reached = k.reached->requests();
    ASSERT_EQ(reached.size(), (k.reached == &a ? a_before : b_before) + 1) << json(turn).dump();
    EXPECT_EQ(reached.back()["path"], k.path);
    EXPECT_EQ(other.requests().size(), k.reached == &a ? b_before : a_before);
    recycles += k.recycled;
    EXPECT_EQ(occurrences(logs_text(), "Recycling sessions after provider credential change"), recycles);
  }
  stop();
}

// On this platform nothing is written under ~/Library: the system information
// names the folders the server writes its runtime cache and its logs to.
TEST_F(EngineLifecycle, SystemInformationNamesTheFoldersTheServerWrites) {
  const auto logs = dir.path() / "elsewhere-logs";
  auto env = engine_env();
  env["KALVEX_CACHE_DIR"] = std::nullopt;
  env["KALVEX_LOG_DIR"] = std::nullopt;
  server = testing::start_server({"--data-dir", data.string(), "--local", "--log-dir", logs.string()}, env);
  const auto port = server->wait_for_port();
  ASSERT_TRUE(port) << server->out();
  const auto info = data_of(request(*port, "GET", "/api/system/info"));
  EXPECT_EQ(info["log_dir"], logs.string());
  EXPECT_EQ(info["cache_dir"], (data / "runtime").string());
  stop();
  bool logged = false;
  for (const auto& e : fs::recursive_directory_iterator(logs))
    logged = logged || e.path().filename().string().ends_with(".kalvexcore.log");
  EXPECT_TRUE(logged) << "no log file under " << logs;
  EXPECT_FALSE(fs::exists(home / "Library"));
}

}  // namespace
}  // namespace kalvex::app

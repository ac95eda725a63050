// Fast streams through the built server: a vendor (or an ACP agent) that
// sends thousands of deltas at once, several conversations and /ws clients at
// the same time, and a client that reads nothing. Every client that reads
// gets each turn whole, with its "finish" and its "turn.completed"; one that
// reads nothing is closed with 1013 once it has stayed behind for the grace.
#include <unistd.h>

#include "agents/engine_server.hpp"

namespace kalvex::app {
namespace {

using http::test::NodeWsClient;

// Delta `i` of a stream: `width` bytes, unique per index.
std::string delta(int i, std::size_t width = 20) {
  std::string d = std::to_string(i);
  d.insert(0, 6 - std::min<std::size_t>(6, d.size()), '0');
  d = "d" + d + "-";
  while (d.size() + 1 < width) d += static_cast<char>('a' + (d.size() % 26));
  return d + " ";
}

std::string whole_text(int n, std::size_t width = 20) {
  std::string out;
  for (int i = 0; i < n; ++i) out += delta(i, width);
  return out;
}

// An answer of `n` text deltas that the vendor sends in one write.
json burst_answer(int n, std::size_t width = 20) {
  std::string body;
  for (int i = 0; i < n; ++i) body += sse(delta_chunk({{"content", delta(i, width)}}));
  body += usage_and_done("stop");
  return json{{"chunks", json::array({body})}};
}

// A /ws client that reads continuously and reports each turn summed up
// (ws_client.cjs with "turns").
class TurnReader {
 public:
  explicit TurnReader(std::uint16_t port, const std::string& actions = R"([{"sleep": 3600000}])")
      : client_("ws://127.0.0.1:" + std::to_string(port) + "/ws", actions, {},
                R"({"turns": true, "limitMs": 3600000})") {
    EXPECT_TRUE(client_.wait_for("\"open\"")) << "the /ws client did not connect";
  }

  // The next `n` turns, by conversation id (a conversation's later turn
  // replaces its earlier one); fewer when the limit passed first.
  std::map<std::string, json> turns(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(120)) {
    std::map<std::string, json> out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (std::size_t got = 0; got < n;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      auto line = client_.next_line(left);
      if (!line) break;
      auto event = json::parse(*line, nullptr, false);
      if (event.value("event", "") == "close") closed_ = event;
      if (event.value("event", "") != "turn") continue;
      out[event.value("conversation_id", "")] = event;
      ++got;
    }
    return out;
  }

  // The close the server sent, once it came.
  std::optional<json> close(std::chrono::seconds limit) {
    if (closed_) return closed_;
    std::string seen;
    std::size_t turns = 0;
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = client_.next_line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!line) {
        seen += "(no line)\n";
        break;
      }
      auto event = json::parse(*line, nullptr, false);
      if (!event.is_object()) seen += "not json: " + line->substr(0, 100) + "\n";
      if (event.value("event", "") == "close") return event;
      if (event.value("event", "") != "turn") seen += line->substr(0, 200) + "\n";
      turns += event.value("event", "") == "turn";
    }
    ADD_FAILURE() << "no close after " << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count()
                  << " s and " << turns << " turns; the client printed:\n" << seen;
    return std::nullopt;
  }

 private:
  NodeWsClient client_;
  std::optional<json> closed_;
};

class StreamBurst : public EngineServer {
 protected:
  // The stored answers of a conversation, oldest first.
  std::vector<std::string> stored_answers(const std::string& c) {
    const auto out = sqlite(db, "SELECT content FROM messages WHERE conversation_id='" + c +
                                    "' AND type='text' AND position='left' ORDER BY created_at, rowid");
    std::vector<std::string> texts;
    if (text::is_blank(out)) return texts;
    for (const auto& row : json::parse(out)) texts.push_back(json::parse(row["content"].get<std::string>()).value("content", ""));
    return texts;
  }

  // The server's log lines about lost events, for failure messages.
  std::string loss_lines() const {
    std::string out;
    std::istringstream in(logs_text());
    for (std::string line; std::getline(in, line);)
      if (line.find("lagged") != std::string::npos || line.find("dropped") != std::string::npos ||
          line.find("fell behind") != std::string::npos || line.find("stopped reading") != std::string::npos)
        out += line.substr(0, 300) + "\n";
    return out;
  }

  // One round: a message to each conversation at once, then every reader's
  // summary of each of those turns.
  void round(std::uint16_t port, const std::vector<std::string>& conversations, std::vector<TurnReader*> readers,
             const std::string& whole, const std::string& label) {
    for (const auto& c : conversations) send(port, c, "go");
    for (std::size_t r = 0; r < readers.size(); ++r) {
      const auto turns = readers[r]->turns(conversations.size());
      ASSERT_EQ(turns.size(), conversations.size()) << label << ", reader " << r << ": turn.completed missing";
      for (const auto& c : conversations) {
        const auto& t = turns.at(c);
        EXPECT_EQ(t["text"].get<std::string>().size(), whole.size()) << label << ", reader " << r << ", " << c;
        EXPECT_TRUE(t["text"] == whole) << label << ", reader " << r << ", " << c << ": text differs";
        EXPECT_TRUE(t["finish"].get<bool>()) << label << ", reader " << r << ", " << c << ": no finish";
      }
    }
    if (HasFailure()) ADD_FAILURE() << "server log:\n" << loss_lines();
  }

  std::vector<std::string> conversations(std::uint16_t port, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(create_conversation(port));
    return out;
  }
};

TEST_F(StreamBurst, TwoThousandDeltasInOneWriteReachTwoClientsOfThreeConversationsWhole) {
  Vendor vendor(dir.path(), json::array({burst_answer(2000)}));
  add_provider("p1", vendor.base() + "/v1", "sk-one");
  const auto port = start_engine_server();
  TurnReader first(port), second(port);
  const auto cs = conversations(port, 3);
  const std::string whole = whole_text(2000);
  for (int r = 0; r < 5; ++r) {
    round(port, cs, {&first, &second}, whole, "round " + std::to_string(r));
    if (HasFailure()) break;
  }
  for (const auto& c : cs) {
    const auto stored = stored_answers(c);
    ASSERT_EQ(stored.size(), 5u) << c;
    for (const auto& s : stored) EXPECT_TRUE(s == whole) << c << ": stored answer differs";
  }
  EXPECT_EQ(logs_text().find("broadcast message dropped"), std::string::npos);
  stop();
}

TEST_F(StreamBurst, FiftyConversationsOfFiveHundredDeltasEachCompleteAtTheReadingClient) {
  Vendor vendor(dir.path(), json::array({burst_answer(500)}));
  add_provider("p1", vendor.base() + "/v1", "sk-one");
  const auto port = start_engine_server();
  TurnReader reader(port);
  const auto cs = conversations(port, 50);
  const std::string whole = whole_text(500);
  for (int r = 0; r < 3; ++r) {
    round(port, cs, {&reader}, whole, "round " + std::to_string(r));
    if (HasFailure()) break;
  }
  stop();
}

// A client that reads nothing for 30 s while fifty conversations stream: it
// is closed with "Try Again Later" after the grace, and the reading client
// gets everything meanwhile. What the stuck client may hold is bounded by its
// queue: the events it could not take are dropped, not kept for it. (What
// that costs in memory is measured by the stream benchmark; the resident
// size of a process is the allocator's business and no test's.)
TEST_F(StreamBurst, AClientThatReadsNothingIsClosedAndCostsTheOthersNothing) {
  constexpr std::size_t kWidth = 60;  // enough bytes to fill the stuck client's socket buffers
  Vendor vendor(dir.path(), json::array({burst_answer(500, kWidth)}));
  add_provider("p1", vendor.base() + "/v1", "sk-one");
  const auto port = start_engine_server();
  TurnReader reader(port);
  const auto cs = conversations(port, 50);
  const std::string whole = whole_text(500, kWidth);
  TurnReader stuck(port, R"([{"pause": true}, {"sleep": 30000}, {"resume": true}, {"sleep": 3600000}])");
  const auto paused_at = std::chrono::steady_clock::now();
  for (int r = 0; r < 3; ++r) {
    round(port, cs, {&reader}, whole, "round " + std::to_string(r));
    if (HasFailure()) break;
  }
  const auto closed = stuck.close(std::chrono::seconds(90));
  ASSERT_TRUE(closed) << "the stuck client was not closed";
  EXPECT_EQ((*closed)["code"], 1013) << closed->dump();
  EXPECT_EQ((*closed)["reason"], "client fell behind") << closed->dump();
  EXPECT_GE(std::chrono::steady_clock::now() - paused_at, std::chrono::seconds(25));

  const auto logs = logs_text();
  EXPECT_NE(logs.find("client fell behind, closing its connection"), std::string::npos);
  // One line when it first overflowed, then at most one a second.
  std::size_t drop_lines = 0;
  for (std::size_t at = logs.find("broadcast message dropped"); at != std::string::npos;
       at = logs.find("broadcast message dropped", at + 1))
    ++drop_lines;
  EXPECT_GE(drop_lines, 1u);
  EXPECT_LE(drop_lines, 12u);

  stop();
}

// One delta a millisecond: the relay publishes each as soon as it came, so
// each reaches the client as its own event. (On a loaded machine the relay
// may now and then be scheduled more than a millisecond late; the deltas
// that came meanwhile then go out together, as they should. So most, not
// every one, is asked for here; the relay test shows it exactly. A stream
// batched by time or size would come as a few dozen events at most.)
TEST_F(StreamBurst, APacedStreamArrivesOneEventPerDelta) {
  constexpr int kDeltas = 300;
  json chunks = json::array();
  for (int i = 0; i < kDeltas; ++i) chunks.push_back(sse(delta_chunk({{"content", delta(i)}})));
  chunks.push_back(usage_and_done("stop"));
  Vendor vendor(dir.path(), json::array({json{{"chunks", chunks}, {"delayMs", 1}}}));
  add_provider("p1", vendor.base() + "/v1", "sk-one");
  const auto port = start_engine_server();
  TurnReader reader(port);
  const auto c = create_conversation(port);
  send(port, c, "go");
  const auto turns = reader.turns(1);
  ASSERT_EQ(turns.size(), 1u);
  const auto& t = turns.at(c);
  EXPECT_TRUE(t["text"] == whole_text(kDeltas));
  EXPECT_GE(t["contents"].get<int>(), kDeltas / 2);
  EXPECT_LE(t["contents"].get<int>(), kDeltas);
  stop();
}

// The same burst from an ACP agent on the official SDK: 2,000 message chunks
// written at once reach both clients of three conversations whole.
class AcpStreamBurst : public AgentServer {
 protected:
  void SetUp() override {
    if (auto missing = http::test::ensure_node_ws()) GTEST_SKIP() << *missing;
    AgentServer::SetUp();
    ASSERT_TRUE(fs::exists(kSdkAgent)) << kSdkAgent;
    insert("sdk", "agent_type, agent_source, command", "'acp', 'custom', '" + add_sdk_wrapper().string() + "'");
  }
  void TearDown() override {
    if (server) stop();
    EXPECT_FALSE(agents_left());
  }
  std::string add_conversation(int i) {
    const std::string id = "c" + std::to_string(i);
    const auto ws = dir.path() / ("ws-" + id);
    fs::create_directories(ws);
    exec("INSERT INTO conversations(id, user_id, name, type, extra, status, created_at, updated_at) VALUES('" + id +
         "', 'system_default_user', '" + id + "', 'acp', '{\"agent_id\":\"sdk\",\"workspace\":\"" + ws.string() +
         "\"}', 'pending', 1000, 1000)");
    return id;
  }
};

TEST_F(AcpStreamBurst, TwoThousandChunksAtOnceReachTwoClientsOfThreeConversationsWhole) {
  std::vector<std::string> cs;
  for (int i = 0; i < 3; ++i) cs.push_back(add_conversation(i));
  const auto port = start();
  TurnReader first(port), second(port);
  std::string whole;
  for (int i = 0; i < 2000; ++i) {
    std::string d = std::to_string(i);
    whole += "d" + std::string(6 - d.size(), '0') + d + "-abcdefghijk ";
  }
  for (int r = 0; r < 5; ++r) {
    for (const auto& c : cs) {
      const auto sent = request(port, "POST", "/api/conversations/" + c + "/messages", json{{"content", "burst 2000"}}.dump());
      ASSERT_EQ(sent.status, 202) << sent.body;
    }
    for (auto* reader : {&first, &second}) {
      const auto turns = reader->turns(cs.size());
      ASSERT_EQ(turns.size(), cs.size()) << "round " << r << ": turn.completed missing";
      for (const auto& c : cs) {
        EXPECT_TRUE(turns.at(c)["text"] == whole) << "round " << r << ", " << c << ": text differs, "
                                                  << turns.at(c)["text"].get<std::string>().size() << " bytes";
        EXPECT_TRUE(turns.at(c)["finish"].get<bool>()) << "round " << r << ", " << c;
      }
    }
    if (HasFailure()) break;
  }
  stop();
  server.reset();
  std::string logs;
  if (fs::exists(data / "logs"))
    for (const auto& e : fs::recursive_directory_iterator(data / "logs"))
      if (e.is_regular_file()) logs += testing::read_file(e.path());
  for (std::size_t at = logs.find("stopped reading"); at != std::string::npos; at = logs.find("stopped reading", at + 1))
    ADD_FAILURE() << "not paced: " << logs.substr(logs.rfind('\n', at) + 1, 300);
  for (std::size_t at = logs.find("lagged"); at != std::string::npos; at = logs.find("lagged", at + 1))
    ADD_FAILURE() << "lost: " << logs.substr(logs.rfind('\n', at) + 1, 300);
  for (const auto& c : cs) {
    const auto out = sqlite(db, "SELECT content FROM messages WHERE conversation_id='" + c +
                                    "' AND type='text' AND position='left' ORDER BY created_at, rowid");
    ASSERT_FALSE(text::is_blank(out)) << c;
    const auto rows = json::parse(out);
    ASSERT_EQ(rows.size(), 5u) << c;
    for (const auto& row : rows)
      EXPECT_TRUE(json::parse(row["content"].get<std::string>())["content"] == whole) << c << ": stored answer differs";
  }
}

}  // namespace
}  // namespace kalvex::app

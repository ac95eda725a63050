// Fast streams through the built server: a vendor (or an ACP agent) that
// sends thousands of deltas at once, several conversations and /ws clients at
// the same time, and a client that reads nothing. Every client that reads
// gets each turn whole, with its "finish" and its "turn.completed"; one that
// reads nothing is closed with 1013 once it has stayed behind for the grace.
#include <unistd.h>

#include <iostream>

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

std::vector<std::string> deltas_of(int n, std::size_t width = 20) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(delta(i, width));
  return out;
}

std::string whole_text(int n, std::size_t width = 20) {
  std::string out;
  for (const auto& d : deltas_of(n, width)) out += d;
  return out;
}

// An answer of `n` text deltas that the vendor sends in one write.
json burst_answer(int n, std::size_t width = 20) {
  std::string body;
  for (int i = 0; i < n; ++i) body += sse(delta_chunk({{"content", delta(i, width)}}));
  body += usage_and_done("stop");
  return json{{"chunks", json::array({body})}};
}

// What the server's log tells of its /ws connections: the ones it
// established, and the ones that lost events. A connection's queue holds 64
// items and the server never waits for a client, so on a loaded machine a
// client that reads on can still be left behind for a moment: the events it
// could not take are dropped, and each episode is logged with its
// connection's id. The forwarder's own lag loses events for every client.
class WsLog {
 public:
  explicit WsLog(std::function<std::string()> read) : read_(std::move(read)) {}

  std::vector<std::uint64_t> established() const {
    std::vector<std::uint64_t> out;
    for (const auto& r : records())
      if (r["fields"].value("message", "") == "websocket connection established")
        out.push_back(r["fields"].value("conn_id", std::uint64_t{0}));
    return out;
  }

  // The lines telling of events lost for connection `id`: its own drops
  // and the forwarder's lags.
  std::size_t losses(std::uint64_t id) const { return count(id, true); }
  // The lines telling of broadcasts dropped for connection `id`.
  std::size_t drop_lines(std::uint64_t id) const { return count(id, false); }

  // The fields of the line telling that connection `id` stayed behind past
  // the grace and is being closed, once it was logged.
  std::optional<json> eviction(std::uint64_t id) const {
    for (const auto& r : records()) {
      const auto& f = r["fields"];
      if (f.value("message", "") == "client fell behind, closing its connection" &&
          f.value("conn_id", std::uint64_t{0}) == id)
        return f;
    }
    return std::nullopt;
  }

 private:
  std::size_t count(std::uint64_t id, bool with_lags) const {
    std::size_t n = 0;
    for (const auto& r : records()) {
      const auto& f = r["fields"];
      const auto message = f.value("message", "");
      if ((with_lags && message.starts_with("event bus forwarder lagged")) ||
          (message.starts_with("outbound channel full") && f.value("conn_id", std::uint64_t{0}) == id))
        ++n;
    }
    return n;
  }

  std::vector<json> records() const {
    std::vector<json> out;
    std::istringstream in(read_());
    for (std::string line; std::getline(in, line);) {
      auto r = json::parse(line, nullptr, false);
      if (r.is_object() && r.contains("fields") && r["fields"].is_object()) out.push_back(std::move(r));
    }
    return out;
  }

  std::function<std::string()> read_;
};

// A /ws client that reads continuously and reports each turn summed up
// (ws_client.cjs with "turns"), with the id the server gave its connection.
class TurnReader {
 public:
  TurnReader(std::uint16_t port, const WsLog& log, const std::string& actions = R"([{"sleep": 3600000}])")
      : known_(log.established()),
        client_("ws://127.0.0.1:" + std::to_string(port) + "/ws", actions, {},
                R"({"turns": true, "limitMs": 3600000})") {
    EXPECT_TRUE(client_.wait_for("\"open\"")) << "the /ws client did not connect";
    // The server logs the connection as established once it has registered
    // it, on the log's own thread: a moment after the client saw it open.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (id_ == 0 && std::chrono::steady_clock::now() < deadline) {
      for (const auto id : log.established())
        if (std::find(known_.begin(), known_.end(), id) == known_.end()) id_ = id;
      if (id_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(id_, 0u) << "the server logged no new /ws connection";
  }

  std::uint64_t id() const { return id_; }

  // The next `n` turns, by conversation id (a conversation's later turn
  // replaces its earlier one); fewer when the limit passed first, or when
  // nothing came for a few seconds once `lost()` holds (the turn's end may
  // then be among what was dropped).
  std::map<std::string, json> turns(std::size_t n, const std::function<bool()>& lost,
                                    std::chrono::seconds limit = std::chrono::seconds(120)) {
    std::map<std::string, json> out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (std::size_t got = 0; got < n;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      auto line = client_.next_line(std::min<std::chrono::milliseconds>(left, std::chrono::seconds(3)));
      if (!line) {
        if (lost()) break;
        continue;
      }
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
  std::vector<std::uint64_t> known_;  // connections established before this one
  NodeWsClient client_;
  std::uint64_t id_ = 0;
  std::optional<json> closed_;
};

// True when `text` is some of `deltas`, each whole and in their order: what a
// client that lost events may still show, and nothing else.
bool in_order_selection(const std::string& text, const std::vector<std::string>& deltas) {
  std::size_t at = 0, next = 0;
  while (at < text.size()) {
    while (next < deltas.size() && text.compare(at, deltas[next].size(), deltas[next]) != 0) ++next;
    if (next == deltas.size()) return false;
    at += deltas[next++].size();
  }
  return true;
}

// One round: `send_all` sends a message to each of `conversations` at once,
// then every reader's summary of each of those turns is checked. A reader
// that lost none of the round's events must get each turn whole, with its
// "finish". One whose events the server dropped (and logged) gets only what
// holds then: each turn it did get is the deltas in order, some left out.
// That reader is replaced, since a turn whose end it lost would run into its
// next one. True when the round was whole for every reader.
bool run_round(std::uint16_t port, const WsLog& log, std::vector<std::unique_ptr<TurnReader>>& readers,
               const std::vector<std::string>& conversations, const std::function<void()>& send_all,
               const std::vector<std::string>& deltas, const std::string& label) {
  std::string whole;
  for (const auto& d : deltas) whole += d;
  std::vector<std::size_t> before;
  for (const auto& reader : readers) before.push_back(log.losses(reader->id()));
  send_all();
  bool clean = true;
  for (std::size_t r = 0; r < readers.size(); ++r) {
    const auto id = readers[r]->id();
    const auto lost = [&] { return log.losses(id) > before[r]; };
    const auto turns = readers[r]->turns(conversations.size(), lost);
    bool all_whole = turns.size() == conversations.size();
    for (const auto& [c, t] : turns) all_whole = all_whole && t["text"] == whole && t["finish"].get<bool>();
    // A loss is logged on the log's own thread, so its line may come a
    // moment after the turns that show it.
    bool lossy = lost();
    for (int i = 0; !lossy && !all_whole && i < 500; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      lossy = lost();
    }
    const std::string who = label + ", reader " + std::to_string(r) + " (connection " + std::to_string(id) + ")";
    if (!lossy) {
      EXPECT_EQ(turns.size(), conversations.size()) << who << ": turn.completed missing, and no loss was logged";
      for (const auto& c : conversations) {
        const auto it = turns.find(c);
        if (it == turns.end()) continue;
        const auto& t = it->second;
        EXPECT_EQ(t["text"].get<std::string>().size(), whole.size()) << who << ", " << c;
        EXPECT_TRUE(t["text"] == whole) << who << ", " << c << ": text differs, and no loss was logged";
        EXPECT_TRUE(t["finish"].get<bool>()) << who << ", " << c << ": no finish";
      }
      continue;
    }
    clean = false;
    std::cerr << who << " lost events (the server logged it) and got " << turns.size() << " of "
              << conversations.size() << " turns; it is replaced\n";
    for (const auto& [c, t] : turns)
      EXPECT_TRUE(in_order_selection(t["text"].get<std::string>(), deltas))
          << who << ", " << c << ": what came of a turn that lost events is not its deltas in order";
    readers[r] = std::make_unique<TurnReader>(port, log);
  }
  return clean;
}

// Rounds until `wanted` of them were whole for every reader, at most twice
// that many (rounds that lost events on a loaded machine do not count; see
// run_round). At least one must be whole. Returns how many rounds ran.
std::size_t run_rounds(std::uint16_t port, const WsLog& log, std::vector<std::unique_ptr<TurnReader>>& readers,
                       const std::vector<std::string>& conversations, const std::function<void()>& send_all,
                       const std::vector<std::string>& deltas, std::size_t wanted) {
  std::size_t ran = 0, whole = 0;
  while (whole < wanted && ran < 2 * wanted && !::testing::Test::HasFailure())
    whole += run_round(port, log, readers, conversations, send_all, deltas, "round " + std::to_string(ran++)) ? 1 : 0;
  EXPECT_GE(whole, 1u) << "no round of " << ran << " reached its readers without loss";
  return ran;
}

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

  WsLog ws_log{[this] { return logs_text(); }};

  std::vector<std::unique_ptr<TurnReader>> readers(std::uint16_t port, int n) {
    std::vector<std::unique_ptr<TurnReader>> out;
    for (int i = 0; i < n; ++i) out.push_back(std::make_unique<TurnReader>(port, ws_log));
    return out;
  }

  std::size_t rounds(std::uint16_t port, const std::vector<std::string>& cs,
                     std::vector<std::unique_ptr<TurnReader>>& rs, const std::vector<std::string>& deltas,
                     std::size_t wanted) {
    const auto ran = run_rounds(port, ws_log, rs, cs, [&] {
      for (const auto& c : cs) send(port, c, "go");
    }, deltas, wanted);
    if (HasFailure()) ADD_FAILURE() << "server log:\n" << loss_lines();
    return ran;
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
  auto rs = readers(port, 2);
  const auto cs = conversations(port, 3);
  const std::string whole = whole_text(2000);
  const auto ran = rounds(port, cs, rs, deltas_of(2000), 5);
  // The stored answer loses nothing, whatever the clients lost.
  for (const auto& c : cs) {
    const auto stored = stored_answers(c);
    ASSERT_EQ(stored.size(), ran) << c;
    for (const auto& s : stored) EXPECT_TRUE(s == whole) << c << ": stored answer differs";
  }
  stop();
}

TEST_F(StreamBurst, FiftyConversationsOfFiveHundredDeltasEachCompleteAtTheReadingClient) {
  Vendor vendor(dir.path(), json::array({burst_answer(500)}));
  add_provider("p1", vendor.base() + "/v1", "sk-one");
  const auto port = start_engine_server();
  auto rs = readers(port, 1);
  const auto cs = conversations(port, 50);
  rounds(port, cs, rs, deltas_of(500), 3);
  stop();
}

// A client that reads nothing while fifty conversations stream: it is closed
// with "Try Again Later" once it has stayed behind for the grace (the
// server's default of 5 s), and the reading client gets everything meanwhile.
// It reads nothing until the server has logged that it is closing it, and then
// reads on to the close. What the stuck client may hold is bounded by its
// queue: the events it could not take are dropped, not kept for it. (What
// that costs in memory is measured by the stream benchmark; the resident
// size of a process is the allocator's business and no test's.)
TEST_F(StreamBurst, AClientThatReadsNothingIsClosedAndCostsTheOthersNothing) {
  constexpr std::size_t kWidth = 60;  // enough bytes to fill the stuck client's socket buffers
  Vendor vendor(dir.path(), json::array({burst_answer(500, kWidth)}));
  add_provider("p1", vendor.base() + "/v1", "sk-one");
  const auto port = start_engine_server();
  auto rs = readers(port, 1);
  const auto cs = conversations(port, 50);
  const fs::path read_again = dir.path() / "stuck-reads-again";
  TurnReader stuck(port, ws_log,
                   R"([{"pause": true}, {"waitFile": )" + json(read_again.string()).dump() +
                       R"(}, {"resume": true}, {"sleep": 3600000}])");
  rounds(port, cs, rs, deltas_of(500, kWidth), 3);
  std::optional<json> evicted;
  for (const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(90);
       !(evicted = ws_log.eviction(stuck.id())) && std::chrono::steady_clock::now() < give_up;)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::ofstream(read_again).put('\n');
  ASSERT_TRUE(evicted) << "the server did not give up on the stuck client\n" << loss_lines();
  EXPECT_GE((*evicted)["behind_ms"].get<std::int64_t>(), 5000) << evicted->dump();
  EXPECT_GE((*evicted)["dropped"].get<std::uint64_t>(), 1u) << evicted->dump();
  EXPECT_EQ((*evicted)["code"], "REALTIME_BACKPRESSURE") << evicted->dump();
  const auto closed = stuck.close(std::chrono::seconds(60));
  ASSERT_TRUE(closed) << "the stuck client was not closed";
  EXPECT_EQ((*closed)["code"], 1013) << closed->dump();
  EXPECT_EQ((*closed)["reason"], "client fell behind") << closed->dump();

  // One line when it first overflowed, then at most one a second.
  const auto drop_lines = ws_log.drop_lines(stuck.id());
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
  TurnReader reader(port, ws_log);
  const auto c = create_conversation(port);
  send(port, c, "go");
  const auto turns = reader.turns(1, [] { return false; });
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
  const WsLog log([this] {
    std::string out;
    if (fs::exists(data / "logs"))
      for (const auto& e : fs::recursive_directory_iterator(data / "logs"))
        if (e.is_regular_file()) out += testing::read_file(e.path());
    return out;
  });
  std::vector<std::unique_ptr<TurnReader>> readers;
  for (int i = 0; i < 2; ++i) readers.push_back(std::make_unique<TurnReader>(port, log));
  std::vector<std::string> deltas;
  std::string whole;
  for (int i = 0; i < 2000; ++i) {
    std::string d = std::to_string(i);
    deltas.push_back("d" + std::string(6 - d.size(), '0') + d + "-abcdefghijk ");
    whole += deltas.back();
  }
  const auto ran = run_rounds(port, log, readers, cs, [&] {
    for (const auto& c : cs) {
      const auto sent = request(port, "POST", "/api/conversations/" + c + "/messages", json{{"content", "burst 2000"}}.dump());
      EXPECT_EQ(sent.status, 202) << sent.body;
    }
  }, deltas, 5);
  readers.clear();
  stop();
  server.reset();
  // None of the agent's events is lost on the way to the stored answer.
  // (The pace gives up on a subscriber that is 500 ms late, which a loaded
  // machine can make of any subscriber: what matters is that nothing was
  // lapped then. The forwarder's lag, which only the clients feel, was
  // judged round by round.)
  std::string logs;
  if (fs::exists(data / "logs"))
    for (const auto& e : fs::recursive_directory_iterator(data / "logs"))
      if (e.is_regular_file()) logs += testing::read_file(e.path());
  for (std::size_t at = logs.find("stopped reading"); at != std::string::npos; at = logs.find("stopped reading", at + 1))
    std::cerr << "note, a subscriber was 500 ms late: " << logs.substr(logs.rfind('\n', at) + 1, 200) << "\n";
  for (std::size_t at = logs.find("lagged"); at != std::string::npos; at = logs.find("lagged", at + 1)) {
    const auto line = logs.substr(logs.rfind('\n', at) + 1, 300);
    if (line.find("event bus forwarder lagged") == std::string::npos) ADD_FAILURE() << "lost: " << line;
  }
  for (const auto& c : cs) {
    const auto out = sqlite(db, "SELECT content FROM messages WHERE conversation_id='" + c +
                                    "' AND type='text' AND position='left' ORDER BY created_at, rowid");
    ASSERT_FALSE(text::is_blank(out)) << c;
    const auto rows = json::parse(out);
    ASSERT_EQ(rows.size(), ran) << c;
    for (const auto& row : rows)
      EXPECT_TRUE(json::parse(row["content"].get<std::string>())["content"] == whole) << c << ": stored answer differs";
  }
}

}  // namespace
}  // namespace kalvex::app

// The relay of one exchange on a real database file: what the clients
// receive (exact payloads, order and message ids), the rows it leaves, the
// race between the agent's stream and the send task's failure, deletion,
// the held-back error, a lost terminal event and finalization.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "kalvex-testing/run_coroutine.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-conversation/relay.hpp"
#include "repo_conversation_fixture.hpp"
#include "support/turn_capture.hpp"

namespace kalvexcore_conversation::relay_test {
namespace {

namespace protocol = kalvexcore_ai_agent::protocol;
using kalvex::json;
using kalvex::db::MessageRow;
using kalvex::db::testing::conversation;
using kalvex::db::testing::LogCapture;
using protocol::AgentSendError;
using protocol::AgentStreamEvent;
using K = protocol::AgentStreamEventKind;
using testing::CapturingBroadcaster;

AgentStreamEvent text(std::string t) { return AgentStreamEvent::make<K::Content>(protocol::TextEventData{std::move(t)}); }
AgentStreamEvent thinking(std::string t, std::optional<std::string> status = std::nullopt) {
  return AgentStreamEvent::make<K::Thinking>(protocol::ThinkingEventData{std::move(t), std::nullopt, std::nullopt, status});
}
AgentStreamEvent finish() { return AgentStreamEvent::make<K::Finish>(protocol::FinishEventData{}); }
AgentStreamEvent tool_call(std::string id) {
  protocol::ToolCallEventData d;
  d.call_id = std::move(id);
  d.name = "read";
  d.args = json::object();
  return AgentStreamEvent::make<K::ToolCall>(std::move(d));
}
kalvex::api::AgentStreamErrorData error_data(std::optional<bool> retryable, std::string message = "provider failed") {
  kalvex::api::AgentStreamErrorData e;
  e.message = std::move(message);
  e.retryable = retryable;
  return e;
}
AgentStreamEvent error_event(std::optional<bool> retryable) {
  return AgentStreamEvent::make<K::Error>(error_data(retryable));
}

bool is_short_id(const std::string& id) {
  return id.size() == 8 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class RelayTest : public kalvex::db::testing::ConversationRepoFixture {
 protected:
  void SetUp() override { add(conversation("c1", 1)); }

  std::shared_ptr<ConversationRuntimeStateService> state = std::make_shared<ConversationRuntimeStateService>();
  std::shared_ptr<CapturingBroadcaster> bus = std::make_shared<CapturingBroadcaster>();
  kalvexcore_ai_agent::EventSender agent_events{256};

  StreamRelay relay(std::shared_ptr<SkillResolver> skills = nullptr, std::vector<std::string> allowed = {}) const {
    return StreamRelay("c1", "m1", "turn_1", repo, bus)
        .with_skill_resolver(std::move(skills))
        .with_allowed_skill_names(std::move(allowed))
        .with_runtime_state(state)
        .with_persistence(state);
  }

  // Runs the loop over what was already emitted (and what `during` adds).
  RelayOutcome consume(StreamRelay r, kalvexcore_ai_agent::EventReceiver rx,
                       std::optional<StreamRelay::SendErrorReceiver> send_error = std::nullopt) {
    return kalvex::testkit::run_coroutine(StreamRelay::consume_inner(std::move(r), std::move(rx), std::move(send_error)),
                                          {.threads = 2});
  }

  std::vector<MessageRow> rows() const {
    auto raw = t.raw();
    auto st = raw->prepare("SELECT * FROM messages WHERE conversation_id = 'c1' ORDER BY created_at, rowid");
    return st->fetch_all<MessageRow>().value();
  }
  std::optional<MessageRow> row(const std::string& id) const {
    for (auto& r : rows()) {
      if (r.id == id) return r;
    }
    return std::nullopt;
  }
};

TEST_F(RelayTest, AFullExchangeSplitsSegmentsAndFlushesEveryTwentyChunks) {
  auto rx = agent_events.subscribe();
  agent_events.send(AgentStreamEvent::make<K::Start>(protocol::StartEventData{"s1"}));
  agent_events.send(thinking("plan"));
  for (int i = 0; i < 25; ++i) agent_events.send(text("a"));
  agent_events.send(tool_call("call-1"));
  agent_events.send(text("b"));
  agent_events.send(finish());
  LogCapture logs;
  auto outcome = consume(relay(), std::move(rx));

  EXPECT_EQ(outcome.terminal, RelayTerminal::finished());
  EXPECT_TRUE(outcome.summary.saw_visible_output);
  EXPECT_TRUE(outcome.summary.saw_tool_or_side_effect);
  EXPECT_TRUE(outcome.summary.persisted_assistant_output);
  EXPECT_FALSE(outcome.summary.error);

  // The 25 a's were queued together: the clients get them as one delta.
  const auto streams = bus->streams();
  const std::vector<std::string> expected_types = {"start",     "thinking", "thinking", "content",
                                                   "tool_call", "content",  "finish"};
  EXPECT_EQ(bus->stream_types(), expected_types);
  ASSERT_EQ(streams.size(), expected_types.size());

  // The thinking segment took the exchange's id; the two text segments new ones.
  EXPECT_EQ(streams[1]["msg_id"], "m1");
  EXPECT_EQ(streams[2]["msg_id"], "m1");
  EXPECT_EQ(streams[2]["data"]["status"], "done");
  EXPECT_EQ(streams[2]["data"]["content"], "");
  EXPECT_TRUE(streams[2]["data"]["subject"].is_null());
  const std::string first_text = streams[3]["msg_id"];
  const std::string second_text = streams[5]["msg_id"];
  EXPECT_TRUE(is_short_id(first_text));
  EXPECT_TRUE(is_short_id(second_text));
  EXPECT_NE(first_text, second_text);
  EXPECT_EQ(streams[4]["msg_id"], "m1");  // the tool call: outside any segment
  EXPECT_EQ(streams[6]["msg_id"], "m1");
  EXPECT_EQ(kalvex::dump_json(streams[3]),
            R"({"conversation_id":"c1","data":{"content":")" + std::string(25, 'a') +
                R"("},"hidden":false,"msg_id":")" + first_text + R"(","turn_id":"turn_1","type":"content"})");

  // Rows: thinking, the 25 a's (flushed at 20, closed at the tool call), the
  // tool call, then "b"; no fallback row and no override for plain text.
  auto thinking_row = row("m1");
  ASSERT_TRUE(thinking_row);
  EXPECT_EQ(thinking_row->type, "thinking");
  EXPECT_EQ(json::parse(thinking_row->content)["content"], "plan");
  auto a = row(first_text);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->content, R"({"content":")" + std::string(25, 'a') + R"("})");
  EXPECT_EQ(a->status, "finish");
  auto b = row(second_text);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->content, R"({"content":"b"})");
  EXPECT_EQ(b->status, "finish");
  auto call = row("call-1");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->type, "tool_call");
  EXPECT_EQ(rows().size(), 4u);
  EXPECT_TRUE(logs.contains("feedback.runtime.turn_first_visible_output"));
  EXPECT_TRUE(logs.contains("feedback.runtime.turn_terminal"));
}

// Deltas found queued together are merged per message and kind, in order;
// nothing else is merged, and the rows are those of the deltas one by one.
TEST_F(RelayTest, QueuedDeltasOfOneMessageAreMergedInOrder) {
  auto rx = agent_events.subscribe();
  agent_events.send(text("a"));
  agent_events.send(text(""));
  agent_events.send(text("b"));
  agent_events.send(thinking("p1"));
  agent_events.send(thinking("p2"));
  agent_events.send(AgentStreamEvent::make<K::Thinking>(protocol::ThinkingEventData{"q", "subject", std::nullopt, std::nullopt}));
  agent_events.send(text("c"));
  agent_events.send(AgentStreamEvent::make<K::Permission>(json{{"toolCall", {{"toolCallId", "t1"}}}}));
  agent_events.send(text("d\"\n"));
  agent_events.send(text("e"));
  agent_events.send(finish());
  auto outcome = consume(relay(), std::move(rx));
  EXPECT_EQ(outcome.terminal, RelayTerminal::finished());

  const auto streams = bus->streams();
  ASSERT_EQ(bus->stream_types(), (std::vector<std::string>{"content", "thinking", "thinking", "thinking", "content",
                                                           "permission", "content", "finish"}));
  EXPECT_EQ(streams[0]["data"], (json{{"content", "ab"}}));
  EXPECT_EQ(streams[0]["msg_id"], "m1");
  const std::string thought = streams[1]["msg_id"];
  EXPECT_EQ(streams[1]["data"]["content"], "p1p2");
  EXPECT_TRUE(streams[1]["data"]["subject"].is_null());
  EXPECT_EQ(streams[2]["data"]["content"], "q");  // another subject: not merged
  EXPECT_EQ(streams[2]["data"]["subject"], "subject");
  EXPECT_EQ(streams[2]["msg_id"], thought);
  EXPECT_EQ(streams[3]["data"]["status"], "done");
  const std::string later = streams[4]["msg_id"];
  EXPECT_EQ(streams[4]["data"]["content"], "c");
  EXPECT_EQ(streams[5]["msg_id"], "m1");
  EXPECT_EQ(streams[6]["data"]["content"], "d\"\ne");
  EXPECT_EQ(streams[6]["msg_id"], later);
  // The merged payload is written as any delta's: the same bytes as the value.
  const auto messages = bus->messages();
  std::size_t written = 0;
  for (const auto& m : messages) {
    if (!m.written()) continue;
    ++written;
    EXPECT_EQ(kalvex::realtime::write_envelope(m),
              kalvex::realtime::write_envelope(kalvex::realtime::WebSocketMessage::create(m.name, m.payload())));
  }
  EXPECT_EQ(written, 6u);

  auto first = row("m1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->content, R"({"content":"ab"})");
  auto thinking_row = row(thought);
  ASSERT_TRUE(thinking_row);
  EXPECT_EQ(json::parse(thinking_row->content)["content"], "p1p2q");
  auto second = row(later);
  ASSERT_TRUE(second);
  EXPECT_EQ(json::parse(second->content)["content"], "cd\"\ne");
}

// A long burst still goes out in pieces of bounded size, whole and in order.
TEST_F(RelayTest, AMergedRunIsCutAtItsSizeLimit) {
  kalvexcore_ai_agent::EventSender big(4096);
  auto rx = big.subscribe();
  const std::string delta(1000, 'x');
  for (int i = 0; i < 100; ++i) big.send(text(delta));
  big.send(finish());
  consume(relay(), std::move(rx));
  const auto streams = bus->streams();
  std::string all;
  std::size_t pieces = 0;
  for (const auto& s : streams) {
    if (s["type"] != "content") continue;
    ++pieces;
    const std::string piece = s["data"]["content"];
    EXPECT_LE(piece.size(), 32u * 1024);
    all += piece;
  }
  EXPECT_EQ(all.size(), 100u * delta.size());
  EXPECT_GE(pieces, 4u);
  EXPECT_LE(pieces, 10u);
}

// An agent that streams slower than the relay publishes: every delta goes
// out as itself, as soon as it came.
TEST_F(RelayTest, ADeltaThatArrivesAloneIsPublishedAtOnce) {
  auto rx = agent_events.subscribe();
  std::thread agent([&] {
    for (int i = 0; i < 30; ++i) {
      agent_events.send(text("t" + std::to_string(i)));
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (bus->streams().size() < static_cast<std::size_t>(i + 1) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    agent_events.send(finish());
  });
  consume(relay(), std::move(rx));
  agent.join();
  const auto streams = bus->streams();
  ASSERT_EQ(streams.size(), 31u);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(streams[i]["data"]["content"], "t" + std::to_string(i));
}

TEST_F(RelayTest, PayloadKeysAreSnakeCaseExceptUnderMeta) {
  auto rx = agent_events.subscribe();
  agent_events.send(AgentStreamEvent::make<K::Permission>(
      json{{"sessionId", "s"}, {"toolCall", {{"toolCallId", "t1"}}}, {"_meta", {{"keepMe", {{"innerKey", 1}}}}}}));
  agent_events.send(AgentStreamEvent::make<K::SkillSuggest>(protocol::SkillSuggestEventData{}));
  agent_events.send(finish());
  auto outcome = consume(relay(), std::move(rx));
  const auto streams = bus->streams();
  ASSERT_GE(streams.size(), 1u);
  EXPECT_EQ(streams[0]["data"], (json{{"session_id", "s"}, {"tool_call", {{"tool_call_id", "t1"}}},
                                      {"_meta", {{"keepMe", {{"innerKey", 1}}}}}}));
  EXPECT_TRUE(outcome.summary.saw_tool_or_side_effect);  // the permission
  EXPECT_FALSE(outcome.summary.saw_visible_output);
}

// Text and thinking chunks go out written straight to text, every other kind
// as a value: both must give the clients the same bytes, whatever the strings
// hold (escapes, control characters, any script, broken UTF-8) and whatever
// the relay's own ids hold.
TEST_F(RelayTest, WrittenPayloadsAreTheBytesOfTheValuePathForEveryKind) {
  static constexpr char kControls[] = "nul\0 one\x01 us\x1f del\x7f";
  const std::vector<std::string> strings = {
      "token ",
      "",
      "caf\xc3\xa9 \xe6\xbc\xa2\xe5\xad\x97 \xf0\x9f\x8e\x89",
      "quote \" backslash \\ slash / nl\n tab\t cr\r bs\b ff\f",
      std::string(kControls, sizeof kControls - 1),
      "bad \xff\xfe lone \xc3 overlong \xc0\xaf surrogate \xed\xa0\x80 cut \xf0\x9f",
      std::string(3000, 'x') + "\"",
  };
  using protocol::ThinkingEventData;
  std::vector<AgentStreamEvent> events;
  for (const auto& t : strings) {
    events.push_back(text(t));
    events.push_back(thinking(t));
    events.push_back(AgentStreamEvent::make<K::Thinking>(ThinkingEventData{t, t, 1234, t}));
    events.push_back(AgentStreamEvent::make<K::Thinking>(ThinkingEventData{t, std::nullopt, 0, "done"}));
  }
  const std::string odd = strings[3] + strings[4] + strings[5];
  const json meta = {{"keepMe", {{"innerKey", odd}}}};
  events.push_back(AgentStreamEvent::make<K::Start>(protocol::StartEventData{}));
  events.push_back(AgentStreamEvent::make<K::Tips>(protocol::TipsEventData{odd, protocol::TipType::Warning, "C", json{{"aB", 1}}}));
  events.push_back(tool_call(odd));
  protocol::AcpToolCallEventData acp_call;
  acp_call.session_id = "s";
  acp_call.update.tool_call_id = odd;
  acp_call.update.raw_input = json{{"filePath", odd}};
  acp_call.meta = meta;
  events.push_back(AgentStreamEvent::make<K::AcpToolCall>(acp_call));
  events.push_back(AgentStreamEvent::make<K::ToolGroup>(std::vector<kalvex::api::ToolGroupEntry>{{odd, "n", {}, odd}}));
  events.push_back(AgentStreamEvent::make<K::AgentStatus>(protocol::AgentStatusEventData{"acp", odd, std::nullopt, "s"}));
  events.push_back(AgentStreamEvent::make<K::Plan>(protocol::PlanEventData{std::nullopt, {json{{"stepName", odd}}}}));
  events.push_back(AgentStreamEvent::make<K::Permission>(json{{"toolCall", {{"toolCallId", odd}}}, {"_meta", meta}}));
  protocol::AcpPermissionRequestData request;
  request.tool_call.tool_call_id = odd;
  request.tool_call.meta = meta;
  request.options.push_back({"allow", odd, protocol::AcpPermissionOptionKind::AllowOnce, meta});
  events.push_back(AgentStreamEvent::make<K::AcpPermission>(protocol::AcpPermissionEventData{request}));
  events.push_back(AgentStreamEvent::make<K::SkillSuggest>(protocol::SkillSuggestEventData{std::nullopt, odd, "d", odd}));
  events.push_back(AgentStreamEvent::make<K::CronTrigger>(protocol::CronTriggerEventData{"j", odd, -5}));
  events.push_back(AgentStreamEvent::make<K::AcpModelInfo>(json{{"currentModelId", odd}}));
  events.push_back(AgentStreamEvent::make<K::AcpModeInfo>(json{{"modeId", 1.5}}));
  events.push_back(AgentStreamEvent::make<K::AcpConfigOption>(json::array({json{{"configId", nullptr}}})));
  events.push_back(AgentStreamEvent::make<K::AcpSessionInfo>(json(odd)));
  events.push_back(AgentStreamEvent::make<K::AcpContextUsage>(json{{"usedTokens", 12}, {"_meta", meta}}));
  events.push_back(AgentStreamEvent::make<K::AcpPromptHookWarning>(json(nullptr)));
  events.push_back(AgentStreamEvent::make<K::SlashCommandsUpdated>(json::array()));
  protocol::AvailableCommandsEventData commands;
  commands.commands.push_back({odd, "d", json{{"hintText", odd}}, {}});
  events.push_back(AgentStreamEvent::make<K::AvailableCommands>(commands));
  events.push_back(finish());
  auto err = error_data(true, odd);
  err.workspace_path = odd;
  events.push_back(AgentStreamEvent::make<K::Error>(err));
  events.push_back(AgentStreamEvent::make<K::System>(json{{"someKey", odd}}));
  events.push_back(AgentStreamEvent::make<K::RequestTrace>(json{{"traceId", "t"}}));
  events.push_back(AgentStreamEvent::make<K::SessionAssigned>(protocol::SessionAssignedEventData{odd}));

  std::set<K> kinds;
  for (const auto& e : events) kinds.insert(e.kind());
  EXPECT_EQ(kinds.size(), static_cast<std::size_t>(K::SessionAssigned) + 1) << "every kind is in the table";

  // The relay's ids are written the same way as the event's strings.
  const StreamRelay plain = relay();
  const StreamRelay unusual = StreamRelay(strings[2] + "\"c", "m1", odd, repo, bus);
  for (const auto* r : {&plain, &unusual}) {
    for (const std::string& msg_id : {std::string("m1"), odd}) {
      for (const auto& event : events) {
        SCOPED_TRACE(std::string(event.type_name()));
        const auto message = r->stream_message(msg_id, event);
        const auto value = r->stream_payload(msg_id, event);
        ASSERT_TRUE(message && value);
        const std::string wire = kalvex::realtime::write_envelope(*message);
        EXPECT_EQ(wire, kalvex::realtime::write_envelope(kalvex::realtime::WebSocketMessage::create("message.stream", *value)));
        EXPECT_EQ(message->written(), event.kind() == K::Content || event.kind() == K::Thinking);
        // In-process readers of a written payload get what a client reads back.
        EXPECT_TRUE(message->payload() == (message->written() ? json::parse(wire)["data"] : *value));
      }
    }
  }
  EXPECT_EQ(kalvex::realtime::write_envelope(*plain.stream_message(
                "m2", AgentStreamEvent::make<K::Thinking>(ThinkingEventData{"", std::nullopt, 7, "done"}))),
            R"({"name":"message.stream","data":{"conversation_id":"c1","data":{"content":"","duration":7,)"
            R"("status":"done","subject":null},"hidden":false,"msg_id":"m2","turn_id":"turn_1","type":"thinking"}})");
}

TEST_F(RelayTest, SendRace) {
  struct Case {
    std::string name;
    std::vector<AgentStreamEvent> queued;
    bool offer_error;
    RelayTerminal::Kind terminal;
    std::vector<std::string> types;
  };
  const std::vector<Case> cases = {
      {"failed send, nothing queued: injected", {}, true, RelayTerminal::Kind::Error, {"error"}},
      {"failed send behind events: events first", {text("x"), text("y")}, true, RelayTerminal::Kind::Error,
       {"content", "error", "content/replace"}},
      {"queued finish wins", {text("x"), finish()}, true, RelayTerminal::Kind::Finished, {"content", "finish"}},
  };
  for (const auto& c : cases) {
    bus->clear();
    auto rx = agent_events.subscribe();
    for (const auto& e : c.queued) agent_events.send(e);
    auto [tx, offered] = kalvex::OneShot<AgentSendError>::make();
    if (c.offer_error) {
      (void)tx.send(AgentSendError::from_agent_error(kalvexcore_ai_agent::AgentError::bad_gateway("502 upstream")));
    }
    auto outcome = consume(relay(), std::move(rx), std::move(offered));
    EXPECT_EQ(outcome.terminal.kind, c.terminal) << c.name;
    EXPECT_EQ(bus->stream_types(), c.types) << c.name;
  }
}

// The agent's "finish" and the end of its send arrive together in every
// turn: neither may swallow the other, whichever the loop sees first.
TEST_F(RelayTest, AFinishArrivingWithTheEndOfTheSendIsNeverLost) {
  for (int i = 0; i < 200; ++i) {
    auto rx = agent_events.subscribe();
    auto [tx, offered] = kalvex::OneShot<AgentSendError>::make();
    std::thread agent([&, tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(std::chrono::microseconds(i % 40));
      { auto done = std::move(tx); }
      agent_events.send(finish());
    });
    auto outcome = kalvex::testkit::run_coroutine(
        StreamRelay::consume_inner(relay(), std::move(rx), std::move(offered)),
        {.limit = std::chrono::seconds(20), .threads = 2});
    agent.join();
    ASSERT_EQ(outcome.terminal, RelayTerminal::finished()) << "iteration " << i;
  }
}

TEST_F(RelayTest, AFailedSendWaitsBehindALagAndIsInjectedAfterIt) {
  kalvexcore_ai_agent::EventSender small(4);
  auto rx = small.subscribe();
  for (int i = 0; i < 10; ++i) small.send(text("x"));
  auto [tx, offered] = kalvex::OneShot<AgentSendError>::make();
  (void)tx.send(AgentSendError::from_agent_error(kalvexcore_ai_agent::AgentError::timeout("slow")));
  LogCapture logs;
  auto outcome = consume(relay(), std::move(rx), std::move(offered));
  EXPECT_TRUE(logs.contains("Stream relay lagged, some events dropped"));
  EXPECT_EQ(outcome.terminal.kind, RelayTerminal::Kind::Error);
  EXPECT_EQ(bus->stream_types(),
            (std::vector<std::string>{"content", "error", "content/replace"}));
}

TEST_F(RelayTest, ALostFinishEndsTheExchangeOnceTheSendSucceeded) {
  kalvexcore_ai_agent::EventSender small(4);
  auto rx = small.subscribe();
  for (int i = 0; i < 6; ++i) small.send(text("x"));
  small.send(finish());  // lost in the lag below
  for (int i = 0; i < 6; ++i) small.send(text("late"));
  auto [tx, offered] = kalvex::OneShot<AgentSendError>::make();
  { auto done = std::move(tx); }  // the send ended without an error
  auto outcome = consume(relay(), std::move(rx), std::move(offered));
  EXPECT_EQ(outcome.terminal.kind, RelayTerminal::Kind::Finished);
  // The clients get the finish they missed.
  EXPECT_EQ(bus->stream_types(), (std::vector<std::string>{"content", "finish"}));
  const auto texts = rows();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].content, R"({"content":"latelatelatelate"})");
  EXPECT_EQ(texts[0].status, "finish");
  (void)small;
}

TEST_F(RelayTest, DeletionDropsTextButForwardsTheFinish) {
  ASSERT_TRUE(state->mark_deleting("c1") || true);
  auto rx = agent_events.subscribe();
  agent_events.send(text("gone"));
  agent_events.send(tool_call("call-9"));
  agent_events.send(finish());
  auto outcome = consume(relay(), std::move(rx));
  EXPECT_EQ(bus->stream_types(), (std::vector<std::string>{"finish"}));
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(outcome.terminal.kind, RelayTerminal::Kind::Finished);
  EXPECT_FALSE(outcome.summary.saw_visible_output);
}

TEST_F(RelayTest, HoldsBackACleanRetryableErrorForAReplay) {
  struct Case {
    std::string name;
    std::optional<bool> retryable;
    std::optional<kalvex::api::AgentErrorCode> code;
    bool eligible;
    bool with_text;
    bool held;
  };
  const std::vector<Case> cases = {
      {"retryable, eligible", true, std::nullopt, true, false, true},
      {"model not found", true, kalvex::api::AgentErrorCode::UserLlmProviderModelNotFound, true, false, false},
      {"not eligible", true, std::nullopt, false, false, false},
      {"not retryable", false, std::nullopt, true, false, false},
      {"after text", true, std::nullopt, true, true, false},
  };
  for (const auto& c : cases) {
    bus->clear();
    ASSERT_TRUE(kalvex::db::testing::await(repo->delete_messages_by_conversation("c1")));
    auto rx = agent_events.subscribe();
    if (c.with_text) agent_events.send(text("partial"));
    auto e = error_data(c.retryable);
    e.code = c.code;
    agent_events.send(AgentStreamEvent::make<K::Error>(e));
    auto r = relay();
    r.set_auto_replay_eligible(c.eligible);
    auto outcome = consume(std::move(r), std::move(rx));
    EXPECT_EQ(outcome.summary.deferred_terminal_error, c.held) << c.name;
    EXPECT_EQ(outcome.summary.error, e) << c.name;
    EXPECT_EQ(outcome.terminal.kind, RelayTerminal::Kind::Error) << c.name;
    const auto types = bus->stream_types();
    EXPECT_EQ(std::count(types.begin(), types.end(), "error"), c.held ? 0 : 1) << c.name;
    // The error tip row is stored only when the error was not held back.
    std::size_t tips = 0;
    for (const auto& m : rows()) tips += m.type == "tips";
    EXPECT_EQ(tips, c.held ? 0u : 1u) << c.name;
  }
}

TEST_F(RelayTest, TheEndOfTheStreamFinalizesAsAFinish) {
  std::optional<kalvexcore_ai_agent::EventSender> sender(std::in_place, 256);
  auto rx = sender->subscribe();
  sender->send(text("half"));
  sender.reset();
  LogCapture logs;
  auto outcome = consume(relay(), std::move(rx));
  EXPECT_EQ(outcome.terminal, RelayTerminal::none());
  EXPECT_TRUE(outcome.summary.persisted_assistant_output);
  const auto texts = rows();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].status, "finish");
  bool closed_logged = false;
  for (const auto& l : logs.lines()) {
    if (l.message == "feedback.runtime.turn_terminal" && l.level == kalvex::log::Level::warn) closed_logged = true;
  }
  EXPECT_TRUE(closed_logged);
}

class FakeSkills final : public SkillResolver {
 public:
  boost::asio::awaitable<std::vector<std::string>> auto_inject_names() override { co_return std::vector<std::string>{}; }
  boost::asio::awaitable<std::vector<ResolvedAgentSkill>> resolve_skills(std::vector<std::string>) override {
    co_return std::vector<ResolvedAgentSkill>{};
  }
  boost::asio::awaitable<std::vector<LoadedAgentSkill>> load_skill_bodies(std::vector<std::string> names) override {
    asked.insert(asked.end(), names.begin(), names.end());
    std::vector<LoadedAgentSkill> out;
    for (auto& n : names) out.push_back({n, "Body of " + n});
    co_return out;
  }
  boost::asio::awaitable<std::size_t> link_workspace_skills(std::filesystem::path, std::vector<std::filesystem::path>,
                                                            std::vector<ResolvedAgentSkill>) override {
    co_return 0;
  }
  std::vector<std::string> asked;
};

TEST_F(RelayTest, FinalizationRewritesThinkBlocksAndAnswersAllowedSkills) {
  auto skills = std::make_shared<FakeSkills>();
  auto rx = agent_events.subscribe();
  agent_events.send(text("<think>private</think>Answer "));
  agent_events.send(thinking("between"));
  agent_events.send(text("[LOAD_SKILL: pdf] [LOAD_SKILL: secret] [LOAD_SKILL: ../etc]"));
  agent_events.send(finish());
  auto outcome = consume(relay(skills, {"pdf", "docx"}), std::move(rx));
  EXPECT_EQ(skills->asked, (std::vector<std::string>{"pdf"}));
  EXPECT_EQ(outcome.system_responses, (std::vector<std::string>{"[Skill: pdf]\nBody of pdf"}));

  const auto streams = bus->streams();
  std::vector<json> replaces;
  std::vector<json> systems;
  for (const auto& s : streams) {
    if (s.contains("replace")) replaces.push_back(s);
    if (s["type"] == "system") systems.push_back(s);
  }
  ASSERT_EQ(replaces.size(), 2u);
  EXPECT_EQ(replaces[0]["msg_id"], "m1");
  EXPECT_EQ(replaces[0]["data"]["content"],
            "Answer [LOAD_SKILL: pdf] [LOAD_SKILL: secret] [LOAD_SKILL: ../etc]");
  EXPECT_EQ(replaces[0]["hidden"], false);
  EXPECT_EQ(replaces[1]["data"]["content"], "");
  EXPECT_EQ(replaces[1]["hidden"], true);
  ASSERT_EQ(systems.size(), 1u);
  EXPECT_EQ(systems[0]["hidden"], true);
  EXPECT_EQ(systems[0]["data"], "[Skill: pdf]\nBody of pdf");
  EXPECT_TRUE(is_short_id(systems[0]["msg_id"]));
  EXPECT_EQ(kalvex::dump_json(replaces[1]).find(R"("replace":true)") != std::string::npos, true);

  auto first = row("m1");
  ASSERT_TRUE(first);
  EXPECT_EQ(json::parse(first->content)["content"], "Answer [LOAD_SKILL: pdf] [LOAD_SKILL: secret] [LOAD_SKILL: ../etc]");
  EXPECT_FALSE(first->hidden);
}

TEST_F(RelayTest, AnErrorAfterTextHidesTheSegmentsAndStoresTheTip) {
  auto rx = agent_events.subscribe();
  agent_events.send(text("partial answer"));
  agent_events.send(error_event(false));
  auto outcome = consume(relay(), std::move(rx));
  EXPECT_EQ(outcome.terminal.kind, RelayTerminal::Kind::Error);
  auto first = row("m1");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->hidden);
  EXPECT_EQ(first->status, "error");
  std::size_t tips = 0;
  for (const auto& m : rows()) tips += m.type == "tips" && m.status == "error";
  EXPECT_EQ(tips, 1u);
  const auto streams = bus->streams();
  ASSERT_FALSE(streams.empty());
  EXPECT_EQ(streams.back()["replace"], true);
  EXPECT_EQ(streams.back()["hidden"], true);
}

}  // namespace
}  // namespace kalvexcore_conversation::relay_test

// The envelope, the event bus, the client registry and the forwarder,
// without sockets.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <thread>

#include "kalvex-testing/run_coroutine.hpp"
#include "db_test_support.hpp"
#include "kalvexcore-realtime/event_bus.hpp"
#include "kalvexcore-realtime/forwarder.hpp"
#include "kalvexcore-realtime/handler.hpp"
#include "kalvexcore-realtime/manager.hpp"

namespace kalvex::realtime {
namespace {

using db::testing::LogCapture;
using log::Level;

std::size_t count_lines(const LogCapture& logs, std::string_view message) {
  std::size_t n = 0;
  for (const auto& l : logs.lines()) n += l.message == message ? 1 : 0;
  return n;
}

TEST(Envelope, WritesNameFirstAndEveryPayloadObjectWithSortedKeys) {
  json inner = json::object();
  inner["z"] = 1;
  inner["a"] = json::array({json{{"y", 1}, {"b", 2}}});
  json data = json::object();
  data["zeta"] = inner;
  data["alpha"] = "caf\xc3\xa9 \"quoted\"\n";
  EXPECT_EQ(write_envelope(WebSocketMessage::create("message.stream", data)),
            R"({"name":"message.stream","data":{"alpha":"café \"quoted\"\n","zeta":{"a":[{"b":2,"y":1}],"z":1}}})");
  EXPECT_EQ(write_envelope(WebSocketMessage::create("x", nullptr)), R"({"name":"x","data":null})");
}

// A payload its publisher already wrote goes out unchanged, inside the same
// envelope as a value would, and counts as equal to that value in process.
TEST(Envelope, AWrittenPayloadGoesOutAsWrittenAndEqualsTheSameValue) {
  const std::string text = "{\"a\":\"caf\xc3\xa9 \\\"q\\\"\\n\",\"b\":[1,{\"c\":null}],\"d\":false}";
  const json value = json::parse(text);
  const auto written = WebSocketMessage::create_written("message.stream", text);
  const auto held = WebSocketMessage::create("message.stream", value);
  EXPECT_TRUE(written.written());
  EXPECT_FALSE(held.written());
  EXPECT_TRUE(written.data.is_null());
  EXPECT_EQ(write_envelope(written), R"({"name":"message.stream","data":)" + text + "}");
  EXPECT_EQ(write_envelope(held), write_envelope(written));
  EXPECT_EQ(written.payload(), value);
  EXPECT_EQ(to_json_value(written), (json{{"name", "message.stream"}, {"data", value}}));

  EXPECT_EQ(written, held);
  EXPECT_EQ(held, written);
  EXPECT_EQ(written, WebSocketMessage::create_written("message.stream", text));
  EXPECT_NE(written, WebSocketMessage::create("other", value));
  EXPECT_NE(written, WebSocketMessage::create("message.stream", json{{"a", "x"}}));
  EXPECT_NE(written, WebSocketMessage::create_written("message.stream", R"({"a":1})"));

  // Through the bus and the forwarder: each client gets the same frame, and
  // a message sent to one client is written the same way.
  boost::asio::io_context ctx;
  BroadcastEventBus bus;
  auto manager = std::make_shared<WebSocketManager>();
  auto [tx, rx] = Mpsc<WsOutbound>::make(16);
  const ConnectionId id = manager->add_client(tx);
  ShutdownSignal shutdown;
  spawn_event_forwarder(ctx.get_executor(), bus, manager, shutdown);
  bus.broadcast(written);
  bus.broadcast(held);
  std::vector<std::string> got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    ctx.run_for(std::chrono::milliseconds(10));
    while (auto item = rx.try_recv()) got.push_back(item->text);
  }
  manager->send_to(id, written);
  while (auto item = rx.try_recv()) got.push_back(item->text);
  const std::string frame = R"({"name":"message.stream","data":)" + text + "}";
  EXPECT_EQ(got, (std::vector<std::string>{frame, frame, frame}));
  shutdown.trigger();
  ctx.restart();
  EXPECT_TRUE(kalvex::testkit::run_context(ctx, {.limit = std::chrono::seconds(5)}));
}

TEST(Envelope, ReaderAcceptsTheObjectAndTheShortArrayFormOnly) {
  struct Case {
    std::string text;
    std::optional<WebSocketMessage> expected;
  };
  const Case cases[] = {
      {R"({"data":{"k":1},"name":"n","extra":true})", WebSocketMessage::create("n", json{{"k", 1}})},
      {R"(  {"name":"n","data":null}  )", WebSocketMessage::create("n", nullptr)},
      {R"(["n",[1,2]])", WebSocketMessage::create("n", json::array({1, 2}))},
      {R"({"name":"n"})", std::nullopt},
      {R"({"name":1,"data":{}})", std::nullopt},
      {R"({"name":"n","data":{}} x)", std::nullopt},
      {R"({"name":"n","name":"m","data":{}})", std::nullopt},
      {R"(["n"])", std::nullopt},
      {R"(["n",1,2])", std::nullopt},
      {R"([1,2])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = read_envelope(c.text);
    if (c.expected) {
      EXPECT_EQ(r, *c.expected) << c.text;
    } else {
      EXPECT_FALSE(r) << c.text;
    }
  }
}

TEST(EventBus, PublishingWithoutReceiversWarnsAndLateReceiversSeeOnlyWhatFollows) {
  LogCapture logs;
  BroadcastEventBus bus;
  bus.broadcast(WebSocketMessage::create("conversation.listChanged", json::object()));
  ASSERT_EQ(count_lines(logs, "broadcast failed: no active receivers"), 1u);
  for (const auto& l : logs.lines()) {
    if (l.message == "broadcast failed: no active receivers") {
      EXPECT_EQ(l.fields["event_name"], "conversation.listChanged");
    }
  }
  auto rx = bus.subscribe();
  EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError{ChannelErrc::empty}));
}

TEST(EventBus, AReceiverThatFallsBehindIsToldHowManyItMissed) {
  BroadcastEventBus bus;
  auto rx = bus.subscribe();
  for (int i = 1; i <= 300; ++i) bus.broadcast(WebSocketMessage::create("e", i));
  EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError{ChannelErrc::lagged, 44}));
  for (int i = 45; i <= 300; ++i) ASSERT_EQ(rx.try_recv()->data, i);
}

TEST(ClientRegistry, IdsCountUpAndAreNeverReused) {
  WebSocketManager m;
  auto [a, ra] = Mpsc<WsOutbound>::make(4);
  auto [b, rb] = Mpsc<WsOutbound>::make(4);
  EXPECT_EQ(m.add_client(a), 1u);
  EXPECT_EQ(m.add_client(b), 2u);
  m.remove_client(1);
  auto [c, rc] = Mpsc<WsOutbound>::make(4);
  EXPECT_EQ(m.add_client(c), 3u);
}

TEST(ClientRegistry, AFullQueueDropsForThatClientOnlyAndAClosedOneIsRemovedOnce) {
  LogCapture logs;
  WebSocketManager m;
  auto [stuck_tx, stuck_rx] = Mpsc<WsOutbound>::make(kClientQueueCapacity);
  auto [live_tx, live_rx] = Mpsc<WsOutbound>::make(1000);
  auto backlog = std::make_shared<ClientBacklog>();
  const ConnectionId stuck = m.add_client(stuck_tx, backlog);
  m.add_client(live_tx);
  for (int i = 0; i < 70; ++i) m.broadcast_all(WebSocketMessage::create("e", i));
  std::size_t queued = 0;
  while (stuck_rx.try_recv()) ++queued;
  EXPECT_EQ(queued, 64u);
  EXPECT_TRUE(backlog->behind());
  EXPECT_EQ(backlog->dropped(), 6u);
  // One line when it fell behind; the rest are counted, not written one by one.
  EXPECT_EQ(count_lines(logs, "outbound channel full, broadcast message dropped"), 1u);
  backlog->caught_up(stuck);  // its send task found the queue empty
  EXPECT_FALSE(backlog->behind());
  std::vector<json> counts;
  for (const auto& l : logs.lines())
    if (l.message == "outbound channel full, broadcast message dropped") {
      EXPECT_EQ(l.fields["code"], "REALTIME_BACKPRESSURE");
      EXPECT_EQ(l.fields["conn_id"], stuck);
      counts.push_back(l.fields.contains("dropped") ? l.fields["dropped"] : json());
    }
  EXPECT_EQ(counts, (std::vector<json>{json(), 5}));
  for (int i = 0; i < 70; ++i) ASSERT_EQ(live_rx.try_recv()->text, R"({"name":"e","data":)" + std::to_string(i) + "}");
  EXPECT_EQ(m.client_count(), 2u) << "a full client stays registered";

  // The same for a single client's answers.
  for (int i = 0; i < 65; ++i) m.send_to(stuck, WebSocketMessage::create("answer", i));
  EXPECT_EQ(count_lines(logs, "outbound channel full, raw message dropped"), 1u);

  {
    auto gone = std::move(stuck_rx);  // its send task ended
  }
  m.broadcast_all(WebSocketMessage::create("e", 99));
  EXPECT_EQ(m.client_count(), 1u);
  EXPECT_EQ(live_rx.try_recv()->text, R"({"name":"e","data":99})");
  m.remove_client(stuck);
  EXPECT_EQ(count_lines(logs, "client removed"), 1u);
}

// A client that keeps dropping gets one line a second with the count since
// the last one.
TEST(ClientRegistry, DropsOfAClientThatStaysBehindAreSummedUpOnceASecond) {
  LogCapture logs;
  WebSocketManager m;
  auto [tx, rx] = Mpsc<WsOutbound>::make(1);
  const ConnectionId id = m.add_client(tx);
  for (int i = 0; i < 11; ++i) m.broadcast_all(WebSocketMessage::create("e", i));  // 1 queued, 10 dropped
  std::this_thread::sleep_for(std::chrono::milliseconds(1050));
  m.broadcast_all(WebSocketMessage::create("e", 11));
  std::vector<json> counts;
  for (const auto& l : logs.lines())
    if (l.message == "outbound channel full, broadcast message dropped")
      counts.push_back(l.fields.contains("dropped") ? l.fields["dropped"] : json());
  EXPECT_EQ(counts, (std::vector<json>{json(), 10}));
  EXPECT_EQ(m.client_count(), 1u);
  (void)id;
}

// Eviction needs the same episode of falling behind to have lasted the grace;
// catching up ends an episode, and a grace of zero never evicts.
TEST(ClientRegistry, OnlyAClientBehindForTheWholeGraceIsEvicted) {
  LogCapture logs;
  WebSocketManager m(std::chrono::milliseconds(100));
  auto [tx, rx] = Mpsc<WsOutbound>::make(1);
  auto backlog = std::make_shared<ClientBacklog>();
  std::vector<std::uint64_t> episodes;
  backlog->set_on_behind([&](std::uint64_t e) { episodes.push_back(e); });
  const ConnectionId id = m.add_client(tx, backlog);
  for (int i = 0; i < 3; ++i) m.broadcast_all(WebSocketMessage::create("e", i));
  EXPECT_EQ(episodes, (std::vector<std::uint64_t>{1}));
  // Asked before its grace has passed: a grace no loaded machine outlasts, so
  // the answer does not depend on how long the lines above took.
  {
    WebSocketManager patient(std::chrono::hours(1));
    auto [ptx, prx] = Mpsc<WsOutbound>::make(1);
    auto pbacklog = std::make_shared<ClientBacklog>();
    const ConnectionId pid = patient.add_client(ptx, pbacklog);
    for (int i = 0; i < 3; ++i) patient.broadcast_all(WebSocketMessage::create("e", i));
    EXPECT_TRUE(pbacklog->behind());
    EXPECT_FALSE(patient.evict_if_behind(pid, 1)) << "the grace has not passed yet";
    EXPECT_EQ(patient.client_count(), 1u);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_FALSE(m.evict_if_behind(id, 2)) << "another episode";
  EXPECT_TRUE(m.evict_if_behind(id, 1));
  EXPECT_TRUE(backlog->evicted());
  EXPECT_EQ(m.client_count(), 0u);
  EXPECT_FALSE(m.evict_if_behind(id, 1)) << "once";
  EXPECT_EQ(count_lines(logs, "client fell behind, closing its connection"), 1u);
  for (const auto& l : logs.lines())
    if (l.message == "client fell behind, closing its connection") {
      EXPECT_EQ(l.fields["dropped"], 2);
      EXPECT_GE(l.fields["behind_ms"].get<std::int64_t>(), 100);
    }

  // Caught up in time: the episode is over.
  auto [tx2, rx2] = Mpsc<WsOutbound>::make(1);
  auto backlog2 = std::make_shared<ClientBacklog>();
  const ConnectionId id2 = m.add_client(tx2, backlog2);
  m.broadcast_all(WebSocketMessage::create("e", 1));
  m.broadcast_all(WebSocketMessage::create("e", 2));
  (void)rx2.try_recv();
  backlog2->caught_up(id2);
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_FALSE(m.evict_if_behind(id2, 1));
  EXPECT_EQ(m.client_count(), 1u);

  // Grace 0: dropped, reported, never evicted.
  WebSocketManager keep(std::chrono::milliseconds(0));
  auto [tx3, rx3] = Mpsc<WsOutbound>::make(1);
  auto backlog3 = std::make_shared<ClientBacklog>();
  bool armed = false;
  backlog3->set_on_behind([&](std::uint64_t) { armed = true; });
  const ConnectionId id3 = keep.add_client(tx3, backlog3);
  keep.broadcast_all(WebSocketMessage::create("e", 1));
  keep.broadcast_all(WebSocketMessage::create("e", 2));
  EXPECT_TRUE(backlog3->behind());
  EXPECT_FALSE(armed);
  EXPECT_FALSE(keep.evict_if_behind(id3, 1));
  EXPECT_EQ(keep.client_count(), 1u);
}

TEST(ClientRegistry, UnknownIdsAreIgnoredQuietly) {
  LogCapture logs;
  WebSocketManager m;
  m.send_to(42, WebSocketMessage::create("e", 1));
  m.update_last_ping(42);
  m.remove_client(42);
  EXPECT_FALSE(m.last_ping(42));
  for (const auto& l : logs.lines()) ADD_FAILURE() << "logged: " << l.message;
}

// The forwarder used to stop for good at its first lag, leaving every client
// without events for the rest of the process. It now reports the loss and
// goes on.
TEST(Forwarder, KeepsForwardingAfterALagAndEndsOnShutdown) {
  LogCapture logs;
  boost::asio::io_context ctx;
  BroadcastEventBus bus;
  auto manager = std::make_shared<WebSocketManager>();
  auto [tx, rx] = Mpsc<WsOutbound>::make(10000);
  manager->add_client(tx);
  ShutdownSignal shutdown;
  spawn_event_forwarder(ctx.get_executor(), bus, manager, shutdown);
  EXPECT_EQ(bus.receiver_count(), 1u) << "subscribed when spawned";

  // The forwarder cannot run while these are published: it falls behind.
  for (int i = 1; i <= 300; ++i) bus.broadcast(WebSocketMessage::create("e", i));
  ctx.run_for(std::chrono::milliseconds(200));
  bus.broadcast(WebSocketMessage::create("after", 0));
  ctx.run_for(std::chrono::milliseconds(200));

  std::vector<std::string> got;
  while (auto item = rx.try_recv()) got.push_back(item->text);
  ASSERT_EQ(got.size(), 257u);
  EXPECT_EQ(got.front(), R"({"name":"e","data":45})");
  EXPECT_EQ(got.back(), R"({"name":"after","data":0})");
  EXPECT_EQ(count_lines(logs, "event bus forwarder lagged; messages lost"), 1u);
  EXPECT_EQ(count_lines(logs, "broadcast failed: no active receivers"), 0u);

  shutdown.trigger();
  ctx.restart();
  EXPECT_TRUE(kalvex::testkit::run_context(ctx, {.limit = std::chrono::seconds(5)})) << "the forwarder ended on shutdown";
  EXPECT_EQ(bus.receiver_count(), 0u);
}

TEST(Forwarder, EndsWhenTheBusIsGone) {
  boost::asio::io_context ctx;
  auto manager = std::make_shared<WebSocketManager>();
  ShutdownSignal shutdown;
  {
    BroadcastEventBus bus;
    spawn_event_forwarder(ctx.get_executor(), bus, manager, shutdown);
  }
  EXPECT_TRUE(kalvex::testkit::run_context(ctx, {.limit = std::chrono::seconds(5)}));
}

TEST(RealtimeErrors, EventsCarryCodeDetailsMessageAndRecoverableInKeyOrder) {
  EXPECT_EQ(write_envelope(into_event(RealtimeError::AuthMissing)),
            R"({"name":"realtime.error","data":{"code":"REALTIME_AUTH_MISSING","details":{},"message":"Authentication is required.","recoverable":false}})");
  EXPECT_EQ(write_envelope(into_event(RealtimeError::InvalidMessage)),
            R"({"name":"realtime.error","data":{"code":"REALTIME_INVALID_MESSAGE","details":{"expected":"{ \"name\": \"event-name\", \"data\": {...} }"},"message":"Message must use the standard realtime envelope.","recoverable":true}})");
  struct Case {
    RealtimeError e;
    std::string_view code;
    std::string_view message;
    bool recoverable;
  };
  const Case cases[] = {
      {RealtimeError::AuthExpired, "REALTIME_AUTH_EXPIRED", "Authentication has expired.", false},
      {RealtimeError::UnsupportedMessage, "REALTIME_UNSUPPORTED_MESSAGE", "Realtime message is not supported.", true},
      {RealtimeError::HeartbeatTimeout, "REALTIME_HEARTBEAT_TIMEOUT", "Realtime connection heartbeat timed out.", false},
      {RealtimeError::Backpressure, "REALTIME_BACKPRESSURE", "Realtime connection is temporarily overloaded.", true},
      {RealtimeError::SendFailed, "REALTIME_SEND_FAILED", "Realtime message could not be delivered.", false},
      {RealtimeError::InternalError, "REALTIME_INTERNAL_ERROR", "Realtime service encountered an internal error.", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code(c.e), c.code);
    EXPECT_EQ(message(c.e), c.message);
    EXPECT_EQ(recoverable(c.e), c.recoverable);
    EXPECT_EQ(details(c.e), json::object());
  }
}

}  // namespace
}  // namespace kalvex::realtime

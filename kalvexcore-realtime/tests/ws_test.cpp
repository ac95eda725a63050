// The /ws endpoint against Node's `ws` client, a peer no one here wrote.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "db_test_support.hpp"
#include "http_test_support.hpp"
#include "kalvexcore-auth/credentials.hpp"
#include "kalvexcore-auth/jwt.hpp"
#include "kalvexcore-auth/layers.hpp"
#include "kalvexcore-realtime/forwarder.hpp"
#include "kalvexcore-realtime/handler.hpp"

namespace kalvex::realtime {
namespace {

using db::testing::LogCapture;
using db::testing::TempDir;
using http::test::NodeWsClient;
using namespace std::chrono_literals;
namespace net = boost::asio;

// The /ws route as the application mounts it: outside authentication and
// CSRF, under the global layers, with the forwarder running.
class RealtimeServer {
 public:
  explicit RealtimeServer(bool local_mode, std::chrono::milliseconds behind_grace = kDefaultBehindGrace)
      : manager(std::make_shared<WebSocketManager>(behind_grace)) {
    WsHandlerState state{manager, std::make_shared<NoopMessageRouter>(), {}, {}};
    if (local_mode) {
      state.extract_token = [](const http::Headers&) { return std::optional<std::string>("local"); };
      state.check_token = [](std::string_view) { return true; };
    } else {
      state.extract_token = auth::extract::extract_token_from_ws_headers;
      state.check_token = [jwt = jwt](std::string_view token) { return jwt->verify(token).has_value(); };
    }
    http::RouteGroup root;
    root.get("/ws", http::with_state(std::make_shared<WsHandlerState>(std::move(state)), ws_upgrade_handler));
    http::RouterOptions options;
    if (local_mode) options.layers.push_back(auth::local_request_guard("127.0.0.1"));
    options.layers.push_back(auth::security_headers_middleware);
    // Innermost: sees the handler's answer (the 101) before the server writes it.
    options.layers.push_back([hook = on_answer](http::Request& req, http::Next next) -> net::awaitable<http::Response> {
      http::Response res = co_await next(req);
      if (*hook) (*hook)(res);
      co_return res;
    });
    server_ = std::make_unique<http::test::TestServer>(std::move(root), std::move(options), http::ServerOptions{}, 3);
    spawn_event_forwarder(server_->context().get_executor(), *bus, manager, shutdown_);
  }
  ~RealtimeServer() {
    shutdown_.trigger();
    server_.reset();
  }

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(server_->port()) + "/ws"; }

  bool wait_clients(std::size_t n) const {
    for (int i = 0; i < 1000; ++i) {
      if (manager->client_count() == n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  std::shared_ptr<BroadcastEventBus> bus = std::make_shared<BroadcastEventBus>();
  std::shared_ptr<WebSocketManager> manager;
  // Called with every answer on its way out (set before a client connects).
  std::shared_ptr<std::function<void(http::Response&)>> on_answer =
      std::make_shared<std::function<void(http::Response&)>>();
  std::shared_ptr<auth::JwtService> jwt = std::make_shared<auth::JwtService>("ws-secret");

 private:
  ShutdownSignal shutdown_;
  std::unique_ptr<http::test::TestServer> server_;
};

json line_json(const std::optional<std::string>& line) {
  if (!line) return json();
  return parse_json(*line).value_or(json());
}

std::vector<json> events(NodeWsClient& c) {
  std::vector<json> out;
  for (const auto& l : c.finish()) out.push_back(line_json(l));
  return out;
}

std::vector<std::string> messages_of(const std::vector<json>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs)
    if (e.value("event", "") == "message") out.push_back(e["data"].get<std::string>());
  return out;
}

const json* event_named(const std::vector<json>& evs, std::string_view name) {
  for (const auto& e : evs)
    if (e.value("event", "") == name) return &e;
  return nullptr;
}

class WsEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto error = http::test::ensure_node_ws()) GTEST_FAIL() << *error;
  }
};

TEST_F(WsEndpoint, TokenGivenAsSubprotocolIsEchoedAndTheClientGetsBusEvents) {
  RealtimeServer s(false);
  const std::string token = *s.jwt->sign("user-1", "alice");
  NodeWsClient c(s.url(), R"([{"await":1},{"close":[1000,"bye"]}])", {token});
  ASSERT_TRUE(s.wait_clients(1));
  json payload = json::object();
  payload["turn"] = json{{"z", 1}, {"a", 2}};
  payload["conversation_id"] = "c1";
  s.bus->broadcast(WebSocketMessage::create("message.stream", payload));

  auto evs = events(c);
  const json* upgrade = event_named(evs, "upgrade");
  ASSERT_TRUE(upgrade);
  EXPECT_EQ((*upgrade)["headers"]["sec-websocket-protocol"], token);
  EXPECT_EQ((*event_named(evs, "open"))["protocol"], token);
  EXPECT_EQ(messages_of(evs),
            std::vector<std::string>{R"({"name":"message.stream","data":{"conversation_id":"c1","turn":{"a":2,"z":1}}})"});
  EXPECT_TRUE(s.wait_clients(0));
}

// What is broadcast while a client's 101 is on its way reaches it, in order
// and before what follows. The hook broadcasts as the 101 passes the
// innermost layer, before the server writes it: straight to the registry, as
// the forwarder does, so the moment is exact. An upgrade answered otherwise
// after the handler admitted the client leaves nobody registered.
TEST_F(WsEndpoint, WhatIsBroadcastWhileTheUpgradeIsAnsweredReachesTheClient) {
  RealtimeServer s(false);
  const std::string token = *s.jwt->sign("user-1", "alice");
  // The client counts as registered before its 101 reaches the hook: "after"
  // waits for the hook's broadcasts, not only for the registration.
  auto gaps_sent = std::make_shared<std::promise<void>>();
  *s.on_answer = [&s, gaps_sent](http::Response& res) {
    if (res.status != 101) return;
    for (int seq = 0; seq < 3; ++seq) s.manager->broadcast_all(WebSocketMessage::create("gap", json{{"seq", seq}}));
    gaps_sent->set_value();
  };
  NodeWsClient c(s.url(), R"([{"await":4},{"close":[1000,""]}])", {token});
  ASSERT_EQ(gaps_sent->get_future().wait_for(60s), std::future_status::ready);
  ASSERT_TRUE(s.wait_clients(1));
  s.bus->broadcast(WebSocketMessage::create("after", json{{"seq", 3}}));
  EXPECT_EQ(messages_of(events(c)),
            (std::vector<std::string>{R"({"name":"gap","data":{"seq":0}})", R"({"name":"gap","data":{"seq":1}})",
                                      R"({"name":"gap","data":{"seq":2}})", R"({"name":"after","data":{"seq":3}})"}));
  ASSERT_TRUE(s.wait_clients(0));

  *s.on_answer = [](http::Response& res) {
    if (res.status == 101) res = http::Response::text(503, "not now");
  };
  NodeWsClient refused(s.url(), "[]", {token});
  const auto evs = events(refused);
  const json* answer = event_named(evs, "unexpected-response");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["status"], 503);
  EXPECT_TRUE(s.wait_clients(0)) << "the client admitted for an upgrade that never came is unregistered";
}

TEST_F(WsEndpoint, MissingOrRefusedTokensGetOneErrorEventAndClose1008) {
  RealtimeServer s(false);
  const std::string expired = auth::jwt::encode_hs256(
      R"({"user_id":"u","username":"u","iat":1000,"exp":2000,"iss":"kalvexcore","aud":"kalvexcore-webui"})", "ws-secret");
  const std::string forged = auth::jwt::encode_hs256(
      R"({"user_id":"u","username":"u","iat":1000,"exp":99999999999,"iss":"kalvexcore","aud":"kalvexcore-webui"})", "other");
  struct Case {
    std::string name;
    std::vector<std::string> protocols;
    std::string options;
    std::string code;
    std::string message;
    std::string reason;
  };
  const Case cases[] = {
      {"no token", {}, "{}", "REALTIME_AUTH_MISSING", "Authentication is required.", "authentication required"},
      {"expired token", {expired}, "{}", "REALTIME_AUTH_EXPIRED", "Authentication has expired.", "authentication failed"},
      {"forged cookie", {}, json{{"headers", {{"Cookie", "kalvexcore-session=" + forged}}}}.dump(),
       "REALTIME_AUTH_EXPIRED", "Authentication has expired.", "authentication failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NodeWsClient client(s.url(), "[]", c.protocols, c.options);
    auto evs = events(client);
    ASSERT_TRUE(event_named(evs, "upgrade")) << "the upgrade itself succeeds";
    EXPECT_EQ(messages_of(evs), std::vector<std::string>{R"({"name":"realtime.error","data":{"code":")" + c.code +
                                                          R"(","details":{},"message":")" + c.message +
                                                          R"(","recoverable":false}})"});
    const json* close = event_named(evs, "close");
    ASSERT_TRUE(close);
    EXPECT_EQ((*close)["code"], 1008);
    EXPECT_EQ((*close)["reason"], c.reason);
  }
  EXPECT_EQ(s.manager->client_count(), 0u) << "refused clients are never registered";
}

TEST_F(WsEndpoint, ClientMessagesAreAnsweredOnTheirOwnConnection) {
  LogCapture logs;
  RealtimeServer s(false);
  const std::string token = *s.jwt->sign("user-1", "alice");
  TempDir dir;
  const std::string go = (dir / "go").string();
  // The client stays until the test has looked at the registry: once it
  // closes, the server forgets it, and an answer can come back that fast.
  const std::string done = (dir / "done").string();
  const json actions = json::array({
      {{"waitFile", go}},
      {{"send", R"({"name":"pong","data":null})"}},
      {{"sendBinary", 16}},
      {{"send", R"({"name":"subscribe-show-open","data":{"id":"req-1","data":{"properties":["openFile"]}}})"}},
      {{"send", R"({"name":"subscribe-show-open","data":{"id":"req-2","data":{"properties":["openFile","openDirectory"]}}})"}},
      {{"send", R"({"name":"subscribe-show-open","data":{"id":7}})"}},
      {{"send", "{}"}},
      {{"send", R"({"name":"   ","data":null})"}},
      {{"send", R"({"name":" pong","data":null})"}},
      {{"send", R"(["custom.event",{"x":1}])"}},
      {{"await", 7}},
      {{"waitFile", done}},
      {{"close", {1000, "done"}}},
  });
  NodeWsClient c(s.url(), actions.dump(), {}, json{{"headers", {{"Authorization", "Bearer " + token}}}}.dump());
  ASSERT_TRUE(s.wait_clients(1));
  ConnectionId id = 0;
  for (const auto& l : logs.lines())
    if (l.message == "websocket connection established") id = l.fields["conn_id"].get<ConnectionId>();
  ASSERT_NE(id, 0u);
  const auto registered = s.manager->last_ping(id).value();
  std::this_thread::sleep_for(20ms);
  std::ofstream(go).put('\n');

  const std::string invalid =
      R"({"name":"realtime.error","data":{"code":"REALTIME_INVALID_MESSAGE","details":{"expected":"{ \"name\": \"event-name\", \"data\": {...} }"},"message":"Message must use the standard realtime envelope.","recoverable":true}})";
  const std::string unsupported =
      R"({"name":"realtime.error","data":{"code":"REALTIME_UNSUPPORTED_MESSAGE","details":{},"message":"Realtime message is not supported.","recoverable":true}})";
  ASSERT_TRUE(c.wait_for("show-open-request"));
  const auto refreshed = s.manager->last_ping(id);
  ASSERT_TRUE(refreshed) << "the client is still registered";
  EXPECT_GT(*refreshed, registered) << "\"pong\" refreshed the client";
  std::ofstream(done).put('\n');
  auto evs = events(c);
  std::vector<std::string> expected{
      R"({"name":"show-open-request","data":{"id":"req-2","isFileMode":false,"properties":["openFile","openDirectory"]}})",
      R"({"name":"show-open-request","data":{"id":"","isFileMode":false,"properties":[]}})",
      invalid, invalid, unsupported, unsupported};
  EXPECT_EQ(messages_of(evs), expected) << "(the first answer was read by wait_for)";
  EXPECT_EQ((*event_named(evs, "close"))["code"], 1000);
  ASSERT_TRUE(s.wait_clients(0));
  for (int i = 0; i < 200 && !logs.contains("websocket connection closed"); ++i) std::this_thread::sleep_for(5ms);
  const auto lines = logs.lines();
  for (const char* m : {"received close frame", "client removed", "websocket connection closed"})
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.message == m; }), 1) << m;
  EXPECT_TRUE(logs.contains("no router registered, message discarded"));
}

TEST_F(WsEndpoint, FirstAnswerToShowOpenIsExact) {
  RealtimeServer s(true);
  const json actions = json::array({
      {{"send", R"({"name":"subscribe-show-open","data":{"id":"req-1","data":{"properties":["openFile"]}}})"}},
      {{"await", 1}},
      {{"close", {1000, ""}}},
  });
  NodeWsClient c(s.url(), actions.dump());
  EXPECT_EQ(messages_of(events(c)),
            std::vector<std::string>{
                R"({"name":"show-open-request","data":{"id":"req-1","isFileMode":true,"properties":["openFile"]}})"});
}

TEST_F(WsEndpoint, LocalModeAdmitsTheDesktopAppAndRefusesForeignWebPages) {
  RealtimeServer s(true);
  {
    NodeWsClient c(s.url(), R"([{"await":1},{"close":[1000,""]}])");
    ASSERT_TRUE(s.wait_clients(1)) << "no credentials needed in local mode";
    s.bus->broadcast(WebSocketMessage::create("runtime.statusChanged", json{{"ok", true}}));
    EXPECT_EQ(messages_of(events(c)), std::vector<std::string>{R"({"name":"runtime.statusChanged","data":{"ok":true}})"});
  }
  {
    NodeWsClient c(s.url(), R"([{"close":[1000,""]}])", {}, R"({"origin":"http://localhost:5173"})");
    EXPECT_TRUE(event_named(events(c), "open"));
  }
  for (const char* options : {R"({"origin":"https://evil.example"})", R"({"headers":{"Host":"rebind.evil.example"}})"}) {
    SCOPED_TRACE(options);
    NodeWsClient c(s.url(), "[]", {}, options);
    auto evs = events(c);
    const json* refused = event_named(evs, "unexpected-response");
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["status"], 403);
  }
}

// One client stops reading. Its queue fills and its messages are dropped,
// while the others receive every message and nobody waits for it. (Without a
// grace, as here, it stays registered.)
TEST_F(WsEndpoint, ASlowClientLosesMessagesWithoutStallingTheOthers) {
  LogCapture logs;
  RealtimeServer s(true, std::chrono::milliseconds(0));
  TempDir dir;
  const std::string done = (dir / "done").string();
  const std::string resume = (dir / "resume").string();
  const json slow_actions = json::array({{{"pause", true}}, {{"waitFile", resume}}, {{"resume", true}},
                                         {{"awaitSeq", -2}}, {{"report", true}}, {{"close", {1000, ""}}}});
  NodeWsClient slow(s.url(), slow_actions.dump(), {}, R"({"quiet":true})");
  ASSERT_TRUE(s.wait_clients(1));
  std::vector<std::unique_ptr<NodeWsClient>> fast;
  constexpr int kMaxMessages = 3000;
  for (int i = 0; i < 2; ++i) {
    const json actions = json::array({{{"awaitSeq", -1}}, {{"report", true}}, {{"close", {1000, ""}}}});
    fast.push_back(std::make_unique<NodeWsClient>(s.url(), actions.dump(), std::vector<std::string>{}, R"({"quiet":true})"));
  }
  ASSERT_TRUE(s.wait_clients(3));

  auto slow_dropped = [&] {
    for (const auto& l : logs.lines())
      if (l.message == "outbound channel full, broadcast message dropped") return true;
    return false;
  };
  const std::string filler(16 * 1024, 'x');
  int sent = 0;
  int after_first_drop = -1;
  for (; sent < kMaxMessages && after_first_drop != 0; ++sent) {
    s.bus->broadcast(WebSocketMessage::create("message.stream", json{{"seq", sent}, {"text", filler}}));
    if (after_first_drop < 0 && slow_dropped()) after_first_drop = 20;  // a few more past the first drop
    if (after_first_drop > 0) --after_first_drop;
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(slow_dropped()) << "the slow client never filled its queue in " << sent << " messages";
  std::ofstream(resume).put('\n');
  s.bus->broadcast(WebSocketMessage::create("message.stream", json{{"seq", -1}}));

  for (auto& f : fast) {
    auto line = f->wait_for("\"report\"");
    if (!line) {
      for (const auto& l : f->finish()) ADD_FAILURE() << l.substr(0, 300);
      ADD_FAILURE() << "sent " << sent;
    }
    ASSERT_TRUE(line);
    const json report = line_json(line);
    ASSERT_EQ(report["received"], sent + 1) << "a fast client lost messages";
    for (int i = 0; i < sent; ++i) ASSERT_EQ(report["seqs"][i], i);
  }
  // The slow client reads what waited for it, then takes new messages again.
  std::optional<std::string> line;
  for (int i = 0; i < 100 && !line; ++i) {
    s.bus->broadcast(WebSocketMessage::create("message.stream", json{{"seq", -2}}));
    line = slow.wait_for("\"report\"", 100ms);
  }
  ASSERT_TRUE(line);
  const json report = line_json(line);
  std::set<int> seen;
  for (const auto& v : report["seqs"]) seen.insert(v.get<int>());
  EXPECT_LT(std::count_if(seen.begin(), seen.end(), [](int v) { return v >= 0; }), sent) << "some were dropped";
  EXPECT_TRUE(seen.contains(-2)) << "still registered: it gets what is published after it catches up";
  for (const auto& l : logs.lines()) {
    if (l.message == "outbound channel full, broadcast message dropped") {
      EXPECT_EQ(l.fields["code"], "REALTIME_BACKPRESSURE");
    }
  }
}

// A client that stays behind for the grace is closed with 1013 once it
// takes the frame being written, while the others get everything. On a
// loaded machine the reading client can itself be left behind for a moment:
// its own queue of 64 overflows and the server drops for it too, as it
// should, logging that under its connection's id. Such a round says nothing
// about what the stuck client costs the others, so it is run again (three
// rounds at most); a round with no loss logged for the reading client must
// bring it every message, and one such round must come. A server that drops
// for the others while one is stuck fails every round.
TEST_F(WsEndpoint, AClientThatStaysBehindIsClosedWithTryAgainLater) {
  auto conn_of = [](const LogCapture::Event& l) { return l.fields.value("conn_id", std::uint64_t{0}); };
  bool whole = false;
  for (int round = 1; round <= 3 && !whole; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    LogCapture logs;
    RealtimeServer s(true, std::chrono::milliseconds(300));
    TempDir dir;
    const std::string resume = (dir / "resume").string();
    const json stuck_actions =
        json::array({{{"pause", true}}, {{"waitFile", resume}}, {{"resume", true}}, {{"sleep", 60000}}});
    NodeWsClient stuck(s.url(), stuck_actions.dump(), {}, R"({"quiet":true, "limitMs": 60000})");
    ASSERT_TRUE(s.wait_clients(1));
    std::vector<LogCapture::Event> established;
    for (int i = 0; i < 1000 && established.empty(); ++i) {
      established = logs.with_message("websocket connection established");
      if (established.empty()) std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(established.size(), 1u);
    const std::uint64_t stuck_id = conn_of(established[0]);
    const json fast_actions = json::array({{{"awaitSeq", -1}}, {{"report", true}}, {{"close", {1000, ""}}}});
    NodeWsClient fast(s.url(), fast_actions.dump(), {}, R"({"quiet":true, "limitMs": 60000})");
    ASSERT_TRUE(s.wait_clients(2));
    // Events lost for anyone but the stuck client: its drops or eviction, or
    // the forwarder's lag (lost for all).
    auto others_lost = [&] {
      for (const auto& l : logs.lines()) {
        if (l.message.starts_with("event bus forwarder lagged")) return true;
        if ((l.message.starts_with("outbound channel full") || l.message == "client fell behind, closing its connection") &&
            conn_of(l) != stuck_id)
          return true;
      }
      return false;
    };

    const std::string filler(16 * 1024, 'x');
    int sent = 0;
    for (; sent < 20000 && s.manager->client_count() == 2; ++sent) {
      s.bus->broadcast(WebSocketMessage::create("message.stream", json{{"seq", sent}, {"text", filler}}));
      std::this_thread::sleep_for(1ms);
    }
    if (others_lost()) continue;
    ASSERT_EQ(s.manager->client_count(), 1u) << "the stuck client was not given up after " << sent << " messages";
    s.bus->broadcast(WebSocketMessage::create("message.stream", json{{"seq", -1}}));
    const json report = line_json(fast.wait_for("\"report\"", 20s));
    if (others_lost()) continue;
    ASSERT_EQ(report["received"], sent + 1) << "the reading client lost messages";
    whole = true;

    std::ofstream(resume).put('\n');
    const json closed = line_json(stuck.wait_for("\"close\"", 30s));
    EXPECT_EQ(closed["code"], 1013) << closed.dump();
    EXPECT_EQ(closed["reason"], "client fell behind");
    std::size_t drop_lines = 0;
    bool evicted = false;
    for (const auto& l : logs.lines()) {
      if (conn_of(l) != stuck_id) continue;
      drop_lines += l.message == "outbound channel full, broadcast message dropped";
      evicted = evicted || l.message == "client fell behind, closing its connection";
    }
    EXPECT_GE(drop_lines, 1u);
    EXPECT_LE(drop_lines, 3u) << "one line, then one a second at most";
    EXPECT_TRUE(evicted);
  }
  EXPECT_TRUE(whole) << "no round in three reached the reading client without a loss logged for it";
}

}  // namespace
}  // namespace kalvex::realtime

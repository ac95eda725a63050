// WebSocket endpoints against Node's `ws` client (a peer no one here wrote),
// plus a raw socket for a client that never answers.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "http_test_support.hpp"
#include "kalvexcore-common/shutdown.hpp"
#include "kalvexcore-http/extract.hpp"
#include "kalvexcore-http/websocket.hpp"

namespace kalvex::http {
namespace {

using boost::asio::awaitable;
using test::NodeWsClient;
using test::TestServer;

struct WsProbe {
  std::mutex mutex;
  std::vector<std::string> events;
  boost::asio::thread_pool senders{2};
  kalvex::ShutdownSignal gate;  // holds /ws/gated's answer back until triggered
  void record(std::string e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return events;
  }
};

std::string describe(const WsMessage& m) {
  switch (m.kind) {
    case WsMessage::Kind::text: return "text " + m.data;
    case WsMessage::Kind::binary: return "binary " + std::to_string(m.data.size());
    case WsMessage::Kind::close: return "close " + std::to_string(m.close_code) + " " + m.data;
    case WsMessage::Kind::error: return "error " + m.data;
  }
  return "?";
}

// The kernel's id of the running thread, as /proc/self/task lists it.
std::string this_task() { return std::to_string(::gettid()); }
bool task_alive(const std::string& tid) { return std::filesystem::exists("/proc/self/task/" + tid); }

awaitable<void> echo_session(std::shared_ptr<WsProbe> probe, WebSocket ws) {
  probe->record("open protocol=" + ws.protocol());
  for (;;) {
    WsMessage msg = co_await ws.receive();
    probe->record(describe(msg));
    if (msg.kind == WsMessage::Kind::binary) {
      co_await ws.send_binary(msg.data);
    } else if (msg.kind != WsMessage::Kind::text) {
      break;
    } else if (msg.data == "close-me") {
      co_await ws.close(close_code::policy_violation, "authentication required");
    } else if (msg.data == "ping") {
      co_await ws.ping("hi");
    } else if (msg.data.rfind("burst ", 0) == 0) {
      // Two tasks on another thread pool write at the same time.
      const int n = std::stoi(msg.data.substr(6));
      for (int t = 0; t < 2; ++t) {
        boost::asio::co_spawn(probe->senders, [ws, t, n]() mutable -> awaitable<void> {
          for (int i = 0; i < n; ++i) co_await ws.send_text("t" + std::to_string(t) + "-" + std::to_string(i));
        }, boost::asio::detached);
      }
    } else if (msg.data == "batch") {
      // Four frames handed over together, the last held back by go_on.
      const std::vector<std::string> texts{"b0", std::string(70000, 'x'), "b2", "b3"};
      int left = 3;
      std::function<bool()> go_on = [&left] { return left-- > 0; };
      const bool sent = co_await ws.send_texts(texts, std::move(go_on));
      co_await ws.send_text(sent ? "batch sent" : "batch failed");
    } else {
      co_await ws.send_text("echo:" + msg.data);
    }
  }
  probe->record("session ended");
}

RouteGroup ws_routes(std::shared_ptr<WsProbe> probe) {
  RouteGroup g;
  g.get("/ws/echo", [probe](Request& req) -> awaitable<Response> {
    auto up = WebSocketUpgrade::from(req);
    if (!up) co_return std::move(up.error());
    up->protocols({"y", "tok-123", "z"}).max_message_size(1024);
    co_return std::move(*up).on_upgrade([probe](WebSocket ws) { return echo_session(probe, ws); });
  });
  g.get("/ws/guarded", [probe](Request& req) -> awaitable<Response> {
    if (!req.headers.contains("x-token")) co_return Response::text(401, "no token");
    auto up = WebSocketUpgrade::from(req);
    if (!up) co_return std::move(up.error());
    co_return std::move(*up).on_upgrade([probe](WebSocket ws) { return echo_session(probe, ws); });
  });
  // The same sessions on a thread of their own: the session's thread is
  // recorded ("task N") as it starts.
  g.get("/ws/own", [probe](Request& req) -> awaitable<Response> {
    auto up = WebSocketUpgrade::from(req);
    if (!up) co_return std::move(up.error());
    up->own_thread();
    co_return std::move(*up).on_upgrade([probe](WebSocket ws) -> awaitable<void> {
      probe->record("task " + this_task());
      co_await echo_session(probe, ws);
    });
  });
  for (const bool own : {false, true}) {
    g.get(own ? "/ws/own-quiet" : "/ws/quiet", [probe, own](Request& req) -> awaitable<Response> {
      auto up = WebSocketUpgrade::from(req);
      if (!up) co_return std::move(up.error());
      if (own) up->own_thread();
      co_return std::move(*up).on_upgrade([probe, own](WebSocket ws) -> awaitable<void> {
        if (own) probe->record("task " + this_task());
        co_await ws.send_text("ready");
        WsMessage msg = co_await ws.receive();
        probe->record("quiet " + describe(msg) + (ws.stopping() ? " stopping" : ""));
      });
    });
  }
  // Writes bounded at 300 ms: "first", a pause of three limits (a write that
  // completed is no longer timed), "second", then 64 KiB frames until a
  // write fails.
  for (const bool own : {false, true}) {
    g.get(own ? "/ws/own-flood" : "/ws/flood", [probe, own](Request& req) -> awaitable<Response> {
      auto up = WebSocketUpgrade::from(req);
      if (!up) co_return std::move(up.error());
      if (own) up->own_thread();
      up->write_limit(std::chrono::milliseconds(300));
      co_return std::move(*up).on_upgrade([probe](WebSocket ws) -> awaitable<void> {
        co_await ws.send_text("first");
        boost::asio::steady_timer pause(ws.executor(), std::chrono::milliseconds(900));
        co_await pause.async_wait(boost::asio::use_awaitable);
        const bool second = co_await ws.send_text("second");
        probe->record(second ? "second written" : "second failed");
        const std::string chunk(64 * 1024, 'x');
        for (;;) {
          const bool written = co_await ws.send_text(chunk);
          if (!written) break;
        }
        probe->record("flood stopped");
        WsMessage after = co_await ws.receive();
        probe->record(after.kind == WsMessage::Kind::error ? "receive failed" : "receive " + describe(after));
      });
    });
  }
  g.get("/ws/gated", [probe](Request& req) -> awaitable<Response> {
    auto up = WebSocketUpgrade::from(req);
    if (!up) co_return std::move(up.error());
    probe->record("gated request");
    co_await probe->gate.async_wait();
    co_return std::move(*up).on_upgrade([probe](WebSocket ws) -> awaitable<void> {
      probe->record("gated session started");
      co_await ws.receive();
    });
  });
  return g;
}

class WebSocketTest : public ::testing::Test {
 protected:
  std::shared_ptr<WsProbe> probe = std::make_shared<WsProbe>();
  std::unique_ptr<TestServer> server;
  std::vector<int> statuses;  // seen by the global layer
  std::mutex statuses_mutex;

  void start(ServerOptions options = {}) {
    RouterOptions router_options;
    router_options.layers.push_back([this](Request& req, Next next) -> awaitable<Response> {
      Response res = co_await next(req);
      res.headers.append("x-layer", "seen");
      std::lock_guard lock(statuses_mutex);
      statuses.push_back(res.status);
      co_return res;
    });
    server = std::make_unique<TestServer>(ws_routes(probe), std::move(router_options), options);
  }
  void SetUp() override {
    if (auto error = test::ensure_node_ws()) FAIL() << *error;
    start();
  }
  std::string ws_url(std::string_view path) { return "ws://127.0.0.1:" + std::to_string(server->port()) + std::string(path); }

  // The thread a session on its own thread recorded.
  std::string session_task() {
    for (int i = 0; i < 500; ++i) {
      for (const auto& e : probe->snapshot())
        if (e.starts_with("task ")) return e.substr(5);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no session recorded its thread";
    return "none";
  }
  // Waits until the server holds no connection any more.
  bool drained() {
    for (int i = 0; i < 500 && server->server().connection_count() != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return server->server().connection_count() == 0;
  }

  // Waits until the probe holds the event (the server side runs on its own threads).
  bool probe_has(const std::string& event) {
    for (int i = 0; i < 500; ++i) {
      for (const auto& e : probe->snapshot())
        if (e == event) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (const auto& e : probe->snapshot()) ADD_FAILURE() << "server saw: " << e;
    return false;
  }
};

json parse_line(const std::optional<std::string>& line) {
  if (!line) {
    ADD_FAILURE() << "the client did not print the expected line";
    return json::object();
  }
  return json::parse(*line);
}

TEST_F(WebSocketTest, EchoWithSubprotocolAndClientClose) {
  NodeWsClient client(ws_url("/ws/echo"),
                      R"([{"send":"hello"},{"await":1},{"sendBinary":3},{"await":2},{"close":[4000,"bye"]}])",
                      {"tok-123"});
  json upgrade = parse_line(client.wait_for(R"("event":"upgrade")"));
  EXPECT_EQ(upgrade["headers"].value("sec-websocket-protocol", ""), "tok-123");
  EXPECT_EQ(upgrade["headers"].value("x-layer", ""), "seen");  // the 101 passed the layers
  EXPECT_EQ(parse_line(client.wait_for(R"("event":"open")"))["protocol"], "tok-123");
  json text = parse_line(client.wait_for(R"("event":"message")"));
  EXPECT_EQ(text["data"], "echo:hello");
  json binary = parse_line(client.wait_for(R"("event":"message")"));
  EXPECT_EQ(binary["binary"], true);
  EXPECT_EQ(binary["length"], 3);
  json closed = parse_line(client.wait_for(R"("event":"close")"));
  EXPECT_EQ(closed["code"], 4000);
  client.finish();

  EXPECT_TRUE(probe_has("close 4000 bye"));
  EXPECT_TRUE(probe_has("session ended"));
  const auto events = probe->snapshot();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0], "open protocol=tok-123");
  EXPECT_EQ(events[1], "text hello");
  EXPECT_EQ(events[2], "binary 3");
  std::lock_guard lock(statuses_mutex);
  EXPECT_EQ(statuses, std::vector<int>{101});
}

TEST_F(WebSocketTest, SelectsTheFirstSupportedProtocolTheClientOffered) {
  NodeWsClient client(ws_url("/ws/echo"), R"([{"close":[1000,""]}])", {"x", "z", "y"});
  EXPECT_EQ(parse_line(client.wait_for(R"("event":"open")"))["protocol"], "y");
  client.finish();
  NodeWsClient none(ws_url("/ws/echo"), R"([{"close":[1000,""]}])");
  json open = parse_line(none.wait_for(R"("event":"open")"));
  EXPECT_EQ(open["protocol"], "");
  none.finish();
  EXPECT_TRUE(probe_has("open protocol="));
}

TEST_F(WebSocketTest, ServerCloseWithCodeAndReasonAndServerPing) {
  NodeWsClient client(ws_url("/ws/echo"), R"([{"send":"ping"},{"send":"close-me"}])");
  EXPECT_EQ(parse_line(client.wait_for(R"("event":"ping")"))["data"], "hi");
  json closed = parse_line(client.wait_for(R"("event":"close")"));
  EXPECT_EQ(closed["code"], 1008);
  EXPECT_EQ(closed["reason"], "authentication required");
  client.finish();
  EXPECT_TRUE(probe_has("close 1008 authentication required"));  // the client's answering close frame
  EXPECT_TRUE(probe_has("session ended"));
}

TEST_F(WebSocketTest, WritesFromOtherThreadsAreSerialised) {
  const int n = 300;
  NodeWsClient client(ws_url("/ws/echo"), R"([{"send":"burst 300"},{"await":600},{"close":[1000,"done"]}])");
  int next[2] = {0, 0};
  int received = 0;
  while (received < 2 * n) {
    const auto line = client.wait_for(R"("event":"message")");
    ASSERT_TRUE(line) << "after " << received << " messages";
    const std::string data = json::parse(*line)["data"];
    ASSERT_EQ(data[0], 't') << data;
    const int t = data[1] - '0';
    ASSERT_TRUE(t == 0 || t == 1) << data;
    // Each sender's frames arrive whole and in its own order.
    EXPECT_EQ(data, "t" + std::to_string(t) + "-" + std::to_string(next[t])) << data;
    ++next[t];
    ++received;
  }
  EXPECT_EQ(parse_line(client.wait_for(R"("event":"close")"))["code"], 1000);
  client.finish();
}

TEST_F(WebSocketTest, BackToBackMessagesKeepTheirBoundaries) {
  // Sent without waiting, so many frames (and the close) reach the server in
  // one read: sizes around Beast's 1,536-byte header buffer and the server's
  // 64 KiB socket reads, one spanning several of those.
  const std::vector<int> sizes{1, 1535, 1536, 1537, 3200, 65535, 65536, 200000, 0, 7};
  std::string actions = "[";
  for (int n : sizes) actions += R"({"sendBinary":)" + std::to_string(n) + "},";
  actions += R"({"send":"last"},{"await":11},{"close":[4001,"done"]}])";
  NodeWsClient client(ws_url("/ws/guarded"), actions, {}, R"({"headers":{"x-token":"t"}})");
  for (int n : sizes) {
    json m = parse_line(client.wait_for(R"("event":"message")"));
    EXPECT_EQ(m["binary"], true);
    EXPECT_EQ(m["length"], n);
  }
  EXPECT_EQ(parse_line(client.wait_for(R"("event":"message")"))["data"], "echo:last");
  EXPECT_EQ(parse_line(client.wait_for(R"("event":"close")"))["code"], 4001);
  client.finish();
  EXPECT_TRUE(probe_has("session ended"));
  std::vector<std::string> expected{"open protocol="};
  for (int n : sizes) expected.push_back("binary " + std::to_string(n));
  expected.insert(expected.end(), {"text last", "close 4001 done", "session ended"});
  EXPECT_EQ(probe->snapshot(), expected);
}

// Frames written together arrive whole and in order, a large one among
// them; one that go_on holds back is not written, and the socket takes the
// next single frame at once.
TEST_F(WebSocketTest, FramesWrittenTogetherKeepTheirOrderAndBoundaries) {
  NodeWsClient client(ws_url("/ws/echo"), R"([{"send":"batch"},{"await":4},{"close":[1000,"done"]}])");
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) {
    const auto line = client.wait_for(R"("event":"message")");
    ASSERT_TRUE(line) << "after " << got.size() << " messages";
    got.push_back(json::parse(*line)["data"]);
  }
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "b0");
  EXPECT_EQ(got[1], std::string(70000, 'x'));
  EXPECT_EQ(got[2], "b2");
  EXPECT_EQ(got[3], "batch sent");
  EXPECT_EQ(parse_line(client.wait_for(R"("event":"close")"))["code"], 1000);
  client.finish();
}

TEST_F(WebSocketTest, TooLargeMessageClosesWith1009) {
  NodeWsClient client(ws_url("/ws/echo"), R"([{"sendText":2000}])");
  EXPECT_EQ(parse_line(client.wait_for(R"("event":"close")"))["code"], 1009);
  client.finish();
  EXPECT_TRUE(probe_has("session ended"));
}

TEST_F(WebSocketTest, HandlerCanRefuseBeforeTheUpgrade) {
  NodeWsClient refused(ws_url("/ws/guarded"), "[]");
  EXPECT_EQ(parse_line(refused.wait_for(R"("event":"unexpected-response")"))["status"], 401);
  refused.finish();
  // A plain GET to a WebSocket route is not an upgrade.
  const auto plain = test::http("GET", server->url("/ws/echo"));
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.header("x-layer").value_or(""), "seen");
  EXPECT_EQ(test::http("POST", server->url("/ws/echo")).status, 405);
}

// On the pool and on a thread of its own; the session's own thread has been
// joined once the shutdown returns.
TEST_F(WebSocketTest, ShutdownClosesOpenSessionsWithGoingAway) {
  for (const std::string path : {"/ws/quiet", "/ws/own-quiet"}) {
    SCOPED_TRACE(path);
    server.reset();
    probe = std::make_shared<WsProbe>();
    ServerOptions options;
    options.drain_timeout = std::chrono::seconds(60);  // must not be waited for
    start(options);
    NodeWsClient client(ws_url(path), "[]");
    ASSERT_TRUE(client.wait_for("ready"));
    const std::string task = path == "/ws/own-quiet" ? session_task() : "";
    if (!task.empty()) {
      EXPECT_TRUE(task_alive(task));
    }
    const auto took = server->stop();
    EXPECT_LT(took, std::chrono::seconds(30)) << "shutdown waited for the drain limit";
    if (!task.empty()) {
      EXPECT_FALSE(task_alive(task)) << "the session's thread outlived the shutdown";
    }
    json closed = parse_line(client.wait_for(R"("event":"close")"));
    EXPECT_EQ(closed["code"], 1001);
    EXPECT_EQ(closed["reason"], "server shutting down");
    client.finish();
    EXPECT_TRUE(probe_has("quiet close 1001 server shutting down stopping"));
  }
}

// Shutdown starts while the upgrade is still being answered: the connection
// is busy then, and the session that follows must still be told at once.
TEST_F(WebSocketTest, AnUpgradeAnsweredAfterShutdownBeganIsClosedWithGoingAway) {
  server.reset();
  ServerOptions options;
  options.drain_timeout = std::chrono::seconds(60);  // must not be waited for
  start(options);
  // An open session is told as the shutdown begins: its close shows that the
  // shutdown is under way (no sleep that a loaded machine could outlast).
  NodeWsClient quiet(ws_url("/ws/quiet"), "[]");
  ASSERT_TRUE(quiet.wait_for("ready"));
  NodeWsClient client(ws_url("/ws/gated"), "[]");
  ASSERT_TRUE(probe_has("gated request"));
  std::chrono::milliseconds took{};
  std::thread stopper([&] {
    try {
      took = server->stop();
    } catch (const kalvex::testkit::CoroutineTimeout&) {
      // Failed the test already; the server's end stops its context.
    }
  });
  EXPECT_TRUE(quiet.wait_for(R"("event":"close")")) << "the shutdown never began";
  probe->gate.trigger();
  stopper.join();
  EXPECT_LT(took, std::chrono::seconds(30)) << "shutdown waited for the drain limit";
  json closed = parse_line(client.wait_for(R"("event":"close")"));
  EXPECT_EQ(closed["code"], 1001);
  EXPECT_EQ(closed["reason"], "server shutting down");
  client.finish();
  for (const auto& e : probe->snapshot()) EXPECT_NE(e, "gated session started");
}

std::string upgrade_request(std::string_view path) {
  return "GET " + std::string(path) +
         " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// The first `n` bytes after the response head (fewer when the peer closes
// first), read in small steps so that little more is taken from the socket.
std::string first_bytes(test::RawClient& raw, std::size_t n) {
  std::string& got = raw.buffered();
  char buf[64];
  while (got.size() < n) {
    const ssize_t r = ::recv(raw.fd(), buf, sizeof buf, 0);
    if (r <= 0) break;
    got.append(buf, static_cast<std::size_t>(r));
  }
  return got.substr(0, n);
}

TEST_F(WebSocketTest, ShutdownDropsAPeerThatNeverAnswersTheClose) {
  for (const std::string path : {"/ws/quiet", "/ws/own-quiet"}) {
    SCOPED_TRACE(path);
    server.reset();
    probe = std::make_shared<WsProbe>();
    ServerOptions options;
    options.drain_timeout = std::chrono::milliseconds(200);
    start(options);
    test::RawClient raw(server->port());
    ASSERT_TRUE(raw.send(upgrade_request(path)));
    auto head = raw.read_head();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 101);
    EXPECT_EQ(head->headers["sec-websocket-accept"], "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    const std::string task = path == "/ws/own-quiet" ? session_task() : "";
    server->stop();  // returns only once the session has ended
    EXPECT_TRUE(raw.wait_closed());
    EXPECT_EQ(server->server().connection_count(), 0u);
    if (!task.empty()) {
      EXPECT_FALSE(task_alive(task)) << "the session's thread outlived the shutdown";
    }
  }
}

// A session on a thread of its own behaves as one on the pool (the echo
// test's exchange), runs on a thread that is not the pool's, and that thread
// is gone once the connection has ended.
TEST_F(WebSocketTest, OwnThreadSessionEchoesAndItsThreadEndsWithIt) {
  NodeWsClient client(ws_url("/ws/own"),
                      R"([{"send":"hello"},{"await":1},{"sendBinary":3},{"await":2},{"send":"burst 50"},)"
                      R"({"await":102},{"close":[4000,"bye"]}])");
  const std::string task = session_task();
  EXPECT_TRUE(task_alive(task));
  EXPECT_EQ(parse_line(client.wait_for(R"("event":"message")"))["data"], "echo:hello");
  EXPECT_EQ(parse_line(client.wait_for(R"("event":"message")"))["length"], 3);
  // Writes from another thread pool's tasks, serialised onto the session's.
  int next[2] = {0, 0};
  for (int received = 0; received < 100; ++received) {
    const auto line = client.wait_for(R"("event":"message")");
    ASSERT_TRUE(line) << "after " << received << " messages";
    const std::string data = json::parse(*line)["data"];
    const int t = data[1] - '0';
    ASSERT_TRUE(data[0] == 't' && (t == 0 || t == 1)) << data;
    EXPECT_EQ(data, "t" + std::to_string(t) + "-" + std::to_string(next[t]++));
  }
  EXPECT_EQ(parse_line(client.wait_for(R"("event":"close")"))["code"], 4000);
  client.finish();
  EXPECT_TRUE(probe_has("session ended"));
  ASSERT_TRUE(drained());
  EXPECT_FALSE(task_alive(task)) << "the session's thread was not joined";
  const auto events = probe->snapshot();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[1], "open protocol=");
  EXPECT_EQ(events[2], "text hello");
  EXPECT_EQ(events[3], "binary 3");
}

// A client may send its first frames right behind the upgrade request: they
// reach the session whether it stays on the pool or moves to its own thread.
TEST_F(WebSocketTest, FramesSentRightBehindTheUpgradeRequestAreRead) {
  for (const std::string path : {"/ws/echo", "/ws/own"}) {
    SCOPED_TRACE(path);
    test::RawClient raw(server->port());
    // Two masked text frames, "hi" and "there", in the request's own write.
    const auto frame = [](std::string_view text) {
      const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
      std::string f{'\x81', static_cast<char>(0x80 | text.size())};
      f.append(reinterpret_cast<const char*>(mask), 4);
      for (std::size_t i = 0; i < text.size(); ++i) f += static_cast<char>(text[i] ^ mask[i % 4]);
      return f;
    };
    ASSERT_TRUE(raw.send(upgrade_request(path) + frame("hi") + frame("there")));
    auto head = raw.read_head();
    ASSERT_TRUE(head);
    ASSERT_EQ(head->status, 101);
    // The answers: unmasked text frames "echo:hi" and "echo:there".
    const std::string expected = std::string("\x81\x07") + "echo:hi" + "\x81\x0a" + "echo:there";
    EXPECT_EQ(first_bytes(raw, expected.size()), expected);
  }
}

// A peer that stops reading fills the socket's buffers: the write that then
// waits past the write limit drops the connection, that write fails, so does
// the session's pending receive, and the connection ends, on the pool and on
// a thread of its own alike. A write that completed is not timed any more.
TEST_F(WebSocketTest, AWriteLimitDropsAPeerThatStopsReading) {
  for (const std::string path : {"/ws/flood", "/ws/own-flood"}) {
    SCOPED_TRACE(path);
    probe = std::make_shared<WsProbe>();
    server.reset();
    start();
    test::RawClient raw(server->port());
    ASSERT_TRUE(raw.send(upgrade_request(path)));
    auto head = raw.read_head();
    ASSERT_TRUE(head);
    ASSERT_EQ(head->status, 101);
    const std::string expected = std::string("\x81\x05") + "first" + "\x81\x06" + "second";
    ASSERT_EQ(first_bytes(raw, expected.size()), expected);
    // From here on the client reads nothing until the server has given up.
    EXPECT_TRUE(probe_has("second written"));
    EXPECT_TRUE(probe_has("flood stopped"));
    EXPECT_TRUE(probe_has("receive failed"));
    EXPECT_TRUE(raw.wait_closed());
    EXPECT_TRUE(drained());
  }
}

}  // namespace
}  // namespace kalvex::http

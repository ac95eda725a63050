// The client against this package's server: the handshake (accepting and
// declining with a status and body), a listener that never answers, a closed
// port, TLS spoken to a plain HTTP server; then an open connection: extra
// headers, frames both ways, closes without status code, and receives given
// up half way that lose nothing.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <map>
#include <thread>

#include "kalvex-testing/fixtures.hpp"
#include "kalvex-testing/ports.hpp"
#include "kalvexcore-common/serialized.hpp"

#include "http_test_support.hpp"
#include "kalvexcore-http/websocket.hpp"
#include "kalvexcore-http/ws_client.hpp"

namespace kalvex::http {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

TEST(WsUrlParse, Table) {
  struct Case {
    std::string url;
    bool tls;
    std::string host;
    std::uint16_t port;
    std::string host_header;
    std::string target;
  };
  for (const auto& c : std::vector<Case>{
           {"ws://h", false, "h", 80, "h", "/"},
           {"wss://h.example:8443/a/b?c=d#frag", true, "h.example", 8443, "h.example:8443", "/a/b?c=d"},
           {"WS://user:pw@127.0.0.1:9000?x", false, "127.0.0.1", 9000, "127.0.0.1:9000", "/?x"},
           {"ws://[::1]:81/p", false, "::1", 81, "[::1]:81", "/p"},
           {"wss://[::1]", true, "::1", 443, "[::1]", "/"},
       }) {
    auto u = parse_ws_url(c.url);
    ASSERT_TRUE(u) << c.url << ": " << u.error();
    EXPECT_EQ(u->tls, c.tls) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->host_header, c.host_header) << c.url;
    EXPECT_EQ(u->target, c.target) << c.url;
  }
  for (const auto* bad : {"http://h", "ws://", "ws://:80/", "ws://h:0", "ws://h:65536", "ws://h:8x", "ws://[::1/",
                          "ws://[::1]x"})
    EXPECT_FALSE(parse_ws_url(bad)) << bad;
}

class WsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RouteGroup g;
    g.get("/ws/open", [this](Request& req) -> awaitable<Response> {
      auto up = WebSocketUpgrade::from(req);
      if (!up) co_return std::move(up.error());
      if (req.headers.contains("authorization")) credentials_seen = true;
      co_return std::move(*up).on_upgrade([this](WebSocket ws) -> awaitable<void> {
        ++sessions;
        // The client sends nothing and drops the connection.
        WsMessage msg = co_await ws.receive();
        if (msg.kind == WsMessage::Kind::text || msg.kind == WsMessage::Kind::binary) ++frames;
      });
    });
    g.get("/ws/declined", [](Request&) -> awaitable<Response> { co_return Response::text(403, "no"); });
    server = std::make_unique<test::TestServer>(std::move(g));
  }
  std::expected<void, WsHandshakeError> handshake(const std::string& url, std::chrono::milliseconds limit = 10s) {
    return server->run(websocket_handshake_once(url, limit));
  }
  std::string url(std::string_view scheme, std::uint16_t port, std::string_view path) {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + std::string(path);
  }

  std::atomic<int> sessions{0};
  std::atomic<int> frames{0};
  std::atomic<bool> credentials_seen{false};
  std::unique_ptr<test::TestServer> server;
};

TEST_F(WsClientTest, AcceptedThenDroppedWithoutAFrame) {
  // userinfo in the URL is never sent.
  auto r = handshake("ws://user:secret@127.0.0.1:" + std::to_string(server->port()) + "/ws/open");
  ASSERT_TRUE(r) << r.error().text;
  for (int i = 0; i < 500 && sessions == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(sessions, 1);
  EXPECT_EQ(frames, 0);
  EXPECT_FALSE(credentials_seen);
}

TEST_F(WsClientTest, FailuresCarryTheClientsText) {
  auto declined = handshake(url("ws", server->port(), "/ws/declined"));
  ASSERT_FALSE(declined);
  EXPECT_FALSE(declined.error().timed_out);
  EXPECT_FALSE(declined.error().text.empty());

  // TLS against a plain HTTP server fails in the TLS handshake.
  auto tls = handshake(url("wss", server->port(), "/ws/open"));
  ASSERT_FALSE(tls);
  EXPECT_FALSE(tls.error().timed_out);
  EXPECT_EQ(sessions, 0);

  // Held closed: a port closed again after picking it could be taken meanwhile.
  const kalvex::testkit::ClosedPort closed;
  auto refused = handshake(url("ws", closed.port(), "/"));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().timed_out);
  EXPECT_NE(refused.error().text.find("refused"), std::string::npos) << refused.error().text;
}

// A peer that takes the connection and never answers: the limit ends the
// attempt (plain and TLS alike) and closes the socket.
TEST_F(WsClientTest, SilentPeerTimesOut) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const auto port = ntohs(addr.sin_port);
  for (const auto* scheme : {"ws", "wss"}) {
    auto r = handshake(url(scheme, port, "/"), 200ms);
    ASSERT_FALSE(r) << scheme;
    EXPECT_TRUE(r.error().timed_out) << scheme << " " << r.error().text;
  }
  // The client's side is gone: accepting the queued connections finds them
  // closed by the peer.
  for (int i = 0; i < 2; ++i) {
    const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(conn, 0);
    timeval tv{10, 0};
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[512];
    ssize_t n = 0;
    // Whatever the client wrote before the limit (the upgrade request or
    // the TLS hello), then the end of the stream.
    while ((n = ::recv(conn, buf, sizeof buf, 0)) > 0) {
    }
    EXPECT_EQ(n, 0);
    ::close(conn);
  }
  ::close(fd);
}


// A server that echoes each data message, reports the upgrade request's
// headers first, closes without status on "close-bare", and sends bursts.
class WsClientConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RouteGroup g;
    g.get("/ws/echo", [this](Request& req) -> awaitable<Response> {
      auto up = WebSocketUpgrade::from(req);
      if (!up) co_return std::move(up.error());
      std::string seen;
      for (const auto& [name, value] : req.headers) {
        std::string lower = name;
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        seen += lower + ": " + value + "\n";
      }
      co_return std::move(*up).on_upgrade([this, seen](WebSocket ws) -> awaitable<void> {
        co_await ws.send_text(seen);
        for (;;) {
          WsMessage msg = co_await ws.receive();
          if (msg.kind == WsMessage::Kind::close) {
            peer_close_code = msg.close_code;
            co_return;
          }
          if (msg.kind == WsMessage::Kind::error) co_return;
          if (msg.data == "close-bare") {
            co_await ws.close_without_status();
            (void)co_await ws.receive();
            co_return;
          }
          if (msg.data.rfind("burst ", 0) == 0) {
            const int n = std::stoi(msg.data.substr(6));
            for (int i = 0; i < n; ++i) {
              // Large messages, each marked by its number at both ends.
              std::string big(256 * 1024, static_cast<char>('a' + i % 26));
              const std::string mark = std::to_string(i) + "|";
              co_await ws.send_binary(mark + big + "|" + mark);
            }
            continue;
          }
          if (msg.kind == WsMessage::Kind::text) co_await ws.send_text(msg.data);
          else co_await ws.send_binary(msg.data);
        }
      });
    });
    // Takes the connection and never reads from it, until the test ends.
    g.get("/ws/deaf", [this](Request& req) -> awaitable<Response> {
      auto up = WebSocketUpgrade::from(req);
      if (!up) co_return std::move(up.error());
      co_return std::move(*up).on_upgrade([this](WebSocket) -> awaitable<void> {
        boost::asio::steady_timer later(co_await boost::asio::this_coro::executor);
        while (!released) {
          later.expires_after(20ms);
          co_await later.async_wait(boost::asio::use_awaitable);
        }
      });
    });
    g.get("/ws/refused", [this](Request&) -> awaitable<Response> {
      ++refused_requests;
      Response r = Response::text(401, "Unauthorized \xff key");
      co_return r;
    });
    server = std::make_unique<test::TestServer>(std::move(g));
  }
  std::string url(std::string_view path) { return "ws://127.0.0.1:" + std::to_string(server->port()) + std::string(path); }

  void TearDown() override { released = true; }

  std::atomic<int> refused_requests{0};
  std::atomic<int> peer_close_code{-1};
  std::atomic<bool> released{false};
  std::unique_ptr<test::TestServer> server;
};

TEST_F(WsClientConnectionTest, HeadersFramesAndClosesWithoutStatus) {
  server->run([&]() -> awaitable<void> {
    WsClientOptions o;
    o.headers = {{"Authorization", "Token abc\tdef"}, {"X-Extra", "1"}};
    auto c = co_await WsClientConnection::connect(url("/ws/echo"), std::move(o));
    EXPECT_TRUE(c) << (c ? "" : c.error().text);
    if (!c) co_return;
    WsMessage seen = co_await c->receive();
    EXPECT_EQ(seen.kind, WsMessage::Kind::text);
    EXPECT_NE(seen.data.find("authorization: Token abc\tdef\n"), std::string::npos) << seen.data;
    EXPECT_NE(seen.data.find("x-extra: 1\n"), std::string::npos) << seen.data;
    EXPECT_EQ(seen.data.find("user-agent"), std::string::npos) << seen.data;

    EXPECT_TRUE(co_await c->send_text("hello"));
    std::string bytes("\0\1\2\xff", 4);
    EXPECT_TRUE(co_await c->send_binary(bytes));
    WsMessage text = co_await c->receive();
    WsMessage binary = co_await c->receive();
    EXPECT_EQ(text.kind, WsMessage::Kind::text);
    EXPECT_EQ(text.data, "hello");
    EXPECT_EQ(binary.kind, WsMessage::Kind::binary);
    EXPECT_EQ(binary.data, bytes);

    // The server closes without a status code.
    EXPECT_TRUE(co_await c->send_text("close-bare"));
    WsMessage closed = co_await c->receive();
    EXPECT_EQ(closed.kind, WsMessage::Kind::close);
    EXPECT_EQ(closed.close_code, 0);
    // The end is kept: taken again, and waited for no longer.
    WsMessage after = co_await c->receive();
    EXPECT_EQ(after.kind, WsMessage::Kind::close);
    EXPECT_EQ(co_await c->wait_ready(), std::unexpected(ChannelErrc::closed));
    EXPECT_EQ(c->try_receive()->kind, WsMessage::Kind::close);
    EXPECT_FALSE(co_await c->send_text("late"));
  }());

  // The client closes without a status code: the server sees none (0).
  server->run([&]() -> awaitable<void> {
    auto c = co_await WsClientConnection::connect(url("/ws/echo"));
    EXPECT_TRUE(c);
    if (!c) co_return;
    (void)co_await c->receive();
    EXPECT_TRUE(co_await c->close_without_status());
    // Our own close ends the reading too.
    WsMessage answer = co_await c->receive();
    EXPECT_NE(answer.kind, WsMessage::Kind::text);
  }());
  for (int i = 0; i < 500 && peer_close_code == -1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(peer_close_code, 0);
}

TEST_F(WsClientConnectionTest, RefusedUpgradeKeepsStatusAndBody) {
  auto r = server->run(WsClientConnection::connect(url("/ws/refused")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 401u);
  EXPECT_EQ(r.error().reason, "Unauthorized");
  EXPECT_EQ(r.error().body, "Unauthorized \xff key");
  EXPECT_FALSE(r.error().timed_out);
}

TEST_F(WsClientConnectionTest, UnsendableHeadersFailBeforeAnyTraffic) {
  for (const auto& h : std::vector<std::pair<std::string, std::string>>{
           {"Authorization", "Token a\r\nX-Injected: 1"}, {"Authorization", "Token a\nb"},
           {"Authorization", std::string("Token a\0b", 9)}, {"Authorization", "Token a\x7f"}, {"Bad Name", "x"}, {"", "x"}}) {
    WsClientOptions o;
    o.headers = {h};
    auto r = server->run(WsClientConnection::connect(url("/ws/refused"), std::move(o)));
    ASSERT_FALSE(r) << h.first;
    EXPECT_EQ(r.error().status, 0u);
  }
  EXPECT_EQ(refused_requests, 0);
}

// Waits that lose a race against a timer, again and again while large
// messages stream in: every message still arrives whole and in order.
TEST_F(WsClientConnectionTest, AbandonedWaitsLoseNothing) {
  using namespace boost::asio::experimental::awaitable_operators;
  constexpr int kMessages = 40;
  server->run([&]() -> awaitable<void> {
    auto c = co_await WsClientConnection::connect(url("/ws/echo"));
    EXPECT_TRUE(c);
    if (!c) co_return;
    (void)co_await c->receive();
    EXPECT_TRUE(co_await c->send_text("burst " + std::to_string(kMessages)));
    int next = 0;
    int abandoned = 0;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (next < kMessages) {
      timer.expires_after(std::chrono::microseconds(next % 2 ? 50 : 300));
      auto ready = co_await kalvex::serialized(c->wait_ready() || timer.async_wait(boost::asio::use_awaitable));
      if (ready.index() == 1) {
        ++abandoned;
        continue;
      }
      auto m = c->try_receive();
      EXPECT_TRUE(m);
      if (!m) co_return;
      EXPECT_EQ(m->kind, WsMessage::Kind::binary);
      const std::string mark = std::to_string(next) + "|";
      EXPECT_EQ(m->data.size(), 256u * 1024 + 2 * mark.size() + 1);
      EXPECT_TRUE(m->data.starts_with(mark) && m->data.ends_with("|" + mark)) << next;
      EXPECT_EQ(m->data[mark.size()], static_cast<char>('a' + next % 26));
      if (::testing::Test::HasFailure()) co_return;
      ++next;
    }
    EXPECT_GT(abandoned, 0);
    EXPECT_TRUE(co_await c->close(close_code::normal, "bye"));
  }());
}

// A connection dropped while its reader waits for room in the full queue of
// what arrived (its owner stopped taking messages): the reader ends as well,
// and nothing of the connection is left on its context.
TEST_F(WsClientConnectionTest, DroppedWithAFullQueueLeavesNothingBehind) {
  boost::asio::io_context ctx;
  kalvex::testkit::run_coroutine(
      ctx,
      [&]() -> awaitable<void> {
        auto c = co_await WsClientConnection::connect(url("/ws/echo"));
        EXPECT_TRUE(c);
        if (!c) co_return;
        (void)co_await c->receive();
        EXPECT_TRUE(co_await c->send_text("burst 40"));
        WsMessage first = co_await c->receive();
        EXPECT_EQ(first.kind, WsMessage::Kind::binary);
        // Time for the reader to fill the queue and wait for room.
        boost::asio::steady_timer fill(co_await boost::asio::this_coro::executor, 500ms);
        co_await fill.async_wait(boost::asio::use_awaitable);
      }(),
      {.limit = 20s});
}

// A peer that takes the connection and never reads: once the socket's
// buffers are full, the write that waits past the write limit drops the
// connection and fails, and so does every later write, at once.
TEST_F(WsClientConnectionTest, AWriteToAPeerThatTakesNothingFailsAtTheWriteLimit) {
  kalvex::testkit::LogCapture logs;
  server->run([&]() -> awaitable<void> {
    WsClientOptions o;
    o.write_limit = 200ms;
    auto c = co_await WsClientConnection::connect(url("/ws/deaf"), std::move(o));
    EXPECT_TRUE(c);
    if (!c) co_return;
    const std::string frame(1 << 20, 'a');
    int sent = 0;
    // Far more than any socket buffer holds.
    while (sent < 512) {
      const bool ok = co_await c->send_binary(frame);
      if (!ok) break;
      ++sent;
    }
    EXPECT_LT(sent, 512) << "every write went through to a peer that reads nothing";
    EXPECT_FALSE(co_await c->send_text("after"));
    EXPECT_FALSE(co_await c->close_without_status());
  }());
  bool logged = false;
  for (const auto& e : logs.events())
    if (e.message == "websocket client write limit reached: the peer takes nothing, connection dropped") {
      logged = true;
      EXPECT_EQ(e.fields["limit_ms"], 200);
    }
  EXPECT_TRUE(logged);
}

awaitable<void> write_numbered(WsClientConnection c, std::string tag, int n, std::atomic<int>* failed) {
  for (int i = 0; i < n; ++i) {
    const bool sent = co_await c.send_text(tag + "-" + std::to_string(i));
    if (!sent) ++*failed;
  }
}

// Connected from a strand, the connection shares it: a task there writes at
// once, tasks elsewhere hand their writes over. Both at the same time: every
// message arrives whole, each task's in its own order.
awaitable<void> mixed_writers(std::string url, int n) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto c = co_await WsClientConnection::connect(std::move(url));
  EXPECT_TRUE(c);
  if (!c) co_return;
  (void)co_await c->receive();  // the request's headers
  const boost::asio::any_io_executor here = co_await boost::asio::this_coro::executor;
  const auto* strand = here.target<boost::asio::strand<boost::asio::any_io_executor>>();
  EXPECT_TRUE(strand);
  if (!strand) co_return;
  std::atomic<int> failed{0};
  auto on_strand = boost::asio::co_spawn(here, write_numbered(*c, "s", n, &failed), boost::asio::use_awaitable);
  auto elsewhere = boost::asio::co_spawn(boost::asio::make_strand(strand->get_inner_executor()),
                                         write_numbered(*c, "p", n, &failed), boost::asio::use_awaitable);
  co_await kalvex::serialized(std::move(on_strand) && std::move(elsewhere));
  EXPECT_EQ(failed, 0);
  std::map<char, int> next;
  for (int received = 0; received < 2 * n; ++received) {
    WsMessage m = co_await c->receive();
    EXPECT_EQ(m.kind, WsMessage::Kind::text);
    if (m.kind != WsMessage::Kind::text) co_return;
    EXPECT_EQ(m.data, std::string(1, m.data[0]) + "-" + std::to_string(next[m.data[0]]++));
  }
  EXPECT_EQ(next['s'], n);
  EXPECT_EQ(next['p'], n);
  EXPECT_TRUE(co_await c->close(close_code::normal, "bye"));
}

TEST_F(WsClientConnectionTest, WritesOnTheConnectingStrandAndFromElsewhereKeepTheirOrder) {
  auto strand = boost::asio::make_strand(boost::asio::any_io_executor(server->context().get_executor()));
  server->run(kalvex::await_on(strand, mixed_writers(url("/ws/echo"), 300)));
}

}  // namespace
}  // namespace kalvex::http

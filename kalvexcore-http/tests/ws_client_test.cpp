// The client handshake against this package's server (accepting and
// declining), a listener that never answers, a closed port, and TLS spoken
// to a plain HTTP server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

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

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const auto closed = ntohs(addr.sin_port);
  ::close(fd);
  auto refused = handshake(url("ws", closed, "/"));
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

}  // namespace
}  // namespace kalvex::http

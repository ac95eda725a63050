// Sessions and the peer listener: QUIC between our dialler and our listener
// in another process (ALPN and client certificate, no first stream, a closed
// quicConn, a cancelled dial), yamux sessions dialled over both transports,
// and the listener's one port for TCP and QUIC with its retries.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "kalvex-testing/fixtures.hpp"
#include "kalvex-testing/run_coroutine.hpp"
#include "peer_process.hpp"
#include "relaylink/proxy/pack.hpp"
#include "relaylink/proxy/quic.hpp"
#include "relaylink/proxy/transport.hpp"

namespace {

namespace asio = boost::asio;
using namespace relaylink::proxy;
using namespace relaylink::testing;
using kalvex::testkit::ContextThreads;
using kalvex::testkit::run_coroutine_on;
using kalvex::testkit::TempDir;
using std::chrono::milliseconds;
using std::chrono::seconds;

class Transport : public ::testing::Test {
 protected:
  static inline std::unique_ptr<TempDir> dir;
  static void SetUpTestSuite() {
    dir = std::make_unique<TempDir>();
    make_certificates(dir->path());
  }
  static void TearDownTestSuite() { dir.reset(); }
  static std::string pem(const std::string& name) { return read_file(dir->path() / name); }

  asio::io_context ctx;
  std::optional<ContextThreads> threads;
  void SetUp() override { threads.emplace(ctx, 3); }
  void TearDown() override { threads->stop(); }

  TlsConfig tls(const std::string& cert = "client", const std::string& ca = "ca.pem") {
    auto id = TlsIdentity::load(pem(ca), pem(cert + ".pem"), pem(cert + ".key"));
    EXPECT_TRUE(id) << id.error().text;
    return TlsConfig{*id};
  }

  // Our listener in a process of its own; returns its port.
  std::unique_ptr<PeerProcess> peer;
  int start_peer(const std::string& mode = "echo", const std::string& first_stream_ms = "") {
    std::vector<std::string> args{"listen", dir->path().string(), "client", mode};
    if (!first_stream_ms.empty()) args.push_back(first_stream_ms);
    peer = std::make_unique<PeerProcess>(RELAYLINK_TEST_PEER, args, std::vector<std::pair<std::string, std::string>>{}, true);
    auto line = peer->wait_for("listening ");
    if (!line) throw std::runtime_error("the test peer did not listen: " + peer->transcript());
    return std::stoi(line->substr(10));
  }
};

// --- QUIC across two processes ------------------------------------------------

TEST_F(Transport, QuicHandshakeCarriesTheAlpnIdAndTheClientCertificate) {
  const int port = start_peer();
  auto conn = run_coroutine_on(ctx.get_executor(), dial_quic(Context{}, "127.0.0.1:" + std::to_string(port), seconds(10), tls()));
  ASSERT_TRUE(conn) << conn.error().text;
  EXPECT_EQ((*conn)->alpn(), kAlpn);
  auto stream = run_coroutine_on(ctx.get_executor(), (*conn)->open_stream(Context{}));
  ASSERT_TRUE(stream) << stream.error().text;
  EXPECT_EQ((*stream)->network(), "quic");
  const std::string text = "through quic";
  std::string back(text.size(), '\0');
  ASSERT_TRUE(run_coroutine_on(ctx.get_executor(), (*stream)->write(std::as_bytes(std::span(text)))));
  auto r = run_coroutine_on(ctx.get_executor(), read_full(**stream, std::as_writable_bytes(std::span(back))));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(back, text);
  EXPECT_TRUE(peer->wait_for("conn quic"));
  (*stream)->close();

  // A client certificate from another CA is refused by the listener.
  auto foreign = run_coroutine_on(ctx.get_executor(),
                                  dial_quic(Context{}, "127.0.0.1:" + std::to_string(port), seconds(10), tls("foreign")));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().kind, ErrorKind::Tls) << foreign.error().text;
}

TEST_F(Transport, AQuicConnectionThatOpensNoStreamIsClosedByTheListener) {
  const int port = start_peer("echo", "300");
  auto conn = run_coroutine_on(ctx.get_executor(), dial_quic(Context{}, "127.0.0.1:" + std::to_string(port), seconds(10), tls()));
  ASSERT_TRUE(conn) << conn.error().text;
  for (int i = 0; i < 500 && !(*conn)->is_closed(); ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_TRUE((*conn)->is_closed());
}

TEST_F(Transport, ClosingAQuicConnEndsTheConnectionForThePeer) {
  const int port = start_peer();
  auto conn = run_coroutine_on(ctx.get_executor(), dial_quic(Context{}, "127.0.0.1:" + std::to_string(port), seconds(10), tls()));
  ASSERT_TRUE(conn) << conn.error().text;
  auto stream = run_coroutine_on(ctx.get_executor(), (*conn)->open_stream(Context{}));
  ASSERT_TRUE(stream);
  ASSERT_TRUE(run_coroutine_on(ctx.get_executor(), (*stream)->write(std::as_bytes(std::span("x", 1)))));
  ASSERT_TRUE(peer->wait_for("conn quic"));
  (*stream)->close();
  auto ended = peer->wait_for("ended quic");
  ASSERT_TRUE(ended) << peer->transcript();
  // The FIN comes first or the connection's close does; either ends it.
  EXPECT_TRUE(ended->starts_with("ended quic eof")) << *ended;
  for (int i = 0; i < 200 && !(*conn)->is_closed(); ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_TRUE((*conn)->is_closed());
}

TEST_F(Transport, ACancelledOrTimedOutQuicDialReturns) {
  // Nothing answers on this port.
  asio::ip::udp::socket silent(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  const auto address = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  Context token;
  std::thread canceller([token] {
    std::this_thread::sleep_for(milliseconds(200));
    token.cancel();
  });
  const auto started = Clock::now();
  auto cut = run_coroutine_on(ctx.get_executor(), dial_quic(token, address, seconds(60), tls()));
  canceller.join();
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, ErrorKind::Cancelled) << cut.error().text;
  EXPECT_LT(Clock::now() - started, seconds(5));

  auto late = run_coroutine_on(ctx.get_executor(), dial_quic(Context{}, address, milliseconds(300), tls()));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, ErrorKind::Timeout) << late.error().text;
}

// --- sessions over both transports -----------------------------------------

asio::awaitable<std::string> framed_round_trip(std::string network, std::string address, TlsConfig tls) {
  RawAddr to{network, address};
  auto session = co_await dial_session(Context{}, std::move(to), seconds(10), tls);
  if (!session) co_return "dial: " + session.error().text;
  auto s = co_await (*session)->open_stream();
  if (!s) co_return "open: " + s.error().text;
  Message auth = Auth{"peer-id", ""};
  co_await write_msg(**s, auth, kIoTimeout);
  auto back = co_await read_msg(**s, kIoTimeout);
  auto rtt = co_await (*session)->ping();
  (*session)->close();
  if (!back) co_return "read: " + back.error().text;
  if (!rtt) co_return "ping: " + rtt.error().text;
  co_return std::get<Auth>(*back).control_id;
}

TEST_F(Transport, SessionsAreDialledOverTlsAndQuicToAListenerInAnotherProcess) {
  const int port = start_peer("yamux");
  for (const std::string network : {"tcp", "udp"}) {
    SCOPED_TRACE(network);
    EXPECT_EQ(run_coroutine_on(ctx.get_executor(), framed_round_trip(network, "127.0.0.1:" + std::to_string(port), tls())),
              "peer-id");
    EXPECT_TRUE(peer->wait_for(network == "tcp" ? "conn tcp" : "conn quic"));
  }
}

// --- the listener --------------------------------------------------------------

asio::awaitable<void> yamux_echo(std::string, ConnPtr conn) {
  auto session = mux::Session::server(conn);
  for (;;) {
    auto s = co_await session->accept_stream();
    if (!s) co_return;
    auto msg = co_await read_msg((**s), kIoTimeout);
    if (msg) co_await write_msg(**s, *msg, kIoTimeout);
    (*s)->close();
  }
}

TEST_F(Transport, ASystemChosenPortServesTcpAndQuicAlike) {
  auto listener = new_listener(ctx.get_executor(), ":0", tls("relay"), yamux_echo);
  ASSERT_TRUE(listener) << listener.error().text;
  const auto port = (*listener)->port();
  EXPECT_NE(port, 0);
  EXPECT_TRUE((*listener)->addr().ends_with(":" + std::to_string(port))) << (*listener)->addr();
  for (const std::string network : {"tcp", "udp"}) {
    SCOPED_TRACE(network);
    // By name: the relay certificate carries localhost.
    EXPECT_EQ(run_coroutine_on(ctx.get_executor(), framed_round_trip(network, "localhost:" + std::to_string(port), tls())),
              "peer-id");
  }
  (*listener)->close();
}

TEST_F(Transport, AFixedPortWhoseUdpSideIsTakenFailsAtOnce) {
  // A UDP port whose TCP side was free when it was picked: other tests bind
  // ports at the same time, and one that takes the TCP side before the
  // listener does fails it before its UDP side; that candidate is then given
  // up for another.
  asio::ip::udp::socket taken(ctx);
  std::uint16_t port = 0;
  int attempts = 0;
  Result<ListenerPtr> listener = std::unexpected(Error{});
  for (int candidate_no = 0; candidate_no < 50; ++candidate_no) {
    boost::system::error_code ec;
    if (taken.is_open()) taken.close();
    taken.open(asio::ip::udp::v6(), ec);
    if (ec) {
      taken.open(asio::ip::udp::v4());
      taken.bind({asio::ip::udp::v4(), 0});
    } else {
      taken.set_option(asio::ip::v6_only(false));
      taken.bind({asio::ip::udp::v6(), 0});
    }
    const auto candidate = taken.local_endpoint().port();
    {
      asio::ip::tcp::acceptor probe(ctx);
      probe.open(asio::ip::tcp::v6(), ec);
      if (!ec) probe.set_option(asio::ip::v6_only(false), ec);
      if (!ec) probe.bind({asio::ip::tcp::v6(), candidate}, ec);
      if (ec) continue;
    }
    attempts = 0;
    ListenerOptions options;
    options.before_quic_listen = [&](std::uint16_t) { ++attempts; };
    listener = new_listener(ctx.get_executor(), ":" + std::to_string(candidate), tls("relay"), yamux_echo, options);
    if (!listener && attempts == 0) continue;  // its TCP side was taken meanwhile
    port = candidate;
    break;
  }
  ASSERT_NE(port, 0);
  ASSERT_FALSE(listener);
  EXPECT_NE(listener.error().text.find("udp"), std::string::npos) << listener.error().text;
  EXPECT_EQ(attempts, 1);
  // Its TCP side was given back.
  asio::ip::tcp::acceptor again(ctx, {asio::ip::tcp::v4(), port});
  EXPECT_TRUE(again.is_open());
}

// The first `blocked` ports the system gives have their UDP side taken here;
// another program (or a test beside this one) may hold the UDP side of a later
// one, which costs one more attempt. So a listener needs at least one attempt
// past the blocked ones and at most the 21 a listener makes, and listens on the
// port of its last attempt; with every attempt blocked it gives up after 21.
TEST_F(Transport, ASystemChosenPortIsRetriedWhenItsUdpSideIsTaken) {
  constexpr int kMostAttempts = 21;
  struct Case {
    int blocked;  // attempts whose UDP port this test takes first
    bool listens;
  };
  for (const auto& c : {Case{3, true}, Case{100, false}}) {
    SCOPED_TRACE(c.blocked);
    std::vector<std::unique_ptr<asio::ip::udp::socket>> squatters;
    std::vector<std::uint16_t> ports;
    ListenerOptions options;
    options.before_quic_listen = [&](std::uint16_t port) {
      ports.push_back(port);
      if (static_cast<int>(ports.size()) > c.blocked) return;
      auto s = std::make_unique<asio::ip::udp::socket>(ctx);
      boost::system::error_code ec;
      s->open(asio::ip::udp::v6(), ec);
      if (!ec) {
        s->set_option(asio::ip::v6_only(false));
        s->bind({asio::ip::udp::v6(), port}, ec);
      } else {
        s->open(asio::ip::udp::v4());
        s->bind({asio::ip::udp::v4(), port}, ec);
      }
      squatters.push_back(std::move(s));
    };
    auto listener = new_listener(ctx.get_executor(), ":", tls("relay"), yamux_echo, options);
    EXPECT_EQ(bool(listener), c.listens);
    const int attempts = static_cast<int>(ports.size());
    if (c.listens) {
      EXPECT_GE(attempts, c.blocked + 1);
      EXPECT_LE(attempts, kMostAttempts);
    } else {
      EXPECT_EQ(attempts, kMostAttempts);
    }
    if (listener) {
      EXPECT_EQ((*listener)->port(), ports.back());
      // Its UDP side is its own.
      asio::ip::udp::socket probe(ctx);
      probe.open(asio::ip::udp::v4());
      boost::system::error_code taken;
      probe.bind({asio::ip::udp::v4(), ports.back()}, taken);
      EXPECT_EQ(taken, asio::error::address_in_use);
      (*listener)->close();
    }
  }
}

}  // namespace

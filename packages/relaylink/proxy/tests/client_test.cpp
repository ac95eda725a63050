// The tunnel client against a relay and peers written here, over real
// loopback sockets with TLS and QUIC: the exact Auth, the aggregate state and
// its reports, redials and pauses, a refused authentication, stop at every
// point, ReqHip with the dial-back, inbound peer sessions and peer streams.
// The pause is an hour long wherever a test shows that something happens at
// once: only an immediate retry can be seen.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "client_support.hpp"
#include "mux_support.hpp"
#include "kalvex-testing/fixtures.hpp"
#include "kalvex-testing/ports.hpp"
#include "kalvex-testing/run_coroutine.hpp"
#include "peer_process.hpp"
#include "relaylink/proxy/proxy_client.hpp"
#include "test_relay.hpp"

namespace {

namespace asio = boost::asio;
using namespace relaylink::proxy;
using namespace relaylink::testing;
using kalvex::testkit::ContextThreads;
using kalvex::testkit::run_coroutine_on;
using kalvex::testkit::TempDir;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kId = "0123456789abcdef0123456789abcdef";

// A peer's own listener: authenticates every session with an empty answer
// and keeps it; records each Auth body with its network.
class PeerListener {
 public:
  PeerListener(asio::any_io_executor ex, TlsConfig tls) {
    auto l = new_listener(ex, "127.0.0.1:0", std::move(tls),
                          [this](std::string net, ConnPtr conn) { return serve(std::move(net), std::move(conn)); });
    if (!l) throw std::runtime_error(l.error().text);
    listener_ = *l;
  }
  ~PeerListener() { listener_->close(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(listener_->port()); }
  std::vector<std::pair<std::string, std::string>> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  asio::awaitable<void> serve(std::string net, ConnPtr conn) {
    auto session = mux::Session::server(conn);
    auto stream = co_await session->accept_stream();
    if (!stream) co_return;
    auto body = co_await read_msg_shared(**stream);
    if (!body) co_return;
    {
      std::lock_guard lock(mu_);
      seen_.emplace_back(net, *body);
      sessions_.push_back(session);
    }
    const Message ok = AuthResp{};
    (void)co_await write_msg(**stream, ok, seconds(10));
  }
  ListenerPtr listener_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> seen_;
  std::vector<mux::SessionPtr> sessions_;
};

// A relay that is down yet counts its callers: every TCP connection is taken
// and closed at once, and counted, so a test sees each attempt that fails.
class DownRelay {
 public:
  DownRelay() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), size) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size) != 0)
      throw std::runtime_error("down relay: cannot listen");
    port_ = ntohs(a.sin_port);
    taker_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;  // shut down
        ::close(c);
        ++attempts_;
      }
    });
  }
  ~DownRelay() {
    ::shutdown(fd_, SHUT_RDWR);
    taker_.join();
    ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::size_t attempts() const { return attempts_.load(); }

 private:
  int fd_;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> attempts_{0};
  std::thread taker_;
};

class TunnelClient : public ::testing::Test {
 protected:
  static inline std::unique_ptr<TempDir> dir;
  static void SetUpTestSuite() {
    dir = std::make_unique<TempDir>();
    make_certificates(dir->path());
  }
  static void TearDownTestSuite() { dir.reset(); }
  static std::string pem(const std::string& name) { return read_file(dir->path() / name); }
  static TlsConfig identity(const std::string& name) {
    auto id = TlsIdentity::load(pem("ca.pem"), pem(name + ".pem"), pem(name + ".key"));
    if (!id) throw std::runtime_error(id.error().text);
    return TlsConfig{*id};
  }

  asio::io_context io;
  std::optional<ContextThreads> threads;
  std::unique_ptr<TestRelay> relay;
  // Made by the tests that need them; gone only after the threads stopped.
  std::unique_ptr<EchoTarget> echo;
  std::unique_ptr<PeerListener> peer_listener;
  ClientPtr client;

  std::mutex mu;
  std::vector<int> reports;
  std::vector<Error> auth_errors;
  bool keep_retrying = false;
  bool slow_idle_report = false;

  void SetUp() override {
    threads.emplace(io, 2);
    relay = std::make_unique<TestRelay>(io.get_executor(), identity("relay"));
  }
  void TearDown() override {
    if (client) client->stop();
    relay->close();
    if (echo) echo->close();
    threads->stop();
  }

  static ClientOptions long_pause() {
    ClientOptions o;
    o.reconnect_pause = std::chrono::hours(1);
    o.reject_linger = milliseconds(300);
    return o;
  }

  ClientPtr make_client(ClientOptions options = long_pause(),
                        std::function<asio::awaitable<void>(ConnPtr, StartProxy, Context)> on_proxy = nullptr) {
    Client::Callbacks cb;
    cb.on_conn_state_changed = [this](int s) {
      // A slow receiver of the last report (see the stop's test).
      if (s == kIdle && slow_idle_report) std::this_thread::sleep_for(milliseconds(300));
      std::lock_guard lock(mu);
      reports.push_back(s);
    };
    cb.on_auth_err = [this](const Error& e) {
      std::lock_guard lock(mu);
      auth_errors.push_back(e);
      return keep_retrying;
    };
    cb.on_start_proxy = std::move(on_proxy);
    client = Client::create(kId, identity("client"), std::move(cb), options);
    return client;
  }

  std::vector<int> seen_reports() {
    std::lock_guard lock(mu);
    return reports;
  }
  bool wait_report(int state) {
    return eventually([&] {
      auto r = seen_reports();
      return !r.empty() && r.back() == state;
    });
  }
  // Runs stop() on a thread of its own: true when it returned in the limit.
  bool stops_in(milliseconds limit) {
    auto done = std::async(std::launch::async, [c = client] { c->stop(); });
    return done.wait_for(limit) == std::future_status::ready;
  }
  template <class T>
  T run(asio::awaitable<T> aw) {
    return run_coroutine_on(io.get_executor(), std::move(aw));
  }
  // A session to our listener as peer `id` whose Auth was accepted, else null.
  mux::SessionPtr accepted_peer(const std::string& ours, const std::string& id) {
    auto session = run(dial_session(Context{}, RawAddr{"tcp", ours}, seconds(10), identity("client")));
    if (!session) return nullptr;
    const Message auth = Auth{id, ""};
    auto stream = run(open_with(*session, auth));
    if (!stream) return nullptr;
    auto answer = run(read_msg(**stream, seconds(10)));
    if (!answer || !std::get<AuthResp>(*answer).error.empty()) return nullptr;
    return *session;
  }
};

TEST_F(TunnelClient, BothTransportsSendTheExactAuthAndTheStateGoesConnectingThenConnected) {
  make_client();
  ASSERT_TRUE(client->start(kId, ":0", {relay->address()}));
  ASSERT_TRUE(relay->wait_auths(2));
  const std::string want = R"({"Type":"Auth","Payload":{"ControlId":")" + kId + R"(","Token":")" + kId + R"("}})";
  std::set<std::string> networks;
  for (const auto& a : relay->auths()) {
    EXPECT_EQ(a.body, want);
    networks.insert(a.network);
  }
  EXPECT_EQ(networks, (std::set<std::string>{"tcp", "quic"}));
  ASSERT_TRUE(wait_report(kConnected));
  EXPECT_EQ(seen_reports(), (std::vector<int>{kConnecting, kConnected}));
  EXPECT_EQ(client->conn_state(), kConnected);

  auto again = client->start(kId, ":0", {relay->address()});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "client started duplicate");

  client->stop();
  EXPECT_EQ(client->conn_state(), kIdle);
  // Delivered before the stop returned: no report of this run can come later.
  const auto reports_at_stop = seen_reports();
  ASSERT_FALSE(reports_at_stop.empty());
  EXPECT_EQ(reports_at_stop.back(), kIdle);
  EXPECT_TRUE(relay->wait_none_live());
}

// The idle report is slow to be taken; the stop still returns only after it.
TEST_F(TunnelClient, StopReturnsOnceItsLastReportHasReachedTheCallback) {
  slow_idle_report = true;
  make_client();
  ASSERT_TRUE(client->start(kId, ":0", {relay->address()}));
  ASSERT_TRUE(wait_report(kConnected));
  client->stop();
  const auto at_stop = seen_reports();
  ASSERT_FALSE(at_stop.empty());
  EXPECT_EQ(at_stop.back(), kIdle) << "the stop returned before its last report was delivered";
}

TEST_F(TunnelClient, ABrokenSessionIsRedialledAtOnceAndTheStateStaysConnectedMeanwhileOnTheOtherTransport) {
  make_client();
  ASSERT_TRUE(client->start(kId, ":0", {relay->address()}));
  ASSERT_TRUE(relay->wait_auths(2));
  ASSERT_TRUE(wait_report(kConnected));
  // One transport breaks: the other one keeps the aggregate at connected.
  relay->live("tcp")->close();
  ASSERT_TRUE(relay->wait_auths(3));
  EXPECT_EQ(relay->auths()[2].network, "tcp");
  // Both break: connecting, then connected again, with no pause between.
  relay->break_sessions();
  ASSERT_TRUE(relay->wait_auths(5)) << [&] {
    std::string nets;
    for (const auto& a : relay->auths()) nets += a.network + " ";
    return nets;
  }();
  ASSERT_TRUE(wait_report(kConnected));
  const auto r = seen_reports();
  for (std::size_t i = 1; i < r.size(); ++i) EXPECT_NE(r[i], r[i - 1]) << "a report without a change";
  EXPECT_EQ(std::count(r.begin(), r.end(), kIdle), 0);
}

TEST_F(TunnelClient, TheStateStaysConnectedWhileAnotherRelayIsDown) {
  // A short pause, so that the relay that is down fails over and over.
  ClientOptions options = long_pause();
  options.reconnect_pause = milliseconds(20);
  make_client(options);
  DownRelay down;
  ASSERT_TRUE(client->start(kId, ":0", {down.address(), relay->address()}));
  ASSERT_TRUE(relay->wait_auths(2));
  ASSERT_TRUE(wait_report(kConnected));
  // Each attempt begins only once the one before it has failed and been
  // handled: after four, three failures went by, and none showed in the aggregate.
  const auto seen_before = down.attempts();
  ASSERT_TRUE(eventually([&] { return down.attempts() >= seen_before + 4; }));
  EXPECT_EQ(seen_reports(), (std::vector<int>{kConnecting, kConnected}));
  EXPECT_EQ(client->conn_state(), kConnected);
}

TEST_F(TunnelClient, ARefusalIsRetriedAtOnceAndADeclinedAuthErrorStopsTheClient) {
  relay->set_refusal("bad token");
  make_client();
  ASSERT_TRUE(client->start(kId, ":0", {relay->address()}));
  // A first refusal, the immediate retry, the second refusal: then the
  // client stops. That cuts the other transport short wherever it is, even
  // before its first Auth reached the relay; and the relay counts an Auth
  // once its answer is written, so its count may trail the stop.
  ASSERT_TRUE(eventually([&] { return !client->started(); }));
  ASSERT_TRUE(wait_report(kIdle));
  const auto most = [&] { return std::max(relay->auths_on("tcp"), relay->auths_on("quic")); };
  ASSERT_TRUE(eventually([&] { return most() >= 2; })) << "no transport was retried at once";
  EXPECT_EQ(most(), 2u) << "a refusal retried without the pause";
  EXPECT_LE(std::min(relay->auths_on("tcp"), relay->auths_on("quic")), 2u);
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(auth_errors.empty());
    EXPECT_EQ(auth_errors[0].kind, ErrorKind::Auth);
    EXPECT_EQ(auth_errors[0].text, "bad token");
  }
  // Stopped by itself, it starts again.
  relay->set_refusal("");
  ASSERT_TRUE(client->start(kId, ":0", {relay->address()}));
  EXPECT_TRUE(wait_report(kConnected));
}

TEST_F(TunnelClient, AnAcceptedAuthErrorKeepsTheRelayConnectionRetrying) {
  relay->set_refusal("later");
  keep_retrying = true;
  auto options = long_pause();
  options.reconnect_pause = milliseconds(50);
  make_client(options);
  ASSERT_TRUE(client->start(kId, ":0", {relay->address()}));
  ASSERT_TRUE(relay->wait_auths(8));
  EXPECT_TRUE(client->started());
  relay->set_refusal("");
  EXPECT_TRUE(wait_report(kConnected));
}

// Stop cuts the pause and every kind of attempt short: a refused TCP connect
// (then the pause), a listener that takes the connection and never speaks
// TLS (a stalled handshake), and a relay that is up.
TEST_F(TunnelClient, StopReturnsDuringThePauseDuringAStalledDialAndWhileConnected) {
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  silent.listen();
  const std::string silent_addr = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  const kalvex::testkit::ClosedPort closed;
  const std::vector<std::pair<const char*, std::string>> cases{
      {"refused, then pausing", "127.0.0.1:" + std::to_string(closed.port())},
      {"handshake stalled", silent_addr},
      {"connected", relay->address()},
  };
  for (const auto& [name, server] : cases) {
    SCOPED_TRACE(name);
    make_client();
    ASSERT_TRUE(client->start(kId, ":0", {server}));
    ASSERT_TRUE(eventually([&] { return client->conn_state() != kIdle; }));
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_TRUE(stops_in(seconds(20)));
    EXPECT_EQ(client->conn_state(), kIdle);
    EXPECT_FALSE(client->started());
    EXPECT_EQ(client->listener_port(), 0);
  }
  EXPECT_TRUE(relay->wait_none_live());
}

TEST_F(TunnelClient, AStreamWithAMessageWithoutAHandlerIsClosed) {
  make_client();
  ASSERT_TRUE(client->start(kId, ":0", {relay->address()}));
  auto session = relay->live("tcp");
  ASSERT_TRUE(session);
  const Message odd = StartProxyResp{true};
  auto stream = run(open_with(session, odd));
  ASSERT_TRUE(stream);
  ErrorKind ended = ErrorKind::Io;
  EXPECT_EQ(run(read_to_end(*stream, 1 << 20, &ended)), "");
  EXPECT_EQ(ended, ErrorKind::Eof);
}

// ReqHip over a relay: the answer names our listener, and the peer's own
// listener is dialled over QUIC and TCP with an Auth that carries no token.
TEST_F(TunnelClient, ReqHipIsAnsweredWithTheListenerAndThePeerIsDialledBackOnce) {
  peer_listener = std::make_unique<PeerListener>(io.get_executor(), identity("client"));
  auto& peer = *peer_listener;
  make_client();
  ASSERT_TRUE(client->start(kId, ":0", {relay->address()}));
  const auto port = std::to_string(client->listener_port());
  for (const char* network : {"tcp", "quic"}) {
    SCOPED_TRACE(network);
    auto session = relay->live(network);
    ASSERT_TRUE(session);
    const Message hip = ReqHip{"me", "peer-1", peer.address(), std::nullopt};
    auto stream = run(open_with(session, hip));
    ASSERT_TRUE(stream);
    auto answer = run(read_msg(**stream, seconds(10)));
    ASSERT_TRUE(answer) << answer.error().text;
    const auto& resp = std::get<HipResp>(*answer);
    EXPECT_EQ(resp.error, "");
    EXPECT_EQ(resp.addr, "127.0.0.1:" + port);
    ASSERT_TRUE(resp.addrs);
    EXPECT_NE(std::find(resp.addrs->begin(), resp.addrs->end(), "127.0.0.1:" + port), resp.addrs->end());
    for (const auto& a : *resp.addrs) EXPECT_TRUE(a.ends_with(":" + port)) << a;
    // The first ReqHip dials both transports; the second finds a live session.
    ASSERT_TRUE(eventually([&] { return client->peer_sessions() == 2; }));
  }
  // Both dial-backs decided and every attempt ended: nothing more can reach the peer.
  ASSERT_TRUE(eventually([&] {
    const auto d = client->peer_dials();
    return d.decided == 2 && d.ended == d.started;
  }));
  EXPECT_EQ(client->peer_dials().started, 2u) << "the second ReqHip dialled again";
  const auto seen = peer.seen();
  ASSERT_EQ(seen.size(), 2u);
  std::set<std::string> nets;
  for (const auto& [net, body] : seen) {
    nets.insert(net);
    EXPECT_EQ(body, R"({"Type":"Auth","Payload":{"ControlId":")" + kId + R"(","Token":""}})");
  }
  EXPECT_EQ(nets, (std::set<std::string>{"tcp", "quic"}));
  client->stop();
  EXPECT_EQ(client->peer_sessions(), 0u);
}

// Inbound peers: our own id, a fresh peer, the same peer again on the same
// transport while the first answers pings, and on the other transport.
TEST_F(TunnelClient, InboundPeerSessionsAreAuthenticatedAgainstTheirIdAndTheLiveOnes) {
  std::atomic<int> proxied{0};
  make_client(long_pause(), [&](ConnPtr stream, StartProxy, Context) -> asio::awaitable<void> {
    ++proxied;
    auto text = co_await read_exactly(stream, 4);
    (void)co_await send_text(stream, "echo:" + text);
  });
  ASSERT_TRUE(client->start(kId, ":0", {relay->address()}));
  const std::string ours = "127.0.0.1:" + std::to_string(client->listener_port());
  struct Case {
    const char* network;
    std::string id;
    std::string answer;
  };
  const std::vector<Case> cases{
      {"tcp", kId, "myself"}, {"udp", kId, "myself"}, {"tcp", "peer-2", ""},
      {"tcp", "peer-2", "duplicate"}, {"udp", "peer-2", ""}, {"udp", "peer-2", "duplicate"},
  };
  std::vector<mux::SessionPtr> kept;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.network) + " " + c.id);
    const RawAddr to{c.network, ours};
    auto session = run(dial_session(Context{}, to, seconds(10), identity("client")));
    ASSERT_TRUE(session) << session.error().text;
    const Message auth = Auth{c.id, ""};
    auto stream = run(open_with(*session, auth));
    ASSERT_TRUE(stream);
    auto answer = run(read_msg(**stream, seconds(10)));
    ASSERT_TRUE(answer);
    EXPECT_EQ(std::get<AuthResp>(*answer).error, c.answer);
    if (!c.answer.empty()) {
      // A refused session is closed after the linger.
      EXPECT_TRUE(eventually([&] { return (*session)->is_closed(); }));
    }
    kept.push_back(*session);
  }
  EXPECT_EQ(client->peer_sessions(), 2u);

  // A peer stream's StartProxy gets its 56-byte answer, then the piping.
  const Message start = StartProxy{"anything:1"};
  auto stream = run(open_with(kept[2], start));
  ASSERT_TRUE(stream);
  auto answer = run(read_exactly(*stream, 56));
  EXPECT_EQ(answer, std::string("\x34\0\0\0", 4) + R"({"Type":"StartProxyResp","Payload":{"Success":true}})");
  ASSERT_TRUE(run(send_text(*stream, "ping")));
  EXPECT_EQ(run(read_exactly(*stream, 9)), "echo:ping");
  EXPECT_EQ(proxied.load(), 1);

  // A dead filed session is replaced by the next one for that peer.
  kept[2]->close();
  ASSERT_TRUE(eventually([&] { return client->peer_sessions() == 1u; }));
  auto again = accepted_peer(ours, "peer-2");
  ASSERT_TRUE(again);

  client->stop();
  EXPECT_TRUE(eventually([&] { return again->is_closed() && kept[4]->is_closed(); }));
}

// Two clients, the other in a process of its own: a ReqHip naming our own
// listener meets "myself" and makes nothing; one naming the other client's
// listener makes the direct sessions, on both sides, over both transports.
TEST_F(TunnelClient, TwoClientsInTwoProcessesMakeTheirDirectSessionsThroughAReqHip) {
  const std::string other = "ffffffffffffffffffffffffffffffff";
  PeerProcess b(RELAYLINK_TEST_PEER, {"client", dir->path().string(), other, relay->address()}, {}, true);
  auto line = b.wait_for("listening ");
  ASSERT_TRUE(line) << b.transcript();
  const std::string b_addr = "127.0.0.1:" + line->substr(std::string("listening ").size());
  make_client();
  ASSERT_TRUE(client->start(kId, ":0", {relay->address()}));
  ASSERT_TRUE(relay->wait_auths(4));
  mux::SessionPtr ours;
  for (const auto& a : relay->auths())
    if (a.network == "tcp" && a.body.find(kId) != std::string::npos) ours = a.session;
  ASSERT_TRUE(ours);

  const std::string own = "127.0.0.1:" + std::to_string(client->listener_port());
  for (const auto& candidate : {own, b_addr}) {
    SCOPED_TRACE(candidate);
    const Message hip = ReqHip{kId, other, candidate, std::vector<std::string>{}};
    auto stream = run(open_with(ours, hip));
    ASSERT_TRUE(stream);
    auto answer = run(read_msg(**stream, seconds(10)));
    ASSERT_TRUE(answer);
    EXPECT_EQ(std::get<HipResp>(*answer).error, "");
    if (candidate == own) {
      // Its dial-back decided and both attempts ended ("myself"): then nothing was filed.
      ASSERT_TRUE(eventually([&] {
        const auto d = client->peer_dials();
        return d.decided == 1 && d.started == 2 && d.ended == 2;
      }));
      EXPECT_EQ(client->peer_sessions(), 0u);
    }
  }
  EXPECT_TRUE(eventually([&] { return client->peer_sessions() == 2u; }));
  EXPECT_TRUE(b.wait_for("peers 2")) << b.transcript();
}

// A half-closed request against a target that then neither answers nor
// closes ends with whatever ends the session that carries it: the stop, the
// relay's session going, the peer's session going.
TEST_F(TunnelClient, AHalfClosedConnectionToASilentTargetEndsWithItsSessionOrTheStop) {
  SilentTarget silent(io.get_executor());
  const std::string target = silent.address();
  make_client(long_pause(), [target](ConnPtr stream, StartProxy, Context ctx) -> asio::awaitable<void> {
    auto socket = co_await connect_tcp(ctx, target, seconds(10));
    if (!socket) co_return;
    auto conn = tcp_conn(std::move(*socket));
    (void)co_await join(stream, conn, ctx);
  });
  enum class End { RelaySession, PeerSession, Stop };
  int held = 0;
  for (const auto end : {End::RelaySession, End::PeerSession, End::Stop}) {
    SCOPED_TRACE(static_cast<int>(end));
    if (!client->started()) {
      ASSERT_TRUE(client->start(kId, ":0", {relay->address()}));
    }
    mux::SessionPtr carrier;
    const Message start = StartProxy{""};
    if (end == End::PeerSession) {
      carrier = accepted_peer("127.0.0.1:" + std::to_string(client->listener_port()), "peer-2");
      ASSERT_TRUE(carrier);
    } else {
      carrier = relay->live("tcp");
    }
    auto stream = run(open_with(carrier, start));
    ASSERT_TRUE(stream);
    if (end == End::PeerSession) {
      ASSERT_EQ(run(read_exactly(*stream, 56)).size(), 56u);  // the StartProxy answer
    }
    ASSERT_TRUE(run(send_text(*stream, "request")));
    (*stream)->close();
    ++held;
    ASSERT_TRUE(eventually([&] { return silent.half_closed() == held; }));
    if (end != End::Stop) {
      carrier->close();
      EXPECT_TRUE(eventually([&] { return silent.closed() == held; }));
      continue;
    }
    auto stopped = std::async(std::launch::async, [c = client] { c->stop(); });
    const bool stop_returned = stopped.wait_for(seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(stop_returned) << "stop waits for the silent target";
    EXPECT_TRUE(eventually([&] { return silent.closed() == held; }));
    // Let a stuck stop end, so that a failure is reported instead of a hang.
    if (!stop_returned) silent.release();
  }
}

TEST_F(TunnelClient, JoinPassesAHalfCloseOnAndClosesBothWhenTheTargetEnds) {
  echo = std::make_unique<EchoTarget>(io.get_executor());
  // Through real sockets: remote -> [join] -> echo target.
  auto [remote_far, remote_near] = conn_pair(io);
  auto socket = run(connect_tcp(Context{}, echo->address(), seconds(10)));
  ASSERT_TRUE(socket);
  auto target = tcp_conn(std::move(*socket));
  auto joined = std::async(std::launch::async, [&, remote = remote_near] { return run(join(remote, target)); });
  ASSERT_TRUE(run(send_text(remote_far, "request")));
  remote_far->close_write();
  EXPECT_EQ(run(read_to_end(remote_far)), "request");
  auto [into_remote, into_target] = joined.get();
  EXPECT_EQ(into_remote, 7u);
  EXPECT_EQ(into_target, 7u);
  EXPECT_TRUE(eventually([&] { return echo->open() == 0; }));
}

}  // namespace

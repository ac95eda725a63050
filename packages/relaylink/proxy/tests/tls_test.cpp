// TLS on TCP against openssl's s_server and s_client: mutual TLS with the
// ALPN id on 1.2 and 1.3, every refusal (wrong name, foreign CA, no client
// certificate), a peer dialled by IP literal checked on its chain alone, and
// a handshake that stalls or is cancelled.
#include <gtest/gtest.h>

#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kalvex-testing/fixtures.hpp"
#include "kalvex-testing/run_coroutine.hpp"
#include "mux_support.hpp"
#include "peer_process.hpp"
#include "relaylink/proxy/tls.hpp"

namespace {

namespace asio = boost::asio;
using namespace relaylink::proxy;
using namespace relaylink::testing;
using kalvex::testkit::ContextThreads;
using kalvex::testkit::run_coroutine_on;
using kalvex::testkit::TempDir;
using std::chrono::milliseconds;
using std::chrono::seconds;

class Tls : public ::testing::Test {
 protected:
  static inline std::unique_ptr<TempDir> dir;
  static void SetUpTestSuite() {
    dir = std::make_unique<TempDir>();
    make_certificates(dir->path());
  }
  static void TearDownTestSuite() { dir.reset(); }
  static std::string pem(const std::string& name) { return read_file(dir->path() / name); }
  static std::string path(const std::string& name) { return (dir->path() / name).string(); }

  asio::io_context ctx;
  std::optional<ContextThreads> threads;
  void SetUp() override { threads.emplace(ctx, 2); }
  void TearDown() override { threads->stop(); }

  TlsConfig client_tls(const std::string& key = "client.key") {
    auto id = TlsIdentity::load(pem("ca.pem"), pem("client.pem"), pem(key));
    EXPECT_TRUE(id) << id.error().text;
    return TlsConfig{*id};
  }

  struct SServer {
    std::unique_ptr<PeerProcess> process;
    int port;
  };
  // openssl s_server with `cert`, demanding a client certificate from our CA.
  // It binds a port of its own choosing and names it ("ACCEPT [::]:<port>"):
  // a port picked here and handed over could be taken by another test first.
  SServer s_server(const std::string& cert, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"s_server", "-accept", "0", "-cert", path(cert + ".pem"),
                                  "-key", path(cert + ".key"), "-CAfile", path("ca.pem"), "-Verify", "1",
                                  "-alpn", std::string(kAlpn), "-naccept", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto p = std::make_unique<PeerProcess>("openssl", args, std::vector<std::pair<std::string, std::string>>{}, true);  // its input must stay open
    const auto line = p->wait_for("ACCEPT");
    if (!line) throw std::runtime_error("s_server did not start: " + p->transcript());
    const int port = std::atoi(line->substr(line->rfind(':') + 1).c_str());
    if (port <= 0) throw std::runtime_error("s_server named no port: " + *line);
    return {std::move(p), port};
  }

  Result<TlsConnPtr> dial(const std::string& address, TlsConfig tls, milliseconds limit = seconds(10)) {
    return run_coroutine_on(ctx.get_executor(), dial_tcp(Context{}, address, limit, std::move(tls)));
  }
};

TEST_F(Tls, MutualTlsWithTheAlpnIdOnBothVersions) {
  for (const std::string version : {"-tls1_3", "-tls1_2"}) {
    SCOPED_TRACE(version);
    auto [server, port] = s_server("relay", {version});
    auto conn = dial("localhost:" + std::to_string(port), client_tls());
    ASSERT_TRUE(conn) << conn.error().text;
    EXPECT_EQ((*conn)->alpn(), kAlpn);
    EXPECT_EQ((*conn)->tls_version(), version == "-tls1_3" ? "TLS1.3" : "TLS1.2");
    const std::string hello = "hello from the tunnel\n";
    ASSERT_TRUE(run_coroutine_on(ctx.get_executor(), (*conn)->write(std::as_bytes(std::span(hello)))));
    EXPECT_TRUE(server->wait_for("hello from the tunnel")) << server->transcript();
    (*conn)->close();
  }
}

TEST_F(Tls, ServersThatShouldNotBeTrustedAreRefused) {
  struct Case {
    const char* what;
    std::string cert;
    std::string host;
  };
  const std::vector<Case> cases{
      {"a certificate without the dialled name", "wrongname", "localhost"},
      {"a certificate from another CA", "foreign", "localhost"},
      {"another CA's certificate by IP literal", "foreign", "127.0.0.1"},
      {"a client-only certificate dialled by name", "client", "localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [server, port] = s_server(c.cert);
    auto conn = dial(c.host + ":" + std::to_string(port), client_tls());
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().kind, ErrorKind::Tls);
    EXPECT_NE(conn.error().text.find("certificate"), std::string::npos) << conn.error().text;
  }
}

TEST_F(Tls, APeerDialledByIpLiteralIsAcceptedOnItsChainToTheCa) {
  // Peers present the shared client certificate: no name, client purpose only.
  auto [server, port] = s_server("client");
  auto conn = dial("127.0.0.1:" + std::to_string(port), client_tls("client-rsa.key"));
  ASSERT_TRUE(conn) << conn.error().text;
  EXPECT_EQ((*conn)->alpn(), kAlpn);
}

TEST_F(Tls, AsServerItDemandsAClientCertificateFromTheCa) {
  struct Case {
    const char* what;
    std::vector<std::string> creds;
    bool accepted;
  };
  const std::vector<Case> cases{
      {"our client certificate (PKCS#1 key)", {"-cert", path("client.pem"), "-key", path("client-rsa.key")}, true},
      {"no certificate", {}, false},
      {"a certificate from another CA", {"-cert", path("foreign.pem"), "-key", path("foreign.key")}, false},
  };
  auto id = TlsIdentity::load(pem("ca.pem"), pem("relay.pem"), pem("relay.key"));
  ASSERT_TRUE(id);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    asio::ip::tcp::acceptor acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    std::vector<std::string> args{"s_client", "-connect", "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()),
                                  "-CAfile", path("ca.pem"), "-alpn", std::string(kAlpn), "-quiet"};
    args.insert(args.end(), c.creds.begin(), c.creds.end());
    PeerProcess client("openssl", args, {}, true);
    auto socket = acceptor.accept();
    auto conn = run_coroutine_on(ctx.get_executor(), accept_tls(std::move(socket), TlsConfig{*id}, seconds(10)));
    EXPECT_EQ(bool(conn), c.accepted) << (conn ? "" : conn.error().text);
    if (!conn) continue;
    EXPECT_EQ((*conn)->alpn(), kAlpn);
    client.write_stdin("over the wire\n");
    std::string got(14, '\0');
    auto r = run_coroutine_on(ctx.get_executor(), read_full(**conn, std::as_writable_bytes(std::span(got))));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(got, "over the wire\n");
    (*conn)->close();
  }
}

TEST_F(Tls, AStalledHandshakeEndsInTheTimeoutErrorAndACancelledOneReturns) {
  asio::ip::tcp::acceptor acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  const auto address = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  // Connections wait in the backlog, never answered.
  const auto started = Clock::now();
  auto conn = dial(address, client_tls(), milliseconds(300));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().kind, ErrorKind::TlsTimeout) << conn.error().text;
  EXPECT_TRUE(conn.error().timeout());
  EXPECT_TRUE(conn.error().temporary());
  EXPECT_LT(Clock::now() - started, seconds(5));

  Context token;
  std::thread canceller([token] {
    std::this_thread::sleep_for(milliseconds(200));
    token.cancel();
  });
  auto cut = run_coroutine_on(ctx.get_executor(), dial_tcp(token, address, seconds(60), client_tls()));
  canceller.join();
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, ErrorKind::Cancelled) << cut.error().text;
}

TEST_F(Tls, IdentitiesThatCannotBeLoadedSayWhy) {
  auto no_ca = TlsIdentity::load("not a pem", pem("client.pem"), pem("client.key"));
  ASSERT_FALSE(no_ca);
  EXPECT_EQ(no_ca.error().text, "failed to append root CA");
  auto bad_key = TlsIdentity::load(pem("ca.pem"), pem("client.pem"), pem("relay.key"));
  ASSERT_FALSE(bad_key);
  EXPECT_TRUE(bad_key.error().text.starts_with("load client cert: ")) << bad_key.error().text;
  EXPECT_TRUE(TlsIdentity::load(pem("ca.pem"), pem("client.pem"), pem("client-rsa.key")));
}

}  // namespace

// librelaylink.so loaded with dlopen, as the desktop application loads it,
// against the test relay and a loopback echo target: StartProxy piping to
// init's target (the half-close included), a target that is down, a refused
// relay, a failing init, stop with streams in flight and stop against a
// target that stays silent after a half-close.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <thread>

#include "client_support.hpp"
#include "kalvex-testing/fixtures.hpp"
#include "kalvex-testing/ports.hpp"
#include "kalvex-testing/run_coroutine.hpp"
#include "peer_process.hpp"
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

const std::string kClientId = "fedcba9876543210fedcba9876543210";

struct Library {
  void* handle = nullptr;
  int (*init)(const char*, const char*) = nullptr;
  int (*start)() = nullptr;
  void (*stop)() = nullptr;
  int (*state)() = nullptr;
  char* (*last_error)() = nullptr;
  void (*free_string)(char*) = nullptr;

  Library() {
    handle = ::dlopen(RELAYLINK_SO, RTLD_NOW | RTLD_LOCAL);
    if (!handle) throw std::runtime_error(::dlerror());
    init = reinterpret_cast<decltype(init)>(::dlsym(handle, "relaylink_init"));
    start = reinterpret_cast<decltype(start)>(::dlsym(handle, "relaylink_start"));
    stop = reinterpret_cast<decltype(stop)>(::dlsym(handle, "relaylink_stop"));
    state = reinterpret_cast<decltype(state)>(::dlsym(handle, "relaylink_state"));
    last_error = reinterpret_cast<decltype(last_error)>(::dlsym(handle, "relaylink_last_error"));
    free_string = reinterpret_cast<decltype(free_string)>(::dlsym(handle, "relaylink_free_string"));
  }
  std::string error() {
    char* p = last_error();
    std::string s = p ? p : "<null>";
    free_string(p);
    return s;
  }
};

Library& lib() {
  static Library l;
  return l;
}

class TunnelCApi : public ::testing::Test {
 protected:
  static inline std::unique_ptr<TempDir> dir;
  static void SetUpTestSuite() {
    dir = std::make_unique<TempDir>();
    make_certificates(dir->path());
  }
  static void TearDownTestSuite() { dir.reset(); }
  static std::string path(const std::string& name) { return (dir->path() / name).string(); }

  asio::io_context io;
  std::optional<ContextThreads> threads;
  std::unique_ptr<TestRelay> relay;
  std::unique_ptr<EchoTarget> echo;

  void SetUp() override {
    threads.emplace(io, 2);
    auto id = TlsIdentity::load(read_file(path("ca.pem")), read_file(path("relay.pem")), read_file(path("relay.key")));
    ASSERT_TRUE(id);
    relay = std::make_unique<TestRelay>(io.get_executor(), TlsConfig{*id});
    echo = std::make_unique<EchoTarget>(io.get_executor());
    ::setenv("RELAYLINK_CA_FILE", path("ca.pem").c_str(), 1);
    ::setenv("RELAYLINK_CERT_FILE", path("client.pem").c_str(), 1);
    ::setenv("RELAYLINK_KEY_FILE", path("client.key").c_str(), 1);
    ::setenv("RELAYLINK_SERVERS", relay->address().c_str(), 1);
    ::setenv("RELAYLINK_RECONNECT_PAUSE_MS", "3600000", 1);
  }
  void TearDown() override {
    lib().stop();
    relay->close();
    echo->close();
    threads->stop();
  }

  void start_connected(const std::string& target) {
    ASSERT_EQ(lib().init(kClientId.c_str(), target.c_str()), 0) << lib().error();
    ASSERT_EQ(lib().start(), 0) << lib().error();
    ASSERT_TRUE(eventually([] { return lib().state() == 2; }));
    ASSERT_TRUE(relay->live("tcp"));
    ASSERT_TRUE(relay->live("quic"));
  }

  template <class T>
  T run(asio::awaitable<T> aw) {
    return run_coroutine_on(io.get_executor(), std::move(aw));
  }
};

// The request ends with a half-close; the answer still comes back, and no
// StartProxyResp comes before it on a relay stream.
TEST_F(TunnelCApi, RelayStartProxyIsPipedToTheInitTargetWhateverItNames) {
  start_connected(echo->address());
  int n = 0;
  for (const char* network : {"tcp", "quic"}) {
    SCOPED_TRACE(network);
    const Message start = StartProxy{"198.51.100.7:9"};
    auto stream = run(open_with(relay->live(network), start));
    ASSERT_TRUE(stream);
    ASSERT_TRUE(run(send_text(*stream, std::string("request from ") + network)));
    (*stream)->close();  // FIN: our side is done writing
    ErrorKind ended = ErrorKind::Io;
    EXPECT_EQ(run(read_to_end(*stream, 1 << 20, &ended)), std::string("request from ") + network);
    EXPECT_EQ(ended, ErrorKind::Eof);
    EXPECT_EQ(echo->accepted(), ++n);
  }
  EXPECT_TRUE(eventually([&] { return echo->open() == 0; }));
  EXPECT_EQ(lib().error(), "");
}

TEST_F(TunnelCApi, WithTheTargetDownAProxiedStreamIsClosedAndNothingIsRecorded) {
  const kalvex::testkit::ClosedPort gone;
  const std::string target = "127.0.0.1:" + std::to_string(gone.port());
  start_connected(target);
  const Message start = StartProxy{echo->address()};
  auto stream = run(open_with(relay->live("tcp"), start));
  ASSERT_TRUE(stream);
  ErrorKind ended = ErrorKind::Io;
  EXPECT_EQ(run(read_to_end(*stream, 1 << 20, &ended)), "");
  EXPECT_EQ(ended, ErrorKind::Eof);
  EXPECT_EQ(echo->accepted(), 0);
  EXPECT_EQ(lib().error(), "");
  EXPECT_EQ(lib().state(), 2);
}

TEST_F(TunnelCApi, ARefusingRelayStopsTheClientWhichThenStartsAgain) {
  relay->set_refusal("unknown client");
  ASSERT_EQ(lib().init(kClientId.c_str(), echo->address().c_str()), 0);
  ASSERT_EQ(lib().start(), 0);
  // Refused, retried at once, refused again: then the client stops, maybe
  // before the other transport's first Auth reached the relay.
  ASSERT_TRUE(eventually([&] { return std::max(relay->auths_on("tcp"), relay->auths_on("quic")) >= 2; }));
  ASSERT_TRUE(eventually([] { return lib().state() == 0; }));
  EXPECT_EQ(std::max(relay->auths_on("tcp"), relay->auths_on("quic")), 2u);
  EXPECT_EQ(lib().error(), "") << "a refusal shows only in the state";
  relay->set_refusal("");
  // The client is still the current one, stopped: starting it again works
  // once its own stop has begun.
  ASSERT_TRUE(eventually([] { return lib().start() == 0; })) << lib().error();
  EXPECT_TRUE(eventually([] { return lib().state() == 2; }));
}

TEST_F(TunnelCApi, AFailingInitStopsTheRunningClient) {
  start_connected(echo->address());
  EXPECT_EQ(lib().init(nullptr, echo->address().c_str()), -1);
  EXPECT_EQ(lib().error(), "client_id and target_addr are required");
  EXPECT_EQ(lib().state(), 0);
  EXPECT_TRUE(relay->wait_none_live());
  EXPECT_EQ(lib().start(), -1);
  EXPECT_EQ(lib().error(), "relaylink_init not called");
}

// Half-closed requests against a target that then neither answers nor
// closes: the stop ends those proxied connections, and the state and the
// last error answer while it runs.
TEST_F(TunnelCApi, StopEndsHalfClosedConnectionsToASilentTargetAndTheReadersAnswerMeanwhile) {
  SilentTarget silent(io.get_executor());
  start_connected(silent.address());
  std::vector<mux::StreamPtr> streams;
  for (const char* network : {"tcp", "quic"}) {
    const Message start = StartProxy{""};
    auto stream = run(open_with(relay->live(network), start));
    ASSERT_TRUE(stream);
    ASSERT_TRUE(run(send_text(*stream, "request")));
    (*stream)->close();  // FIN: the request is complete
    streams.push_back(*stream);
  }
  ASSERT_TRUE(eventually([&] { return silent.half_closed() == 2; }));
  auto stopped = std::async(std::launch::async, [] { lib().stop(); });
  auto read = std::async(std::launch::async, [] { return std::pair(lib().state(), lib().error()); });
  EXPECT_EQ(read.wait_for(seconds(10)), std::future_status::ready) << "state and last error wait for the stop";
  const bool stop_returned = stopped.wait_for(seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(stop_returned) << "stop waits for the silent target";
  EXPECT_TRUE(eventually([&] { return silent.closed() == 2; }));
  // Let a stuck stop end, so that a failure is reported instead of a hang.
  if (!stop_returned) silent.release();
  EXPECT_EQ(lib().state(), 0);
}

TEST_F(TunnelCApi, StopWithSixtyFourProxiedStreamsAndStateChangesInFlightReturnsAndLeavesNothingOpen) {
  start_connected(echo->address());
  std::vector<mux::StreamPtr> streams;
  for (int i = 0; i < 64; ++i) {
    const Message start = StartProxy{""};
    auto stream = run(open_with(relay->live(i % 2 ? "tcp" : "quic"), start));
    ASSERT_TRUE(stream);
    ASSERT_TRUE(run(send_text(*stream, std::string(4096, 'x'))));
    streams.push_back(*stream);
  }
  ASSERT_TRUE(eventually([&] { return echo->open() == 64; }));
  relay->live("tcp")->close();  // a redial and its state reports under way
  auto stopped = std::async(std::launch::async, [] { lib().stop(); });
  ASSERT_EQ(stopped.wait_for(seconds(30)), std::future_status::ready);
  EXPECT_EQ(lib().state(), 0);
  EXPECT_TRUE(relay->wait_none_live());
  EXPECT_TRUE(eventually([&] { return echo->open() == 0; }));
  // The client's stop returns once its last state report has been delivered
  // (the tunnel client's tests show it), so no report of it can come later.
  EXPECT_EQ(lib().state(), 0) << "a late report of the stopped client";
  EXPECT_EQ(lib().error(), "");
}

}  // namespace

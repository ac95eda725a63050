#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <vector>

#include "kalvexcore-common/json.hpp"
#include "kalvexcore-runtime/async_http.hpp"
#include "support/fixtures.hpp"
#include "support/node_peer.hpp"

namespace {

using namespace kalvex_test;
namespace hc = kalvexcore_runtime::http_client;
using boost::asio::awaitable;
using boost::asio::use_awaitable;

const std::filesystem::path kPeer = std::filesystem::path(KALVEX_SOURCE_DIR) / "kalvexcore-runtime/tests/fixtures/http_peer.mjs";

awaitable<void> pause_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(use_awaitable);
}

// The answer to a GET of `url`, its body not read yet.
awaitable<std::expected<hc::Response, hc::RequestError>> open_get(const hc::AsyncHttpClient& client, std::string url) {
  hc::Request req;
  req.url = std::move(url);
  co_return co_await client.send(std::move(req));
}

awaitable<std::string> get_text(const hc::AsyncHttpClient& client, std::string url) {
  auto resp = co_await open_get(client, std::move(url));
  if (!resp) co_return "error: " + resp.error().text;
  auto body = co_await resp->read_to_end(1 << 20);
  co_return body ? *body : "error: " + body.error().text;
}

TEST(AsyncHttp, PostSendsMethodHeadersInOrderAndBody) {
  NodePeer peer(kPeer);
  hc::AsyncHttpClient client;
  auto out = run_coroutine([&]() -> awaitable<std::pair<int, std::string>> {
    hc::Request req;
    req.method = "POST";
    req.url = peer.base() + "/echo?q=1";
    req.headers = {{"x-b", "2"}, {"x-api-key", ""}, {"content-type", "application/json"}, {"x-a", "1"}};
    req.body = R"({"k":"vé"})";
    auto resp = co_await client.send(std::move(req));
    if (!resp) co_return std::pair{-1, resp.error().text};
    EXPECT_EQ(resp->header("X-PEER"), std::optional<std::string_view>("yes"));
    auto body = co_await resp->read_to_end(1 << 20);
    co_return std::pair{resp->status(), body ? *body : body.error().text};
  }());
  ASSERT_EQ(out.first, 200) << out.second;
  auto j = kalvex::json::parse(out.second);
  EXPECT_EQ(j["method"], "POST");
  EXPECT_EQ(j["url"], "/echo?q=1");
  EXPECT_EQ(j["body"], R"({"k":"vé"})");
  std::vector<std::string> names;
  auto h = j["headers"];
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    const std::string n = h[i];
    if (n.starts_with("x-") || n == "content-type") names.push_back(n + "=" + h[i + 1].get<std::string>());
    EXPECT_NE(n, "Expect");
    if (n == "User-Agent") {
      EXPECT_TRUE(h[i + 1].get<std::string>().starts_with("kalvexcore/"));
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"x-b=2", "x-api-key=", "content-type=application/json", "x-a=1"}));
}

TEST(AsyncHttp, ErrorStatusesAreAnswersAndFailuresAreClassified) {
  NodePeer peer(kPeer);
  hc::AsyncHttpClient client;
  run_coroutine([&]() -> awaitable<int> {
    hc::Request req;
    req.url = peer.base() + "/status/503";
    auto resp = co_await client.send(std::move(req));
    EXPECT_TRUE(resp);
    if (resp) {
      EXPECT_EQ(resp->status(), 503);
      auto body = co_await resp->read_to_end(1 << 20);
      EXPECT_EQ(body.value_or("failed"), "status 503");
    }
    hc::Request refused;
    refused.url = "http://127.0.0.1:1/x";
    auto r2 = co_await client.send(std::move(refused));
    EXPECT_FALSE(r2);
    if (!r2) {
      EXPECT_TRUE(r2.error().is_connect()) << r2.error().text;
      EXPECT_FALSE(r2.error().text.empty());
    }
    hc::Request bad;
    bad.url = "nope://x";
    auto r3 = co_await client.send(std::move(bad));
    EXPECT_FALSE(r3);
    if (!r3) {
      EXPECT_EQ(r3.error().kind, hc::RequestError::Kind::InvalidUrl);
    }
    hc::Request limited;
    limited.url = peer.base() + "/status/200";
    auto r4 = co_await client.send(std::move(limited));
    if (r4) {
      auto small = co_await r4->read_to_end(3);
      EXPECT_FALSE(small);
    }
    co_return 0;
  }());
}

// A listener whose accept queue is full: the kernel drops further SYNs, so a
// connection attempt hangs before it is made.
class FullListener {
 public:
  FullListener() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listener_, 0) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("listener");
    }
    port_ = ntohs(addr.sin_port);
    // Connect until one attempt does not complete: the queue is then full.
    // Should a busy machine only make it look full, the request connects
    // and waits instead, which must end the same way.
    for (int i = 0; i < 8; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      fillers_.push_back(fd);
      (void)connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 200) == 0) break;
    }
  }
  ~FullListener() {
    for (int fd : fillers_) close(fd);
    close(listener_);
  }
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

TEST(AsyncHttp, APassedLimitIsATimeOutAtEveryStageAndARefusalIsNot) {
  NodePeer peer(kPeer);
  FullListener full;
  using K = hc::RequestError::Kind;
  struct Case {
    std::string what;
    std::string method;
    std::string url;
    bool pooled;  // an earlier request leaves the connection in the pool
    K kind;
  };
  const std::vector<Case> cases = {
      {"connecting", "GET", full.base() + "/x", false, K::Timeout},
      {"waiting for the head", "GET", peer.base() + "/silent", false, K::Timeout},
      // A reused connection reports no connect time of its own.
      {"waiting on a pooled connection", "GET", peer.base() + "/silent", true, K::Timeout},
      {"sending a body the peer does not read", "POST", peer.base() + "/unread", false, K::Timeout},
      {"refused", "GET", "http://127.0.0.1:1/x", false, K::Connect},
  };
  hc::ClientSettings settings;
  settings.timeout = std::chrono::milliseconds(300);
  const hc::AsyncHttpClient limited(settings);
  for (const auto& c : cases) {
    if (c.pooled) {
      ASSERT_EQ(run_coroutine(get_text(hc::AsyncHttpClient(), peer.base() + "/status/200")), "status 200");
    }
    auto r = run_coroutine([&]() -> awaitable<std::expected<hc::Response, hc::RequestError>> {
      hc::Request req;
      req.method = c.method;
      req.url = c.url;
      // More than the socket buffers on both sides hold.
      if (c.method == "POST") req.body.assign(std::size_t{16} << 20, 'a');
      co_return co_await limited.send(std::move(req));
    }());
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, c.kind) << c.what << ": " << r.error().text;
  }
}

// The silence limit: no head, or a head and then nothing, fails as a time-out;
// a byte now and then keeps an exchange alive however long it takes; a
// transfer paused for a slow reader is not silent.
TEST(AsyncHttp, ASilenceLimitEndsSilentExchangesOnly) {
  NodePeer peer(kPeer);
  hc::ClientSettings settings;
  settings.idle_timeout = std::chrono::milliseconds(400);
  const hc::AsyncHttpClient client(settings);
  using K = hc::RequestError::Kind;

  auto silent = run_coroutine(open_get(client, peer.base() + "/silent"));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().kind, K::Timeout) << silent.error().text;

  const auto stalled = run_coroutine([&]() -> awaitable<std::expected<std::string, hc::RequestError>> {
    auto resp = co_await open_get(client, peer.base() + "/stall");
    if (!resp) co_return std::unexpected(resp.error());
    co_return co_await resp->read_to_end(1 << 20);
  }());
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind, K::Timeout) << stalled.error().text;

  std::string pings;
  for (int i = 0; i < 6; ++i) pings += ": ping\n";
  EXPECT_EQ(run_coroutine(get_text(client, peer.base() + "/trickle?n=6&every=200")), pings + "done");

  const auto total = run_coroutine([&]() -> awaitable<std::size_t> {
    auto resp = co_await open_get(client, peer.base() + "/big");
    EXPECT_TRUE(resp);
    if (!resp) co_return 0;
    co_await pause_for(std::chrono::milliseconds(1000));
    std::size_t n = 0;
    for (;;) {
      auto part = co_await resp->next_chunk();
      EXPECT_TRUE(part) << (part ? "" : part.error().text);
      if (!part || !*part) break;
      n += (*part)->size();
    }
    co_return n;
  }());
  EXPECT_EQ(total, 64u << 20);
}

TEST(AsyncHttp, ABodyCutAfterContentFailsTheRead) {
  NodePeer peer(kPeer);
  hc::AsyncHttpClient client;
  auto result = run_coroutine([&]() -> awaitable<std::expected<std::string, hc::RequestError>> {
    hc::Request req;
    req.url = peer.base() + "/reset";
    auto resp = co_await client.send(std::move(req));
    if (!resp) co_return std::unexpected(resp.error());
    co_return co_await resp->read_to_end(1 << 20);
  }());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, hc::RequestError::Kind::Transfer) << result.error().text;
}

// Whole bodies, announced or chunked, over many passes and past the window
// and the size of the parts a whole-body reader gets; and the read's limit.
TEST(AsyncHttp, AWholeBodyReadGetsEveryByteOnce) {
  NodePeer peer(kPeer);
  hc::AsyncHttpClient client;
  struct Case {
    std::string path;
    std::size_t size;
    std::size_t limit;
    bool fits;
  } cases[] = {
      {"/sized?n=0", 0, 1 << 20, true},
      {"/sized?n=1", 1, 1 << 20, true},
      {"/sized?n=3145735", 3145735, 64 << 20, true},
      {"/sized?n=9437187", 9437187, 64 << 20, true},  // beyond one 8 MiB part
      {"/big", 64u << 20, 128 << 20, true},           // chunked, no length
      {"/sized?n=3145735", 3145735, 1 << 20, false},
  };
  for (const bool as_parts : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path + " limit " + std::to_string(c.limit) + (as_parts ? " as parts" : " joined"));
      auto body = run_coroutine([&]() -> awaitable<std::expected<std::string, hc::RequestError>> {
        auto resp = co_await open_get(client, peer.base() + c.path);
        if (!resp) co_return std::unexpected(resp.error());
        if (!as_parts) co_return co_await resp->read_to_end(c.limit);
        auto parts = co_await resp->read_parts(c.limit);
        if (!parts) co_return std::unexpected(parts.error());
        // Parts carry bytes: an empty one would end a chunked relay early.
        std::string joined;
        for (const auto& p : *parts) {
          EXPECT_FALSE(p.empty());
          joined += p;
        }
        co_return joined;
      }());
      if (!c.fits) {
        ASSERT_FALSE(body);
        EXPECT_EQ(body.error().kind, hc::RequestError::Kind::Transfer);
        continue;
      }
      ASSERT_TRUE(body) << body.error().text;
      EXPECT_EQ(body->size(), c.size);
      EXPECT_EQ(body->find_first_not_of('a'), std::string::npos);
    }
  }
}

TEST(AsyncHttp, ASlowReaderPausesThePeer) {
  NodePeer peer(kPeer);
  hc::AsyncHttpClient client;
  run_coroutine([&]() -> awaitable<int> {
    hc::Request req;
    req.url = peer.base() + "/big";
    auto resp = co_await client.send(std::move(req));
    EXPECT_TRUE(resp);
    if (!resp) co_return 0;
    auto first = co_await resp->next_chunk();
    EXPECT_TRUE(first && *first);
    co_await pause_for(std::chrono::milliseconds(800));
    auto stats = kalvex::json::parse(co_await get_text(client, peer.base() + "/stats"));
    // Socket buffers and a few parts, not the 64 MiB the peer has to send.
    EXPECT_LT(stats["bigWritten"].get<std::int64_t>(), 24 << 20);
    std::size_t total = (*first)->size();
    for (;;) {
      auto part = co_await resp->next_chunk();
      EXPECT_TRUE(part);
      if (!part || !*part) break;
      total += (*part)->size();
    }
    EXPECT_EQ(total, 64u << 20);
    co_return 0;
  }());
}

// A reader that takes what is already here without waiting, and waits only
// when nothing is: it gets the whole body, and its takes still let a paused
// transfer go on (a take that left it paused would hang this read).
TEST(AsyncHttp, PartsTakenWithoutWaitingResumeAPausedTransfer) {
  NodePeer peer(kPeer);
  hc::AsyncHttpClient client;
  run_coroutine([&]() -> awaitable<int> {
    auto resp = co_await open_get(client, peer.base() + "/big");
    EXPECT_TRUE(resp);
    if (!resp) co_return 0;
    co_await pause_for(std::chrono::milliseconds(200));  // lets the window fill and the transfer pause
    std::size_t total = 0, taken_at_once = 0;
    for (;;) {
      auto part = resp->try_next_chunk();
      if (part) {
        ++taken_at_once;
      } else {
        part.emplace(co_await resp->next_chunk());
      }
      EXPECT_TRUE(*part);
      if (!*part || !**part) break;
      total += (**part)->size();
    }
    EXPECT_EQ(total, 64u << 20);
    EXPECT_GT(taken_at_once, 0u);
    co_return 0;
  }());
}

// Nothing there yet is "none", not the end: after the first part of a stalled
// answer, a take finds none.
TEST(AsyncHttp, ATakeWithoutWaitingFindsNoneWhileThePeerIsSilent) {
  NodePeer peer(kPeer);
  hc::AsyncHttpClient client;
  run_coroutine([&]() -> awaitable<int> {
    auto resp = co_await open_get(client, peer.base() + "/stall");
    EXPECT_TRUE(resp);
    if (!resp) co_return 0;
    auto first = co_await resp->next_chunk();
    EXPECT_EQ(first.value_or(std::nullopt), std::optional<std::string>("first"));
    co_await pause_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(resp->try_next_chunk().has_value());
    co_return 0;
  }());
}

// Keep-alive connections stay pooled between bursts: eight requests held
// open together need eight connections, and the next eight reuse them, even
// after a quiet spell with one request at a time (the library's default pool
// shrank to four per running transfer, so each burst connected again).
TEST(AsyncHttp, ABurstReusesTheConnectionsOfTheLastOne) {
  NodePeer peer(kPeer);
  hc::AsyncHttpClient client;
  run_coroutine([&]() -> awaitable<int> {
    const auto connections = [&]() -> awaitable<std::int64_t> {
      co_return kalvex::json::parse(co_await get_text(client, peer.base() + "/stats"))["connections"].get<std::int64_t>();
    };
    const auto burst = [&]() -> awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      std::vector<std::future<std::string>> answers;
      for (int i = 0; i < 8; ++i)
        answers.push_back(boost::asio::co_spawn(ex, get_text(client, peer.base() + "/held?n=8"), boost::asio::use_future));
      for (auto& a : answers) {
        while (a.wait_for(std::chrono::seconds(0)) != std::future_status::ready) co_await pause_for(std::chrono::milliseconds(5));
        EXPECT_EQ(a.get(), "held");
      }
    };
    co_await burst();
    const std::int64_t after_first = co_await connections();
    EXPECT_GE(after_first, 8);
    for (int i = 0; i < 3; ++i) (void)co_await connections();
    co_await burst();
    EXPECT_EQ(co_await connections(), after_first);
    co_return 0;
  }());
}

TEST(AsyncHttp, DroppingAResponseClosesAStalledConnection) {
  NodePeer peer(kPeer);
  hc::AsyncHttpClient client;
  run_coroutine([&]() -> awaitable<int> {
    {
      hc::Request req;
      req.url = peer.base() + "/stall";
      auto resp = co_await client.send(std::move(req));
      EXPECT_TRUE(resp);
      if (!resp) co_return 0;
      auto first = co_await resp->next_chunk();
      EXPECT_EQ(first.value_or(std::nullopt), std::optional<std::string>("first"));
    }
    bool closed = false;
    for (int i = 0; i < 200 && !closed; ++i) {
      closed = kalvex::json::parse(co_await get_text(client, peer.base() + "/stats"))["stallClosed"].get<bool>();
      if (!closed) co_await pause_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(closed);
    co_return 0;
  }());
}

TEST(AsyncHttp, TlsTrustsOnlyTheConfiguredAuthority) {
  TempDir dir;
  TempDir other;
  make_test_certificates(dir.path());
  make_test_certificates(other.path());
  NodePeer peer(kPeer, {(dir / "cert.pem").string(), (dir / "key.pem").string()});
  const std::string url = peer.base("https") + "/status/200";
  hc::ClientSettings trusted;
  trusted.ca_file = (dir / "ca.pem").string();
  EXPECT_EQ(run_coroutine(get_text(hc::AsyncHttpClient(trusted), url)), "status 200");
  hc::ClientSettings foreign;
  foreign.ca_file = (other / "ca.pem").string();
  for (const auto& settings : {foreign, hc::ClientSettings{}}) {
    auto r = run_coroutine([&]() -> awaitable<std::expected<hc::Response, hc::RequestError>> {
      hc::Request req;
      req.url = url;
      co_return co_await hc::AsyncHttpClient(settings).send(std::move(req));
    }());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, hc::RequestError::Kind::Tls) << r.error().text;
  }
}

}  // namespace

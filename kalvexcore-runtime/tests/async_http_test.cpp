#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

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

awaitable<std::string> get_text(const hc::AsyncHttpClient& client, std::string url) {
  hc::Request req;
  req.url = std::move(url);
  auto resp = co_await client.send(std::move(req));
  if (!resp) co_return "error: " + resp.error().text;
  auto body = co_await resp->read_to_end(1 << 20);
  co_return body ? *body : "error: " + body.error().text;
}

TEST(AsyncHttp, PostSendsMethodHeadersInOrderAndBody) {
  NodePeer peer(kPeer);
  hc::AsyncHttpClient client;
  auto out = run([&]() -> awaitable<std::pair<int, std::string>> {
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
  run([&]() -> awaitable<int> {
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

TEST(AsyncHttp, ABodyCutAfterContentFailsTheRead) {
  NodePeer peer(kPeer);
  hc::AsyncHttpClient client;
  auto result = run([&]() -> awaitable<std::expected<std::string, hc::RequestError>> {
    hc::Request req;
    req.url = peer.base() + "/reset";
    auto resp = co_await client.send(std::move(req));
    if (!resp) co_return std::unexpected(resp.error());
    co_return co_await resp->read_to_end(1 << 20);
  }());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, hc::RequestError::Kind::Transfer) << result.error().text;
}

TEST(AsyncHttp, ASlowReaderPausesThePeer) {
  NodePeer peer(kPeer);
  hc::AsyncHttpClient client;
  run([&]() -> awaitable<int> {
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

TEST(AsyncHttp, DroppingAResponseClosesAStalledConnection) {
  NodePeer peer(kPeer);
  hc::AsyncHttpClient client;
  run([&]() -> awaitable<int> {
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
  EXPECT_EQ(run(get_text(hc::AsyncHttpClient(trusted), url)), "status 200");
  hc::ClientSettings foreign;
  foreign.ca_file = (other / "ca.pem").string();
  for (const auto& settings : {foreign, hc::ClientSettings{}}) {
    auto r = run([&]() -> awaitable<std::expected<hc::Response, hc::RequestError>> {
      hc::Request req;
      req.url = url;
      co_return co_await hc::AsyncHttpClient(settings).send(std::move(req));
    }());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, hc::RequestError::Kind::Tls) << r.error().text;
  }
}

}  // namespace

// The yamux multiplexer: our client and server roles against each other and
// our client against yamux-js's server (another implementation), then frames
// no correct peer sends, written by hand.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <thread>

#include "kalvex-testing/run_coroutine.hpp"
#include "mux_support.hpp"
#include "peer_process.hpp"
#include "relaylink/proxy/mux.hpp"

namespace {

namespace asio = boost::asio;
using namespace relaylink::proxy;
using namespace relaylink::testing;
using kalvex::testkit::ContextThreads;
using kalvex::testkit::run_coroutine_on;
using std::chrono::milliseconds;
using std::chrono::seconds;

asio::awaitable<void> sleep_for(milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Reads until the end; the bytes, or the error that ended it early.
asio::awaitable<Result<std::string>> read_all(Conn& c) {
  std::string all;
  std::vector<std::byte> buf(32 * 1024);
  for (;;) {
    auto n = co_await c.read_some(buf);
    if (!n) {
      if (n.error().kind == ErrorKind::Eof) co_return all;
      co_return std::unexpected(n.error());
    }
    all.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

asio::awaitable<void> echo_streams(mux::SessionPtr server) {
  for (;;) {
    auto s = co_await server->accept_stream();
    if (!s) co_return;
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](mux::StreamPtr s) -> asio::awaitable<void> {
          std::vector<std::byte> buf(16 * 1024);
          for (;;) {
            auto n = co_await s->read_some(buf);
            if (!n) break;
            if (!co_await s->write(std::span(buf).first(*n))) break;
          }
          s->close();
        }(std::move(*s)),
        asio::detached);
  }
}

// A stream opened by `client` that has carried `first` to `server`, and its
// accepted end there.
asio::awaitable<std::pair<mux::StreamPtr, mux::StreamPtr>> stream_pair(mux::SessionPtr client, mux::SessionPtr server,
                                                                       std::string first) {
  auto a = co_await client->open_stream();
  if (!a) throw std::runtime_error("open: " + a.error().text);
  co_await (*a)->write(std::as_bytes(std::span(first)));
  auto b = co_await server->accept_stream();
  if (!b) throw std::runtime_error("accept: " + b.error().text);
  co_return std::pair{*a, *b};
}

class Mux : public ::testing::Test {
 protected:
  asio::io_context ctx;
  std::optional<ContextThreads> threads;
  void SetUp() override { threads.emplace(ctx, 3); }
  void TearDown() override {
    if (threads) threads->stop();
  }
  std::pair<mux::SessionPtr, mux::SessionPtr> sessions(mux::Config config = {}) {
    auto [a, b] = conn_pair(ctx);
    return {mux::Session::client(a, config), mux::Session::server(b, config)};
  }
};

// Opens 100 streams at once, each sending its own pattern and reading the
// echo back; the number that came back intact (negative: an open failed or
// the client's ids were not odd and in order).
asio::awaitable<int> hundred_echoes(mux::SessionPtr client) {
  std::atomic<int> good = 0, done = 0;
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < 100; ++i) {
    auto s = co_await client->open_stream();
    if (!s) co_return -1;
    if ((*s)->id() != std::uint32_t(2 * i + 1)) co_return -2;
    asio::co_spawn(
        ex,
        [](mux::StreamPtr s, int i, std::atomic<int>& good, std::atomic<int>& done) -> asio::awaitable<void> {
          std::vector<std::byte> data(20000 + i * 97), back(data.size());
          fill_pattern(data, i * 7);
          if (co_await s->write(data) && co_await read_full(*s, back) && back == data) ++good;
          s->close();
          ++done;
        }(*s, i, good, done),
        asio::detached);
  }
  while (done < 100) co_await sleep_for(milliseconds(10));
  co_return good.load();
}

TEST_F(Mux, AHundredStreamsEchoConcurrentlyAcrossOurRoles) {
  auto [client, server] = sessions();
  asio::co_spawn(ctx, echo_streams(server), asio::detached);
  EXPECT_EQ(run_coroutine_on(ctx.get_executor(), hundred_echoes(client)), 100);
  for (int i = 0; i < 200 && (client->num_streams() || server->num_streams()); ++i)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(client->num_streams(), 0u);  // both sides closed: every stream is gone
  EXPECT_EQ(server->num_streams(), 0u);
  client->close();
  server->close();
}

TEST_F(Mux, ASlowReaderHoldsBackA64MiBSenderWithinTheWindow) {
  auto [client, server] = sessions();
  constexpr std::size_t kTotal = 64u << 20;
  asio::co_spawn(
      ctx,
      [](mux::SessionPtr server) -> asio::awaitable<void> {
        auto s = co_await server->accept_stream();
        if (!s) co_return;
        std::vector<std::byte> chunk(1 << 20);
        for (std::size_t off = 0; off < kTotal; off += chunk.size()) {
          fill_pattern(chunk, off);
          if (!co_await (*s)->write(chunk)) co_return;
        }
        (*s)->close();
      }(server),
      asio::detached);
  auto got = run_coroutine_on(ctx.get_executor(), [](mux::SessionPtr client) -> asio::awaitable<std::pair<std::size_t, std::size_t>> {
    auto s = co_await client->open_stream();
    if (!s) co_return std::pair{0, 0};
    co_await (*s)->write(std::as_bytes(std::span("go", 2)));
    std::vector<std::byte> buf(64 * 1024);
    std::size_t total = 0;
    bool intact = true;
    for (int i = 0;; ++i) {
      auto n = co_await (*s)->read_some(buf);
      if (!n) break;
      intact = intact && check_pattern(std::span(buf).first(*n), total);
      total += *n;
      if (i % 64 == 0) co_await sleep_for(milliseconds(5));  // the slow part
    }
    co_return std::pair{intact ? total : 0, (*s)->peak_buffered()};
  }(client), {.limit = seconds(120)});
  EXPECT_EQ(got.first, kTotal);
  EXPECT_GT(got.second, 0u);
  EXPECT_LE(got.second, 256u * 1024u);
  client->close();
  server->close();
}

TEST_F(Mux, FinEndsOneDirectionAndResetEndsBoth) {
  auto [client, server] = sessions();
  auto r = run_coroutine_on(ctx.get_executor(), [](mux::SessionPtr client, mux::SessionPtr server) -> asio::awaitable<std::string> {
    auto [a, b] = co_await stream_pair(client, server, "hello");
    a->close();
    auto got = co_await read_all(*b);
    if (!got || *got != "hello") co_return "FIN did not end the read after the data";
    if ((co_await a->write(std::as_bytes(std::span("x", 1)))).error().kind != ErrorKind::Closed)
      co_return "a write after close did not fail";
    // The half-closed side may still send.
    if (!co_await b->write(std::as_bytes(std::span("back", 4)))) co_return "the other direction stopped";
    b->close();
    auto back = co_await read_all(*a);
    if (!back || *back != "back") co_return "the other direction lost its data";

    auto [c, d] = co_await stream_pair(client, server, "y");
    d->reset();
    std::vector<std::byte> buf(8);
    Result<std::size_t> rr;
    for (int i = 0; i < 100; ++i) {
      rr = co_await c->read_some(buf);
      if (!rr) break;
    }
    if (rr || rr.error().kind != ErrorKind::Reset) co_return "a reset stream's read did not fail with Reset";
    if ((co_await c->write(buf)).error().kind != ErrorKind::Reset) co_return "a reset stream's write did not fail";
    co_return "";
  }(client, server));
  EXPECT_EQ(r, "");
  client->close();
  server->close();
}

TEST_F(Mux, DeadlinesCutAWaitingReadAndCanBeCleared) {
  auto [client, server] = sessions();
  auto r = run_coroutine_on(ctx.get_executor(), [](mux::SessionPtr client, mux::SessionPtr server) -> asio::awaitable<std::string> {
    auto [a, b] = co_await stream_pair(client, server, "1");
    std::vector<std::byte> buf(8);
    co_await b->read_some(buf);
    b->set_read_deadline(Clock::now() + milliseconds(100));
    auto t = co_await b->read_some(buf);
    if (t || t.error().kind != ErrorKind::Timeout) co_return "no time-out";
    b->set_read_deadline(std::nullopt);
    co_await a->write(std::as_bytes(std::span("2", 1)));
    auto n = co_await b->read_some(buf);
    if (!n || *n != 1) co_return "the read did not work again once the deadline was cleared";
    co_return "";
  }(client, server));
  EXPECT_EQ(r, "");
}

TEST_F(Mux, PingMeasuresARoundTripAndGoAwayStopsNewStreams) {
  auto [client, server] = sessions();
  auto r = run_coroutine_on(ctx.get_executor(), [](mux::SessionPtr client, mux::SessionPtr server) -> asio::awaitable<std::string> {
    auto rtt = co_await client->ping();
    if (!rtt || rtt->count() <= 0) co_return "client ping failed";
    if (!co_await server->ping()) co_return "server ping failed";
    auto a = co_await client->open_stream();
    if (!a) co_return "open failed";
    if (!co_await server->go_away()) co_return "go away failed";
    for (int i = 0; i < 200; ++i) {
      auto s = co_await client->open_stream();
      if (!s) co_return s.error().kind == ErrorKind::GoAway && s.error().text == "remote end is not accepting connections"
                            ? ""
                            : "wrong refusal: " + s.error().text;
      co_await sleep_for(milliseconds(10));
    }
    co_return "opens still succeed after go away";
  }(client, server));
  EXPECT_EQ(r, "");
}

TEST_F(Mux, ClosingTheSessionEndsItsStreamsAndRefusesNewOnes) {
  auto [client, server] = sessions();
  auto r = run_coroutine_on(ctx.get_executor(), [](mux::SessionPtr client, mux::SessionPtr server) -> asio::awaitable<std::string> {
    auto [a, b] = co_await stream_pair(client, server, "1");
    std::vector<std::byte> buf(8);
    co_await b->read_some(buf);
    client->close();
    auto n = co_await b->read_some(buf);  // the carrier ends: the stream ends
    if (n) co_return "a stream outlived its session";
    if (co_await client->open_stream()) co_return "opened on a closed session";
    if (!client->is_closed() || client->num_streams() != 0) co_return "closed session still holds streams";
    for (int i = 0; i < 100 && !server->is_closed(); ++i) co_await sleep_for(milliseconds(10));
    co_return server->is_closed() ? "" : "the other side did not notice";
  }(client, server));
  EXPECT_EQ(r, "");
}

TEST_F(Mux, OpensBeyondTheBacklogWaitForAcknowledgements) {
  auto [client, server] = sessions();
  auto r = run_coroutine_on(ctx.get_executor(), [](mux::SessionPtr client, mux::SessionPtr server) -> asio::awaitable<std::string> {
    for (int i = 0; i < 256; ++i)
      if (!co_await client->open_stream()) co_return "open failed";
    auto ex = co_await asio::this_coro::executor;
    auto opened = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(
        ex,
        [](mux::SessionPtr c, std::shared_ptr<std::atomic<bool>> opened) -> asio::awaitable<void> {
          if (co_await c->open_stream()) *opened = true;
        }(client, opened),
        asio::detached);
    // It waits once the session counts it waiting, and only an acknowledgement releases it.
    for (int i = 0; i < 3000 && client->opens_waiting() == 0 && !*opened; ++i) co_await sleep_for(milliseconds(10));
    if (*opened) co_return "the 257th open did not wait";
    if (client->opens_waiting() != 1) co_return "the 257th open is not waiting";
    if (!co_await server->accept_stream()) co_return "accept failed";  // its ACK frees one place
    for (int i = 0; i < 3000 && !*opened; ++i) co_await sleep_for(milliseconds(10));
    if (client->opens_waiting() != 0) co_return "an open is still counted waiting";
    co_return *opened ? "" : "the 257th open never went through";
  }(client, server));
  EXPECT_EQ(r, "");
}

// --- frames by hand ----------------------------------------------------------

class MuxRaw : public Mux {};

TEST_F(MuxRaw, BadHeadersEndTheSessionWithAProtocolGoAway) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  const std::vector<Case> cases{
      {"version 1", raw_header(1, 2, 1, 0, 7)},
      {"type 9", raw_header(0, 9, 0, 0, 0)},
      {"data beyond the window", raw_header(0, 1, 1, 1, 0) + raw_header(0, 0, 0, 1, 300 * 1024)},
      {"a stream opened twice", raw_header(0, 1, 1, 1, 0) + raw_header(0, 1, 1, 1, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [a, b] = socket_pair(ctx);
    auto server = mux::Session::server(tcp_conn(std::move(b)));
    RawYamux raw(std::move(a));
    raw.send(c.bytes);
    std::optional<RawFrame> f;
    while ((f = raw.next()) && f->type != 3) {
    }
    ASSERT_TRUE(f) << "no GoAway";
    EXPECT_EQ(f->length, mux::kGoAwayProtocolError);
    EXPECT_TRUE(raw.closed());
    for (int i = 0; i < 100 && !server->is_closed(); ++i) std::this_thread::sleep_for(milliseconds(10));
    EXPECT_TRUE(server->is_closed());
    EXPECT_EQ(server->close_reason().kind, ErrorKind::Protocol);
  }
}

TEST_F(MuxRaw, StreamsBeyondTheAcceptBacklogAreReset) {
  auto [a, b] = socket_pair(ctx);
  auto server = mux::Session::server(tcp_conn(std::move(b)));
  RawYamux raw(std::move(a));
  std::string syns;
  for (std::uint32_t i = 0; i < 300; ++i) syns += raw_header(0, 1, 1, 2 * i + 1, 0);
  raw.send(syns);
  std::vector<std::uint32_t> reset;
  while (auto f = raw.next()) {
    if (f->type == 1 && (f->flags & 8)) reset.push_back(f->id);
    if (reset.size() == 44) break;
  }
  ASSERT_EQ(reset.size(), 44u);
  EXPECT_EQ(reset.front(), 2u * 256 + 1);
  EXPECT_EQ(server->num_streams(), 256u);
  server->close();
}

TEST_F(MuxRaw, AnOpenNeverAcknowledgedClosesTheSession) {
  auto [a, b] = socket_pair(ctx);
  mux::Config config;
  config.open_timeout = milliseconds(200);
  auto client = mux::Session::client(tcp_conn(std::move(a)), config);
  RawYamux raw(std::move(b));
  auto s = run_coroutine_on(ctx.get_executor(), client->open_stream());
  ASSERT_TRUE(s);
  auto syn = raw.next();
  ASSERT_TRUE(syn);
  EXPECT_EQ(syn->type, 1);
  EXPECT_EQ(syn->flags, 1);
  EXPECT_EQ(syn->id, 1u);
  EXPECT_TRUE(raw.closed());
  EXPECT_EQ(client->close_reason().kind, ErrorKind::Timeout);
}

TEST_F(MuxRaw, AHalfClosedStreamWithoutAnAnswerIsResetAfterTheCloseTimeout) {
  auto [a, b] = socket_pair(ctx);
  mux::Config config;
  config.close_timeout = milliseconds(200);
  auto server = mux::Session::server(tcp_conn(std::move(b)), config);
  RawYamux raw(std::move(a));
  raw.send(raw_header(0, 1, 1, 1, 0));
  auto s = run_coroutine_on(ctx.get_executor(), server->accept_stream());
  ASSERT_TRUE(s);
  (*s)->close();
  std::vector<RawFrame> frames;
  while (auto f = raw.next()) {
    frames.push_back(*f);
    if (f->flags & 8) break;
  }
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].flags, 2);  // the accept's ACK
  EXPECT_EQ(frames[1].flags, 4);  // the close's FIN
  EXPECT_EQ(frames.back().flags, 8);
  EXPECT_EQ(frames.back().id, 1u);
  EXPECT_EQ(server->num_streams(), 0u);
  server->close();
}

TEST_F(MuxRaw, AKeepAliveWithoutAnswerClosesTheSession) {
  auto [a, b] = socket_pair(ctx);
  mux::Config config;
  config.keepalive_interval = milliseconds(100);
  config.write_timeout = milliseconds(200);
  auto client = mux::Session::client(tcp_conn(std::move(a)), config);
  RawYamux raw(std::move(b));
  auto ping = raw.next();
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->type, 2);
  EXPECT_EQ(ping->flags, 1);
  EXPECT_TRUE(raw.closed());
  EXPECT_EQ(client->close_reason().text, "keepalive timeout");
}

TEST_F(MuxRaw, APingIsAnsweredWithItsOwnValue) {
  auto [a, b] = socket_pair(ctx);
  auto server = mux::Session::server(tcp_conn(std::move(b)));
  RawYamux raw(std::move(a));
  raw.send(raw_header(0, 2, 1, 0, 0xabcdef));
  auto f = raw.next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, 2);
  EXPECT_EQ(f->flags, 2);
  EXPECT_EQ(f->length, 0xabcdefu);
  server->close();
}

// --- against yamux-js -----------------------------------------------------

class MuxVsYamuxJs : public Mux {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(ensure_node_packages()) << "npm ci of tests/node failed"; }
  std::unique_ptr<PeerProcess> peer;
  mux::SessionPtr dial(const std::string& mode, const std::string& arg = "") {
    std::vector<std::string> args{std::string(KALVEX_SOURCE_DIR) + "/packages/relaylink/proxy/tests/yamux_peer.cjs", mode};
    if (!arg.empty()) args.push_back(arg);
    peer = std::make_unique<PeerProcess>("node", args, node_env());
    auto line = peer->wait_for("port ");
    if (!line) throw std::runtime_error("yamux-js peer did not start");
    asio::ip::tcp::socket s(ctx);
    s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(line->substr(5)))});
    return mux::Session::client(tcp_conn(std::move(s)));
  }
};

TEST_F(MuxVsYamuxJs, AHundredStreamsEchoThroughIt) {
  auto client = dial("echo");
  EXPECT_EQ(run_coroutine_on(ctx.get_executor(), hundred_echoes(client)), 100);
  EXPECT_TRUE(run_coroutine_on(ctx.get_executor(), client->ping()));
  client->close();
}

TEST_F(MuxVsYamuxJs, ItsStreamOf64MiBReachesASlowReaderIntact) {
  constexpr std::size_t kTotal = 64u << 20;
  auto client = dial("source", std::to_string(kTotal));
  auto got = run_coroutine_on(ctx.get_executor(), [](mux::SessionPtr client) -> asio::awaitable<std::pair<std::size_t, std::size_t>> {
    auto s = co_await client->accept_stream();
    if (!s) co_return std::pair{0, 0};
    std::vector<std::byte> buf(64 * 1024);
    std::size_t total = 0;
    bool intact = true;
    for (int i = 0;; ++i) {
      auto n = co_await (*s)->read_some(buf);
      if (!n) break;  // its close() is a FIN: the end
      intact = intact && check_pattern(std::span(buf).first(*n), total);
      total += *n;
      if (i % 64 == 0) co_await sleep_for(milliseconds(5));
    }
    co_return std::pair{intact ? total : 0, (*s)->peak_buffered()};
  }(client), {.limit = seconds(180)});
  EXPECT_EQ(got.first, kTotal);
  EXPECT_LE(got.second, 256u * 1024u);
  client->close();
}

TEST_F(MuxVsYamuxJs, ItsGoAwayStopsOurOpens) {
  auto client = dial("goaway");
  auto r = run_coroutine_on(ctx.get_executor(), [](mux::SessionPtr client) -> asio::awaitable<std::string> {
    auto s = co_await client->open_stream();
    if (!s) co_return "first open failed";
    co_await (*s)->write(std::as_bytes(std::span("x", 1)));
    for (int i = 0; i < 300; ++i) {
      auto again = co_await client->open_stream();
      if (!again) co_return again.error().kind == ErrorKind::GoAway ? "" : again.error().text;
      co_await sleep_for(milliseconds(10));
    }
    co_return "opens still succeed";
  }(client));
  EXPECT_EQ(r, "");
  client->close();
}

TEST_F(MuxVsYamuxJs, ItsStreamsBeyondOurBacklogAreReset) {
  auto client = dial("flood", "300");
  auto line = peer->wait_for("reset ");
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "reset 44");
  EXPECT_EQ(client->num_streams(), 256u);
  client->close();
}

}  // namespace

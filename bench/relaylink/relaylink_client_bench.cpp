// A proxied stream end to end, all on loopback in one process:
//   relay -> client -> target   64 MiB written by a relay (ours, in this
//                                process) on a StartProxy stream of the
//                                client's session, piped by the client to
//                                the target over TCP, read there
//   direct                       the same 64 MiB from the relay's side to the
//                                same target over plain loopback TCP
// over the TLS and the QUIC relay session, best of five rounds each, plus
// the time from writing StartProxy to the target's first byte (median of 50).
// The goal is relay -> client -> target (TLS) at >= 0.4 of direct.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_certs.hpp"
#include "relaylink/proxy/pack.hpp"
#include "relaylink/proxy/proxy_client.hpp"
#include "relaylink/proxy/tcp.hpp"
#include "relaylink/proxy/transport.hpp"

namespace {

namespace asio = boost::asio;
using namespace relaylink::proxy;
using BenchClock = std::chrono::steady_clock;

constexpr std::size_t kTotal = 64u << 20;
constexpr std::size_t kChunk = 256u << 10;
constexpr int kRounds = 5;
constexpr int kFirstByteRuns = 50;
const std::string kId = "0123456789abcdef0123456789abcdef";

using relaylink::bench::make_certificates;
using relaylink::bench::slurp;

// The relay: accepts every Auth and hands the sessions out.
struct Relay {
  ListenerPtr listener;
  std::mutex mu;
  std::vector<std::pair<std::string, mux::SessionPtr>> sessions;

  static asio::awaitable<void> serve(Relay* self, std::string network, ConnPtr conn) {
    auto session = mux::Session::server(conn);
    auto stream = co_await session->accept_stream();
    if (!stream) co_return;
    auto body = co_await read_msg_shared(**stream);
    if (!body) co_return;
    const Message ok = AuthResp{};
    (void)co_await write_msg(**stream, ok, std::chrono::seconds(10));
    std::lock_guard lock(self->mu);
    self->sessions.emplace_back(network, session);
  }
  mux::SessionPtr get(const std::string& network) {
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lock(mu);
        for (auto& [n, s] : sessions)
          if (n == network && !s->is_closed()) return s;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    throw std::runtime_error("no relay session over " + network);
  }
};

// The target: reads until `want` bytes came, then answers one byte.
struct Target {
  asio::ip::tcp::acceptor acceptor;
  std::size_t want;
  std::promise<BenchClock::time_point> first_byte;
  std::mutex mu;

  explicit Target(asio::io_context& ctx) : acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0}) {}
  std::string address() const { return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()); }
};

asio::awaitable<void> target_once(Target* t) {
  auto socket = co_await t->acceptor.async_accept(asio::use_awaitable);
  std::vector<char> buf(kChunk);
  std::size_t got = 0;
  while (got < t->want) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (got == 0) t->first_byte.set_value(BenchClock::now());
    got += n;
  }
  char done = 1;
  co_await asio::async_write(socket, asio::buffer(&done, 1), asio::as_tuple(asio::use_awaitable));
  auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
  (void)ec, (void)n;
}

asio::awaitable<bool> send_and_wait(ConnPtr conn, std::size_t total) {
  std::vector<std::byte> buf(kChunk, std::byte{0x5a});
  for (std::size_t sent = 0; sent < total; sent += buf.size()) {
    const auto w = co_await conn->write(std::span(buf.data(), std::min(buf.size(), total - sent)));
    if (!w) co_return false;
  }
  std::byte done{};
  const auto answered = co_await conn->read_some(std::span(&done, 1));
  co_return bool(answered);
}

asio::awaitable<ConnPtr> open_proxy(mux::SessionPtr session) {
  auto stream = co_await session->open_stream();
  if (!stream) throw std::runtime_error(stream.error().text);
  const Message start = StartProxy{"ignored:1"};
  const auto w = co_await write_msg(**stream, start, std::chrono::seconds(10));
  if (!w) throw std::runtime_error("write StartProxy");
  co_return ConnPtr(*stream);
}

asio::awaitable<ConnPtr> open_direct(std::string address) {
  auto s = co_await connect_tcp(Context{}, address, std::chrono::seconds(10));
  if (!s) throw std::runtime_error(s.error().text);
  co_return tcp_conn(std::move(*s));
}

// What the C layer does with a proxied stream.
asio::awaitable<void> pipe_to(std::string to, ConnPtr stream, Context c) {
  auto socket = co_await connect_tcp(c, to, std::chrono::seconds(60));
  if (!socket) {
    stream->close();
    co_return;
  }
  auto conn = tcp_conn(std::move(*socket));
  (void)co_await join(stream, conn);
  conn->close();
}

template <class T>
T wait(asio::io_context& ctx, asio::awaitable<T> aw) {
  return asio::co_spawn(ctx, std::move(aw), asio::use_future).get();
}

// MiB/s of one transfer through a connection that `open` makes.
template <class Open>
double transfer(asio::io_context& ctx, Target& target, Open open) {
  target.want = kTotal;
  target.first_byte = {};
  asio::co_spawn(ctx, target_once(&target), asio::detached);
  auto conn = wait(ctx, open());
  const auto start = BenchClock::now();
  if (!wait(ctx, send_and_wait(conn, kTotal))) throw std::runtime_error("transfer failed");
  const double secs = std::chrono::duration<double>(BenchClock::now() - start).count();
  conn->close();
  return double(kTotal) / (1 << 20) / secs;
}

double first_byte_us(asio::io_context& ctx, Target& target, mux::SessionPtr session) {
  std::vector<double> runs;
  for (int i = 0; i < kFirstByteRuns; ++i) {
    target.want = 1;
    target.first_byte = {};
    auto arrived = target.first_byte.get_future();
    asio::co_spawn(ctx, target_once(&target), asio::detached);
    const auto start = BenchClock::now();
    auto conn = wait(ctx, open_proxy(session));
    if (!wait(ctx, send_and_wait(conn, 1))) throw std::runtime_error("first byte failed");
    runs.push_back(std::chrono::duration<double, std::micro>(arrived.get() - start).count());
    conn->close();
  }
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

}  // namespace

int main() {
  const auto dir = make_certificates();
  auto id = TlsIdentity::load(slurp(dir / "ca.pem"), slurp(dir / "peer.pem"), slurp(dir / "peer.key"));
  std::filesystem::remove_all(dir);
  if (!id) {
    std::fprintf(stderr, "identity: %s\n", id.error().text.c_str());
    return 1;
  }
  const TlsConfig tls{*id};
  asio::io_context ctx;
  auto guard = asio::make_work_guard(ctx);
  std::vector<std::thread> threads;
  const int nthreads = std::clamp(int(std::thread::hardware_concurrency()), 2, 4);
  for (int i = 0; i < nthreads; ++i) threads.emplace_back([&] { ctx.run(); });

  Relay relay;
  auto l = new_listener(ctx.get_executor(), "127.0.0.1:0", tls, [&relay](std::string network, ConnPtr conn) {
    return Relay::serve(&relay, std::move(network), std::move(conn));
  });
  if (!l) {
    std::fprintf(stderr, "relay: %s\n", l.error().text.c_str());
    return 1;
  }
  relay.listener = *l;
  Target target(ctx);
  const auto target_addr = target.address();

  Client::Callbacks cb;
  cb.on_auth_err = [](const Error&) { return false; };
  cb.on_start_proxy = [target_addr](ConnPtr stream, StartProxy, Context c) {
    return pipe_to(target_addr, std::move(stream), std::move(c));
  };
  auto client = Client::create(kId, tls, cb);
  if (auto r = client->start(kId, ":0", {"127.0.0.1:" + std::to_string(relay.listener->port())}); !r) {
    std::fprintf(stderr, "start: %s\n", r.error().text.c_str());
    return 1;
  }

  double through_tls = 0, through_quic = 0, direct = 0, first_tls = 0, first_quic = 0;
  int rc = 0;
  try {
    auto tcp_session = relay.get("tcp");
    auto quic_session = relay.get("quic");
    for (int round = 0; round < kRounds; ++round) {
      direct = std::max(direct, transfer(ctx, target, [&] { return open_direct(target_addr); }));
      through_tls = std::max(through_tls, transfer(ctx, target, [&] { return open_proxy(tcp_session); }));
      through_quic = std::max(through_quic, transfer(ctx, target, [&] { return open_proxy(quic_session); }));
    }
    first_tls = first_byte_us(ctx, target, tcp_session);
    first_quic = first_byte_us(ctx, target, quic_session);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench failed: %s\n", e.what());
    rc = 1;
  }
  client->stop();
  relay.listener->close();
  if (rc == 0) {
    std::printf("direct                   %8.1f MiB/s (64 MiB, best of %d)\n", direct, kRounds);
    std::printf("relay->client->target tls  %8.1f MiB/s\n", through_tls);
    std::printf("relay->client->target quic %8.1f MiB/s\n", through_quic);
    const double ratio = through_tls / direct;
    std::printf("tls : direct = %.2f (goal >= 0.40) %s; quic : direct = %.2f\n", ratio,
                ratio >= 0.4 ? "ok" : "BELOW GOAL", through_quic / direct);
    std::printf("StartProxy to first byte: tls %.0f us, quic %.0f us (median of %d)\n", first_tls, first_quic,
                kFirstByteRuns);
    rc = ratio >= 0.4 ? 0 : 1;
  }
  guard.reset();
  ctx.stop();
  for (auto& t : threads) t.join();
  return rc;
}

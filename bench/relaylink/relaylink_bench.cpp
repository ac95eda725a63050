// Throughput of the tunnel's carriers, all on loopback in one process:
//   tls          256 MiB written to our TLS connection, read by our TLS server
//   yamux/tls    the same through one yamux stream over that TLS
//   quic         the same through a quicConn (one QUIC stream)
//   yamux/quic   the same through one yamux stream over a quicConn
// Each side runs five rounds, alternating; the best round counts. The goal
// is yamux/tls at >= 0.6 of tls. Certificates are made with openssl first.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_certs.hpp"
#include "relaylink/proxy/mux.hpp"
#include "relaylink/proxy/quic.hpp"
#include "relaylink/proxy/tls.hpp"

namespace {

namespace asio = boost::asio;
using namespace relaylink::proxy;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kTotal = 256u << 20;
constexpr std::size_t kChunk = 256u << 10;
constexpr int kRounds = 5;

using relaylink::bench::make_certificates;
using relaylink::bench::slurp;

// Reads until `total` bytes came, then answers one byte.
asio::awaitable<bool> sink(ConnPtr conn, std::size_t total) {
  std::vector<std::byte> buf(kChunk);
  std::size_t got = 0;
  while (got < total) {
    auto n = co_await conn->read_some(buf);
    if (!n) co_return false;
    got += *n;
  }
  std::byte done{1};
  co_return bool(co_await conn->write(std::span(&done, 1)));
}

asio::awaitable<bool> source(ConnPtr conn, std::size_t total) {
  std::vector<std::byte> buf(kChunk, std::byte{0x5a});
  for (std::size_t sent = 0; sent < total; sent += buf.size())
    if (!co_await conn->write(buf)) co_return false;
  std::byte done{};
  co_return bool(co_await conn->read_some(std::span(&done, 1)));
}

struct Pair {
  ConnPtr client, server;
  std::function<void()> close;
};

template <class T>
T wait(asio::io_context& ctx, asio::awaitable<T> aw) {
  return asio::co_spawn(ctx, std::move(aw), asio::use_future).get();
}

asio::awaitable<Pair> tls_pair(asio::io_context& ctx, TlsConfig tls) {
  asio::ip::tcp::acceptor acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket a(ctx);
  co_await a.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  auto b = co_await acceptor.async_accept(asio::use_awaitable);
  auto server = asio::co_spawn(ctx, accept_tls(std::move(b), tls, std::chrono::seconds(10)), asio::use_future);
  auto client = co_await handshake_tls(std::move(a), tls, std::chrono::seconds(10));
  auto s = server.get();
  if (!client || !s) throw std::runtime_error("tls handshake failed");
  ConnPtr c = *client, sv = *s;
  co_return Pair{c, sv, [c, sv] { c->close(), sv->close(); }};
}

asio::awaitable<Pair> quic_pair(asio::io_context& ctx, TlsConfig tls) {
  auto listener = QuicListener::listen(ctx.get_executor(), "127.0.0.1:0", tls);
  if (!listener) throw std::runtime_error(listener.error().text);
  auto accepted = asio::co_spawn(ctx, (*listener)->accept(), asio::use_future);
  auto conn = co_await dial_quic(Context{}, "127.0.0.1:" + std::to_string((*listener)->port()), std::chrono::seconds(10), tls);
  if (!conn) throw std::runtime_error(conn.error().text);
  auto stream = co_await (*conn)->open_stream(Context{});
  std::byte hello{1};
  co_await (*stream)->write(std::span(&hello, 1));
  auto server_conn = accepted.get();
  if (!server_conn) throw std::runtime_error(server_conn.error().text);
  auto server_stream = co_await (*server_conn)->accept_stream(std::chrono::seconds(10));
  if (!server_stream) throw std::runtime_error(server_stream.error().text);
  co_await (*server_stream)->read_some(std::span(&hello, 1));
  (*listener)->close();
  ConnPtr c = *stream, sv = *server_stream;
  co_return Pair{c, sv, [c, sv] { c->close(), sv->close(); }};
}

// Wraps a carrier pair in yamux and returns one stream on each side.
asio::awaitable<Pair> over_yamux(Pair carrier) {
  auto client = mux::Session::client(carrier.client);
  auto server = mux::Session::server(carrier.server);
  auto cs = co_await client->open_stream();
  std::byte hello{1};
  co_await (*cs)->write(std::span(&hello, 1));
  auto ss = co_await server->accept_stream();
  co_await (*ss)->read_some(std::span(&hello, 1));
  ConnPtr c = *cs, sv = *ss;
  co_return Pair{c, sv, [client, server] { client->close(), server->close(); }};
}

double run(asio::io_context& ctx, Pair p) {
  const auto start = Clock::now();
  auto received = asio::co_spawn(ctx, sink(p.server, kTotal), asio::use_future);
  const bool sent = wait(ctx, source(p.client, kTotal));
  const bool got = received.get();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  p.close();
  if (!sent || !got) throw std::runtime_error("transfer failed");
  return double(kTotal) / (1 << 20) / secs;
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
  // As many threads as the library's own runtime has (2 to 4).
  const char* env = std::getenv("RELAYLINK_BENCH_THREADS");
  const int nthreads = env ? std::atoi(env) : std::clamp(int(std::thread::hardware_concurrency()), 2, 4);
  for (int i = 0; i < nthreads; ++i) threads.emplace_back([&] { ctx.run(); });

  double best[4] = {0, 0, 0, 0};
  const char* names[4] = {"tls", "yamux/tls", "quic", "yamux/quic"};
  try {
    for (int round = 0; round < kRounds; ++round) {
      best[0] = std::max(best[0], run(ctx, wait(ctx, tls_pair(ctx, tls))));
      best[1] = std::max(best[1], run(ctx, wait(ctx, over_yamux(wait(ctx, tls_pair(ctx, tls))))));
      best[2] = std::max(best[2], run(ctx, wait(ctx, quic_pair(ctx, tls))));
      best[3] = std::max(best[3], run(ctx, wait(ctx, over_yamux(wait(ctx, quic_pair(ctx, tls))))));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench failed: %s\n", e.what());
    guard.reset();
    ctx.stop();
    for (auto& t : threads) t.join();
    return 1;
  }
  for (int i = 0; i < 4; ++i) std::printf("%-11s %8.1f MiB/s (256 MiB, best of %d)\n", names[i], best[i], kRounds);
  const double ratio = best[1] / best[0];
  std::printf("yamux/tls : tls = %.2f (goal >= 0.60) %s\n", ratio, ratio >= 0.6 ? "ok" : "BELOW GOAL");
  std::printf("yamux/quic : quic = %.2f\n", best[3] / best[2]);
  guard.reset();
  ctx.stop();
  for (auto& t : threads) t.join();
  return ratio >= 0.6 ? 0 : 1;
}

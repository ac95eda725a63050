// Fan-out of "message.stream"-sized events from the event bus to 1, 4 and 16
// connected /ws clients over loopback, in events/s and latency (publish to
// receipt), next to a raw Beast WebSocket echo of the same frames in the same
// run (send to echo receipt), which is the floor one frame's trip costs here.
//
// Both measure sustained throughput without loss: the publisher (or each echo
// client) keeps at most kWindow events in flight, well inside the bus (256)
// and the per-client queue (64).
//
//   KALVEX_BENCH_THREADS   server threads (default 4), the same for both servers
//   KALVEX_BENCH_SECONDS   length of each run (default 3)
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/shutdown.hpp"
#include "kalvexcore-http/router.hpp"
#include "kalvexcore-http/server.hpp"
#include "kalvexcore-realtime/forwarder.hpp"
#include "kalvexcore-realtime/handler.hpp"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
using net::awaitable;
using net::use_awaitable;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace kalvex;

constexpr std::uint64_t kWindow = 32;
constexpr auto kTuple = net::as_tuple(use_awaitable);

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// What the conversation relay publishes for one streamed chunk of an answer.
realtime::WebSocketMessage stream_event(std::int64_t ts) {
  json data = json::object();
  data["conversation_id"] = "0190e5c8-7a1b-7c3d-8e4f-0123456789ab";
  data["msg_id"] = "0190e5c8-7a1c-7000-9a2b-3c4d5e6f7081";
  data["turn_id"] = "turn_1a2b3c4d";
  data["type"] = "content";
  data["data"] =
      "Here is the next part of the answer, streamed as the model writes it: a sentence or two of text, "
      "sometimes a line of code, sometimes a list item, rarely more than this.";
  data["ts"] = ts;
  return realtime::WebSocketMessage::create("message.stream", std::move(data));
}

// The send time that stream_event() put in the frame.
std::int64_t frame_ts(std::string_view frame) {
  const auto at = frame.find("\"ts\":");
  return at == std::string_view::npos ? 0 : std::atoll(frame.data() + at + 5);
}

struct ClientStats {
  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> connected{false};
  std::vector<std::uint32_t> latency_us;
};

struct Result {
  double events_per_s = 0;
  double deliveries_per_s = 0;
  double p50_us = 0;
  double p99_us = 0;
};

Result summarize(std::vector<std::unique_ptr<ClientStats>>& clients, std::uint64_t events, double seconds) {
  std::vector<std::uint32_t> all;
  std::uint64_t deliveries = 0;
  for (auto& c : clients) {
    all.insert(all.end(), c->latency_us.begin(), c->latency_us.end());
    deliveries += c->received.load();
  }
  Result r;
  r.events_per_s = static_cast<double>(events) / seconds;
  r.deliveries_per_s = static_cast<double>(deliveries) / seconds;
  if (!all.empty()) {
    std::sort(all.begin(), all.end());
    r.p50_us = all[all.size() / 2];
    r.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return r;
}

class ThreadPool {
 public:
  explicit ThreadPool(int n) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { ctx.run(); });
  }
  ~ThreadPool() { join(); }
  void join() {
    guard_.reset();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  net::io_context ctx;

 private:
  net::executor_work_guard<net::io_context::executor_type> guard_{ctx.get_executor()};
  std::vector<std::thread> threads_;
};

awaitable<void> open(bws::stream<beast::tcp_stream>& ws, tcp::endpoint ep, const char* path) {
  co_await ws.next_layer().async_connect(ep, use_awaitable);
  ws.next_layer().expires_never();
  ws.next_layer().socket().set_option(tcp::no_delay(true));
  co_await ws.async_handshake("127.0.0.1", path, use_awaitable);
}

// --- fan-out through the bus --------------------------------------------------

awaitable<void> fan_client(tcp::endpoint ep, ClientStats& st) {
  bws::stream<beast::tcp_stream> ws(co_await net::this_coro::executor);
  co_await open(ws, ep, "/ws");
  st.connected = true;
  beast::flat_buffer buf;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buf, kTuple);
    if (ec) break;
    const std::string frame = beast::buffers_to_string(buf.data());
    buf.consume(buf.size());
    st.latency_us.push_back(static_cast<std::uint32_t>((now_ns() - frame_ts(frame)) / 1000));
    st.received.fetch_add(1, std::memory_order_release);
  }
}

Result run_fan_out(int threads, int clients, int seconds) {
  ThreadPool server_pool(threads);
  auto bus = std::make_shared<realtime::BroadcastEventBus>();
  auto manager = std::make_shared<realtime::WebSocketManager>();
  realtime::WsHandlerState state{manager, std::make_shared<realtime::NoopMessageRouter>(),
                                 [](const http::Headers&) { return std::optional<std::string>("local"); },
                                 [](std::string_view) { return true; }};
  http::RouteGroup routes;
  routes.get("/ws", http::with_state(std::make_shared<realtime::WsHandlerState>(std::move(state)),
                                     realtime::ws_upgrade_handler));
  http::Server server(server_pool.ctx.get_executor(), http::Router::build(std::move(routes)).value());
  const auto bound = server.listen("127.0.0.1", 0).value();
  server.start();
  ShutdownSignal shutdown;
  realtime::spawn_event_forwarder(server_pool.ctx.get_executor(), *bus, manager, shutdown);

  ThreadPool client_pool(4);
  std::vector<std::unique_ptr<ClientStats>> stats;
  const tcp::endpoint ep(net::ip::make_address("127.0.0.1"), bound.port);
  for (int i = 0; i < clients; ++i) {
    stats.push_back(std::make_unique<ClientStats>());
    net::co_spawn(client_pool.ctx, fan_client(ep, *stats.back()), net::detached);
  }
  while (manager->client_count() < static_cast<std::size_t>(clients)) std::this_thread::yield();

  auto slowest = [&] {
    std::uint64_t m = UINT64_MAX;
    for (auto& s : stats) m = std::min(m, s->received.load(std::memory_order_acquire));
    return m;
  };
  std::uint64_t published = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    while (published - slowest() >= kWindow) std::this_thread::yield();
    bus->broadcast(stream_event(now_ns()));
    ++published;
  }
  while (slowest() < published && Clock::now() < end + std::chrono::seconds(5)) std::this_thread::yield();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  shutdown.trigger();
  net::co_spawn(server_pool.ctx, server.shutdown(), net::use_future).get();
  client_pool.join();
  server_pool.join();
  return summarize(stats, published, elapsed);
}

// --- raw Beast echo -------------------------------------------------------------

awaitable<void> echo_session(tcp::socket socket) {
  socket.set_option(tcp::no_delay(true));
  bws::stream<tcp::socket> ws(std::move(socket));
  auto [aec] = co_await ws.async_accept(kTuple);
  if (aec) co_return;
  beast::flat_buffer buf;
  for (;;) {
    auto [rec, n] = co_await ws.async_read(buf, kTuple);
    if (rec) co_return;
    ws.text(true);
    auto [wec, m] = co_await ws.async_write(buf.data(), kTuple);
    if (wec) co_return;
    buf.consume(buf.size());
  }
}

awaitable<void> echo_accept(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) co_return;
    net::co_spawn(acceptor.get_executor(), echo_session(std::move(socket)), net::detached);
  }
}

awaitable<void> echo_client(tcp::endpoint ep, ClientStats& st, std::atomic<bool>& stop) {
  bws::stream<beast::tcp_stream> ws(co_await net::this_coro::executor);
  co_await open(ws, ep, "/");
  st.connected = true;
  ws.text(true);
  std::uint64_t in_flight = 0;
  beast::flat_buffer buf;
  while (!stop.load() || in_flight > 0) {
    while (!stop.load() && in_flight < kWindow) {
      const std::string frame = realtime::write_envelope(stream_event(now_ns()));
      co_await ws.async_write(net::buffer(frame), use_awaitable);
      ++in_flight;
    }
    auto [ec, n] = co_await ws.async_read(buf, kTuple);
    if (ec) co_return;
    const std::string frame = beast::buffers_to_string(buf.data());
    buf.consume(buf.size());
    st.latency_us.push_back(static_cast<std::uint32_t>((now_ns() - frame_ts(frame)) / 1000));
    st.received.fetch_add(1, std::memory_order_release);
    --in_flight;
  }
  co_await ws.async_close(bws::close_code::normal, kTuple);
}

Result run_echo(int threads, int clients, int seconds) {
  ThreadPool server_pool(threads);
  tcp::acceptor acceptor(server_pool.ctx, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  net::co_spawn(server_pool.ctx, echo_accept(acceptor), net::detached);

  ThreadPool client_pool(4);
  std::vector<std::unique_ptr<ClientStats>> stats;
  std::atomic<bool> stop{false};
  const tcp::endpoint ep = acceptor.local_endpoint();
  for (int i = 0; i < clients; ++i) {
    stats.push_back(std::make_unique<ClientStats>());
    net::co_spawn(client_pool.ctx, echo_client(ep, *stats.back(), stop), net::detached);
  }
  for (auto& s : stats)
    while (!s->connected.load()) std::this_thread::yield();
  for (auto& s : stats) s->received = 0;  // count from the start only
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  client_pool.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  net::post(server_pool.ctx, [&] { acceptor.close(); });
  server_pool.join();
  std::uint64_t frames = 0;
  for (auto& s : stats) frames += s->received.load();
  // One "event" is one frame at each of the clients.
  return summarize(stats, frames / static_cast<std::uint64_t>(clients), elapsed);
}

}  // namespace

int main() {
  log::set_filter([](log::Level level, std::string_view) { return level >= log::Level::warn; });
  const int threads = env_int("KALVEX_BENCH_THREADS", 4);
  const int seconds = env_int("KALVEX_BENCH_SECONDS", 3);
  const std::size_t frame = realtime::write_envelope(stream_event(now_ns())).size();
  std::printf("\"message.stream\" frames of %zu bytes, %d server threads, %d s per run, window %llu events\n", frame,
              threads, seconds, static_cast<unsigned long long>(kWindow));
  std::printf("%-30s %7s %12s %14s %9s %9s\n", "path", "clients", "events/s", "deliveries/s", "p50", "p99");
  for (int clients : {1, 4, 16}) {
    const Result fan = run_fan_out(threads, clients, seconds);
    const Result echo = run_echo(threads, clients, seconds);
    std::printf("%-30s %7d %12.0f %14.0f %7.0fus %7.0fus\n", "bus -> /ws fan-out", clients, fan.events_per_s,
                fan.deliveries_per_s, fan.p50_us, fan.p99_us);
    std::printf("%-30s %7d %12.0f %14.0f %7.0fus %7.0fus   fan-out at %.0f%% of echo deliveries\n",
                "raw Beast echo (round trip)", clients, echo.events_per_s, echo.deliveries_per_s, echo.p50_us,
                echo.p99_us, echo.deliveries_per_s > 0 ? 100.0 * fan.deliveries_per_s / echo.deliveries_per_s : 0.0);
  }
  return 0;
}

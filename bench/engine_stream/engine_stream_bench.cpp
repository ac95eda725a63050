// Content events per second of one built-in engine turn: N streamed chat
// deltas from a local server through the provider, the engine's turn loop,
// the output sink and the agent's event broadcast to one subscriber, against
// libcurl reading the same SSE bytes from the same server, in the same run.
//
// Each side runs three times; the best time of each is reported. Our time
// runs from send_message to the subscriber's "finish"; libcurl's from the
// request to the end of the body. The subscriber counts the "content" events
// it received and the events the broadcast skipped because it lagged.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <curl/curl.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "kalvexcore-ai-agent/manager/kalvexng/agent.hpp"
#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/log.hpp"
#include "libcurl_read.hpp"
#include "support/node_peer.hpp"

namespace {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using kalvexcore_ai_agent::kalvexng::KalvexngAgentManager;
using kalvexcore_ai_agent::kalvexng::KalvexngResolvedConfig;
using K = kalvexcore_ai_agent::protocol::AgentStreamEventKind;

constexpr int kDeltas = 100000;

struct TurnCount {
  std::size_t content = 0;
  std::size_t skipped = 0;
  bool finished = false;
  double ms = 0;
  double cpu_ms = 0;  // of this process (its threads but not the server's), less noisy than `ms` in a VM
};

double process_cpu_ms() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// One engine agent on a fresh session; one turn, timed at the subscriber.
TurnCount ours(boost::asio::thread_pool& pool, const std::string& base, const fs::path& scratch, int run) {
  KalvexngResolvedConfig config;
  config.conversation_id = "bench-" + std::to_string(run);
  config.provider_id = "bench";
  config.provider = "openai";
  config.api_key = "bench";
  config.model = "m";
  config.base_url = base;
  config.api_path = "/chat/completions";
  config.session_mode = "yolo";
  config.session_dir = scratch / "sessions";
  const fs::path workspace = scratch / ("ws-" + std::to_string(run));
  fs::create_directories(workspace);

  auto made = boost::asio::co_spawn(
                  pool, KalvexngAgentManager::create(config.conversation_id, workspace.string(), config, std::nullopt),
                  boost::asio::use_future)
                  .get();
  if (!made) throw std::runtime_error("agent build failed: " + made.error().public_message());
  std::shared_ptr<KalvexngAgentManager> agent = std::move(*made);

  auto rx = agent->subscribe();
  auto counted = boost::asio::co_spawn(
      pool,
      [rx = std::move(rx)]() mutable -> awaitable<TurnCount> {
        TurnCount n;
        for (;;) {
          // As the conversation relay does: what is queued is taken without
          // a suspension; only an empty ring costs a wait.
          auto ev = rx.try_recv();
          if (!ev && ev.error().code == kalvex::ChannelErrc::empty) ev = co_await rx.async_recv();
          if (!ev) {
            if (ev.error().code == kalvex::ChannelErrc::lagged) {
              n.skipped += ev.error().skipped;
              continue;
            }
            co_return n;
          }
          if (ev->kind() == K::Content) ++n.content;
          if (ev->kind() == K::Finish || ev->kind() == K::Error) {
            n.finished = ev->kind() == K::Finish;
            co_return n;
          }
        }
      },
      boost::asio::use_future);

  kalvexcore_ai_agent::SendMessageData data;
  data.content = "stream";
  data.msg_id = "m" + std::to_string(run);
  const double cpu_start = process_cpu_ms();
  const auto start = std::chrono::steady_clock::now();
  auto sent = boost::asio::co_spawn(pool, agent->send_message(std::move(data)), boost::asio::use_future);
  TurnCount n = counted.get();
  n.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  n.cpu_ms = process_cpu_ms() - cpu_start;
  if (!sent.get()) throw std::runtime_error("the turn failed");
  return n;
}

}  // namespace

int main() {
  kalvex::log::set_filter([](kalvex::log::Level l, std::string_view) { return l >= kalvex::log::Level::error; });
  ::setenv("SHELL", "sh", 1);
  const fs::path scratch = fs::temp_directory_path() / ("engine-stream-bench-" + std::to_string(::getpid()));
  fs::create_directories(scratch);
  ::setenv("HOME", scratch.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (scratch / ".config").c_str(), 1);
  ::setenv("KALVEX_MEMORY_DIR", (scratch / "memory").c_str(), 1);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  int status = 0;
  {
    kalvex_test::NodePeer server(KALVEX_STREAM_SERVER, {std::to_string(kDeltas)});
    const std::string base = server.base() + "/v1";
    // Threads of the agent's context: KALVEX_BENCH_THREADS, else 2 (the subscriber beside the engine).
    const char* threads = std::getenv("KALVEX_BENCH_THREADS");
    boost::asio::thread_pool pool(threads ? std::max(1, std::atoi(threads)) : 2);
    double best_ours = 1e18, best_curl = 1e18, least_cpu = 1e18;
    TurnCount worst;
    for (int i = 0; i < 3; ++i) {
      const TurnCount n = ours(pool, base, scratch, i);
      if (!n.finished) throw std::runtime_error("no finish");
      if (n.content + n.skipped < static_cast<std::size_t>(kDeltas)) {
        std::fprintf(stderr, "ours: %zu content events + %zu skipped, want %d\n", n.content, n.skipped, kDeltas);
        status = 1;
      }
      best_ours = std::min(best_ours, n.ms);
      least_cpu = std::min(least_cpu, n.cpu_ms);
      worst.skipped = std::max(worst.skipped, n.skipped);
      const auto [events, ms] = engine_stream_bench::curl_read(base + "/chat/completions");
      if (events != static_cast<std::size_t>(kDeltas) + 2) throw std::runtime_error("curl: wrong event count");
      best_curl = std::min(best_curl, ms);
    }
    pool.join();
    std::printf("chat deltas: %d per turn; most events skipped by a lagging subscriber: %zu\n", kDeltas, worst.skipped);
    std::printf("engine turn %8.1f ms  %10.0f content events/s  (CPU of the turn's process: %.1f ms)\n", best_ours,
                kDeltas / best_ours * 1000, least_cpu);
    std::printf("libcurl     %8.1f ms  %10.0f events/s\n", best_curl, kDeltas / best_curl * 1000);
    std::printf("ratio (engine/libcurl throughput): %.3fx (goal >= 0.5x)\n", best_curl / best_ours);
  }
  curl_global_cleanup();
  kalvex::shutdown_blocking_pool();
  fs::remove_all(scratch);
  return status;
}

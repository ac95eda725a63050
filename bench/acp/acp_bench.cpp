// Session updates per second through our reader and translation, against the
// same bytes piped through `cat` and read raw, in the same run.
//
// A fake agent writes N pre-built "session/update" frames (text chunks of a
// typical streamed answer) before it answers "session/new"; we time from
// sending "session/new" until its answer, by which time every frame has been
// parsed, read as ACP, copied to the notification queue, translated and
// broadcast to a subscriber. The baseline reads the same file through a pipe
// from `cat` without looking at it: the cost of moving the bytes alone.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kalvexcore-ai-agent/capability/cli_process.hpp"
#include "kalvexcore-ai-agent/protocol/acp.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-runtime/spawn.hpp"
#include "../support/rate_comparison.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace kalvexcore_ai_agent;
using Clock = std::chrono::steady_clock;

constexpr int kFrames = 100000;

const fs::path& frames_file() {
  static const fs::path path = [] {
    const fs::path p = fs::temp_directory_path() / "kalvex-acp-bench-frames.ndjson";
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    for (int i = 0; i < kFrames; ++i) {
      f << R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"bench","update":{)"
        << R"("sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Chunk )" << i
        << R"( of a streamed answer, about as long as a model's token group."}}}})" << '\n';
    }
    return p;
  }();
  return path;
}

template <class F>
double run_io(F body) {
  asio::io_context ctx;
  double seconds = 0;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> { seconds = co_await body(); }, asio::detached);
  std::thread helper([&] { ctx.run(); });
  ctx.run();
  helper.join();
  return seconds;
}

asio::awaitable<double> acp_stream_once() {
  CommandSpec spec{"python3", {KALVEX_ACP_BENCH_AGENT, frames_file().string()}, {}, std::nullopt};
  auto process = co_await CliAgentProcess::spawn_for_sdk(std::move(spec));
  if (!process) throw std::runtime_error(process.error().to_string());
  AgentRuntime hub("bench", "/tmp", kAcpEventCapacity);
  auto [notes_tx, notes_rx] = kalvex::Mpsc<acp::SessionNotification>::make(protocol::kNotificationQueueCapacity);
  auto [perm_tx, perm_rx] = kalvex::Mpsc<protocol::PermissionRequest>::make(protocol::kPermissionQueueCapacity);
  // The consumers a real agent has: the session tracker and one relay.
  std::atomic<int> received{0};
  auto events = hub.subscribe();
  auto relay = [&]() -> asio::awaitable<void> {
    while (true) {
      auto e = co_await events.async_recv();
      if (!e && e.error().code != kalvex::ChannelErrc::lagged) co_return;
      if (e) ++received;
    }
  };
  auto tracker = [&]() -> asio::awaitable<void> {
    while (co_await notes_rx.async_recv()) {
    }
  };
  const auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, relay(), asio::detached);
  asio::co_spawn(ex, tracker(), asio::detached);

  auto stdio = (*process)->take_stdio();
  auto client = co_await protocol::AcpProtocol::connect(std::move(stdio->first), std::move(stdio->second),
                                                        hub.sender(), std::move(notes_tx), std::move(perm_tx));
  if (!client) throw std::runtime_error(client.error().to_string());
  std::optional<protocol::AcpProtocol> connected(std::move(*client));
  acp::NewSessionRequest request;
  request.cwd = "/tmp";
  const auto start = Clock::now();
  auto session = co_await connected->new_session(std::move(request));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!session) throw std::runtime_error(session.error().to_string());
  connected.reset();
  co_await (*process)->kill(std::chrono::milliseconds(500));
  hub.sender().close();
  notes_rx.close();
  co_return seconds;
}

asio::awaitable<double> cat_once() {
  kalvexcore_runtime::spawn::Builder b("cat");
  b.arg(frames_file().string());
  b.stdout_mode(kalvexcore_runtime::spawn::Stdio::Piped);
  const auto start = Clock::now();
  auto child = std::move(b).spawn(co_await asio::this_coro::executor);
  auto out = child->take_stdout();
  std::vector<char> buf(64 * 1024);
  std::size_t lines = 0;
  while (true) {
    boost::system::error_code ec;
    const std::size_t n = co_await out->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    for (std::size_t i = 0; i < n; ++i) lines += buf[i] == '\n';
    if (ec) break;
  }
  co_await child->wait();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (lines != static_cast<std::size_t>(kFrames)) throw std::runtime_error("cat lost lines");
  co_return seconds;
}

void BM_AcpSessionUpdates(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(run_io(acp_stream_once));
  state.SetItemsProcessed(state.iterations() * kFrames);
  state.counters["updates_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * kFrames),
                                                       benchmark::Counter::kIsRate);
}

void BM_CatSameBytes(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(run_io(cat_once));
  state.SetItemsProcessed(state.iterations() * kFrames);
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * kFrames),
                                                      benchmark::Counter::kIsRate);
}

BENCHMARK(BM_AcpSessionUpdates)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CatSameBytes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  const int status = kalvex::bench::run_rate_comparison(
      argc, argv,
      {"BM_AcpSessionUpdates", "BM_CatSameBytes", kFrames,
       "session updates through reader and translation: %.0f/s; cat through a pipe: %.0f/s; ratio %.3f\n"});
  std::error_code ec;
  fs::remove(frames_file(), ec);
  return status;
}

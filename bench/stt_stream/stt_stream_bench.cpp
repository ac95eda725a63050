// Live speech relay throughput: one session of 3,200-byte audio frames (100 ms
// of 16 kHz PCM) through the built server's GET /api/stt/stream to a
// Deepgram-like `ws` service, next to the same client (this package's
// WebSocket client) sending the same frames to that service directly, in the
// same run. A session: start, ready, the frames, stop, then the service's final
// count of frames received and the end. Goal: the relay at least 0.5 of the
// direct frames/s.
//
//   KALVEX_BENCH_FRAMES   frames per session (default 2,000)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../support/bench_server.hpp"
#include "../support/rate_comparison.hpp"
#include "kalvexcore-common/json.hpp"
#include "kalvexcore-http/ws_client.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using kalvex::http::WsMessage;

const int kFrames = kalvex::bench::env_int("KALVEX_BENCH_FRAMES", 2000);
constexpr std::size_t kFrameBytes = 3200;

// The scripted service (tests/live_fake.cjs), counting frames quietly and
// answering CloseStream with that count as a final transcript.
class SpeechFake {
 public:
  SpeechFake() {
    const std::string deps = std::string("'") + KALVEX_NODE_TEST_DEPS + "' '" + KALVEX_BENCH_BUILD_DIR + "' >/dev/null";
    if (std::system(deps.c_str()) != 0) throw std::runtime_error("cannot install the ws package");
    const std::string options =
        R"({"quiet":true,"on":{"text:CloseStream":[{"send":{"type":"Results","is_final":true,)"
        R"("channel":{"alternatives":[{"transcript":"$count"}]}}},{"close":[1000,""]}]}})";
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    int life[2];
    if (::pipe(life) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, life[0], 0);
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) env_s.emplace_back(*e);
    env_s.push_back(std::string("NODE_PATH=") + KALVEX_BENCH_BUILD_DIR + "/node-tests/node_modules");
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args{"node", KALVEX_LIVE_FAKE, options};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), envp.data()) != 0)
      throw std::runtime_error("cannot start node");
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(life[0]);
    life_fd_ = life[1];
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    if (!line.starts_with("PORT ")) throw std::runtime_error("the fake did not start: " + line);
    port_ = std::stoi(line.substr(5));
  }
  ~SpeechFake() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    ::close(life_fd_);
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int life_fd_ = -1;
  int port_ = 0;
};

struct Fixture {
  fs::path dir = fs::temp_directory_path() / ("kalvexcore-stt-stream-bench-" + std::to_string(::getpid()));
  SpeechFake fake;
  std::unique_ptr<kalvex::bench::Server> server;
  net::io_context ioc;
  std::thread thread;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;

  Fixture() {
    fs::create_directories(dir);
    server = std::make_unique<kalvex::bench::Server>(KALVEX_SERVER_BINARY, dir / "data");
    const kalvex::json settings = {
        {"tools.speechToText",
         {{"enabled", true},
          {"provider", "deepgram"},
          {"deepgram", {{"api_key", "bench"}, {"model", "nova-2"}, {"base_url", base()}}}}}};
    for (int i = 0; i < 600; ++i) {
      if (kalvex::bench::call(server->port(), "PUT", "/api/settings/client", settings.dump()).status == 200) break;
      ::usleep(50'000);
    }
    work.emplace(ioc.get_executor());
    thread = std::thread([this] { ioc.run(); });
  }
  ~Fixture() {
    work.reset();
    thread.join();
    server.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(fake.port()); }
  template <class T>
  T run(net::awaitable<T> aw) {
    return net::co_spawn(ioc, std::move(aw), net::use_future).get();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Sends the frames and the end, then reads to the final count; false on any
// surprise.
net::awaitable<bool> one_session(std::string url, bool relay) {
  auto c = co_await kalvex::http::WsClientConnection::connect(std::move(url));
  if (!c) co_return false;
  if (relay) {
    co_await c->send_text(R"({"type":"start","format":"pcm16","sampleRate":16000,"channels":1})");
    WsMessage ready = co_await c->receive();
    if (ready.data != R"({"type":"ready"})") co_return false;
  }
  const std::string frame(kFrameBytes, '\x11');
  for (int i = 0; i < kFrames; ++i)
    if (!co_await c->send_binary(frame)) co_return false;
  co_await c->send_text(relay ? R"({"type":"stop"})" : R"({"type":"CloseStream"})");
  bool counted = false;
  const std::string expected = std::to_string(kFrames);
  for (;;) {
    WsMessage m = co_await c->receive();
    if (m.kind != WsMessage::Kind::text) break;
    if (m.data.find('"' + expected + '"') != std::string::npos) counted = true;
  }
  co_return counted;
}

void run_sessions(benchmark::State& state, bool relay) {
  auto& f = fixture();
  const std::string url = relay ? "ws://127.0.0.1:" + std::to_string(f.server->port()) + "/api/stt/stream"
                                : "ws://127.0.0.1:" + std::to_string(f.fake.port()) +
                                      "/v1/listen?encoding=linear16&sample_rate=16000&channels=1";
  for (auto _ : state) {
    if (!f.run(one_session(url, relay))) {
      state.SkipWithError("a session did not deliver every frame");
      return;
    }
  }
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kFrames, benchmark::Counter::kIsRate);
}

void BM_FramesThroughRelay(benchmark::State& state) { run_sessions(state, true); }
void BM_FramesDirect(benchmark::State& state) { run_sessions(state, false); }
BENCHMARK(BM_FramesThroughRelay)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_FramesDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
  kalvex::bench::RateComparison c{"BM_FramesThroughRelay", "BM_FramesDirect", static_cast<double>(kFrames),
                                  "relay %.0f frames/s vs direct %.0f frames/s; ratio %.3f (goal >= 0.5)\n"};
  return kalvex::bench::run_rate_comparison(argc, argv, c);
}

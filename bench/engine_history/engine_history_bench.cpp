// The cost of one engine turn as its conversation grows: 600 turns of one
// conversation through the real provider (OpenAI chat form, the server's
// defaults) against a loopback vendor that answers each with 20 deltas, the
// session on disk. Prints the wall time and the CPU time of turns around 20
// and around 600, and their ratio (goal: turn 600 within 1.2x of turn 20).
// Also the first turn of a conversation. The same source builds against an
// older tree, so the figure can be printed beside the build before a change.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kalvex-agent/bootstrap.hpp"
#include "kalvex-agent/engine.hpp"
#include "kalvex-providers/provider.hpp"
#include "kalvexcore-common/blocking.hpp"

#include "../support/null_output.hpp"
#include "../support/run_on_context.hpp"

namespace {

using kalvex_bench::NullOutput;
using kalvex_bench::run;

namespace fs = std::filesystem;
using namespace kalvex_agent;
using boost::asio::awaitable;

constexpr int kTurns = 600;

double thread_cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double process_cpu_ms() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

// A vendor on one thread: each connection gets one streamed chat answer of
// 20 deltas, then is closed. Its own CPU time is kept apart.
class LoopbackVendor {
 public:
  LoopbackVendor() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    std::string body;
    for (int i = 0; i < 20; ++i) {
      body += "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"word" + std::to_string(i) + " \"}}]}\n\n";
    }
    body += "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n";
    body += "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":1000,\"completion_tokens\":20}}\n\n";
    body += "data: [DONE]\n\n";
    answer_ = "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nconnection: close\r\ncontent-length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body;
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackVendor() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  int port() const { return port_; }
  double cpu_ms() const { return cpu_ms_.load(); }
  std::size_t last_request_bytes() const { return last_bytes_.load(); }

 private:
  void serve() {
    while (!stop_) {
      const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string in;
      char buf[65536];
      std::size_t need = std::string::npos;
      while (need == std::string::npos || in.size() < need) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
        if (need == std::string::npos) {
          const auto end = in.find("\r\n\r\n");
          if (end == std::string::npos) continue;
          std::string head = in.substr(0, end);
          for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          const auto at = head.find("content-length:");
          need = end + 4 + (at == std::string::npos ? 0 : std::strtoull(head.c_str() + at + 15, nullptr, 10));
        }
      }
      last_bytes_ = in.size();
      std::size_t done = 0;
      while (done < answer_.size()) {
        const ssize_t n = ::write(c, answer_.data() + done, answer_.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(c);
      cpu_ms_ = thread_cpu_ms();
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::string answer_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<double> cpu_ms_{0};
  std::atomic<std::size_t> last_bytes_{0};
};

struct Sample {
  double wall_ms;
  double cpu_ms;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// No compaction: the history only grows.
kalvex_config::Config bench_config(const LoopbackVendor& vendor, const fs::path& sessions) {
  kalvex_config::Config config;
  config.provider_kind = kalvex_config::ProviderKind::OpenAi;
  config.base_url = "http://127.0.0.1:" + std::to_string(vendor.port()) + "/v1";
  config.api_key = "bench-key";
  config.model = "bench-model";
  config.compat = kalvex_config::ProviderCompat::openai_defaults();
  config.session.enabled = true;
  config.session.directory = sessions.string();
  config.compact.context_window = 1'000'000'000;
  return config;
}

// New conversations in one workspace (nested four folders deep, with 20
// skill folders as the server links them): each one bootstraps an engine,
// starts its session and runs its first turn. Prints the first one and the
// median of the next `count`; with KALVEX_BENCH_FIRST_ONLY set, only this
// runs (for strace -c -f: the calls of `count` + 1 first turns).
int first_turns(const LoopbackVendor& vendor, int count) {
  std::random_device rd;
  const fs::path dir = fs::temp_directory_path() / ("kalvex-first-bench-" + std::to_string(rd()));
  const fs::path workspace = dir / "home" / "work" / "projects" / "app";
  for (int i = 0; i < 20; ++i) {
    const fs::path skill = workspace / ".kalvex" / "skills" / ("skill-" + std::to_string(i));
    fs::create_directories(skill);
    std::FILE* f = std::fopen((skill / "SKILL.md").c_str(), "w");
    std::fprintf(f, "---\nname: skill-%d\ndescription: Does thing %d well\nallowed-tools: [Read, Grep]\n---\n", i, i);
    for (int line = 0; line < 60; ++line) std::fprintf(f, "Step %d of skill %d: do the part carefully.\n", line, i);
    std::fclose(f);
  }
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "home" / ".config").c_str(), 1);
  boost::asio::io_context ctx;
  std::vector<Sample> samples;
  for (int n = 0; n <= count; ++n) {
    const double cpu0 = process_cpu_ms() - vendor.cpu_ms();
    const auto t0 = std::chrono::steady_clock::now();
    const auto bootstrap = [&]() -> awaitable<std::optional<BuiltEngine>> {
      auto b = co_await AgentBootstrap(bench_config(vendor, dir / "sessions"), workspace, std::make_shared<NullOutput>()).build();
      if (!b) co_return std::nullopt;
      co_return std::move(*b);
    };
    auto built = run(ctx, bootstrap());
    if (!built) {
      std::fprintf(stderr, "bootstrap failed\n");
      return 1;
    }
    auto engine = std::move(built->engine);
    auto started = run(ctx, engine.init_session("openai", workspace.string(), "conv-" + std::to_string(n)));
    auto result = run(ctx, engine.run("Hello, first question", "first"));
    if (!started || !result) {
      std::fprintf(stderr, "first turn failed\n");
      return 1;
    }
    samples.push_back({std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count(),
                       process_cpu_ms() - vendor.cpu_ms() - cpu0});
  }
  std::vector<double> wall, cpu;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    wall.push_back(samples[i].wall_ms);
    cpu.push_back(samples[i].cpu_ms);
  }
  std::printf("  new conversation, bootstrap + first turn (20 workspace skills):\n");
  std::printf("    first of the process %8.3f ms wall %8.3f ms CPU\n", samples[0].wall_ms, samples[0].cpu_ms);
  std::printf("    p50 of the next %d   %8.3f ms wall %8.3f ms CPU\n", count, median(wall), median(cpu));
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

}  // namespace

int main() {
  LoopbackVendor vendor;
  if (const char* only = std::getenv("KALVEX_BENCH_FIRST_ONLY")) {
    const int rc = first_turns(vendor, std::atoi(only) > 0 ? std::atoi(only) : 20);
    kalvex::shutdown_blocking_pool();
    return rc;
  }
  std::random_device rd;
  const fs::path dir = fs::temp_directory_path() / ("kalvex-history-bench-" + std::to_string(rd()));
  const auto config = bench_config(vendor, dir);
  boost::asio::io_context ctx;
  auto provider = kalvex_providers::create_provider(config);
  auto engine = AgentEngine::new_with_provider_and_env(provider, config, {}, std::make_shared<NullOutput>(), dir, {});
  auto started = run(ctx, engine.init_session("openai", dir.string(), std::string("bench")));
  if (!started) {
    std::fprintf(stderr, "session: %s\n", started.error().message.c_str());
    return 1;
  }
  std::vector<Sample> samples;
  std::vector<std::size_t> request_bytes;
  for (int turn = 1; turn <= kTurns; ++turn) {
    const double cpu0 = process_cpu_ms() - vendor.cpu_ms();
    const auto t0 = std::chrono::steady_clock::now();
    auto result = run(ctx, engine.run("Question number " + std::to_string(turn) + ": what comes next in the list?",
                                      "msg-" + std::to_string(turn)));
    const auto t1 = std::chrono::steady_clock::now();
    if (!result) {
      std::fprintf(stderr, "turn %d failed: %s\n", turn, result.error().display().c_str());
      return 1;
    }
    samples.push_back({std::chrono::duration<double, std::milli>(t1 - t0).count(),
                       process_cpu_ms() - vendor.cpu_ms() - cpu0});
    request_bytes.push_back(vendor.last_request_bytes());
  }
  const auto window = [&](int centre) {
    std::vector<double> wall, cpu;
    for (int t = centre - 10; t < centre + 10 && t <= kTurns; ++t) {
      wall.push_back(samples[static_cast<std::size_t>(t - 1)].wall_ms);
      cpu.push_back(samples[static_cast<std::size_t>(t - 1)].cpu_ms);
    }
    return std::pair{median(wall), median(cpu)};
  };
  const auto [w20, c20] = window(20);
  const auto [w600, c600] = window(kTurns - 9);
  const auto bytes = fs::file_size(dir / "sessions" / "bench" / "state.json");
  std::printf("engine_history: %d turns of one conversation, 20 deltas each, request %zu -> %zu bytes, state.json %.1f KiB\n",
              kTurns, request_bytes[19], request_bytes.back(), static_cast<double>(bytes) / 1024.0);
  std::printf("  first turn          %8.3f ms wall %8.3f ms CPU\n", samples[0].wall_ms, samples[0].cpu_ms);
  std::printf("  turn 20 (p50 11-30) %8.3f ms wall %8.3f ms CPU\n", w20, c20);
  std::printf("  turn 600 (p50 581-600) %5.3f ms wall %8.3f ms CPU\n", w600, c600);
  std::printf("  ratio 600/20        %8.2f wall %8.2f CPU (goal <= 1.20)\n", w600 / w20, c600 / c20);
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (first_turns(vendor, 20) != 0) return 1;
  kalvex::shutdown_blocking_pool();
  return 0;
}

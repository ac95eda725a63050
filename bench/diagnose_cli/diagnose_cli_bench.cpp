// `kalvexcore diagnose logs tail` (80 lines, errors only) on a 100 MB log
// that the page cache holds, against `wc -l` of the same file, each the
// median of 20 runs in the same run: the tail should cost a small multiple of
// one pass over the bytes. Beside it, `diagnose health` against a live local
// server, against `curl -s` of /health. SHELL is unset in every run.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::vector<std::string> base_environment() {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    if (kv.rfind("SHELL=", 0) == 0 || kv.rfind("KALVEX_", 0) == 0) continue;
    out.push_back(std::move(kv));
  }
  out.push_back("KALVEX_NODE_DIST_MIRROR=http://127.0.0.1:9");
  return out;
}

pid_t spawn(std::vector<std::string> args, std::vector<std::string> env, const std::string& stdin_path, int out_fd) {
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, stdin_path.empty() ? "/dev/null" : stdin_path.c_str(), O_RDONLY, 0);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) throw std::runtime_error("spawn");
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

double median_ms(const std::vector<std::string>& args, const std::vector<std::string>& env,
                 const std::string& stdin_path, int runs) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    const pid_t pid = spawn(args, env, stdin_path, -1);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("non-zero exit: " + args[0]);
    t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::nth_element(t.begin(), t.begin() + runs / 2, t.end());
  return t[runs / 2];
}

fs::path scratch(const char* tag) {
  std::random_device rd;
  auto p = fs::temp_directory_path() / ("kalvexcore-bench-" + std::string(tag) + "-" + std::to_string(rd()));
  fs::create_directories(p);
  return p;
}

void BM_LogTailAgainstWc(benchmark::State& state) {
  const fs::path dir = scratch("diagnose");
  const fs::path day = dir / "logs" / "2026" / "12" / "19";
  fs::create_directories(day);
  const fs::path log = day / "2026-12-19.kalvexcore.log";
  {
    std::ofstream out(log, std::ios::binary);
    std::string info = R"({"timestamp":"2026-12-19T10:00:00.000000Z","level":"INFO","fields":{"message":"request served",)"
                       R"("path":"/api/conversations","status":200},"target":"kalvexcore::http"})";
    std::string error = R"({"timestamp":"2026-12-19T10:00:00.000000Z","level":"ERROR","fields":{"message":"turn failed",)"
                        R"("error":"vendor answered 500"},"target":"kalvexcore::conversation"})";
    std::size_t written = 0, n = 0;
    while (written < 100u * 1024 * 1024) {
      const std::string& line = (++n % 50 == 0) ? error : info;
      out << line << '\n';
      written += line.size() + 1;
    }
  }
  const fs::path input = dir / "input.json";
  std::ofstream(input) << R"({"log_dir":")" << (dir / "logs").string() << R"(","lines":80,"errors_only":true})";
  const auto env = base_environment();
  const std::vector<std::string> tail{KALVEX_SERVER_BINARY, "diagnose", "logs", "tail"};
  const std::vector<std::string> wc{"wc", "-l", log.string()};
  (void)median_ms(wc, env, "", 3);  // into the page cache
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    theirs = median_ms(wc, env, "", 20);
    ours = median_ms(tail, env, input.string(), 20);
  }
  state.counters["tail_median_ms"] = ours;
  state.counters["wc_median_ms"] = theirs;
  state.counters["ratio"] = ours / theirs;
  std::error_code ec;
  fs::remove_all(dir, ec);
}

void BM_HealthAgainstCurl(benchmark::State& state) {
  const fs::path dir = scratch("diagnose-health");
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t server =
      spawn({KALVEX_SERVER_BINARY, "--local", "--port", "0", "--data-dir", (dir / "data").string()}, base_environment(),
            "", out[1]);
  ::close(out[1]);
  std::string buf;
  int port = 0;
  while (port == 0) {
    const auto at = buf.find("KALVEXCORE_LISTENING ");
    if (at != std::string::npos && buf.find('\n', at) != std::string::npos) {
      port = std::stoi(buf.substr(buf.find("\"port\":", at) + 7));
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) throw std::runtime_error("no announcement");
    char chunk[4096];
    const ssize_t n = ::read(out[0], chunk, sizeof chunk);
    if (n <= 0) throw std::runtime_error("server ended");
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto env = base_environment();
  env.push_back("KALVEX_BASE_URL=" + base);
  env.push_back("KALVEX_CONVERSATION_ID=bench-conversation");
  env.push_back("KALVEX_USER_ID=bench-user");
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    theirs = median_ms({"curl", "-s", base + "/health"}, env, "", 50);
    ours = median_ms({KALVEX_SERVER_BINARY, "diagnose", "health"}, env, "", 50);
  }
  state.counters["health_median_ms"] = ours;
  state.counters["curl_median_ms"] = theirs;
  state.counters["ratio"] = ours / theirs;
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  ::close(out[0]);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

BENCHMARK(BM_LogTailAgainstWc)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HealthAgainstCurl)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

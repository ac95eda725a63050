// Exec-to-exit of `kalvexcore config settings get` against a live local
// server, against `curl -s` of the same request with the same headers, both
// median of 100 runs in the same run. SHELL is unset so no login-shell probe
// runs in either. The ratio is what the command costs beyond one request.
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

pid_t spawn(const std::vector<std::string>& args, std::vector<std::string> env, int out_fd) {
  std::vector<char*> argv, envp;
  for (auto& a : const_cast<std::vector<std::string>&>(args)) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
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

class LocalServer {
 public:
  LocalServer() {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("kalvexcore-bench-config-" + std::to_string(rd()));
    fs::create_directories(dir_);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = spawn({KALVEX_SERVER_BINARY, "--local", "--port", "0", "--data-dir", (dir_ / "data").string()},
                 base_environment(), out[1]);
    ::close(out[1]);
    std::string buf;
    for (;;) {
      const auto at = buf.find("KALVEXCORE_LISTENING ");
      if (at != std::string::npos && buf.find('\n', at) != std::string::npos) {
        port_ = std::stoi(buf.substr(buf.find("\"port\":", at) + 7));
        break;
      }
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) throw std::runtime_error("no announcement");
      char chunk[4096];
      const ssize_t n = ::read(out[0], chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("server ended");
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    out_ = out[0];
  }
  ~LocalServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    ::close(out_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
};

double run_ms(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  const auto start = Clock::now();
  const pid_t pid = spawn(args, env, -1);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("non-zero exit: " + args[0]);
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median_ms(const std::vector<std::string>& args, const std::vector<std::string>& env, int runs) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) t.push_back(run_ms(args, env));
  std::nth_element(t.begin(), t.begin() + runs / 2, t.end());
  return t[runs / 2];
}

void BM_ConfigSettingsGetAgainstCurl(benchmark::State& state) {
  LocalServer server;
  auto env = base_environment();
  env.push_back("KALVEX_BASE_URL=" + server.base());
  env.push_back("KALVEX_CONVERSATION_ID=bench-conversation");
  env.push_back("KALVEX_USER_ID=bench-user");
  const std::vector<std::string> config{KALVEX_SERVER_BINARY, "config", "settings", "get"};
  const std::vector<std::string> curl{"curl",
                                      "-s",
                                      "-H",
                                      "content-type: application/json",
                                      "-H",
                                      "x-kalvexcore-conversation-id: bench-conversation",
                                      "-H",
                                      "x-kalvexcore-user-id: bench-user",
                                      server.base() + "/api/settings"};
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    theirs = median_ms(curl, env, 100);
    ours = median_ms(config, env, 100);
  }
  state.counters["config_median_ms"] = ours;
  state.counters["curl_median_ms"] = theirs;
  state.counters["ratio"] = ours / theirs;
}

}  // namespace

BENCHMARK(BM_ConfigSettingsGetAgainstCurl)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

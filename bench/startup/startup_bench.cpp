// The server as the desktop application sees it: time from process start to
// the KALVEXCORE_LISTENING line and to the first answer of GET /health, on an
// empty and on an already migrated data directory; resident memory once idle;
// and time from SIGTERM to exit. Each iteration starts a fresh process.
//
// The managed runtime's download source is pointed at a refusing address so
// that the background preparation fails at once instead of fetching Node.js.
// SHELL is removed, so the figures are the server's own: the login-shell
// probe that widens PATH before start-up costs whatever the user's shell
// profile costs (one benchmark runs it with /bin/sh to show its floor).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path fresh_dir(const char* tag) {
  std::random_device rd;
  auto p = fs::temp_directory_path() / ("kalvexcore-bench-" + std::string(tag) + "-" + std::to_string(rd()));
  fs::create_directories(p);
  return p;
}

class Server {
 public:
  explicit Server(const fs::path& data, const char* shell = nullptr) {
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv(*e);
      if (kv.rfind("KALVEX_NODE_DIST_MIRROR=", 0) == 0 || kv.rfind("NO_COLOR=", 0) == 0 || kv.rfind("SHELL=", 0) == 0)
        continue;
      env_strings.push_back(kv);
    }
    env_strings.push_back("KALVEX_NODE_DIST_MIRROR=http://127.0.0.1:9");
    env_strings.push_back("NO_COLOR=1");
    if (shell != nullptr) env_strings.push_back(std::string("SHELL=") + shell);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args{KALVEX_SERVER_BINARY, "--port", "0", "--data-dir", data.string()};
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    started_ = Clock::now();
    if (::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    out_ = out[0];
  }
  ~Server() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }

  Clock::time_point started() const { return started_; }

  // Reads standard output until a line starts with prefix; the line.
  std::string wait_line(std::string_view prefix) {
    for (;;) {
      for (auto nl = buf_.find('\n', scanned_); nl != std::string::npos; nl = buf_.find('\n', scanned_)) {
        std::string line = buf_.substr(scanned_, nl - scanned_);
        scanned_ = nl + 1;
        if (line.rfind(prefix, 0) == 0) return line;
      }
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) throw std::runtime_error("no output");
      char chunk[8192];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("output ended before: " + std::string(prefix));
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  std::uint16_t port() {
    const auto line = wait_line("KALVEXCORE_LISTENING ");
    return static_cast<std::uint16_t>(std::stoul(line.substr(line.find("\"port\":") + 7)));
  }

  // Waits until SIGINT and SIGTERM are caught, i.e. serving has begun.
  void wait_serving() {
    const unsigned long long want = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
    for (;;) {
      std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigCgt:", 0) == 0 && (std::stoull(line.substr(7), nullptr, 16) & want) == want) return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  long rss_kib() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  }

  // Sends SIGTERM and reaps; the exit status.
  int terminate() {
    ::kill(pid_, SIGTERM);
    int ws = 0;
    ::waitpid(pid_, &ws, 0);
    pid_ = -1;
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
  std::size_t scanned_ = 0;
  Clock::time_point started_;
};

// One GET /health; the status code of the answer.
int get_health(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  const std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  char buf[64] = {};
  const ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
  ::close(fd);
  if (n < 12) return -1;
  return std::atoi(buf + 9);
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

const fs::path& migrated_dir() {
  static const fs::path dir = [] {
    auto d = fresh_dir("migrated");
    Server s(d);
    s.port();
    s.wait_serving();
    s.terminate();
    return d;
  }();
  return dir;
}

void announce(benchmark::State& state, bool migrated, const char* shell = nullptr) {
  for (auto _ : state) {
    const auto dir = migrated ? migrated_dir() : fresh_dir("empty");
    Server s(dir, shell);
    s.port();
    state.SetIterationTime(ms_since(s.started()) / 1000.0);
    s.wait_serving();
    s.terminate();
    if (!migrated) fs::remove_all(dir);
  }
}

void first_health(benchmark::State& state, bool migrated) {
  int status = 0;
  for (auto _ : state) {
    const auto dir = migrated ? migrated_dir() : fresh_dir("empty");
    Server s(dir);
    status = get_health(s.port());
    state.SetIterationTime(ms_since(s.started()) / 1000.0);
    s.wait_serving();
    s.terminate();
    if (!migrated) fs::remove_all(dir);
  }
  state.counters["http_status"] = status;
}

void BM_StartToAnnouncement_EmptyDataDir(benchmark::State& state) { announce(state, false); }
void BM_StartToAnnouncement_MigratedDataDir(benchmark::State& state) { announce(state, true); }
void BM_StartToAnnouncement_MigratedDataDir_ShLoginProbe(benchmark::State& state) { announce(state, true, "/bin/sh"); }
void BM_StartToFirstHealth_EmptyDataDir(benchmark::State& state) { first_health(state, false); }
void BM_StartToFirstHealth_MigratedDataDir(benchmark::State& state) { first_health(state, true); }

// Resident memory once serving has begun and the background preparation has
// had time to give up.
void BM_IdleRss(benchmark::State& state) {
  long kib = 0;
  for (auto _ : state) {
    Server s(migrated_dir());
    s.port();
    s.wait_serving();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    kib = s.rss_kib();
    state.SetIterationTime(0.5);  // the settling time; the figure is the counter
    s.terminate();
  }
  state.counters["rss_mib"] = kib / 1024.0;
}

void BM_SigtermToExit(benchmark::State& state) {
  for (auto _ : state) {
    Server s(migrated_dir());
    s.port();
    s.wait_serving();
    const auto t = Clock::now();
    if (s.terminate() != 0) state.SkipWithError("server did not exit 0");
    state.SetIterationTime(ms_since(t) / 1000.0);
  }
}

constexpr int kRuns = 15;

BENCHMARK(BM_StartToAnnouncement_EmptyDataDir)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(kRuns)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartToAnnouncement_MigratedDataDir)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(kRuns)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartToAnnouncement_MigratedDataDir_ShLoginProbe)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(kRuns)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartToFirstHealth_EmptyDataDir)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(kRuns)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartToFirstHealth_MigratedDataDir)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(kRuns)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleRss)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_SigtermToExit)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(kRuns)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

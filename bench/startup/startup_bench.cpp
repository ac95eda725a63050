// The server as the desktop application sees it: time from process start to
// the KALVEXCORE_LISTENING line and to the first answer of GET /health, on an
// empty and on an already migrated data directory; resident and anonymous
// memory once idle; and time from SIGTERM to exit. Each iteration starts a
// fresh process.
//
// Before the benchmarks, the start-up steps: the server's own lines that
// carry phase_ms (what the step took) and startup_ms (when it ended, since
// the program began), medians over several starts of each kind of data
// directory, in the order the steps end.
//
// The same steps of a data directory holding 1,000 enabled scheduled jobs
// (bench/cron_api's seed: cron expressions in a time zone, fixed intervals
// and one-shot times, a third each) follow, and a benchmark of the first
// /health on it.
//
// KALVEX_STARTUP_BASELINE names another build of the program (the build
// before a change): its steps are then printed beside this build's, the two
// started in turn on data directories made alike, so both meet the same load.
//
// The managed runtime's download source is pointed at a refusing address so
// that the background preparation fails at once instead of fetching Node.js.
// SHELL is removed, so the figures are the server's own: the login-shell
// probe that widens PATH before start-up costs whatever the user's shell
// profile costs (one benchmark runs it with /bin/sh to show its floor).
#include <benchmark/benchmark.h>

#include "../cron_api/cron_seed.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <filesystem>
#include <fstream>
#include <functional>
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
  explicit Server(const fs::path& data, const char* shell = nullptr, const std::string& binary = KALVEX_SERVER_BINARY) {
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
    std::vector<std::string> args{binary, "--port", "0", "--data-dir", data.string()};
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
    return wait_for([prefix](const std::string& line) { return line.rfind(prefix, 0) == 0; });
  }
  // Reads standard output until a line contains text.
  void wait_containing(std::string_view text) {
    wait_for([text](const std::string& line) { return line.find(text) != std::string::npos; });
  }

  template <class Wanted>
  std::string wait_for(Wanted wanted) {
    for (;;) {
      for (auto nl = buf_.find('\n', scanned_); nl != std::string::npos; nl = buf_.find('\n', scanned_)) {
        std::string line = buf_.substr(scanned_, nl - scanned_);
        scanned_ = nl + 1;
        lines_.push_back(line);
        if (wanted(line)) return line;
      }
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) throw std::runtime_error("no output");
      char chunk[8192];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("output ended before the line waited for");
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

  long rss_kib() const { return proc_kib("status", "VmRSS:"); }
  // Anonymous memory, shared pages counted in proportion.
  long anon_kib() const { return proc_kib("smaps_rollup", "Pss_Anon:"); }

  // The standard output lines read so far.
  const std::vector<std::string>& lines() const { return lines_; }

  // Sends SIGTERM and reaps; the exit status.
  int terminate() {
    ::kill(pid_, SIGTERM);
    int ws = 0;
    ::waitpid(pid_, &ws, 0);
    pid_ = -1;
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  }

 private:
  long proc_kib(const char* file, std::string_view key) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/" + file);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
    }
    return -1;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
  std::size_t scanned_ = 0;
  std::vector<std::string> lines_;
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

// A data directory the binary has started on once (created and migrated).
fs::path started_once(const char* tag, const std::string& binary = KALVEX_SERVER_BINARY) {
  auto d = fresh_dir(tag);
  Server s(d, nullptr, binary);
  s.port();
  s.wait_serving();
  s.terminate();
  return d;
}

// The directories the benchmarks share, removed when the run ends.
std::vector<fs::path>& shared_dirs() {
  static std::vector<fs::path> dirs;
  return dirs;
}

const fs::path& migrated_dir() {
  static const fs::path dir = shared_dirs().emplace_back(started_once("migrated"));
  return dir;
}

constexpr int kJobs = 1000;

// Adds kJobs enabled jobs (the scheduled-job benchmark's seed) to the
// database of a data directory the server has made.
void seed_jobs(const fs::path& data) {
  if (!kalvex::bench::seed_cron_jobs(data / "kalvex-backend.db", kJobs)) {
    throw std::runtime_error("seeding the jobs failed (is sqlite3 installed?)");
  }
}

fs::path with_jobs(const char* tag, const std::string& binary = KALVEX_SERVER_BINARY) {
  auto d = started_once(tag, binary);
  seed_jobs(d);
  return d;
}

const fs::path& jobs_dir() {
  static const fs::path dir = shared_dirs().emplace_back(with_jobs("jobs"));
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

void first_health(benchmark::State& state, bool migrated, bool jobs = false) {
  int status = 0;
  for (auto _ : state) {
    const auto dir = jobs ? jobs_dir() : migrated ? migrated_dir() : fresh_dir("empty");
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
void BM_StartToFirstHealth_ThousandJobs(benchmark::State& state) { first_health(state, true, true); }

// Resident memory once serving has begun and the background preparation has
// had time to give up.
void BM_IdleRss(benchmark::State& state) {
  long kib = 0;
  long anon = 0;
  for (auto _ : state) {
    Server s(migrated_dir());
    s.port();
    s.wait_serving();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    kib = s.rss_kib();
    anon = s.anon_kib();
    state.SetIterationTime(0.5);  // the settling time; the figures are the counters
    s.terminate();
  }
  state.counters["rss_mib"] = kib / 1024.0;
  state.counters["anon_mib"] = anon / 1024.0;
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
BENCHMARK(BM_StartToFirstHealth_ThousandJobs)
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

// ---- the start-up steps

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Step {
  std::vector<double> took;  // phase_ms of each start
  std::vector<double> at;    // startup_ms of each start
};
using Steps = std::map<std::string, Step>;

// The steps of one start: a console line "<time> INFO <target>: <message>
// key=value ..." with phase_ms, named by its message (and phase). A part of
// a step that its line tells (a field ending in "_ms" besides elapsed_ms)
// counts as a step of its own, "<message> / <field>", ending with it.
void read_steps(const std::vector<std::string>& lines, Steps& steps) {
  static const std::regex field(R"( ([a-z_]+)=(\S*))");
  for (const auto& line : lines) {
    const auto took = line.find(" phase_ms=");
    const auto head = line.find(": ");
    if (took == std::string::npos || head == std::string::npos) continue;
    std::string message;
    std::map<std::string, std::string> fields;
    std::smatch m;
    std::string rest = line.substr(head + 2);
    if (std::regex_search(rest, m, field)) {
      message = rest.substr(0, static_cast<std::size_t>(m.position(0)));
      for (auto it = std::sregex_iterator(rest.begin() + m.position(0), rest.end(), field); it != std::sregex_iterator(); ++it)
        fields[(*it)[1]] = (*it)[2];
    }
    if (fields.contains("phase")) message += " [" + fields["phase"] + "]";
    const double at = std::stod(fields["startup_ms"]);
    auto& step = steps[message];
    step.took.push_back(std::stod(fields["phase_ms"]));
    step.at.push_back(at);
    for (const auto& [key, value] : fields) {
      if (!key.ends_with("_ms") || key == "phase_ms" || key == "startup_ms" || key == "elapsed_ms") continue;
      auto& part = steps[message + " / " + key];
      part.took.push_back(std::stod(value));
      part.at.push_back(at);
    }
  }
}

// The starts of one build on one kind of data directory.
struct Column {
  std::string binary;
  fs::path existing;  // the directory every start reuses, empty for a new one each
  Steps steps;
  std::vector<double> health;
};

void start_once(Column& c, const char* tag) {
  const bool fresh = c.existing.empty();
  const auto dir = fresh ? fresh_dir(tag) : c.existing;
  Server s(dir, nullptr, c.binary);
  if (get_health(s.port()) == 200) c.health.push_back(ms_since(s.started()));
  s.wait_containing("startup: accepting requests");
  s.wait_serving();
  s.terminate();
  read_steps(s.lines(), c.steps);
  if (fresh) fs::remove_all(dir);
}

std::string cell(const Steps& steps, const std::string& name, bool took) {
  const auto it = steps.find(name);
  if (it == steps.end()) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", median(took ? it->second.took : it->second.at));
  return text;
}

// `dir_for` makes the directory a build reuses (none: a new one each start).
void print_steps(const char* what, int runs, const std::function<fs::path(const std::string&)>& dir_for) {
  std::vector<Column> columns;
  columns.push_back({KALVEX_SERVER_BINARY, dir_for(KALVEX_SERVER_BINARY), {}, {}});
  if (const char* baseline = std::getenv("KALVEX_STARTUP_BASELINE"); baseline != nullptr && *baseline != '\0') {
    columns.insert(columns.begin(), Column{baseline, dir_for(baseline), {}, {}});
  }
  for (int i = 0; i < runs; ++i) {
    for (auto& c : columns) start_once(c, "steps");
  }
  const Steps& last = columns.back().steps;
  std::vector<std::pair<double, std::string>> order;
  for (const auto& [name, step] : last) order.emplace_back(median(step.at), name);
  for (const auto& c : columns) {
    for (const auto& [name, step] : c.steps) {
      if (!last.contains(name)) order.emplace_back(median(step.at), name);
    }
  }
  std::sort(order.begin(), order.end());
  std::printf("start-up steps, %s data directory (medians of %d starts; took and ended in ms):\n", what, runs);
  for (const auto& c : columns) {
    std::printf("  %s: first /health %.1f ms after spawn\n", c.binary.c_str(), median(c.health));
  }
  std::printf("  ");
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const char* label = columns.size() > 1 && i == 0 ? "baseline" : "this build";
    std::printf("%-21s ", label);
  }
  std::printf("step\n");
  for (const auto& [at, name] : order) {
    std::printf("  ");
    for (const auto& c : columns) {
      std::printf("%9s %10s  ", cell(c.steps, name, true).c_str(), cell(c.steps, name, false).c_str());
    }
    std::printf("%s\n", name.c_str());
  }
  for (const auto& c : columns) {
    if (!c.existing.empty()) fs::remove_all(c.existing);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  print_steps("new", 7, [](const std::string&) { return fs::path(); });
  print_steps("existing", 7, [](const std::string& binary) { return started_once("existing", binary); });
  print_steps("1,000-job", 7, [](const std::string& binary) { return with_jobs("steps-jobs", binary); });
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& dir : shared_dirs()) fs::remove_all(dir);
  return 0;
}

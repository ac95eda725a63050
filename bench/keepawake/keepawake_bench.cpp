// The keep-awake helper's cost while it holds a lid-closed session: a 60 s
// "--lid" session on a simulated machine on AC power, beside a shell loop
// that reads the same files of the same machine once a second, and a
// `sleep` for the memory floor, all three started together in the same run.
// Figures: CPU time (user + system, the process and what it waited for) of
// the helper against the loop's (goal: at most 1x), and the helper's peak
// resident memory (VmHWM) against the sleep's (goal: at most 4x).
// KEEPAWAKE_BENCH_SECONDS shortens the run.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Usage {
  double cpu_seconds = 0;
  long max_rss_kb = 0;
};

pid_t start(std::vector<std::string> argv, const std::vector<std::string>& extra_env) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  env_strings.insert(env_strings.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

// The peak resident memory of the program a process runs now. (wait4's
// ru_maxrss would also count the spawning process's memory, which the child
// shared until its exec.)
long peak_rss_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

Usage finish(pid_t pid, int sig) {
  const long rss = peak_rss_kb(pid);
  if (sig != 0) ::kill(pid, sig);
  int status = 0;
  rusage ru{};
  while (::wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return {seconds(ru.ru_utime) + seconds(ru.ru_stime), rss};
}

void BM_LidSessionAgainstAShellLoop(benchmark::State& state) {
  const char* configured = std::getenv("KEEPAWAKE_BENCH_SECONDS");
  const int seconds = configured != nullptr ? std::max(2, std::atoi(configured)) : 60;
  std::random_device rd;
  const auto machine = fs::temp_directory_path() / ("keepawake-bench-" + std::to_string(rd()));
  fs::create_directories(machine);
  std::ofstream(machine / "power") << "AC Power\n";
  std::ofstream(machine / "lid") << "open\n";
  std::ofstream(machine / "displays") << "1 builtin\n";
  const std::string sim = "VELNOR_KEEPAWAKE_SIM_DIR=" + machine.string();
  // What the helper reads in a pass of its loop, read the way a script would.
  const std::string loop =
      "cd \"$1\"; while :; do for f in power lid clamshell displays idle; do "
      "[ -r \"$f\" ] && read -r v < \"$f\"; done; sleep 1; done";

  for (auto _ : state) {
    const auto began = std::chrono::steady_clock::now();
    const pid_t helper = start({KEEPAWAKE_HELPER, "--state", "system-display", "--lid", "--pidfile",
                                (machine / "keepawake.session.json").string(), "--quiet"},
                               {sim});
    const pid_t shell = start({"/bin/sh", "-c", loop, "sh", machine.string()}, {});
    const pid_t sleeper = start({"/bin/sleep", std::to_string(seconds + 5)}, {});
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto h = finish(helper, SIGTERM);
    const auto l = finish(shell, SIGKILL);
    const auto s = finish(sleeper, SIGKILL);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    state.counters["session_s"] = seconds;
    state.counters["helper_cpu_ms"] = h.cpu_seconds * 1e3;
    state.counters["loop_cpu_ms"] = l.cpu_seconds * 1e3;
    state.counters["cpu_ratio"] = l.cpu_seconds > 0 ? h.cpu_seconds / l.cpu_seconds : 0;
    state.counters["cpu_goal"] = 1.0;
    state.counters["helper_rss_kb"] = static_cast<double>(h.max_rss_kb);
    state.counters["sleep_rss_kb"] = static_cast<double>(s.max_rss_kb);
    state.counters["rss_ratio"] = s.max_rss_kb > 0 ? static_cast<double>(h.max_rss_kb) / s.max_rss_kb : 0;
    state.counters["rss_goal"] = 4.0;
  }
  std::error_code ec;
  fs::remove_all(machine, ec);
}
BENCHMARK(BM_LidSessionAgainstAShellLoop)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();

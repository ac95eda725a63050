// Wall time from exec to exit of `kalvexcore capabilities >/dev/null` against
// `kalvexcore --version`, which ends right after parsing the command line.
// The ratio catches work done after the parse: the index needs no runtime
// context, no file and no server. SHELL is unset so that no login-shell probe
// runs (its cost is the user's shell profile, not ours). Each benchmark
// reports the median of 200 runs.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> environment_without_shell() {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    if (kv.rfind("SHELL=", 0) != 0) out.push_back(std::move(kv));
  }
  return out;
}

double run_once_ms(const char* word) {
  auto env_strings = environment_without_shell();
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = KALVEX_SERVER_BINARY;
  std::string arg = word;
  char* argv[] = {exe.data(), arg.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data()) != 0) throw std::runtime_error("spawn");
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  const auto end = Clock::now();
  posix_spawn_file_actions_destroy(&fa);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("non-zero exit");
  return std::chrono::duration<double, std::milli>(end - start).count();
}

double median_ms(const char* word, int runs) {
  std::vector<double> times;
  times.reserve(runs);
  for (int i = 0; i < runs; ++i) times.push_back(run_once_ms(word));
  std::nth_element(times.begin(), times.begin() + runs / 2, times.end());
  return times[runs / 2];
}

double g_version_median = 0;

void BM_VersionParseOnly(benchmark::State& state) {
  for (auto _ : state) g_version_median = median_ms("--version", 200);
  state.counters["median_ms"] = g_version_median;
}

void BM_CapabilitiesIndex(benchmark::State& state) {
  double median = 0;
  for (auto _ : state) median = median_ms("capabilities", 200);
  state.counters["median_ms"] = median;
  if (g_version_median > 0) state.counters["ratio_to_version"] = median / g_version_median;
}

}  // namespace

BENCHMARK(BM_VersionParseOnly)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CapabilitiesIndex)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

#pragma once
// The closing line of a two-way benchmark: runs the registered benchmarks
// with the console reporter, takes the rate (units per second) of the one
// measuring our code and of the one it is compared with, and prints both
// and their ratio.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kalvexcore-common/json.hpp"
#include "kalvexcore-common/log.hpp"

namespace kalvex::bench {

struct RateComparison {
  std::string ours;    // benchmark name prefix of our code
  std::string theirs;  // and of what it is compared with
  double units_per_iteration = 1;
  // printf format with three doubles: our rate, theirs, the ratio.
  const char* line = "%.0f/s vs %.0f/s; ratio %.3f\n";
};

class RateReporter : public benchmark::ConsoleReporter {
 public:
  explicit RateReporter(const RateComparison& c) : c_(c) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      const double rate = static_cast<double>(r.iterations) * c_.units_per_iteration / r.real_accumulated_time;
      if (r.benchmark_name().starts_with(c_.ours)) ours = rate;
      if (r.benchmark_name().starts_with(c_.theirs)) theirs = rate;
    }
  }
  double ours = 0;
  double theirs = 0;

 private:
  const RateComparison& c_;
};

// Runs a Node.js client of the peer's own SDK (a shell command line) that
// prints {"seconds": ...} for its measured work, and returns those seconds.
inline double node_client_seconds(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot start the SDK client");
  std::string text;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) text.append(buf, n);
  if (::pclose(pipe) != 0) throw std::runtime_error("the SDK client failed");
  return kalvex::json::parse(text).at("seconds").get<double>();
}

// Installs a Node.js peer's node_modules with the tree's fixture script
// (`npm ci` from its committed lock) from `src` into `dir`, once per process
// and directory, then copies `also` (a client script, say) beside it.
inline void install_node_peer(const std::string& script, const std::string& src, const std::string& dir,
                              const std::string& also = {}) {
  static std::set<std::string> done;
  if (!done.insert(dir).second) return;
  std::string cmd = "sh '" + script + "' '" + src + "' '" + dir + "'";
  if (!also.empty()) cmd += " && cp '" + also + "' '" + dir + "/'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("installing " + src + " failed");
}

// The main of the agent benchmarks: SIGPIPE ignored, no login-shell probe,
// only errors logged, then the runs and the ratio line.
inline int run_rate_comparison(int argc, char** argv, const RateComparison& c) {
  ::signal(SIGPIPE, SIG_IGN);
  ::setenv("SHELL", "sh", 1);  // no login-shell probe in the measured runs
  kalvex::log::set_filter([](kalvex::log::Level level, std::string_view) { return level >= kalvex::log::Level::error; });
  benchmark::Initialize(&argc, argv);
  RateReporter reporter(c);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (reporter.ours > 0 && reporter.theirs > 0)
    std::printf(c.line, reporter.ours, reporter.theirs, reporter.ours / reporter.theirs);
  return 0;
}

// One side of a two-way benchmark: its name and the seconds one run of its
// measured work takes.
struct RateSide {
  std::string name;
  std::function<double()> seconds;
};

// A two-way benchmark whose sides time their own work: each is `iterations`
// runs in manual time, prepared by `prepare` first (an install, say), with
// `counter` giving units per second; the closing line as RateComparison.
struct RateBenchmarks {
  RateSide ours;
  RateSide theirs;
  std::string counter;
  double units_per_iteration = 1;
  const char* line = "%.0f/s vs %.0f/s; ratio %.3f\n";
  std::function<void()> prepare = {};
  int iterations = 3;
};

// Registers both sides (ours first), runs them and prints the ratio line.
inline int run_rate_benchmarks(int argc, char** argv, const RateBenchmarks& b) {
  for (const RateSide* side : {&b.ours, &b.theirs}) {
    benchmark::RegisterBenchmark(side->name.c_str(),
                                 [side, &b](benchmark::State& state) {
                                   if (b.prepare) b.prepare();
                                   for (auto _ : state) state.SetIterationTime(side->seconds());
                                   state.counters[b.counter] = benchmark::Counter(
                                       static_cast<double>(state.iterations()) * b.units_per_iteration,
                                       benchmark::Counter::kIsRate);
                                 })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(b.iterations);
  }
  return run_rate_comparison(argc, argv, {b.ours.name, b.theirs.name, b.units_per_iteration, b.line});
}

}  // namespace kalvex::bench

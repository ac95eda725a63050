#pragma once
// The closing line of a two-way benchmark: runs the registered benchmarks
// with the console reporter, takes the rate (units per second) of the one
// measuring our code and of the one it is compared with, and prints both
// and their ratio.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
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

}  // namespace kalvex::bench

// `kalvexcore diagnose logs tail` (80 lines, errors only) on a 100 MB log
// that the page cache holds, against `wc -l` of the same file, each the
// median of 20 runs in the same run: the tail should cost a small multiple of
// one pass over the bytes. Beside it, `diagnose health` against a live local
// server, against `curl -s` of /health. SHELL is unset in every run.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../support/bench_server.hpp"
#include "../support/child_runs.hpp"
#include "kalvex-testing/fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using kalvex::bench::median_exit_ms;

void BM_LogTailAgainstWc(benchmark::State& state) {
  const kalvex::testkit::TempDir scratch;
  const fs::path& dir = scratch.path();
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
  const std::string input = R"({"log_dir":")" + (dir / "logs").string() + R"(","lines":80,"errors_only":true})";
  const kalvex::bench::EnvPairs env;
  const std::vector<std::string> tail{KALVEX_SERVER_BINARY, "diagnose", "logs", "tail"};
  const std::vector<std::string> wc{"wc", "-l", log.string()};
  (void)median_exit_ms(wc, env, 3);  // into the page cache
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    theirs = median_exit_ms(wc, env, 20);
    ours = median_exit_ms(tail, env, 20, input);
  }
  kalvex::bench::report_medians(state, "tail_median_ms", ours, "wc_median_ms", theirs);
}

void BM_HealthAgainstCurl(benchmark::State& state) {
  const kalvex::testkit::TempDir dir;
  kalvex::bench::Server server(KALVEX_SERVER_BINARY, dir.path() / "data");
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  const kalvex::bench::EnvPairs env{{"KALVEX_BASE_URL", base},
                                    {"KALVEX_CONVERSATION_ID", "bench-conversation"},
                                    {"KALVEX_USER_ID", "bench-user"}};
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    theirs = median_exit_ms({"curl", "-s", base + "/health"}, env, 50);
    ours = median_exit_ms({KALVEX_SERVER_BINARY, "diagnose", "health"}, env, 50);
  }
  kalvex::bench::report_medians(state, "health_median_ms", ours, "curl_median_ms", theirs);
}

}  // namespace

BENCHMARK(BM_LogTailAgainstWc)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HealthAgainstCurl)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

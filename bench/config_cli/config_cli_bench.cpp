// Exec-to-exit of `kalvexcore config settings get` against a live local
// server, against `curl -s` of the same request with the same headers, both
// median of 100 runs in the same run. SHELL is unset so no login-shell probe
// runs in either. The ratio is what the command costs beyond one request.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "../support/bench_server.hpp"
#include "../support/child_runs.hpp"
#include "kalvex-testing/fixtures.hpp"

namespace {

void BM_ConfigSettingsGetAgainstCurl(benchmark::State& state) {
  const kalvex::testkit::TempDir dir;
  kalvex::bench::Server server(KALVEX_SERVER_BINARY, dir.path() / "data");
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  const kalvex::bench::EnvPairs env{{"KALVEX_BASE_URL", base},
                                    {"KALVEX_CONVERSATION_ID", "bench-conversation"},
                                    {"KALVEX_USER_ID", "bench-user"}};
  const std::vector<std::string> config{KALVEX_SERVER_BINARY, "config", "settings", "get"};
  const std::vector<std::string> curl{"curl",
                                      "-s",
                                      "-H",
                                      "content-type: application/json",
                                      "-H",
                                      "x-kalvexcore-conversation-id: bench-conversation",
                                      "-H",
                                      "x-kalvexcore-user-id: bench-user",
                                      base + "/api/settings"};
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    theirs = kalvex::bench::median_exit_ms(curl, env, 100);
    ours = kalvex::bench::median_exit_ms(config, env, 100);
  }
  kalvex::bench::report_medians(state, "config_median_ms", ours, "curl_median_ms", theirs);
}

}  // namespace

BENCHMARK(BM_ConfigSettingsGetAgainstCurl)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

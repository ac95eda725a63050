// compute_cron_next_run on 10,000 (expression, zone, instant) triples against
// croner 11 (Node.js) on the same triples, in the same run. Each pass parses
// every expression and finds its next run, on both sides.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "../support/rate_comparison.hpp"
#include "kalvexcore-common/json.hpp"
#include "kalvexcore-cron/schedule.hpp"
#include "peer/triples.hpp"

namespace {

constexpr std::size_t kTriples = 10000;

const std::vector<kalvexcore_cron::peer::Triple>& triples() {
  static const auto t = kalvexcore_cron::peer::make_triples(kTriples);
  return t;
}

const std::string& triples_file() {
  static const std::string path = [] {
    const std::string install = std::string("sh '") + KALVEX_NODE_FIXTURE_INSTALL + "' '" + KALVEX_CRONER_SRC + "' '" +
                                KALVEX_CRONER_DIR + "' >/dev/null";
    if (std::system(install.c_str()) != 0) throw std::runtime_error("cannot install croner");
    const std::string p = std::string(KALVEX_CRONER_DIR) + "/triples.jsonl";
    std::ofstream f(p);
    for (const auto& t : triples()) {
      f << kalvex::json::array({t.expr, t.tz ? kalvex::json(*t.tz) : kalvex::json(nullptr), t.after}).dump() << '\n';
    }
    return p;
  }();
  return path;
}

void BM_ComputeCronNextRun(benchmark::State& state) {
  const auto& all = triples();
  for (auto _ : state) {
    std::int64_t sink = 0;
    for (const auto& t : all) sink += kalvexcore_cron::compute_cron_next_run(t.expr, t.tz, t.after).value_or(0);
    benchmark::DoNotOptimize(sink);
  }
}

void BM_CronerNextRun(benchmark::State& state) {
  const std::string cmd = "TZ=UTC node '" + std::string(KALVEX_CRONER_DIR) + "/next.mjs' --bench 1 < '" +
                          triples_file() + "'";
  for (auto _ : state) state.SetIterationTime(kalvex::bench::node_client_seconds(cmd));
}

BENCHMARK(BM_ComputeCronNextRun)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CronerNextRun)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  return kalvex::bench::run_rate_comparison(
      argc, argv,
      {"BM_ComputeCronNextRun", "BM_CronerNextRun", static_cast<double>(kTriples),
       "next runs: compute_cron_next_run %.0f/s; croner 11: %.0f/s; ratio %.3f\n"});
}

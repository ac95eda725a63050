// GET /api/assistants of the built server holding 1,000 user assistants
// (with the 21 builtins and the engine's generated assistant), beside the
// sqlite3 program printing the same definitions joined with their overlays
// as JSON (`sqlite3 -json`), in the same run. Goal: the list at most 5x the
// time of the query.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "../support/bench_server.hpp"
#include "../support/rate_comparison.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kAssistants = 1000;

struct Fixture {
  fs::path dir = fs::temp_directory_path() / ("kalvexcore-assistant-list-bench-" + std::to_string(::getpid()));
  std::unique_ptr<kalvex::bench::Server> server;

  Fixture() {
    fs::create_directories(dir);
    server = std::make_unique<kalvex::bench::Server>(KALVEX_SERVER_BINARY, dir / "data");
    kalvex::bench::wait_serving(server->port(), "/api/assistants");
    std::string body = R"({"assistants":[)";
    for (int i = 0; i < kAssistants; ++i) {
      if (i) body += ',';
      body += R"({"id":"bench-)" + std::to_string(i) + R"(","name":"Assistant )" + std::to_string(i) +
              R"(","description":"One of many","agent_id":"632f31d2","enabled_skills":["a","b"],)"
              R"("prompts":["first prompt","second prompt"],"avatar":"🦊"})";
    }
    body += "]}";
    const auto imported = kalvex::bench::call(server->port(), "POST", "/api/assistants/import", body);
    if (imported.status != 200 || imported.body.find(R"("imported":1000)") == std::string::npos) {
      throw std::runtime_error("import failed: " + imported.body);
    }
  }
  ~Fixture() {
    server.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ListAssistants(benchmark::State& state) {
  const auto port = fixture().server->port();
  for (auto _ : state) {
    const auto answer = kalvex::bench::call(port, "GET", "/api/assistants");
    if (answer.status != 200) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(answer.body.size());
  }
}
BENCHMARK(BM_ListAssistants)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sqlite3Json(benchmark::State& state) {
  const fs::path db = fixture().dir / "data" / "kalvex-backend.db";
  const std::string cmd =
      "sqlite3 -json '" + db.string() +
      "' 'SELECT d.*, o.enabled, o.sort_order, o.agent_id_override, o.last_used_at FROM assistant_definitions d "
      "LEFT JOIN assistant_overlays o ON o.assistant_definition_id = d.id WHERE d.deleted_at IS NULL "
      "ORDER BY d.updated_at DESC' > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("sqlite3 failed");
  }
}
BENCHMARK(BM_Sqlite3Json)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const kalvex::bench::RateComparison comparison{
      "BM_ListAssistants", "BM_Sqlite3Json", 1,
      "GET /api/assistants (1,022 assistants): %.1f/s; sqlite3 -json of the same rows: %.1f/s; ratio %.3f (goal >= 0.2)\n"};
  return kalvex::bench::run_rate_comparison(argc, argv, comparison);
}

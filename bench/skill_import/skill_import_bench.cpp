// POST /api/skills/import of the built server with one skill folder of 2,000
// files and 100 MiB (a SKILL.md and files of 52,428 bytes in 20 folders),
// beside `cp -r` of the same folder, in the same run. The import reads the
// frontmatter, walks the folder refusing links, checks the budget, copies
// into a staging folder, swaps it in and writes its row and history record;
// the copy alone is the floor. Goal: at most 3x the time of `cp -r` (a rate
// ratio of at least 0.33).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "../support/bench_server.hpp"
#include "../support/rate_comparison.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 2000;
constexpr std::size_t kFileBytes = 52'428;  // 2,000 of them: 100 MiB

struct Fixture {
  fs::path dir = fs::temp_directory_path() / ("kalvexcore-skill-import-bench-" + std::to_string(::getpid()));
  fs::path source = dir / "big-skill";
  std::unique_ptr<kalvex::bench::Server> server;

  Fixture() {
    fs::create_directories(source);
    std::ofstream(source / "SKILL.md") << "---\nname: big-skill\ndescription: A large skill for the benchmark\n---\nBody\n";
    std::string bytes(kFileBytes, 'x');
    for (int i = 1; i < kFiles; ++i) {
      const auto folder = source / ("part-" + std::to_string(i % 20));
      fs::create_directories(folder);
      bytes[0] = static_cast<char>('a' + i % 26);
      std::ofstream(folder / ("file-" + std::to_string(i) + ".txt"), std::ios::binary) << bytes;
    }
    server = std::make_unique<kalvex::bench::Server>(KALVEX_SERVER_BINARY, dir / "data");
    kalvex::bench::wait_serving(server->port(), "/api/skills");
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

void BM_ImportSkill(benchmark::State& state) {
  auto& f = fixture();
  const std::string body = R"({"skill_path":")" + f.source.string() + R"("})";
  for (auto _ : state) {
    const auto answer = kalvex::bench::call(f.server->port(), "POST", "/api/skills/import", body);
    if (answer.status != 200 || answer.body.find(R"("skill_name":"big-skill")") == std::string::npos) {
      state.SkipWithError(("import failed: " + answer.body).c_str());
    }
  }
}
BENCHMARK(BM_ImportSkill)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CpR(benchmark::State& state) {
  auto& f = fixture();
  const auto target = f.dir / "copy";
  const std::string cmd = "rm -rf '" + target.string() + "' && cp -r '" + f.source.string() + "' '" + target.string() + "'";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("cp failed");
  }
}
BENCHMARK(BM_CpR)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const kalvex::bench::RateComparison comparison{
      "BM_ImportSkill", "BM_CpR", 1,
      "POST /api/skills/import (2,000 files, 100 MiB): %.2f/s; rm -rf + cp -r of the same folder: %.2f/s; ratio %.3f "
      "(goal >= 0.33)\n"};
  return kalvex::bench::run_rate_comparison(argc, argv, comparison);
}

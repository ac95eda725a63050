// POST /api/hub/install of the built server for one extension whose archive
// holds 2,000 files and 50 MiB (a manifest and files of 26,214 bytes of
// incompressible bytes in 20 folders), served by nginx on loopback, beside
// `curl -so` + `sha256sum` + `unzip -q` of the same archive in the same run.
// The install downloads into a staging folder, checks the digest, unpacks
// strictly (names, links, sizes counted as written), checks the manifest,
// swaps the folder in, reloads the registry and syncs the agents; the three
// tools are the floor. Each round first uninstalls (not timed). Goal: at
// most 2x the time of the tools (a rate ratio of at least 0.5).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "../support/bench_server.hpp"
#include "../support/loopback_peers.hpp"
#include "../support/rate_comparison.hpp"
#include "kalvexcore-runtime/archive.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 2000;
constexpr std::size_t kFileBytes = 26'214;  // 2,000 of them: 50 MiB

struct Fixture {
  fs::path dir = fs::temp_directory_path() / ("kalvexcore-hub-install-bench-" + std::to_string(::getpid()));
  std::unique_ptr<kalvex::bench::Nginx> nginx;
  std::unique_ptr<kalvex::bench::Server> server;
  std::string archive_url;

  Fixture() {
    const fs::path tree = dir / "tree";
    fs::create_directories(tree);
    std::ofstream(tree / "corlin-extension.json") << R"({"name":"bench","version":"1.0.0"})";
    std::mt19937_64 random(42);
    std::string bytes(kFileBytes, '\0');
    for (int i = 1; i < kFiles; ++i) {
      const auto folder = tree / ("part-" + std::to_string(i % 20));
      fs::create_directories(folder);
      for (auto& b : bytes) b = static_cast<char>(random());
      std::ofstream(folder / ("file-" + std::to_string(i) + ".bin"), std::ios::binary) << bytes;
    }
    nginx = std::make_unique<kalvex::bench::Nginx>(2, "{}");
    if (!nginx->running()) throw std::runtime_error("nginx did not start");
    const fs::path www = fs::path(nginx->root()) / "velnor-plugins";
    fs::create_directories(www);
    ::chmod(www.c_str(), 0755);
    const fs::path zip = www / "bench.zip";
    if (std::system(("cd '" + tree.string() + "' && zip -qr '" + zip.string() + "' .").c_str()) != 0)
      throw std::runtime_error("zip failed");
    ::chmod(zip.c_str(), 0644);
    const std::string sum = kalvexcore_runtime::archive::file_sha256_hex(zip).value();
    const std::uint64_t unpacked = static_cast<std::uint64_t>(kFiles - 1) * kFileBytes + 64;
    std::ofstream(www / "index.json") << R"({"schema_version":1,"extensions":[{"name":"bench","version":"1.0.0",)"
                                      << R"("dist":{"tarball":"bench.zip","integrity":")" << sum
                                      << R"(","unpackedSize":)" << unpacked << "}}]}";
    ::chmod((www / "index.json").c_str(), 0644);
    archive_url = nginx->base_url() + "/velnor-plugins/bench.zip";
    server = std::make_unique<kalvex::bench::Server>(
        KALVEX_SERVER_BINARY, dir / "data",
        std::vector<std::string>{"KALVEX_HUB_INDEX_URL=" + nginx->base_url() + "/velnor-plugins/index.json"});
    kalvex::bench::wait_serving(server->port(), "/api/hub/extensions");
  }
  ~Fixture() {
    server.reset();
    nginx.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_HubInstall(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    (void)kalvex::bench::call(f.server->port(), "POST", "/api/hub/uninstall", R"({"name":"bench"})");
    state.ResumeTiming();
    const auto answer = kalvex::bench::call(f.server->port(), "POST", "/api/hub/install", R"({"name":"bench"})");
    if (answer.status != 200 || answer.body != R"({"success":true,"data":{"success":true}})") {
      state.SkipWithError(("install failed: " + answer.body).c_str());
    }
  }
}
BENCHMARK(BM_HubInstall)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlShaUnzip(benchmark::State& state) {
  auto& f = fixture();
  const auto out = f.dir / "tools";
  const auto file = f.dir / "tools.zip";
  const std::string cmd = "rm -rf '" + out.string() + "' && curl -so '" + file.string() + "' '" + f.archive_url +
                          "' && sha256sum '" + file.string() + "' >/dev/null && unzip -q '" + file.string() + "' -d '" +
                          out.string() + "'";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl, sha256sum or unzip failed");
  }
}
BENCHMARK(BM_CurlShaUnzip)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const kalvex::bench::RateComparison comparison{
      "BM_HubInstall", "BM_CurlShaUnzip", 1,
      "POST /api/hub/install (2,000 files, 50 MiB): %.2f/s; curl -so + sha256sum + unzip -q of the same archive: "
      "%.2f/s; ratio %.3f (goal >= 0.5)\n"};
  return kalvex::bench::run_rate_comparison(argc, argv, comparison);
}

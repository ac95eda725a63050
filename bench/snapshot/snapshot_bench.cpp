// A snapshot's init plus one compare on a workspace of 20,000 files, against
// the git command line doing the same on a copy (init, add -A, commit,
// status --porcelain), in the same run. Goal: at most 1.5 times git's time.
#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kalvexcore-file/snapshot_service.hpp"

namespace {

namespace fs = std::filesystem;
using boost::asio::awaitable;

constexpr int kFiles = 20000;

struct Tree {
  fs::path root;
  Tree() {
    std::string tmpl = (fs::temp_directory_path() / "kalvex-snapshot-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    for (const char* copy : {"ws", "copy"}) {
      for (int i = 0; i < kFiles; ++i) {
        const fs::path dir = root / copy / ("dir" + std::to_string(i / 100));
        if (i % 100 == 0) fs::create_directories(dir);
        std::ofstream(dir / ("file" + std::to_string(i) + ".txt")) << "line " << i << "\nsome content of file " << i << "\n";
      }
    }
    fs::create_directories(root / "tmp");
    fs::create_directories(root / "home");
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

void BM_SnapshotInitAndCompare(benchmark::State& state) {
  auto& t = tree();
  kalvexcore_file::SnapshotService service(t.root / "tmp");
  const std::string ws = (t.root / "ws").native();
  // Runs one coroutine to its end on a context of its own.
  auto run = [](auto make) {
    boost::asio::io_context ctx;
    auto done = boost::asio::co_spawn(ctx, make(), boost::asio::use_future);
    ctx.run();
    return done.get();
  };
  for (auto _ : state) {
    auto staged = run([&]() -> awaitable<std::size_t> {
      auto info = co_await service.init(ws);
      if (!info) std::abort();
      auto cmp = co_await service.compare(ws);
      if (!cmp || !cmp->unstaged.empty()) std::abort();
      co_return cmp->staged.size();
    });
    benchmark::DoNotOptimize(staged);
    state.PauseTiming();
    run([&]() -> awaitable<bool> { co_return bool(co_await service.dispose(ws)); });
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SnapshotInitAndCompare)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_GitCommandLine(benchmark::State& state) {
  auto& t = tree();
  const std::string copy = (t.root / "copy").native();
  const std::string env = "HOME='" + (t.root / "home").native() + "' GIT_CONFIG_NOSYSTEM=1 ";
  const std::string git = env + "git -C '" + copy + "' ";
  for (auto _ : state) {
    const int rc = std::system((git + "init -q && " + git + "add -A && " + git +
                                "-c user.name=b -c user.email=b@b commit -qm base && " + git + "status --porcelain")
                                   .c_str());
    if (rc != 0) std::abort();
    state.PauseTiming();
    fs::remove_all(t.root / "copy/.git");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_GitCommandLine)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();

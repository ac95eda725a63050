// Spawn-and-reap of /bin/true through spawn::Builder (posix_spawn, own
// process group, cleaned environment, pidfd exit) against plain
// posix_spawn + waitpid, in the same run; the ratio is the builder's cost.
#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>

#include "kalvexcore-runtime/spawn.hpp"

extern char** environ;

namespace {

namespace spawn = kalvexcore_runtime::spawn;

void plain_spawn_once() {
  pid_t pid;
  char arg0[] = "/bin/true";
  char* argv[] = {arg0, nullptr};
  if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) std::abort();
  int status;
  ::waitpid(pid, &status, 0);
}

void builder_spawn_once(boost::asio::io_context& ctx) {
  boost::asio::co_spawn(
      ctx,
      []() -> boost::asio::awaitable<void> {
        auto child = spawn::Builder("/bin/true").spawn(co_await boost::asio::this_coro::executor);
        if (!child) std::abort();
        auto st = co_await child->wait();
        if (!st || !st->success()) std::abort();
      },
      boost::asio::detached);
  ctx.run();
  ctx.restart();
}

void BM_PlainPosixSpawnWaitpid(benchmark::State& state) {
  for (auto _ : state) plain_spawn_once();
}
BENCHMARK(BM_PlainPosixSpawnWaitpid)->Unit(benchmark::kMicrosecond);

void BM_SpawnBuilder(benchmark::State& state) {
  boost::asio::io_context ctx;
  for (auto _ : state) builder_spawn_once(ctx);
}
BENCHMARK(BM_SpawnBuilder)->Unit(benchmark::kMicrosecond);

void BM_SpawnBuilderOutput(benchmark::State& state) {
  boost::asio::io_context ctx;
  for (auto _ : state) {
    boost::asio::co_spawn(
        ctx,
        []() -> boost::asio::awaitable<void> {
          auto out = co_await spawn::Builder("/bin/true").output();
          if (!out) std::abort();
        },
        boost::asio::detached);
    ctx.run();
    ctx.restart();
  }
}
BENCHMARK(BM_SpawnBuilderOutput)->Unit(benchmark::kMicrosecond);

// The same two measured back to back for a direct ratio.
double mean_us(int n, auto&& fn) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) fn();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / n;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  boost::asio::io_context ctx;
  const int n = 2000;
  mean_us(100, plain_spawn_once);
  const double plain = mean_us(n, plain_spawn_once);
  const double builder = mean_us(n, [&] { builder_spawn_once(ctx); });
  std::printf("spawn-and-reap /bin/true, %d runs: posix_spawn+waitpid %.1f us, spawn::Builder %.1f us, ratio %.2fx\n", n,
              plain, builder, builder / plain);
  benchmark::Shutdown();
  return 0;
}

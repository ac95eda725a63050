#pragma once
// Commands that a benchmark times from their start to their exit, started the
// way the server starts its children (spawn::Builder), so both sides of a
// comparison pay the same start-up: the environment without SHELL (no
// login-shell probe) and without this process's KALVEX_* variables but for
// those given, output and error to the null device, input the given text.
#include <benchmark/benchmark.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kalvexcore-runtime/spawn.hpp"

extern char** environ;

namespace kalvex::bench {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// Milliseconds from starting `argv` to its exit, `input` written to its
// standard input (none: the null device). A start failure or an exit other
// than 0 throws.
inline double exit_ms(const std::vector<std::string>& argv, const EnvPairs& env, const std::string& input = {}) {
  namespace spawn = kalvexcore_runtime::spawn;
  spawn::Builder b(argv.front());
  b.args(std::span<const std::string>(argv).subspan(1));
  b.env_remove("SHELL");
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view kv(*e);
    if (kv.starts_with("KALVEX_")) b.env_remove(std::string(kv.substr(0, kv.find('='))));
  }
  // Managed runtime preparation fails at once instead of downloading.
  b.env("KALVEX_NODE_DIST_MIRROR", "http://127.0.0.1:9");
  for (const auto& [name, value] : env) b.env(name, value);
  b.stdin_mode(input.empty() ? spawn::Stdio::Null : spawn::Stdio::Piped);
  b.stdout_mode(spawn::Stdio::Null);
  b.stderr_mode(spawn::Stdio::Null);

  boost::asio::io_context ioc;
  double ms = 0;
  std::exception_ptr failure;
  auto run = [&]() -> boost::asio::awaitable<void> {
    const auto start = std::chrono::steady_clock::now();
    auto child = std::move(b).spawn(ioc.get_executor());
    if (!child) throw std::runtime_error("cannot start " + argv.front() + ": " + child.error().message());
    if (!input.empty()) {
      auto in = child->take_stdin();
      const auto bytes = boost::asio::buffer(input);
      co_await boost::asio::async_write(*in, bytes, boost::asio::use_awaitable);
      in->close();
    }
    auto status = co_await child->wait();
    ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!status || !status->success()) throw std::runtime_error("non-zero exit: " + argv.front());
  };
  boost::asio::co_spawn(ioc, run(), [&](std::exception_ptr e) { failure = e; });
  ioc.run();
  if (failure) std::rethrow_exception(failure);
  return ms;
}

// The median of `runs` such runs.
inline double median_exit_ms(const std::vector<std::string>& argv, const EnvPairs& env, int runs,
                             const std::string& input = {}) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) t.push_back(exit_ms(argv, env, input));
  std::nth_element(t.begin(), t.begin() + runs / 2, t.end());
  return t[static_cast<std::size_t>(runs / 2)];
}

// The two medians of a comparison and their ratio, as the run's counters.
inline void report_medians(benchmark::State& state, const std::string& ours_name, double ours,
                           const std::string& theirs_name, double theirs) {
  state.counters[ours_name] = ours;
  state.counters[theirs_name] = theirs;
  state.counters["ratio"] = ours / theirs;
}

}  // namespace kalvex::bench

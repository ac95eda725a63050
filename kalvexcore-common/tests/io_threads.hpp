#pragma once
// Test support: runs an io_context on several threads and reports coroutine
// failures as test failures.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <thread>
#include <vector>

namespace kalvex::test_support {

// Runs `ctx` on `threads` threads until it has no work left. Returns false,
// after stopping it, when work remains after `limit` (something hangs).
inline bool run_threads(boost::asio::io_context& ctx, int threads,
                        std::chrono::seconds limit = std::chrono::seconds(30)) {
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&] { ctx.run_for(limit); });
  for (auto& t : pool) t.join();
  if (ctx.stopped()) return true;
  ctx.stop();
  return false;
}

// Completion handler for co_spawn.
inline void report_exception(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    ADD_FAILURE() << "coroutine threw: " << x.what();
  } catch (...) {
    ADD_FAILURE() << "coroutine threw";
  }
}

}  // namespace kalvex::test_support

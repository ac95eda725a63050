#pragma once
// Seconds that one coroutine takes to run to its end on a benchmark's own
// io_context (restarted afterwards for the next run).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>

namespace kalvex_bench {

template <class F>
double timed(boost::asio::io_context& ioc, F make_task) {
  const auto start = std::chrono::steady_clock::now();
  boost::asio::co_spawn(ioc, make_task(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ioc.run();
  ioc.restart();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace kalvex_bench

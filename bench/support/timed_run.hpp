#pragma once
// Seconds that one coroutine takes to run to its end on a benchmark's own
// io_context (restarted afterwards for the next run); and a coroutine run to
// its end on two threads.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <thread>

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

// Runs one coroutine to its end on a fresh io_context served by two threads
// (the caller's and one more), and rethrows what it threw.
template <class F>
void run_on_two_threads(F make_task) {
  boost::asio::io_context ioc;
  std::exception_ptr failure;
  boost::asio::co_spawn(ioc, make_task(), [&](std::exception_ptr e) { failure = e; });
  std::thread helper([&] { ioc.run(); });
  ioc.run();
  helper.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace kalvex_bench

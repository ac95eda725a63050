#include "relaylink/proxy/init.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <thread>
#include <vector>

namespace relaylink::proxy {
namespace {

struct Runtime {
  boost::asio::io_context ctx;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{ctx.get_executor()};
  std::vector<std::thread> threads;
  Runtime() {
    const unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    for (unsigned i = 0; i < n; ++i) threads.emplace_back([this] { ctx.run(); });
  }
  ~Runtime() {
    guard.reset();
    ctx.stop();
    for (auto& t : threads) t.join();
  }
};

}  // namespace

boost::asio::any_io_executor runtime_executor() {
  static Runtime runtime;
  return runtime.ctx.get_executor();
}

}  // namespace relaylink::proxy

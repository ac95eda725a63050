#include "kalvexcore-common/blocking.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>

namespace kalvex {
namespace {
std::once_flag g_pool_once;
std::unique_ptr<boost::asio::thread_pool> g_pool;
}  // namespace

boost::asio::thread_pool& blocking_pool() {
  std::call_once(g_pool_once, [] {
    const unsigned hw = std::thread::hardware_concurrency();
    g_pool = std::make_unique<boost::asio::thread_pool>(std::max(4u, hw));
  });
  return *g_pool;
}

void shutdown_blocking_pool() {
  auto& pool = blocking_pool();
  pool.stop();
  pool.join();
}

}  // namespace kalvex

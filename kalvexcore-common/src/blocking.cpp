#include "kalvexcore-common/blocking.hpp"

#include "kalvexcore-common/cpus.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

namespace kalvex {
namespace {
std::once_flag g_pool_once;
std::unique_ptr<boost::asio::thread_pool> g_pool;
}  // namespace

boost::asio::thread_pool& blocking_pool() {
  std::call_once(g_pool_once, [] {
    // At least four: a flock wait or a slow disk holds a thread without using
    // a CPU, and the database's five connections should not queue for threads.
    g_pool = std::make_unique<boost::asio::thread_pool>(std::max(4u, usable_cpus()));
  });
  return *g_pool;
}

void shutdown_blocking_pool() {
  auto& pool = blocking_pool();
  pool.stop();
  pool.join();
}

}  // namespace kalvex

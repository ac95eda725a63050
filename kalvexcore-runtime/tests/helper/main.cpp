// A second, independent process for the tests of the runtime package.
//   hold-lock <lock-file> <marker>   take the install lock, create marker,
//                                    release when marker is removed
//   install-node <data-dir> <sha256> ensure the managed Node.js (mirror from
//                                    the environment); progress on stdout
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "kalvexcore-runtime/cache.hpp"
#include "kalvexcore-runtime/node_runtime.hpp"

namespace rt = kalvexcore_runtime;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string cmd = argv[1];
  if (cmd == "hold-lock" && argc == 4) {
    auto guard = rt::node_runtime::managed::InstallLockGuard::acquire(argv[2], nullptr);
    if (!guard) return 1;
    { std::ofstream(argv[3]) << "locked"; }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::filesystem::exists(argv[3]) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
  }
  if (cmd == "install-node" && argc == 4) {
    rt::cache::init(argv[2]);
    auto settings = rt::node_runtime::managed::default_download_settings();
    settings.expected_sha256 = argv[3];
    rt::node_runtime::managed::set_download_settings(settings);
    rt::node_runtime::NodeRuntimeProgressReporter reporter = [](rt::node_runtime::NodeRuntimeProgress p) {
      std::cout << rt::to_string(p.phase) << "\t" << p.message << std::endl;
    };
    boost::asio::io_context ctx;
    int rc = 1;
    boost::asio::co_spawn(
        ctx,
        [&]() -> boost::asio::awaitable<void> {
          auto r = co_await rt::node_runtime::ensure_node_runtime_with_reporter(&reporter);
          if (r) {
            std::cout << "ok\t" << r->version.to_string() << std::endl;
            rc = 0;
          } else {
            std::cout << "error\t" << r.error().message << std::endl;
          }
        },
        [](std::exception_ptr) {});
    ctx.run();
    return rc;
  }
  return 2;
}

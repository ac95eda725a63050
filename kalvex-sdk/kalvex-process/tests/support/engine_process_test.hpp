#pragma once
// Shared by the engine's process tests: run an awaitable on a runtime with
// several threads (as the server does), and check after each test that no
// process it started is left behind.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/process_table.hpp"

namespace kalvex_engine_test {

template <class T>
T run_mt(boost::asio::awaitable<T> aw, int threads = 3) {
  boost::asio::io_context ctx;
  std::optional<T> result;
  std::exception_ptr error;
  boost::asio::co_spawn(
      ctx, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(aw)); },
      [&](std::exception_ptr e) { error = e; });
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { ctx.run(); });
  ctx.run();
  for (auto& t : pool) t.join();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

class EngineProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { kalvex_test::become_subreaper(); }
  void TearDown() override {
    const auto left = kalvex_test::settle_descendants();
    EXPECT_TRUE(left.empty()) << "left running: " << kalvex_test::describe(left);
  }
};

// A fresh directory, removed with everything in it afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kalvex-engine-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

}  // namespace kalvex_engine_test

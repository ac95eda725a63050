#pragma once
// Shared by the engine's process tests: run an awaitable on a runtime with
// several threads (as the server does), and check after each test that no
// process it started is left behind.
#include <boost/asio/awaitable.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <filesystem>
#include <string>

#include "kalvex-testing/run_coroutine.hpp"
#include "support/process_table.hpp"

namespace kalvex_engine_test {

// Several threads, as the server runs: the runner's strands are exercised.
template <class T>
T run_mt(boost::asio::awaitable<T> aw, int threads = 3) {
  return kalvex::testkit::run_coroutine(std::move(aw), {.threads = threads});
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

#pragma once
// Shared by the engine's process tests: run an awaitable on a runtime with
// several threads (as the server does), and check after each test that no
// process it started is left behind. Scratch folders are the test kit's
// TempDir (kalvex-testing/fixtures.hpp, included here).
#include <boost/asio/awaitable.hpp>

#include <gtest/gtest.h>

#include "kalvex-testing/fixtures.hpp"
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

}  // namespace kalvex_engine_test

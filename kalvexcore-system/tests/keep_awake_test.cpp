// The keep-awake controller against a scripted stand-in for the helper
// program: what it starts, how it watches and restarts, how it stops.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "db_test_support.hpp"
#include "kalvexcore-system/keep_awake.hpp"
#include "system_test_support.hpp"

namespace kalvexcore_system {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kalvex::db::testing::TempDir;

using Env = testing::ScopedVar;

std::vector<std::string> read_lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool alive(pid_t pid) {
  // A zombie of ours would still answer kill(0); the state in /proc tells.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  if (text.empty()) return false;
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

std::size_t count_prefix(const std::vector<std::string>& lines, std::string_view prefix) {
  return std::ranges::count_if(lines, [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

// A controller over a data directory, with the stand-in helper and an event
// loop of two threads.
class KeepAwakeTest : public ::testing::Test {
 protected:
  KeepAwakeTest()
      : log_(dir_ / "helper.log"),
        path_env_("KALVEX_KEEPAWKE_PATH", std::string(KALVEX_FAKE_KEEPAWAKE)),
        log_env_("FAKE_KEEPAWAKE_LOG", log_.string()) {
    controller_ = std::make_unique<SystemKeepAwakeController>(dir_.path());
  }
  ~KeepAwakeTest() override {
    if (controller_) set(false);
    controller_.reset();
    threads_.join();
  }

  std::expected<void, SystemError> set(bool on) {
    return kalvex::testkit::run_coroutine_on(ioc_.get_executor(), controller_->set_enabled(on));
  }
  std::vector<std::string> log() const { return read_lines(log_); }
  std::vector<std::string> starts() const {
    std::vector<std::string> out;
    for (auto& l : log())
      if (l.rfind("start ", 0) == 0) out.push_back(l);
    return out;
  }

  TempDir dir_;
  fs::path log_;
  Env path_env_;
  Env log_env_;
  boost::asio::io_context ioc_;
  kalvex::testkit::ContextThreads threads_{ioc_, 2};
  std::unique_ptr<SystemKeepAwakeController> controller_;
};

TEST_F(KeepAwakeTest, SwitchingOnRecoversFirstThenStartsOneHelperWithTheFixedArguments) {
  ASSERT_TRUE(set(true));
  const pid_t pid = controller_->current_helper_pid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(eventually([&] { return starts().size() == 1; }));
  const auto pid_file = (dir_.path() / "keepawake.session.json").string();
  const auto lines = log();
  EXPECT_EQ(lines.front(), "recover " + lines.front().substr(8, lines.front().find(' ', 8) - 8) +
                               " --recover --force --pidfile " + pid_file);
  EXPECT_EQ(lines.back(), "start " + std::to_string(pid) + " --state system-display --lid --pidfile " + pid_file +
                              " --watch-parent " + std::to_string(::getpid()) + " --quiet");

  // A second switch-on finds the helper recorded and starts nothing.
  ASSERT_TRUE(set(true));
  EXPECT_EQ(controller_->current_helper_pid(), pid);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(starts().size(), 1u);

  ASSERT_TRUE(set(false));
  EXPECT_EQ(controller_->current_helper_pid(), 0);
  EXPECT_FALSE(alive(pid));
  const auto after = log();
  EXPECT_EQ(count_prefix(after, "term " + std::to_string(pid)), 1u);
  // Switch-off ends with a forced recovery of its own.
  EXPECT_EQ(after.back().rfind("recover ", 0), 0u) << after.back();
}

TEST_F(KeepAwakeTest, AHelperKilledFromOutsideIsRecoveredAndReplacedAndSwitchOffStopsTheNewOne) {
  ASSERT_TRUE(set(true));
  const pid_t first = controller_->current_helper_pid();
  ASSERT_TRUE(eventually([&] { return starts().size() == 1; }));
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return starts().size() == 2; }));
  const pid_t second = controller_->current_helper_pid();
  EXPECT_NE(second, first);
  EXPECT_GT(second, 0);
  EXPECT_TRUE(alive(second));
  // Recovery ran between the two starts.
  const auto lines = log();
  const auto second_start = std::ranges::find_if(lines, [&](auto& l) { return l.rfind("start " + std::to_string(second), 0) == 0; });
  ASSERT_NE(second_start, lines.end());
  EXPECT_EQ((second_start - 1)->rfind("recover ", 0), 0u);

  ASSERT_TRUE(set(false));
  EXPECT_FALSE(alive(second));
  EXPECT_EQ(count_prefix(log(), "term " + std::to_string(second)), 1u);
}

// The log tells a user's switch-off from a helper that died: only the death
// warns. On Linux nothing is asserted, and the start line does not claim it.
TEST_F(KeepAwakeTest, OnlyAHelperThatDiesWarnsAndTheStartSaysWhatIsHeld) {
  kalvex::db::testing::LogCapture logs;
  auto warnings = [&] { return logs.at_least(kalvex::log::Level::warn); };
  ASSERT_TRUE(set(true));
  const pid_t first = controller_->current_helper_pid();
  ASSERT_TRUE(eventually([&] { return starts().size() == 1; }));
#ifndef __APPLE__
  EXPECT_EQ(logs.with_message("keep-awake helper started; this platform has no sleep assertion, nothing is held").size(),
            1u);
  EXPECT_TRUE(logs.with_message("System keep-awake assertion acquired").empty());
#endif
  ASSERT_TRUE(set(false));
  EXPECT_FALSE(alive(first));
  // The switch-off has returned, so the watch has seen the exit and logged what it logs of it.
  EXPECT_TRUE(warnings().empty()) << warnings().front().message;
  EXPECT_EQ(logs.with_message("keep-awake helper ended after switch-off").size(), 1u);

  ASSERT_TRUE(set(true));
  const pid_t second = controller_->current_helper_pid();
  ASSERT_TRUE(eventually([&] { return starts().size() == 2; }));
  ASSERT_EQ(::kill(second, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return starts().size() == 3; }));
  ASSERT_EQ(logs.with_message("keep-awake helper exited").size(), 1u);
  EXPECT_EQ(logs.with_message("keep-awake helper exited").front().level, kalvex::log::Level::warn);
}

TEST_F(KeepAwakeTest, AHelperThatIgnoresTermIsKilledAfterTwoSeconds) {
  Env ignore("FAKE_KEEPAWAKE_IGNORE_TERM", "1");
  ASSERT_TRUE(set(true));
  const pid_t pid = controller_->current_helper_pid();
  ASSERT_TRUE(eventually([&] { return starts().size() == 1; }));
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(set(false));
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(took, 2s);
  EXPECT_FALSE(alive(pid));
  EXPECT_EQ(count_prefix(log(), "term "), 0u);
  // Nothing was started again.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(starts().size(), 1u);
}

TEST_F(KeepAwakeTest, QuickOffOnPairsLeaveExactlyOneHelper) {
  ASSERT_TRUE(set(true));
  for (int i = 0; i < 100; ++i) {
    kalvex::testkit::RemoteCoroutine off(ioc_.get_executor(), controller_->set_enabled(false));
    // The switch-on lands while the switch-off still waits for the old
    // watch task: its record is gone, the old helper not yet.
    while (controller_->current_helper_pid() != 0) std::this_thread::yield();
    kalvex::testkit::RemoteCoroutine on(ioc_.get_executor(), controller_->set_enabled(true));
    ASSERT_TRUE(off.get());
    ASSERT_TRUE(on.get());
  }
  // Any watch task whose record was taken has ended without restarting.
  std::this_thread::sleep_for(1500ms);
  const pid_t pid = controller_->current_helper_pid();
  ASSERT_GT(pid, 0);
  std::size_t running = 0;
  for (const auto& s : starts()) {
    std::istringstream in(s.substr(6));
    pid_t p = 0;
    in >> p;
    if (alive(p)) ++running;
  }
  EXPECT_EQ(running, 1u);
  EXPECT_TRUE(alive(pid));
}

TEST_F(KeepAwakeTest, WithoutAHelperSwitchingOnFailsAndSwitchingOffStillSucceeds) {
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional(dir_.path().string())}) {
    Env path("KALVEX_KEEPAWKE_PATH", value);
    auto on = set(true);
    ASSERT_FALSE(on);
    EXPECT_EQ(on.error().kind(), SystemError::Kind::Internal);
    EXPECT_EQ(on.error().message(),
              "keep-awake helper 'velnor-keepawake' not found (set KALVEX_KEEPAWKE_PATH or place it next to the "
              "backend binary)");
    EXPECT_TRUE(set(false));
  }
  EXPECT_TRUE(log().empty());
}

TEST(KeepAwakeHelperArgs, AreTheEightFixedArguments) {
  const auto args = keep_awake::helper_args("/data/keepawake.session.json");
  const std::vector<std::string> expected = {"--state", "system-display", "--lid", "--pidfile",
                                             "/data/keepawake.session.json", "--watch-parent",
                                             std::to_string(::getpid()), "--quiet"};
  EXPECT_EQ(args, expected);
}

}  // namespace
}  // namespace kalvexcore_system

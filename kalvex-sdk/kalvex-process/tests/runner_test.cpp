#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>

#include "kalvex-process/runner.hpp"
#include "kalvexcore-common/serialized.hpp"
#include "support/engine_process_test.hpp"

namespace {

namespace asio = boost::asio;
using kalvex_engine_test::run_mt;
using kalvex_process::CommandError;
using kalvex_process::CommandResult;
using kalvex_process::CommandRunner;
using kalvexcore_runtime::spawn::Builder;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

class RunnerTest : public kalvex_engine_test::EngineProcessTest {};

Builder sh(const std::string& script) {
  Builder b("sh");
  b.args({"-c", script});
  return b;
}

std::expected<CommandResult, CommandError> run_cmd(Builder b, std::chrono::nanoseconds limit = seconds(30),
                                                   std::size_t cap = kalvex_process::kDefaultMaxOutputBytes) {
  CommandRunner r(std::move(b), limit);
  r.max_output_bytes(cap);
  return run_mt(std::move(r).run());
}

CommandResult must_run(Builder b, std::chrono::nanoseconds limit = seconds(30)) {
  auto r = run_cmd(std::move(b), limit);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? std::move(*r) : CommandResult{};
}

TEST_F(RunnerTest, ExitStatusAndBothStreams) {
  struct Case {
    std::string script;
    std::string out, err;
    std::optional<int> code;
  };
  const Case cases[] = {
      {"true", "", "", 0},
      {"printf out; printf err >&2", "out", "err", 0},
      {"printf x; exit 3", "x", "", 3},
      {"kill -TERM $$", "", "", std::nullopt},  // ended by a signal: no code
  };
  for (const auto& c : cases) {
    auto r = must_run(sh(c.script));
    EXPECT_EQ(r.stdout_bytes, c.out) << c.script;
    EXPECT_EQ(r.stderr_bytes, c.err) << c.script;
    EXPECT_EQ(r.exit_code, c.code) << c.script;
    EXPECT_FALSE(r.timed_out);
  }
}

TEST_F(RunnerTest, BothPipesAreReadWhileTheExitIsAwaited) {
  // Fills standard error far past a pipe's capacity before writing standard
  // output: reading one stream after the other would block forever.
  auto r = must_run(sh("head -c 3000000 /dev/zero >&2; head -c 4000000 /dev/zero"));
  EXPECT_EQ(r.stderr_bytes.size(), 3000000u);
  EXPECT_EQ(r.stdout_bytes.size(), 4000000u);
  EXPECT_EQ(r.exit_code, 0);
}

TEST_F(RunnerTest, EachStreamKeepsItsFirstBytesUpToTheCapAndIsReadToTheEnd) {
  auto r = run_cmd(sh("head -c 3000000 /dev/urandom | od -An -tx1 | head -c 2500000; printf tail >&2"), seconds(30),
                   1 << 20);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->stdout_bytes.size(), 1u << 20);
  EXPECT_TRUE(r->stdout_truncated);
  EXPECT_EQ(r->stderr_bytes, "tail");
  EXPECT_FALSE(r->stderr_truncated);
  EXPECT_EQ(r->exit_code, 0);  // the writer was never blocked
}

TEST_F(RunnerTest, TimeLimitKillsTheWholeGroupAndKeepsTheOutputSoFar) {
  const auto t0 = Clock::now();
  auto r = must_run(sh("sleep 30 & echo $!; printf partial >&2; sleep 30"), milliseconds(300));
  EXPECT_LT(Clock::now() - t0, seconds(10));
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, std::nullopt);
  EXPECT_EQ(r.stderr_bytes, "partial");
  const pid_t grandchild = std::stoi(r.stdout_bytes);
  for (int i = 0; i < 100 && !kalvex_test::process_gone(grandchild); ++i) std::this_thread::sleep_for(milliseconds(20));
  EXPECT_TRUE(kalvex_test::process_gone(grandchild));
}

TEST_F(RunnerTest, ZeroTimeLimitKillsAtOnce) {
  auto r = must_run(sh("sleep 30"), milliseconds(0));
  EXPECT_TRUE(r.timed_out);
}

TEST_F(RunnerTest, ABackgroundHolderOfTheOutputCostsOneGracePeriodAndIsLeftAlone) {
  const auto t0 = Clock::now();
  auto r = must_run(sh("sleep 30 & echo $!; exit 0"));
  const auto took = Clock::now() - t0;
  EXPECT_LT(took, seconds(5));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(r.timed_out);
  const pid_t background = std::stoi(r.stdout_bytes);
  EXPECT_FALSE(kalvex_test::process_gone(background));
  ::kill(background, SIGKILL);
}

TEST_F(RunnerTest, StartFailuresAreErrorsWithTheSystemMessage) {
  auto missing = run_cmd(Builder("/nonexistent/program"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(missing.error().message(), "No such file or directory");

  Builder b = sh("true");
  b.current_dir("/nonexistent/dir");
  auto bad_dir = run_cmd(std::move(b));
  ASSERT_FALSE(bad_dir.has_value());
  EXPECT_EQ(bad_dir.error().code, std::errc::no_such_file_or_directory);
}

TEST_F(RunnerTest, ChildrenGetNoStandardInputAndNoServerSecret) {
  ::setenv("JWT_SECRET", "do-not-leak", 1);
  Builder b = sh("readlink /proc/self/fd/0; printf '[%s]' \"${JWT_SECRET-unset}\"");
  b.env("KEEP_ME", "1");
  auto r = must_run(std::move(b));
  ::unsetenv("JWT_SECRET");
  EXPECT_EQ(r.stdout_bytes, "/dev/null\n[unset]");
}

TEST_F(RunnerTest, AnAbandonedRunTakesItsWholeGroupDown) {
  kalvex::testkit::TempDir dir;
  const auto pidfile = dir / "pid";
  auto race = [&]() -> asio::awaitable<int> {
    using namespace asio::experimental::awaitable_operators;
    CommandRunner r(sh("sleep 30 & echo $! > '" + pidfile.string() + "'; sleep 30"), seconds(60));
    asio::steady_timer t(co_await asio::this_coro::executor, milliseconds(500));
    auto v = co_await kalvex::serialized(std::move(r).run() || t.async_wait(asio::use_awaitable));
    co_return static_cast<int>(v.index());
  };
  EXPECT_EQ(run_mt(race()), 1);
  std::ifstream f(pidfile);
  pid_t grandchild = 0;
  ASSERT_TRUE(f >> grandchild);
  for (int i = 0; i < 100 && !kalvex_test::process_gone(grandchild); ++i) std::this_thread::sleep_for(milliseconds(20));
  EXPECT_TRUE(kalvex_test::process_gone(grandchild));
}

}  // namespace

#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "kalvexcore-common/json.hpp"
#include "kalvexcore-runtime/process_groups.hpp"
#include "kalvexcore-runtime/spawn.hpp"
#include "support/fixtures.hpp"

namespace {

using namespace kalvex_test;
namespace spawn = kalvexcore_runtime::spawn;
namespace asio = boost::asio;
using std::chrono::milliseconds;

class SpawnTest : public ProcessTest {};

spawn::Output must_output(spawn::Builder b) {
  auto r = run_coroutine(std::move(b).output());
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : spawn::Output{};
}

TEST_F(SpawnTest, OutputCapturesBothStreamsAndTheExitCode) {
  spawn::Builder b("sh");
  b.args({"-c", "printf out; printf err >&2; exit 3"});
  auto out = must_output(std::move(b));
  EXPECT_EQ(out.stdout_bytes, "out");
  EXPECT_EQ(out.stderr_bytes, "err");
  EXPECT_EQ(out.status.code(), 3);
  EXPECT_FALSE(out.status.success());
  EXPECT_EQ(out.status.to_string(), "exit status: 3");
}

TEST_F(SpawnTest, BothPipesAreDrainedConcurrently) {
  // A child that fills stderr before it writes stdout would block forever if
  // the pipes were read one after the other.
  spawn::Builder b("sh");
  b.args({"-c", "head -c 3000000 /dev/zero >&2; head -c 3000000 /dev/zero"});
  auto out = must_output(std::move(b));
  EXPECT_TRUE(out.status.success());
  EXPECT_EQ(out.stdout_bytes.size(), 3000000u);
  EXPECT_EQ(out.stderr_bytes.size(), 3000000u);
}

TEST_F(SpawnTest, CleanCliSetsTheToolEnvironmentAndDropsPollution) {
  ScopedEnv a("NODE_OPTIONS", "--inspect"), b("NODE_DEBUG", "x"), c("NODE_INSPECT", "1"), d("CLAUDECODE", "1");
  ScopedEnv keep("KALVEX_RT_TEST_KEEP", "yes");
  auto out = must_output(spawn::Builder::clean_cli("env"));
  EXPECT_NE(out.stdout_bytes.find("NO_COLOR=1\n"), std::string::npos);
  EXPECT_NE(out.stdout_bytes.find("TERM=dumb\n"), std::string::npos);
  EXPECT_NE(out.stdout_bytes.find("KALVEX_RT_TEST_KEEP=yes\n"), std::string::npos);
  for (const char* gone : {"NODE_OPTIONS=", "NODE_DEBUG=", "NODE_INSPECT=", "CLAUDECODE="}) {
    EXPECT_EQ(out.stdout_bytes.find(gone), std::string::npos) << gone;
  }
}

TEST_F(SpawnTest, CleanCliGivesEndOfFileOnStandardInput) {
  auto b = spawn::Builder::clean_cli("sh");
  b.args({"-c", "cat; echo done"});
  EXPECT_EQ(must_output(std::move(b)).stdout_bytes, "done\n");
}

TEST_F(SpawnTest, ResolvedPairsMaySetARemovedVariableAgain) {
  ScopedEnv a("NODE_OPTIONS", "--from-server");
  kalvexcore_runtime::ResolvedCommand cmd{"/usr/bin/env", {}, {{"NODE_OPTIONS", "--x"}, {"EXTRA", "1"}}};
  auto out = must_output(spawn::Builder::from_resolved(cmd));
  EXPECT_NE(out.stdout_bytes.find("NODE_OPTIONS=--x\n"), std::string::npos);
  EXPECT_NE(out.stdout_bytes.find("EXTRA=1\n"), std::string::npos);

  spawn::Builder plain("/usr/bin/env");
  EXPECT_EQ(must_output(std::move(plain)).stdout_bytes.find("NODE_OPTIONS"), std::string::npos);
}

TEST_F(SpawnTest, EnvClearPassesOnlyWhatIsSetAfterwards) {
  spawn::Builder b("/usr/bin/env");
  b.env("BEFORE", "1");
  b.env_clear();
  b.env("AFTER", "2");
  EXPECT_EQ(must_output(std::move(b)).stdout_bytes, "AFTER=2\n");
  spawn::Builder empty("/usr/bin/env");
  empty.env_clear();
  EXPECT_EQ(must_output(std::move(empty)).stdout_bytes, "");
}

TEST_F(SpawnTest, ProgramRuleLooksUpBareNamesOnly) {
  TempDir dir;
  write_script(dir / "bin/kalvex-rt-probe", "echo probed");
  ScopedEnv path("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
  EXPECT_EQ(spawn::command_from_program("kalvex-rt-probe"), (dir / "bin/kalvex-rt-probe").string());
  EXPECT_EQ(spawn::command_from_program("./node"), "./node");
  EXPECT_EQ(spawn::command_from_program("bin/node"), "bin/node");
  EXPECT_EQ(spawn::command_from_program("C:\\node"), "C:\\node");
  EXPECT_EQ(spawn::command_from_program(""), "");
  EXPECT_EQ(spawn::command_from_program("kalvex-rt-nowhere"), "kalvex-rt-nowhere");

  auto missing = run_coroutine(spawn::Builder("kalvex-rt-nowhere").output());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  auto empty = run_coroutine(spawn::Builder("").output());
  EXPECT_FALSE(empty.has_value());
}

TEST_F(SpawnTest, ArgsAppendInOrder) {
  spawn::Builder b("printf");
  b.arg("%s,");
  b.args(std::initializer_list<std::string_view>{});
  std::vector<std::string> twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back(std::to_string(i));
  b.args(twelve);
  EXPECT_EQ(must_output(std::move(b)).stdout_bytes, "0,1,2,3,4,5,6,7,8,9,10,11,");
}

TEST_F(SpawnTest, ChildLeadsItsOwnProcessGroupAndDiesWhenDropped) {
  asio::io_context ctx;
  spawn::Builder b("sleep");
  b.arg("30");
  auto child = std::move(b).spawn(ctx.get_executor());
  ASSERT_TRUE(child.has_value());
  const pid_t pid = child->pid();
  EXPECT_EQ(process_group_of(pid), pid);
  EXPECT_NE(process_group_of(pid), ::getpgrp());
  child = std::unexpected(std::error_code());  // drop the handle
  EXPECT_TRUE(settle_descendants().empty());
}

TEST_F(SpawnTest, DroppingTheHandleKillsGrandchildrenToo) {
  asio::io_context ctx;
  auto b = spawn::Builder::clean_cli("sh");
  b.args({"-c", "sleep 30 & echo $!; wait"});
  auto child = std::move(b).spawn(ctx.get_executor());
  ASSERT_TRUE(child.has_value());
  auto out = child->take_stdout();
  pid_t grandchild = 0;
  run_coroutine(ctx, [&]() -> asio::awaitable<void> {
    asio::streambuf buf;
    co_await asio::async_read_until(*out, buf, '\n', asio::use_awaitable);
    std::istream is(&buf);
    is >> grandchild;
  }());
  ASSERT_GT(grandchild, 0);
  EXPECT_FALSE(process_gone(grandchild));
  { auto drop = std::move(*child); }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!process_gone(grandchild) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_TRUE(process_gone(grandchild));
}

TEST_F(SpawnTest, TimedOutputKillsTheWholeGroupAtTheLimit) {
  auto b = spawn::Builder::clean_cli("sh");
  b.args({"-c", "sleep 30 & sleep 30"});
  const auto start = std::chrono::steady_clock::now();
  auto r = run_coroutine(spawn::output_with_timeout(std::move(b), milliseconds(200)));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(SpawnTest, TimedOutputReturnsTheRecordWhenTheRunFinishesFirst) {
  auto b = spawn::Builder::clean_cli("sh");
  b.args({"-c", "echo fast"});
  auto r = run_coroutine(spawn::output_with_timeout(std::move(b), std::chrono::seconds(10)));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->stdout_bytes, "fast\n");
}

TEST_F(SpawnTest, OutputWaitsForAGrandchildHoldingStdout) {
  spawn::Builder b("sh");
  b.args({"-c", "(sleep 0.3; echo late) & echo early"});
  auto out = must_output(std::move(b));
  EXPECT_EQ(out.stdout_bytes, "early\nlate\n");
  EXPECT_TRUE(out.status.success());
}

TEST_F(SpawnTest, ASignalledChildIsAStatusNotAnError) {
  spawn::Builder b("sh");
  b.args({"-c", "kill -9 $$"});
  auto out = must_output(std::move(b));
  EXPECT_FALSE(out.status.success());
  EXPECT_EQ(out.status.signal(), SIGKILL);
  EXPECT_EQ(out.status.to_string(), "signal: 9 (SIGKILL)");
}

TEST_F(SpawnTest, WaitDoesNotReapSoTheGroupCanStillBeKilled) {
  asio::io_context ctx;
  spawn::Builder b("sh");
  b.args({"-c", "sleep 30 & exit 0"});
  auto child = std::move(b).spawn(ctx.get_executor());
  ASSERT_TRUE(child.has_value());
  std::optional<spawn::ExitStatus> status;
  run_coroutine(ctx, [&]() -> asio::awaitable<void> { status = *(co_await child->wait()); }());
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success());
  // The leader is a zombie held by the handle: its group id is still ours.
  EXPECT_FALSE(descendants(::getpid()).empty());
  EXPECT_FALSE(child->kill_tree());
  EXPECT_EQ(child->try_wait(), status);
}

TEST_F(SpawnTest, ForceKillProcessTreeKillsALiveGroupAndToleratesGoneOnes) {
  asio::io_context ctx;
  spawn::Builder b("sh");
  b.args({"-c", "sleep 30 & wait"});
  auto child = std::move(b).spawn(ctx.get_executor());
  ASSERT_TRUE(child.has_value());
  EXPECT_FALSE(spawn::force_kill_process_tree(child->pid(), child->pid()));
  std::optional<spawn::ExitStatus> status;
  run_coroutine(ctx, [&]() -> asio::awaitable<void> { status = *(co_await child->wait()); }());
  EXPECT_EQ(status->signal(), SIGKILL);
  child = std::unexpected(std::error_code());
  ASSERT_TRUE(settle_descendants().empty());
  // Nothing of that name exists any more: still success.
  EXPECT_FALSE(spawn::force_kill_process_tree(999999, 999999));
  EXPECT_FALSE(spawn::force_kill_process_tree(999999, std::nullopt));
}

TEST_F(SpawnTest, NoDescriptorOfTheServerLeaksIntoTheChild) {
  const int opened = ::open("/dev/null", O_RDONLY);
  const int leaked = ::dup2(opened, 97);  // deliberately without O_CLOEXEC
  ::close(opened);
  ASSERT_EQ(leaked, 97);
  spawn::Builder b("ls");
  b.arg("/proc/self/fd");
  auto out = must_output(std::move(b));
  ::close(leaked);
  std::vector<std::string> fds;
  std::istringstream is(out.stdout_bytes);
  for (std::string fd; is >> fd;) fds.push_back(fd);
  EXPECT_EQ(std::find(fds.begin(), fds.end(), std::to_string(leaked)), fds.end()) << out.stdout_bytes;
}

TEST_F(SpawnTest, SignalMaskAndIgnoredSignalsAreRestored) {
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  struct sigaction old {};
  ::sigaction(SIGPIPE, &ign, &old);
  sigset_t block, prev;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &prev);
  // The child reads its own status (a shell would be caught mid-fork).
  spawn::Builder b("grep");
  b.args({"-E", "^Sig(Blk|Ign)", "/proc/self/status"});
  auto out = must_output(std::move(b));
  ::pthread_sigmask(SIG_SETMASK, &prev, nullptr);
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_NE(out.stdout_bytes.find("SigBlk:\t0000000000000000"), std::string::npos) << out.stdout_bytes;
  const auto pos = out.stdout_bytes.find("SigIgn:\t");
  ASSERT_NE(pos, std::string::npos);
  const unsigned long long ignored = std::stoull(out.stdout_bytes.substr(pos + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << out.stdout_bytes;
}

}  // namespace

// ---- records of started groups and the sweep of an earlier run's

namespace pg = kalvexcore_runtime::process_groups;

using kalvex::testkit::LogCapture;

class ProcessGroupRecords : public ProcessTest {
 protected:
  void TearDown() override {
    pg::stop_recording();
    ProcessTest::TearDown();
  }
  TempDir tmp;
  std::filesystem::path records = tmp.path() / "runtime" / "process-groups";
  // A record as a server writes it, with the fields a test wants wrong.
  void write_record(pid_t pgid, std::uint64_t start_time, const std::string& boot, const std::string& name = "") {
    std::filesystem::create_directories(records);
    std::ofstream(records / (name.empty() ? std::to_string(pgid) + ".json" : name))
        << kalvex::json{{"pgid", pgid}, {"start_time", start_time}, {"boot_id", boot}, {"program", "x"}}.dump();
  }
  std::size_t record_count() const {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(records, ec)) n += e.path().filename() != "owner.json";
    return n;
  }
  bool has_record(pid_t pgid) const { return std::filesystem::exists(records / (std::to_string(pgid) + ".json")); }
  static bool eventually_gone(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!process_gone(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(10));
    return process_gone(pid);
  }
  // Waits (up to 30 s) until process `pid` ignores SIGTERM.
  static bool eventually_ignores_sigterm(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      std::ifstream in("/proc/" + std::to_string(pid) + "/status");
      for (std::string line; std::getline(in, line);)
        if (line.starts_with("SigIgn:") && (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGTERM - 1))) != 0)
          return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(milliseconds(10));
    }
  }
};

// A group is recorded with its leader's start time while its handle lives;
// a group killed with its handle leaves no record, nor does an untracked one,
// and one whose members outlive their leader keeps its record for the sweep,
// which ends them.
TEST_F(ProcessGroupRecords, GroupsAreRecordedUntilTheyAreGoneAndTheSweepEndsWhatOutlivedTheRecord) {
  asio::io_context ctx;
  ASSERT_FALSE(pg::start_recording(records));
  {
    spawn::Builder b("sleep");
    b.arg("30");
    auto child = std::move(b).spawn(ctx.get_executor());
    ASSERT_TRUE(child);
    const pid_t pid = child->pid();
    ASSERT_TRUE(has_record(pid));
    const auto rec = kalvex::json::parse(std::ifstream(records / (std::to_string(pid) + ".json")));
    EXPECT_EQ(rec["start_time"], pg::read_proc_stat(pid)->start_time);
    EXPECT_EQ(rec["boot_id"], pg::boot_id());
    EXPECT_FALSE(pg::boot_id().empty());
    child = std::unexpected(std::error_code());
    EXPECT_FALSE(has_record(pid));
  }
  {
    spawn::Builder b("sleep");
    b.arg("30").untracked();
    auto child = std::move(b).spawn(ctx.get_executor());
    ASSERT_TRUE(child);
    EXPECT_FALSE(has_record(child->pid()));
  }
  EXPECT_EQ(must_output(spawn::Builder("true")).status.code(), 0);
  EXPECT_EQ(record_count(), 0u);

  // The leader ends at once; its background member keeps the group.
  auto b = spawn::Builder::clean_cli("sh");
  b.args({"-c", "sleep 30 >/dev/null 2>&1 & echo $!"});
  const auto out = must_output(std::move(b));
  const pid_t member = static_cast<pid_t>(std::stol(out.stdout_bytes));
  ASSERT_FALSE(process_gone(member));
  ASSERT_EQ(record_count(), 1u);

  // The next start.
  pg::stop_recording();
  LogCapture logs;
  const auto swept = pg::sweep_previous_run(records, milliseconds(500));
  ASSERT_EQ(swept.swept.size(), 1u);
  EXPECT_EQ(swept.swept[0].pgid, process_group_of(member));
  EXPECT_FALSE(swept.swept[0].leader_alive);
  EXPECT_EQ(swept.swept[0].members, 1u);
  EXPECT_FALSE(swept.swept[0].killed);
  EXPECT_TRUE(eventually_gone(member));
  EXPECT_EQ(record_count(), 0u);
  const auto lines = logs.with_message("swept a process group left running by an earlier run");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].fields["signal"], "SIGTERM");
}

// A live leader goes on SIGTERM; a group that ignores it gets SIGKILL after
// the grace time. A pid another program holds now, records of another boot
// and records that do not read are cleared without a signal.
TEST_F(ProcessGroupRecords, TheSweepEscalatesAndNeverSignalsAPidItCannotProveIsOurs) {
  asio::io_context ctx;
  ASSERT_FALSE(pg::start_recording(records));
  spawn::Builder polite("sleep");
  polite.arg("30");
  auto a = std::move(polite).spawn(ctx.get_executor());
  auto stubborn = spawn::Builder::clean_cli("sh");
  stubborn.args({"-c", "trap '' TERM; sleep 30; sleep 30"});
  auto b = std::move(stubborn).spawn(ctx.get_executor());
  pg::stop_recording();
  spawn::Builder other_b("sleep");
  other_b.arg("30");
  auto other = std::move(other_b).spawn(ctx.get_executor());
  spawn::Builder foreign_b("sleep");
  foreign_b.arg("30");
  auto foreign = std::move(foreign_b).spawn(ctx.get_executor());
  ASSERT_TRUE(a && b && other && foreign);
  // The shell has set its trap.
  ASSERT_TRUE(eventually_ignores_sigterm(b->pid()));
  write_record(other->pid(), pg::read_proc_stat(other->pid())->start_time + 1, pg::boot_id());
  write_record(foreign->pid(), pg::read_proc_stat(foreign->pid())->start_time, "another-boot");
  write_record(0, 0, "", "garbage.json");
  std::ofstream(records / "123.json.tmp") << "{";

  const auto start = std::chrono::steady_clock::now();
  const auto swept = pg::sweep_previous_run(records, milliseconds(500));
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(500));
  ASSERT_EQ(swept.swept.size(), 2u);
  for (const auto& g : swept.swept) {
    EXPECT_TRUE(g.leader_alive);
    EXPECT_EQ(g.killed, g.pgid == b->pid()) << g.pgid;
  }
  EXPECT_EQ(swept.left_alone, 1u);
  EXPECT_TRUE(eventually_gone(a->pid()));
  EXPECT_TRUE(eventually_gone(b->pid()));
  EXPECT_FALSE(process_gone(other->pid()));
  EXPECT_FALSE(process_gone(foreign->pid()));
  EXPECT_EQ(record_count(), 0u);
}

// Records whose server still runs (not this process) are not touched.
TEST_F(ProcessGroupRecords, RecordsOfAServerThatStillRunsAreLeftAsTheyAre) {
  asio::io_context ctx;
  spawn::Builder s("sleep");
  s.arg("30");
  auto server = std::move(s).spawn(ctx.get_executor());
  spawn::Builder w("sleep");
  w.arg("30");
  auto worker = std::move(w).spawn(ctx.get_executor());
  ASSERT_TRUE(server && worker);
  write_record(server->pid(), pg::read_proc_stat(server->pid())->start_time, pg::boot_id(), "owner.json");
  write_record(worker->pid(), pg::read_proc_stat(worker->pid())->start_time, pg::boot_id());
  const auto swept = pg::sweep_previous_run(records, milliseconds(100));
  EXPECT_TRUE(swept.owner_alive);
  EXPECT_TRUE(swept.swept.empty());
  EXPECT_FALSE(process_gone(worker->pid()));
  EXPECT_TRUE(has_record(worker->pid()));
}

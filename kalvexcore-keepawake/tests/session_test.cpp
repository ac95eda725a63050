// Sessions of the built helper on a simulated machine: the pid file, the lid
// policy on and off AC power, darkening and forced display sleep for a
// closed lid, every way a session ends and what it then undoes, the
// assertion failure, and the take-over of an older helper.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include "helper_process.hpp"

namespace keepawake_test {
namespace {

using namespace std::chrono_literals;

std::size_t count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::ranges::count(lines, line));
}

bool has_line(const std::string& text, const std::string& line) { return count(lines_of(text), line) > 0; }

// A lid session on the machine, writing its pid file there.
std::vector<std::string> lid_session(const SimMachine& sim, std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"--state", "system-display", "--lid", "--pidfile", sim.pidfile().string()};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// A machine on AC power whose built-in display's brightness can be set.
void brightness_machine(const SimMachine& sim, const std::string& level) {
  sim.set("power", "AC Power");
  sim.set("lid", "open");
  sim.set("osrelease", "25.0.0");
  sim.set("can-change", "1");
  sim.set("brightness", level);
  sim.set("displays", "1 builtin");
}

std::string pidfile(const SimMachine& sim) { return read_file(sim.pidfile()); }

// The monotonic milliseconds of every forced display sleep so far.
std::vector<long long> sleep_times(const SimMachine& sim) {
  std::vector<long long> out;
  for (const auto& line : lines_of(read_file(sim.dir() / "displaysleepnow.times"))) out.push_back(std::stoll(line));
  return out;
}

bool pidfile_has(const SimMachine& sim, const std::string& member) {
  return pidfile(sim).find(member) != std::string::npos;
}

TEST(KeepAwakeSession, WritesThePidFileAndReleasesOnSigterm) {
  SimMachine sim;
  sim.set("power", "AC Power");
  HelperProcess h(lid_session(sim, {"--duration", "1h", "--quiet"}), sim.env(), sim.dir());
  ASSERT_TRUE(eventually([&] { return fs::exists(sim.pidfile()); }));
  const std::regex shape(
      "\\{\n"
      "  \"pid\": " + std::to_string(h.pid()) + ",\n"
      "  \"state\": \"system-display\",\n"
      "  \"stateLabel\": \"Follow system \\(black screen\\)\",\n"
      "  \"lidClosedAwake\": true,\n"
      "  \"displayIdleSeconds\": -2,\n"
      "  \"startedAt\": ([0-9]+),\n"
      "  \"deadline\": ([0-9]+),\n"
      "  \"savedBrightness\": null,\n"
      "  \"updatedAt\": ([0-9]+)\n"
      "\\}\n");
  std::smatch m;
  const auto text = pidfile(sim);
  ASSERT_TRUE(std::regex_match(text, m, shape)) << text;
  const auto started = std::stoull(m[1]);
  EXPECT_EQ(std::stoull(m[2]), started + 3600);
  EXPECT_GE(std::stoull(m[3]), started);
  EXPECT_NEAR(static_cast<double>(started), static_cast<double>(std::time(nullptr)), 5);
  EXPECT_FALSE(fs::exists(sim.pidfile().string() + ".tmp"));
  EXPECT_EQ(fs::status(sim.pidfile()).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // The lid policy is re-applied every two seconds, and the file rewritten.
  ASSERT_TRUE(eventually([&] { return count(sim.calls(), "clamshell 1") >= 2; }));
  h.signal(SIGTERM);
  EXPECT_EQ(h.wait_exit(), 0);
  EXPECT_FALSE(fs::exists(sim.pidfile()));
  const auto calls = sim.calls();
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls.front(), "assertion acquire 1");
  EXPECT_EQ(calls[1], "clamshell 1");
  EXPECT_EQ(calls[calls.size() - 2], "clamshell 0");
  EXPECT_EQ(calls.back(), "assertion release 1");
  EXPECT_EQ(h.out(), "");  // --quiet
  EXPECT_EQ(h.err(), "");
}

TEST(KeepAwakeSession, WithoutAPidFileNoFileIsTouched) {
  SimMachine sim;
  sim.set("power", "AC Power");
  sim.set("osrelease", "24.6.0");
  // A pid file naming a live helper would be taken over, written and
  // deleted if the session used one.
  Sleeper other;
  std::ofstream(sim.pidfile()) << pidfile_json(other.pid(), 0);
  const auto before = read_file(sim.pidfile());
  const auto r = run_helper({"--lid", "--duration", "1", "--watch-parent", "abc"}, sim.env());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(running(other.pid()));
  EXPECT_EQ(read_file(sim.pidfile()), before);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(sim.dir())) names.push_back(e.path().filename().string());
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"calls.log", "keepawake.session.json", "osrelease", "power"}));
  // "abc" left the parent watch off: the duration ended the session.
  EXPECT_EQ(lines_of(r.out),
            (std::vector<std::string>{
                "[keepawake] brightness-0 lid screen-off unavailable (DisplayServices brightness was measured on "
                "Darwin 25/26 only; this is Darwin 24); using displaysleepnow fallback",
                "[keepawake] system sleep blocked (assertion held)",
                "[keepawake] starting: state=system-display, lid=true, duration=1s",
                "[keepawake] duration reached -> ending session",
                "[keepawake] closed-display sleep restored -> 0x0",
            }));
}

TEST(KeepAwakeSession, AFailingClamshellSwitchIsReportedAndRetried) {
  SimMachine sim;
  sim.set("power", "AC Power");
  sim.set("clamshell", "0xe00002c2");
  HelperProcess h(lid_session(sim, {"--quiet"}), sim.env(), sim.dir());
  ASSERT_TRUE(eventually([&] { return lines_of(h.err()).size() >= 2; }));
  const auto err = lines_of(h.err());
  EXPECT_EQ(err.front(), "[keepawake] closed-display (lid) disable FAILED -> 0xe00002c2");
  EXPECT_EQ(err[1], err.front());  // the re-assert tried again
  EXPECT_TRUE(pidfile_has(sim, "\"lidClosedAwake\": false,"));
  sim.set("clamshell", "0");
  ASSERT_TRUE(eventually([&] { return pidfile_has(sim, "\"lidClosedAwake\": true,"); }));
  h.signal(SIGTERM);
  EXPECT_EQ(h.wait_exit(), 0);
  EXPECT_EQ(count(sim.calls(), "clamshell 0"), 1u);
}

TEST(KeepAwakeSession, AClosedLidIsDarkenedAndOpeningRestoresIt) {
  SimMachine sim;
  brightness_machine(sim, "0.8");
  HelperProcess h(lid_session(sim), sim.env(), sim.dir());
  ASSERT_TRUE(eventually([&] { return fs::exists(sim.pidfile()); }));
  sim.set("lid", "closed");
  ASSERT_TRUE(eventually([&] { return pidfile_has(sim, "\"savedBrightness\": 0.800,"); }));
  EXPECT_EQ(lines_of(read_file(sim.dir() / "brightness")), std::vector<std::string>{"0"});
  EXPECT_TRUE(has_line(h.out(), "[keepawake] lid closed: darkening built-in display (restore 0.800)"));
  sim.set("lid", "open");
  ASSERT_TRUE(eventually([&] { return pidfile_has(sim, "\"savedBrightness\": null,"); }));
  EXPECT_TRUE(has_line(h.out(), "[keepawake] lid opened: display restored to 0.800"));
  EXPECT_EQ(lines_of(read_file(sim.dir() / "brightness")), std::vector<std::string>{"0.8"});
  h.signal(SIGTERM);
  EXPECT_EQ(h.wait_exit(), 0);
  const auto calls = sim.calls();
  EXPECT_EQ(count(calls, "brightness set 0.000"), 1u);
  EXPECT_EQ(count(calls, "brightness set 0.800"), 1u);
  EXPECT_EQ(count(calls, "displaysleepnow"), 0u);
  EXPECT_FALSE(has_line(h.out(), "[keepawake] brightness-0 lid screen-off unavailable (unknown); using displaysleepnow fallback"));
}

TEST(KeepAwakeSession, ADarkDisplayHasNoRestoreValue) {
  SimMachine sim;
  brightness_machine(sim, "0.0");
  HelperProcess h(lid_session(sim), sim.env(), sim.dir());
  ASSERT_TRUE(eventually([&] { return fs::exists(sim.pidfile()); }));
  sim.set("lid", "closed");
  ASSERT_TRUE(eventually([&] { return has_line(h.out(), "[keepawake] lid closed: darkening built-in display (no restore value)"); }));
  EXPECT_TRUE(pidfile_has(sim, "\"savedBrightness\": null,"));
  sim.set("lid", "open");
  // Two more re-asserts: a whole pass has seen the open lid.
  const auto reasserts = count(sim.calls(), "clamshell 1");
  ASSERT_TRUE(eventually([&] { return count(sim.calls(), "clamshell 1") >= reasserts + 2; }));
  h.signal(SIGTERM);
  EXPECT_EQ(h.wait_exit(), 0);
  const auto calls = sim.calls();
  EXPECT_EQ(std::ranges::count_if(calls, [](auto& l) { return l.starts_with("brightness set"); }), 1);
  EXPECT_FALSE(h.out().find("restored to") != std::string::npos) << h.out();
}

TEST(KeepAwakeSession, LosingAcPowerRestoresLidSleepAndTheDisplay) {
  SimMachine sim;
  brightness_machine(sim, "0.6");
  HelperProcess h(lid_session(sim), sim.env(), sim.dir());
  ASSERT_TRUE(eventually([&] { return fs::exists(sim.pidfile()); }));
  sim.set("lid", "closed");
  ASSERT_TRUE(eventually([&] { return pidfile_has(sim, "\"savedBrightness\": 0.600,"); }));
  sim.set("power", "Battery Power");
  ASSERT_TRUE(eventually([&] { return pidfile_has(sim, "\"lidClosedAwake\": false,") && pidfile_has(sim, "\"savedBrightness\": null,"); }));
  const auto out = h.out();
  EXPECT_TRUE(has_line(out, "[keepawake] power source changed (ac=Some(false)) -> re-applying lid policy")) << out;
  EXPECT_TRUE(has_line(out, "[keepawake] battery power: lid sleep restored -> 0x0"));
  EXPECT_TRUE(has_line(out, "[keepawake] lid opened: display restored to 0.600"));
  EXPECT_EQ(lines_of(read_file(sim.dir() / "brightness")), std::vector<std::string>{"0.6"});
  // An unreadable power source is a change of its own, and not AC.
  sim.remove("power");
  ASSERT_TRUE(eventually([&] { return has_line(h.out(), "[keepawake] power source changed (ac=None) -> re-applying lid policy"); }));
  h.signal(SIGTERM);
  EXPECT_EQ(h.wait_exit(), 0);
  const auto calls = sim.calls();
  EXPECT_EQ(count(calls, "clamshell 0"), 1u);  // nothing more to undo at the end
  EXPECT_EQ(count(calls, "brightness set 0.600"), 1u);
  EXPECT_FALSE(has_line(h.out(), "[keepawake] closed-display sleep restored -> 0x0"));
}

TEST(KeepAwakeSession, WithoutBrightnessAClosedLidSleepsTheDisplayEveryTenSeconds) {
  SimMachine sim;
  sim.set("power", "AC Power");
  sim.set("lid", "closed");
  sim.set("displaysleepnow-exit", "1");
  HelperProcess h(lid_session(sim), sim.env(), sim.dir());
  ASSERT_TRUE(eventually([&] { return count(sim.calls(), "displaysleepnow") == 2; }, 20s));
  // Closed at the start: not darkened, put to sleep on the first pass (so
  // before any re-assert but one that a slow first pass may already make),
  // and again ten seconds later, not before.
  const auto calls = sim.calls();
  const auto first = std::ranges::find(calls, "displaysleepnow");
  EXPECT_LE(std::count(calls.begin(), first, "clamshell 1"), 2);
  const auto times = sleep_times(sim);
  ASSERT_EQ(times.size(), 2u);
  EXPECT_GE(times[1] - times[0], 10000);
  // The first child was reaped (and its status logged) before the second began.
  EXPECT_TRUE(has_line(h.out(), "[keepawake] display forced asleep (idle policy), status=256"));
  h.signal(SIGTERM);
  EXPECT_EQ(h.wait_exit(), 0);
  EXPECT_EQ(std::ranges::count_if(sim.calls(), [](auto& l) { return l.starts_with("brightness"); }), 0);
}

TEST(KeepAwakeSession, AnExternalDisplayKeepsAClosedLidAwake) {
  SimMachine sim;
  sim.set("power", "AC Power");
  sim.set("lid", "closed");
  sim.set("displays", "1 builtin\n2");
  HelperProcess h(lid_session(sim), sim.env(), sim.dir());
  // Two re-asserts: the passes before the second one saw the external display.
  ASSERT_TRUE(eventually([&] { return count(sim.calls(), "clamshell 1") >= 3; }));
  EXPECT_EQ(count(sim.calls(), "displaysleepnow"), 0u);
  // Only the built-in one left: the next pass puts it to sleep.
  sim.set("displays", "1 builtin");
  ASSERT_TRUE(eventually([&] { return count(sim.calls(), "displaysleepnow") == 1; }));
  // Logged once the helper has reaped the child that wrote the call.
  EXPECT_TRUE(eventually([&] { return has_line(h.out(), "[keepawake] display forced asleep (idle policy), status=0"); }));
  h.signal(SIGTERM);
  EXPECT_EQ(h.wait_exit(), 0);
}

TEST(KeepAwakeSession, TheIdlePolicySleepsTheDisplayOncePerMinute) {
  SimMachine sim;
  sim.set("idle", "100");
  const auto r = run_helper({"--display-idle-off", "+30", "--duration", "3"}, sim.env());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(count(sim.calls(), "displaysleepnow"), 1u);
  SimMachine busy;
  busy.set("idle", "29.5");
  EXPECT_EQ(run_helper({"--display-idle-off", "30", "--duration", "2"}, busy.env()).status, 0);
  EXPECT_EQ(count(busy.calls(), "displaysleepnow"), 0u);
}

// Every way out of a session releases what it holds and deletes its file.
TEST(KeepAwakeSession, EveryEndReleases) {
  const struct {
    std::string name;
    int signal;  // 0: none sent
    std::vector<std::string> extra;
    std::string last_log;  // before the release lines
  } cases[] = {
      {"SIGTERM", SIGTERM, {}, "[keepawake] starting: state=system-display, lid=true, duration=0s"},
      {"SIGHUP", SIGHUP, {}, "[keepawake] starting: state=system-display, lid=true, duration=0s"},
      {"SIGINT", SIGINT, {}, "[keepawake] starting: state=system-display, lid=true, duration=0s"},
      {"duration 1", 0, {"--duration", "1"}, "[keepawake] duration reached -> ending session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimMachine sim;
    brightness_machine(sim, "0.7");
    sim.set("lid", "closed");  // closed at the start: not darkened
    HelperProcess h(lid_session(sim, c.extra), sim.env(), sim.dir());
    ASSERT_TRUE(eventually([&] { return fs::exists(sim.pidfile()); }));
    if (c.signal != 0) h.signal(c.signal);
    EXPECT_EQ(h.wait_exit(30s), 0);
    EXPECT_FALSE(fs::exists(sim.pidfile()));
    const auto out = lines_of(h.out());
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[out.size() - 2], c.last_log);
    EXPECT_EQ(out.back(), "[keepawake] closed-display sleep restored -> 0x0");
    const auto calls = sim.calls();
    EXPECT_EQ(calls.back(), "assertion release 1");
    EXPECT_EQ(count(calls, "clamshell 0"), 1u);
    EXPECT_EQ(count(calls, "brightness set 0.000"), 0u);
  }
}

TEST(KeepAwakeSession, AnEndWhileDarkenedRestoresTheDisplay) {
  SimMachine sim;
  brightness_machine(sim, "0.9");
  HelperProcess h(lid_session(sim), sim.env(), sim.dir());
  ASSERT_TRUE(eventually([&] { return fs::exists(sim.pidfile()); }));
  sim.set("lid", "closed");
  ASSERT_TRUE(eventually([&] { return pidfile_has(sim, "\"savedBrightness\": 0.900,"); }));
  h.signal(SIGTERM);
  EXPECT_EQ(h.wait_exit(), 0);
  const auto out = lines_of(h.out());
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out[out.size() - 2], "[keepawake] session end: display restored to 0.900");
  EXPECT_EQ(out.back(), "[keepawake] closed-display sleep restored -> 0x0");
  const auto calls = sim.calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
            (std::vector<std::string>{"brightness set 0.900", "clamshell 0", "assertion release 1"}));
}

TEST(KeepAwakeSession, TheParentsExitEndsAWatchingSession) {
  SimMachine sim;
  sim.set("power", "AC Power");
  // The shell waits for the helper that watches it; killing the shell leaves
  // the helper with another parent.
  std::vector<std::string> args{"-c", "\"$@\" --watch-parent $$ & wait", "sh", KEEPAWAKE_HELPER};
  const auto session = lid_session(sim);
  args.insert(args.end(), session.begin(), session.end());
  HelperProcess shell(args, sim.env(), sim.dir(), false, "/bin/sh");
  ASSERT_TRUE(eventually([&] { return fs::exists(sim.pidfile()); }));
  const auto helper = static_cast<pid_t>(std::stol(lines_of(read_file(sim.pidfile()))[1].substr(9)));
  shell.signal(SIGKILL);
  EXPECT_EQ(shell.wait_exit(), 128 + SIGKILL);
  ASSERT_TRUE(eventually([&] { return !fs::exists(sim.pidfile()); }, 5s));
  ASSERT_TRUE(eventually([&] { return !running(helper); }, 5s));
  const auto lines = lines_of(shell.out());
  EXPECT_NE(std::ranges::find(lines, "[keepawake] parent " + std::to_string(shell.pid()) + " gone -> releasing"),
            lines.end());
  EXPECT_EQ(sim.calls().back(), "assertion release 1");
}

TEST(KeepAwakeSession, AnAssertionThatCannotBeHadEndsWithTwoLinesAndCode2) {
  SimMachine sim;
  sim.set("power", "AC Power");
  sim.set("assertion", "0xe00002c5");
  // An older helper's file is deleted by the release, and nothing written.
  std::ofstream(sim.pidfile()) << pidfile_json(dead_pid(), 0);
  const auto r = run_helper(lid_session(sim, {"--quiet"}), sim.env());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "[keepawake] system assertion FAILED (0xe00002c5)\n"
            "[keepawake] failed to acquire system sleep assertion (0xe00002c5)\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(sim.pidfile()));
  EXPECT_TRUE(sim.calls().empty());
}

// True once process `pid` has a handler of its own for SIGTERM.
bool catches_sigterm(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("SigCgt:")) return (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGTERM - 1))) != 0;
  return false;
}

// The older helper a pid file names is stopped, so it can only be killed.
struct StoppedOlderHelper {
  SimMachine& sim;
  HelperProcess older;
  explicit StoppedOlderHelper(SimMachine& s) : sim(s), older(lid_session(s, {"--quiet"}), s.env(), s.dir()) {
    eventually([&] { return fs::exists(sim.pidfile()); });
    older.signal(SIGSTOP);
    // Stopped for sure before a newer helper signals it (a SIGTERM that came
    // first would be taken by its handler).
    EXPECT_TRUE(eventually([&] { return read_file("/proc/" + std::to_string(older.pid()) + "/stat").find(") T ") != std::string::npos; }));
  }
};

TEST(KeepAwakeTakeOver, AStoppedOlderHelperIsKilledAfterTwoSeconds) {
  SimMachine sim;
  sim.set("power", "AC Power");
  StoppedOlderHelper old(sim);
  const auto start = std::chrono::steady_clock::now();
  HelperProcess newer(lid_session(sim, {"--quiet"}), sim.env(), sim.dir());
  EXPECT_EQ(old.older.wait_exit(30s), 128 + SIGKILL);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1900ms);
  ASSERT_TRUE(eventually([&] { return pidfile_has(sim, "\"pid\": " + std::to_string(newer.pid()) + ","); }));
  newer.signal(SIGTERM);
  EXPECT_EQ(newer.wait_exit(), 0);
}

TEST(KeepAwakeTakeOver, ASigtermDuringTheWaitGoesStraightToTheRelease) {
  SimMachine sim;
  sim.set("power", "AC Power");
  StoppedOlderHelper old(sim);
  const auto calls_before = sim.calls().size();
  HelperProcess newer(lid_session(sim), sim.env(), sim.dir());
  // The newer helper's handlers are in place, and its take-over (the older
  // one's two seconds) comes right after them.
  ASSERT_TRUE(eventually([&] { return catches_sigterm(newer.pid()); }));
  newer.signal(SIGTERM);
  EXPECT_EQ(newer.wait_exit(30s), 0);
  EXPECT_EQ(old.older.wait_exit(10s), 128 + SIGKILL);
  EXPECT_FALSE(fs::exists(sim.pidfile()));
  const auto calls = sim.calls();
  EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(calls_before), calls.end()),
            (std::vector<std::string>{"assertion acquire 1", "clamshell 1", "clamshell 0", "assertion release 1"}));
  // The session ended before its first pass.
  const auto out = lines_of(newer.out());
  EXPECT_EQ(out[out.size() - 2], "[keepawake] starting: state=system-display, lid=true, duration=0s");
}

// Only an older helper is ever signalled: a pid file naming anything else
// (an id reused after a reboot, this process, ids that are not usable)
// leaves every process alone.
TEST(KeepAwakeTakeOver, NoOtherProcessIsSignalled) {
  Sleeper unrelated;
  const struct {
    std::string name;
    std::string pid;  // "self": the helper's own id
  } cases[] = {
      {"a live process that is no helper", std::to_string(unrelated.pid())},
      {"its own id", "self"},
      {"0", "0"},
      {"2147483648", "2147483648"},
      {"9999999999", "9999999999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimMachine sim;
    sim.set("power", "AC Power");
    // The helper leads a group of its own with a bystander, so that a signal
    // to group 0 would show.
    const auto pidfile = sim.pidfile().string();
    const std::string script =
        "sleep 60 & bystander=$!; echo $bystander > '" + (sim.dir() / "bystander").string() + "'; " +
        "pid=" + (c.pid == "self" ? std::string("$$") : c.pid) + "; " +
        "printf '{\"pid\": %s, \"deadline\": 0}' $pid > '" + pidfile + "'; exec \"$@\"";
    std::vector<std::string> args{"-c", script, "sh", KEEPAWAKE_HELPER};
    const auto session = lid_session(sim, {"--quiet"});
    args.insert(args.end(), session.begin(), session.end());
    HelperProcess h(args, sim.env(), sim.dir(), true, "/bin/sh");
    ASSERT_TRUE(eventually([&] { return pidfile_has(sim, "\"stateLabel\""); }));
    std::this_thread::sleep_for(1200ms);
    const auto bystander = static_cast<pid_t>(std::stol(read_file(sim.dir() / "bystander")));
    EXPECT_TRUE(running(bystander));
    EXPECT_TRUE(running(unrelated.pid()));
    EXPECT_TRUE(running(h.pid()));
    EXPECT_TRUE(pidfile_has(sim, "\"pid\": " + std::to_string(h.pid()) + ","));
    h.signal(SIGTERM);
    EXPECT_EQ(h.wait_exit(), 0);
    ::kill(bystander, SIGKILL);
  }
}

}  // namespace
}  // namespace keepawake_test

// The helper's command line, its pure rules (numbers, durations, the pid
// file's reader and writer, the platform layer's shared parts) and, through
// the built program, every mode's exact output and exit code, and recovery
// against a simulated machine.
#include <gtest/gtest.h>

#include <unistd.h>

#include <limits>
#include <regex>

#include "helper_process.hpp"
#include "kalvexcore-keepawake/cli.hpp"
#include "kalvexcore-keepawake/ffi_shared.hpp"
#include "kalvexcore-keepawake/session.hpp"

namespace keepawake_test {
namespace {

namespace ka = kalvex::keepawake;
constexpr auto kU64Max = std::numeric_limits<std::uint64_t>::max();

ka::ParseResult parse(std::vector<std::string_view> args) { return ka::parse_args(args); }

TEST(KeepAwakeNumbers, IntegersAreDigitsWithOneOptionalPlus) {
  const struct {
    std::string_view text;
    std::uint64_t max;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"5", kU64Max, 5},
      {"+5", kU64Max, 5},
      {"0", kU64Max, 0},
      {"18446744073709551615", kU64Max, kU64Max},
      {"18446744073709551616", kU64Max, std::nullopt},
      {"4294967295", 4294967295u, 4294967295u},
      {"4294967296", 4294967295u, std::nullopt},
      {"-1", kU64Max, std::nullopt},
      {" 5", kU64Max, std::nullopt},
      {"5 ", kU64Max, std::nullopt},
      {"++5", kU64Max, std::nullopt},
      {"+", kU64Max, std::nullopt},
      {"", kU64Max, std::nullopt},
      {"abc", kU64Max, std::nullopt},
      {"0x10", kU64Max, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(ka::parse_unsigned(c.text, c.max), c.want);
  }
}

TEST(KeepAwakeNumbers, DurationsTakeAUnitAndMustComeToASecond) {
  const struct {
    std::string_view text;
    std::optional<std::uint64_t> want;  // nullopt: the duration error
  } cases[] = {
      {"4h", 14400},      {"90m", 5400},      {"3600", 3600},      {"1.5h", 5400}, {"1.5H", 5400},
      {"2s", 2},          {"2S", 2},          {"1", 1},            {"0.5m", 30},   {"+3", 3},
      {"1.9", 1},         {"1e3", 1000},      {"1e300h", kU64Max}, {"inf", kU64Max},
      {"18446744073709551615", kU64Max},      {"h", std::nullopt}, {"0", std::nullopt},
      {"0.9", std::nullopt}, {"0.5", std::nullopt}, {"-5", std::nullopt}, {"", std::nullopt},
      {"nan", std::nullopt}, {"5x", std::nullopt}, {" 5", std::nullopt}, {"++5", std::nullopt},
      {"4hh", std::nullopt}, {"0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const auto d = ka::parse_duration(c.text);
    if (c.want) {
      ASSERT_TRUE(d.has_value());
      EXPECT_EQ(*d, *c.want);
    } else {
      ASSERT_FALSE(d.has_value());
      EXPECT_EQ(d.error().message, "invalid --duration (use e.g. 4h, 90m, 3600)");
    }
  }
}

TEST(KeepAwakeCommandLine, ValuesAreTheNextArgumentAndTheLaterWins) {
  auto o = std::get<ka::Options>(parse({"--pidfile", "--lid"}));
  EXPECT_EQ(o.pidfile, "--lid");
  EXPECT_FALSE(o.lid);

  o = std::get<ka::Options>(parse({"--duration", "4h", "--duration", "2s", "--pidfile", "a", "--pidfile", "b"}));
  EXPECT_EQ(o.duration, 2u);
  EXPECT_EQ(o.pidfile, "b");

  // Values that do not parse fall back without an error.
  o = std::get<ka::Options>(parse({"--watch-parent", "abc", "--reassert", "0", "--display-idle-off", "-1"}));
  EXPECT_EQ(o.watch_parent, std::nullopt);
  EXPECT_EQ(o.reassert, 2u);
  EXPECT_EQ(o.display_idle_off, std::nullopt);
  o = std::get<ka::Options>(parse({"--watch-parent", "4294967296", "--reassert", "+7", "--display-idle-off", "0"}));
  EXPECT_EQ(o.watch_parent, std::nullopt);
  EXPECT_EQ(o.reassert, 7u);
  EXPECT_EQ(o.display_idle_off, std::nullopt);
  o = std::get<ka::Options>(parse({"--watch-parent", "+42", "--display-idle-off", "300", "--state", "system-display"}));
  EXPECT_EQ(o.watch_parent, 42u);
  EXPECT_EQ(o.display_idle_off, 300u);

  // No "=" form, and names are case-sensitive.
  EXPECT_EQ(std::get<ka::CliError>(parse({"--pidfile=x"})).message, "unknown option: --pidfile=x");
  EXPECT_EQ(std::get<ka::CliError>(parse({"--LID"})).message, "unknown option: --LID");
  // The first error ends parsing: a help after it is never seen.
  EXPECT_TRUE(std::holds_alternative<ka::CliError>(parse({"--state", "x", "--help"})));
  EXPECT_TRUE(std::holds_alternative<ka::HelpRequested>(parse({"--lid", "-h", "--bogus"})));
}

TEST(KeepAwakePidFile, TheLenientReaderTakesTheFirstPidAndDeadline) {
  TempDir dir;
  const struct {
    std::string text;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> want;
  } cases[] = {
      {R"({"pid": 12, "deadline": 0})", std::pair{12u, 0u}},
      {"{\"deadline\":\n\t 7,\"pid\":99}", std::pair{99u, 7u}},
      {R"({"pidFile": "x", "pid": 5, "deadline": 3})", std::pair{5u, 3u}},
      {R"({"pid": 5, "pid": 6, "deadline": 3})", std::pair{5u, 3u}},
      {R"({"pid": "5", "deadline": 3})", std::nullopt},
      {R"({"pid": -5, "deadline": 3})", std::nullopt},
      {R"({"pid": 5})", std::nullopt},
      {R"({"pid": 18446744073709551615, "deadline": 1})", std::pair{kU64Max, 1u}},
      {R"({"pid": 18446744073709551616, "deadline": 1})", std::nullopt},
      {R"({"pid": 12abc, "deadline": 0} trailing)", std::pair{12u, 0u}},
      {"not json at all", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto p = dir.write("pid.json", c.text);
    EXPECT_EQ(ka::read_pidfile(p.string()), c.want);
  }
  EXPECT_EQ(ka::read_pidfile((dir / "missing.json").string()), std::nullopt);
  EXPECT_EQ(ka::read_pidfile(dir.path().string()), std::nullopt);
}

TEST(KeepAwakePidFile, TheTextHasItsMembersInOrder) {
  EXPECT_EQ(ka::pidfile_text({.pid = 42,
                              .lid_closed_awake = true,
                              .started_at = 1700000000,
                              .deadline = 1700003600,
                              .saved_brightness = 0.8f,
                              .updated_at = 1700000005}),
            "{\n"
            "  \"pid\": 42,\n"
            "  \"state\": \"system-display\",\n"
            "  \"stateLabel\": \"Follow system (black screen)\",\n"
            "  \"lidClosedAwake\": true,\n"
            "  \"displayIdleSeconds\": -2,\n"
            "  \"startedAt\": 1700000000,\n"
            "  \"deadline\": 1700003600,\n"
            "  \"savedBrightness\": 0.800,\n"
            "  \"updatedAt\": 1700000005\n"
            "}\n");
  const auto text = ka::pidfile_text({.pid = 1, .saved_brightness = std::nullopt});
  EXPECT_NE(text.find("  \"lidClosedAwake\": false,\n"), std::string::npos);
  EXPECT_NE(text.find("  \"savedBrightness\": null,\n"), std::string::npos);
}

TEST(KeepAwakeProcesses, OnlyIdsUpTo2147483647AreUsable) {
  const struct {
    std::uint64_t pid;
    bool usable;
  } cases[] = {{0, false}, {1, true}, {2147483647u, true}, {2147483648u, false}, {4294967295u, false},
               {4294967296u, false}, {kU64Max, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid);
    EXPECT_EQ(ka::usable_pid(c.pid), c.usable);
    if (!c.usable) {
      EXPECT_FALSE(ka::pid_alive(c.pid));
    }
  }
  EXPECT_TRUE(ka::pid_alive(static_cast<std::uint64_t>(::getpid())));
  EXPECT_FALSE(ka::pid_alive(dead_pid()));
}

TEST(KeepAwakePlatformRules, KernelReleasesDecideBrightnessControl) {
  namespace ffi = ka::ffi;
  const struct {
    std::string_view release;
    std::int32_t major;
  } cases[] = {{"25.0.0", 25}, {"26.1", 26}, {"24.6.0", 24}, {"6.1.0-18-amd64", 6}, {"+25.0", 25},
               {"-3.0", -3},   {"", 0},      {".5", 0},       {"abc", 0},            {"99999999999.0", 0},
               {"25", 25},     {"+-3", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.release));
    EXPECT_EQ(ffi::darwin_major(c.release), c.major);
  }
  EXPECT_TRUE(ffi::brightness_release_supported(25));
  EXPECT_TRUE(ffi::brightness_release_supported(26));
  EXPECT_FALSE(ffi::brightness_release_supported(24));
  EXPECT_EQ(ffi::release_refusal(24), "DisplayServices brightness was measured on Darwin 25/26 only; this is Darwin 24");
}

TEST(KeepAwakePlatformRules, PowerDisplaysBrightnessAndCodes) {
  namespace ffi = ka::ffi;
  EXPECT_EQ(ffi::power_from_type("AC Power"), ka::PowerState::Ac);
  EXPECT_EQ(ffi::power_from_type("Battery Power"), ka::PowerState::Other);
  EXPECT_EQ(ffi::power_from_type("AC Power "), ka::PowerState::Other);
  EXPECT_EQ(ffi::power_from_type("ac power"), ka::PowerState::Other);
  EXPECT_EQ(ffi::power_from_type(std::nullopt), ka::PowerState::Unknown);

  EXPECT_EQ(ffi::clamp_brightness(1.7f), 1.0f);
  EXPECT_EQ(ffi::clamp_brightness(-0.2f), 0.0f);
  EXPECT_EQ(ffi::clamp_brightness(0.4f), 0.4f);

  const auto builtin = [](std::uint32_t id) { return id == 7; };
  const std::vector<std::uint32_t> with{3, 7, 9}, without{3, 9};
  EXPECT_EQ(ffi::choose_builtin_display(3, std::span<const std::uint32_t>(with), builtin), 7u);
  EXPECT_EQ(ffi::choose_builtin_display(3, std::span<const std::uint32_t>(without), builtin), 3u);
  EXPECT_EQ(ffi::choose_builtin_display(3, std::nullopt, builtin), 3u);

  EXPECT_EQ(ffi::hex_code(0), "0x0");
  EXPECT_EQ(ffi::hex_code(0x10004004), "0x10004004");
  EXPECT_EQ(ffi::hex_code(static_cast<std::int32_t>(0xe00002c2u)), "0xe00002c2");
  EXPECT_EQ(ffi::hex_code(-1), "0xffffffff");

  EXPECT_TRUE(ffi::is_helper_executable("/opt/app/velnor-keepawake"));
  EXPECT_TRUE(ffi::is_helper_executable("/opt/app/velnor-keepawake (deleted)"));
  EXPECT_TRUE(ffi::is_helper_executable("velnor-keepawake"));
  EXPECT_FALSE(ffi::is_helper_executable("/usr/bin/sleep"));
  EXPECT_FALSE(ffi::is_helper_executable("/opt/velnor-keepawake/other"));
  EXPECT_FALSE(ffi::is_helper_executable("/opt/app/velnor-keepawake2"));
}

// --- the built program ---

std::string usage() { return std::string(ka::kUsage); }

TEST(KeepAwakeProgram, TheUsageTextHasItsTwentySixLines) {
  const auto lines = lines_of(usage());
  ASSERT_EQ(lines.size(), 26u);
  EXPECT_EQ(lines[0], "velnor-keepawake 0.1.49 \xE2\x80\x94 Velnor keep-awake helper");
  EXPECT_EQ(lines[3], "  velnor-keepawake [--state system-display] [--lid] [--duration 4h] \\");
  EXPECT_EQ(lines[25], "  --log-file <path>  append logs to a file (the console is hidden in production)");
  EXPECT_EQ(usage().find("--reassert"), std::string::npos);
}

TEST(KeepAwakeProgram, ModesAndErrorsAnswerExactly) {
  SimMachine sim;
  const std::string list =
      "{\n  \"default\": \"system-display\",\n  \"options\": [\n"
      "    {\"id\": \"system-display\", \"label\": \"Follow system (black screen)\", \"labelEn\": \"Follow system "
      "(black screen)\", \"displayIdleSeconds\": -2}\n  ]\n}\n";
  const auto error = [](const std::string& m) { return "error: " + m + "\n"; };
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"--help"}, 0, usage(), ""},
      {{"-h"}, 0, usage(), ""},
      {{"--lid", "-h", "--bogus"}, 0, usage(), ""},
      {{"--bogus", "-h"}, 2, usage(), error("unknown option: --bogus")},
      {{"--state"}, 2, usage(), error("--state requires a value")},
      {{"--duration"}, 2, usage(), error("--duration requires a value")},
      {{"--display-idle-off"}, 2, usage(), error("--display-idle-off requires a value")},
      {{"--pidfile"}, 2, usage(), error("--pidfile requires a value")},
      {{"--watch-parent"}, 2, usage(), error("--watch-parent requires a value")},
      {{"--reassert"}, 2, usage(), error("--reassert requires a value")},
      {{"--elevated"}, 2, usage(), error("unknown option: --elevated")},
      {{"--listener-only"}, 2, usage(), error("unknown option: --listener-only")},
      {{"word"}, 2, usage(), error("unknown option: word")},
      {{"--state", "display-only"}, 2, usage(), error("unsupported --state value: display-only (only system-display)")},
      {{"--duration", "h"}, 2, usage(), error("invalid --duration (use e.g. 4h, 90m, 3600)")},
      {{"--duration", "0"}, 2, usage(), error("invalid --duration (use e.g. 4h, 90m, 3600)")},
      {{"--duration", "0.9"}, 2, usage(), error("invalid --duration (use e.g. 4h, 90m, 3600)")},
      {{"--duration", "1", "--duration", "0.9", "--version"}, 2, usage(), error("invalid --duration (use e.g. 4h, 90m, 3600)")},
      {{"--version"}, 0, "0.1.49\n", ""},
      {{"--version", "--recover"}, 0, "0.1.49\n", ""},
      {{"--list"}, 0, list, ""},
      {{"--status", "--list"}, 0, list, ""},
      {{"--recover"}, 2, "", error("--recover requires --pidfile")},
      {{"--recover", "--force", "--quiet"}, 2, "", error("--recover requires --pidfile")},
      // The path is "--lid" (none here): nothing to recover, lid stays off.
      {{"--pidfile", "--lid", "--recover"}, 0, "nothing to recover (no pidfile)\n", ""},
      {{"--status"}, 0, "{\"running\": false, \"pid\": 0, \"deadline\": 0, \"pidFile\": \"\"}\n", ""},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    const auto r = run_helper(c.args, sim.env());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // None of these touched the machine.
  EXPECT_TRUE(sim.calls().empty());
}

TEST(KeepAwakeProgram, StatusReportsALiveOwnerOnly) {
  TempDir dir;
  Sleeper owner;
  const auto live = dir.write("live.json", pidfile_json(owner.pid(), 1234));
  const auto dead = dir.write("dead.json", pidfile_json(dead_pid(), 1234));
  const auto unreadable = dir.write("bad.json", "{\"pid\": null}");
  const auto quoted = dir.write("we\"ird.json", pidfile_json(owner.pid(), 0));
  const struct {
    std::string path;
    std::string want;
  } cases[] = {
      {live.string(), "{\"running\": true, \"pid\": " + std::to_string(owner.pid()) + ", \"deadline\": 1234, \"pidFile\": \"" +
                          live.string() + "\"}\n"},
      {dead.string(), "{\"running\": false, \"pid\": 0, \"deadline\": 0, \"pidFile\": \"" + dead.string() + "\"}\n"},
      {unreadable.string(), "{\"running\": false, \"pid\": 0, \"deadline\": 0, \"pidFile\": \"\"}\n"},
      {(dir / "none.json").string(), "{\"running\": false, \"pid\": 0, \"deadline\": 0, \"pidFile\": \"\"}\n"},
      // The path is a JSON string, whatever it holds.
      {quoted.string(), "{\"running\": true, \"pid\": " + std::to_string(owner.pid()) + ", \"deadline\": 0, \"pidFile\": \"" +
                            dir.path().string() + "/we\\\"ird.json\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto r = run_helper({"--status", "--quiet", "--pidfile", c.path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.want);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(fs::exists(live));  // status never changes anything
}

// Recovery against pid files left behind, on a simulated machine with
// brightness control (Darwin 25).
TEST(KeepAwakeRecovery, UndoesWhatADeadOrExpiredOwnerLeft) {
  Sleeper owner;
  const auto live = std::to_string(owner.pid());
  const auto dead = std::to_string(dead_pid());
  const struct {
    std::string name;
    std::optional<std::string> file;  // nullopt: no file at the path
    std::vector<std::string> extra;
    std::string out;
    std::vector<std::string> calls;
    bool file_left;
  } cases[] = {
      {"live owner", pidfile_json(owner.pid(), 0, "0.650"), {},
       "owner pid " + live + " still active -> nothing to do\n", {}, true},
      {"live owner, forced", pidfile_json(owner.pid(), 0, "0.650"), {"--force"},
       "display restored to brightness 0.650 (crashed session)\n"
       "owner gone (pid=" + live + " alive=true expired=false force=true) -> closed-display sleep restored 0x0\n",
       {"brightness set 0.650", "clamshell 0"}, false},
      {"expired live owner", pidfile_json(owner.pid(), 1), {},
       "owner gone (pid=" + live + " alive=true expired=true force=false) -> closed-display sleep restored 0x0\n",
       {"clamshell 0"}, false},
      {"a deadline ahead", pidfile_json(owner.pid(), 99999999999), {},
       "owner pid " + live + " still active -> nothing to do\n", {}, true},
      {"dead owner with a saved brightness", pidfile_json(dead_pid(), 0, "0.650"), {},
       "display restored to brightness 0.650 (crashed session)\n"
       "owner gone (pid=" + dead + " alive=false expired=false force=false) -> closed-display sleep restored 0x0\n",
       {"brightness set 0.650", "clamshell 0"}, false},
      {"dead owner, null brightness", pidfile_json(dead_pid(), 0, "null"), {},
       "owner gone (pid=" + dead + " alive=false expired=false force=false) -> closed-display sleep restored 0x0\n",
       {"clamshell 0"}, false},
      {"dead owner, brightness above 1 is clamped", pidfile_json(dead_pid(), 0, "1.700"), {},
       "display restored to brightness 1.700 (crashed session)\n"
       "owner gone (pid=" + dead + " alive=false expired=false force=false) -> closed-display sleep restored 0x0\n",
       {"brightness set 1.000", "clamshell 0"}, false},
      {"owner id 0", pidfile_json(0, 0), {},
       "owner gone (pid=0 alive=false expired=false force=false) -> closed-display sleep restored 0x0\n",
       {"clamshell 0"}, false},
      {"no pid file", std::nullopt, {}, "nothing to recover (no pidfile)\n", {}, false},
      {"unreadable pid file", std::string("{\"pid\": \"abc\"}"), {},
       "pidfile unreadable -> closed-display sleep restored 0x0\n", {"clamshell 0"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimMachine sim;
    sim.set("osrelease", "25.0.0");
    sim.set("brightness", "0.1");
    if (c.file) std::ofstream(sim.pidfile()) << *c.file;
    std::vector<std::string> args{"--recover", "--quiet", "--pidfile", sim.pidfile().string()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const auto r = run_helper(args, sim.env());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(sim.calls(), c.calls);
    EXPECT_EQ(fs::exists(sim.pidfile()), c.file_left);
  }
}

TEST(KeepAwakeRecovery, FailuresShowOnlyInTheLines) {
  {
    // A kernel without brightness control.
    SimMachine sim;
    sim.set("osrelease", "24.6.0");
    std::ofstream(sim.pidfile()) << pidfile_json(dead_pid(), 0, "0.500");
    const auto r = run_helper({"--recover", "--pidfile", sim.pidfile().string()}, sim.env());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(lines_of(r.out).front(),
              "display restore failed: DisplayServices brightness was measured on Darwin 25/26 only; this is Darwin 24");
    EXPECT_EQ(sim.calls(), std::vector<std::string>{"clamshell 0"});
  }
  {
    // No simulated machine: no root power domain.
    TempDir dir;
    const auto p = dir.write("pid.json", pidfile_json(dead_pid(), 0));
    const auto r = run_helper({"--recover", "--pidfile", p.string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "owner gone (pid=" + std::to_string(dead_pid()) +
                         " alive=false expired=false force=false) -> closed-display sleep restored 0x10004004\n");
    EXPECT_FALSE(fs::exists(p));
  }
}

}  // namespace
}  // namespace keepawake_test

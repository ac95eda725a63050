// Log filters, the dated writer, the background queue and the installed
// set-up, in-process.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "kalvexcore-common/log.hpp"
#include "kalvexcore/environment.hpp"
#include "kalvexcore/logging.hpp"
#include "run_program.hpp"

namespace kalvex::app::logging {
namespace {

using kalvex::log::Level;
using testing::TempDir;

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(LogFilter, LenientSkipsAndStrictRejectsBadDirectives) {
  struct Case {
    std::string text;
    std::size_t lenient_count;  // directives kept when lenient
    bool strict_ok;
  };
  const std::vector<Case> cases = {
      {"info", 1, true},
      {"INFO", 1, true},
      {"debug,kalvexcore_mcp=trace", 2, true},
      {"kalvex_agent=info,kalvex_config=debug", 2, true},
      {"kalvexcore::db", 1, true},  // a bare target: everything from trace
      {"", 0, true},
      {" info , ,warn ", 2, true},  // blanks and empty directives are ignored
      {"verbose", 1, true},  // a bare word that is no level names a target
      {"kalvex_config=verbose", 0, false},
      {"kalvex_config=kalvexcore=debug", 0, false},  // a --log-level that starts with a target
      {"=info", 0, false},
      {"a b=info", 0, false},
      {"target[span]=info", 0, false},
      {"info,bogus=loud,warn", 2, false},
  };
  for (const auto& c : cases) {
    const auto lenient = TargetFilter::parse(c.text, FilterParse::lenient);
    ASSERT_TRUE(lenient) << c.text;
    EXPECT_EQ(lenient->directives().size(), c.lenient_count) << c.text;
    const auto strict = TargetFilter::parse(c.text, FilterParse::strict);
    EXPECT_EQ(strict.has_value(), c.strict_ok) << c.text;
  }
  EXPECT_EQ(TargetFilter::parse("info,bogus=loud", FilterParse::strict).error(),
            "invalid filter directive 'bogus=loud': invalid level 'loud'");
}

TEST(LogFilter, MostSpecificTargetWinsAndLaterWinsTies) {
  const auto f = *TargetFilter::parse("warn,kalvexcore=debug,kalvexcore::db=error,kalvexcore::db=info,noisy=off",
                                      FilterParse::strict);
  struct Case {
    Level level;
    std::string target;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {Level::info, "other", false},       {Level::warn, "other", true},
      {Level::debug, "kalvexcore", true},  {Level::trace, "kalvexcore", false},
      {Level::debug, "kalvexcore::http", true},
      {Level::debug, "kalvexcore::db", false},  // the later kalvexcore::db=info counts
      {Level::info, "kalvexcore::db::migrate", true},
      {Level::warn, "kalvexcore_mcp", true},    // not a sub-module of kalvexcore: the default applies
      {Level::info, "kalvexcore_mcp", false},
      {Level::error, "noisy", false},          {Level::error, "noisy::inner", false},
      {Level::off, "other", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.enabled(c.level, c.target), c.enabled) << c.target << " " << log::level_name(c.level);
  }
  // Without a bare level, targets no directive names stay silent.
  const auto only = *TargetFilter::parse("kalvex_agent=info", FilterParse::strict);
  EXPECT_FALSE(only.enabled(Level::error, "kalvexcore"));
  EXPECT_TRUE(only.enabled(Level::info, "kalvex_agent::engine"));
  EXPECT_EQ(f.most_verbose(), Level::debug);
}

TEST(LogFilter, TheThreeFiltersForALevel) {
  EXPECT_EQ(console_filter_text("info"),
            "sql::query=warn,http::connection=warn,http::client=warn,acp::rpc=info,kalvex_agent=info,"
            "kalvex_providers=info,info");
  EXPECT_EQ(engine_file_filter_text("debug"),
            "kalvex_agent=info,kalvex_config=debug,kalvex_compact=debug,kalvex_mcp=debug,kalvex_providers=info,"
            "kalvex_protocol=debug,kalvex_tools=debug,kalvex_skills=debug,kalvex_memory=debug");

  const auto console = *TargetFilter::parse(console_filter_text("debug"), FilterParse::lenient);
  const auto server = *TargetFilter::parse(server_file_filter_text("debug"), FilterParse::lenient);
  const auto engine = *TargetFilter::parse(engine_file_filter_text("debug"), FilterParse::strict);
  // Console: debug, except the held-back layers and the two engine targets.
  EXPECT_TRUE(console.enabled(Level::debug, "kalvexcore::bootstrap"));
  EXPECT_FALSE(console.enabled(Level::info, "sql::query"));
  EXPECT_TRUE(console.enabled(Level::warn, "http::client"));
  EXPECT_FALSE(console.enabled(Level::debug, "kalvex_agent"));
  EXPECT_TRUE(console.enabled(Level::debug, "kalvex_tools"));
  // Server file: the same, without any engine target.
  EXPECT_TRUE(server.enabled(Level::debug, "kalvexcore::bootstrap"));
  for (const auto t : kEngineTargets) EXPECT_FALSE(server.enabled(Level::error, t)) << t;
  // Engine file: debug for seven targets, info for two, nothing else.
  EXPECT_TRUE(engine.enabled(Level::debug, "kalvex_mcp::manager"));
  EXPECT_FALSE(engine.enabled(Level::debug, "kalvex_providers"));
  EXPECT_TRUE(engine.enabled(Level::info, "kalvex_providers::retry"));
  EXPECT_FALSE(engine.enabled(Level::error, "kalvexcore::bootstrap"));

  EXPECT_TRUE(is_engine_target("kalvex_agent::engine"));
  EXPECT_FALSE(is_engine_target("kalvex_agents"));
  EXPECT_FALSE(is_engine_target("kalvexcore::bootstrap"));
}

TEST(DailyDatedLogWriter, SwitchesFileWithTheFirstLineOfANewDay) {
  TempDir dir;
  LogDate today{2025, 3, 7};
  DailyDatedLogWriter writer(dir.path(), "kalvexcore.log", [&] { return today; });
  ASSERT_FALSE(writer.write("one\n"));
  ASSERT_FALSE(writer.write("two\n"));
  today = LogDate{2025, 3, 8};
  ASSERT_FALSE(writer.write("three\n"));
  EXPECT_EQ(slurp(dir.path() / "2025/03/07/2025-03-07.kalvexcore.log"), "one\ntwo\n");
  EXPECT_EQ(slurp(dir.path() / "2025/03/08/2025-03-08.kalvexcore.log"), "three\n");

  // Appends to an existing file rather than replacing it.
  today = LogDate{2025, 3, 7};
  ASSERT_FALSE(writer.write("four\n"));
  EXPECT_EQ(slurp(dir.path() / "2025/03/07/2025-03-07.kalvexcore.log"), "one\ntwo\nfour\n");
  EXPECT_EQ(dated_log_dir_for("/r", LogDate{987, 12, 1}), std::filesystem::path("/r/0987/12/01"));
}

TEST(DailyDatedLogWriter, AFailedLineIsLostAndTheNextStartsOver) {
  TempDir dir;
  const auto root = dir.path() / "root";
  std::ofstream(root) << "a file where the root should be";
  DailyDatedLogWriter writer(root, "x.log", [] { return LogDate{2025, 1, 2}; });
  EXPECT_TRUE(writer.write("lost\n"));
  std::filesystem::remove(root);
  EXPECT_FALSE(writer.write("kept\n"));
  EXPECT_EQ(slurp(root / "2025/01/02/2025-01-02.x.log"), "kept\n");
}

TEST(BackgroundLineWriter, DropsNewLinesWhenTheQueueIsFull) {
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::mutex m;
  std::vector<std::string> written;
  BackgroundLineWriter writer(
      [&, open](std::string_view line) {
        open.wait();
        std::lock_guard lock(m);
        written.emplace_back(line);
        return std::error_code{};
      },
      4);
  int accepted = 0;
  for (int i = 0; i < 10; ++i) accepted += writer.push("line" + std::to_string(i)) ? 1 : 0;
  // The writer may already hold the first line; never more than four wait.
  EXPECT_LE(writer.queued(), 4u);
  EXPECT_EQ(accepted, 4);
  EXPECT_EQ(writer.dropped(), 6u);
  gate.set_value();
  writer.flush();
  EXPECT_EQ(writer.queued(), 0u);
  {
    std::lock_guard lock(m);
    EXPECT_EQ(written, (std::vector<std::string>{"line0", "line1", "line2", "line3"}));
  }
  // Room again once the writer caught up; after stop, lines are refused.
  EXPECT_TRUE(writer.push("later"));
  writer.stop();
  EXPECT_FALSE(writer.push("after stop"));
  std::lock_guard lock(m);
  EXPECT_EQ(written.back(), "later");
}

TEST(LogLines, JsonShapeAndConsoleShape) {
  const json fields = {{"path_len", 12}, {"name", "a b"}};
  const log::Record r{Level::warn, "kalvexcore::x", "hello \"there\"", fields};
  EXPECT_EQ(json_line(r, "2025-03-07T10:00:00.000001Z"),
            "{\"timestamp\":\"2025-03-07T10:00:00.000001Z\",\"level\":\"WARN\",\"fields\":{\"message\":\"hello "
            "\\\"there\\\"\",\"name\":\"a b\",\"path_len\":12},\"target\":\"kalvexcore::x\"}\n");
  EXPECT_EQ(console_line(r, "T", false), "T  WARN kalvexcore::x: hello \"there\" name=\"a b\" path_len=12\n");
  EXPECT_NE(console_line(r, "T", true).find("\x1b[33m"), std::string::npos);
  const auto ts = utc_timestamp_now();
  EXPECT_EQ(ts.size(), 27u);
  EXPECT_EQ(ts.back(), 'Z');
}

// Values written straight into the line come out byte for byte as the JSON
// library writes them, whichever path renders them.
TEST(LogLines, EveryValueRendersAsTheLibraryDumpsIt) {
  constexpr auto replace = json::error_handler_t::replace;
  const std::vector<json> values = {
      "plain-id_0123", "", "a b", "quote \" and \\ backslash", "tab\tnew\nline\x01\x1f", "del\x7f",
      "caf\xc3\xa9 \xe2\x82\xac", "cut \xc3", "bad \xff\xfe", "k=v", std::int64_t{-9223372036854775807LL - 1},
      std::int64_t{0}, std::uint64_t{18446744073709551615ULL}, 42, true, false, nullptr, 1.5, -0.0, 1e300,
      json::array({1, "x", nullptr}), json{{"nested", {{"a", "\xff"}}}},
  };
  for (const json& v : values) {
    const json fields = {{"k", v}};
    const log::Record r{Level::info, "t::\xe2\x82\xac\"", "m \xff\n", fields};
    const std::string dumped = v.dump(-1, ' ', false, replace);
    const std::string line = json_line(r, "T");
    EXPECT_EQ(line, "{\"timestamp\":\"T\",\"level\":\"INFO\",\"fields\":{\"message\":" +
                        json("m \xff\n").dump(-1, ' ', false, replace) + ",\"k\":" + dumped + "},\"target\":" +
                        json("t::\xe2\x82\xac\"").dump(-1, ' ', false, replace) + "}\n")
        << dumped;
    EXPECT_TRUE(json::accept(line)) << line;
    const bool bare = v.is_string() && !v.get_ref<const std::string&>().empty() &&
                      v.get_ref<const std::string&>().find_first_of(" \t\r\n\"=") == std::string::npos;
    const std::string shown = bare ? v.get<std::string>() : dumped;
    EXPECT_EQ(console_line(r, "T", false), "T  INFO t::\xe2\x82\xac\": m \xff\n k=" + shown + "\n") << dumped;
  }
}

TEST(LogLines, TimestampsKeepTheirFormAcrossSeconds) {
  // Rendered twice a second apart: the cached part changes with the second.
  const auto a = utc_timestamp_now();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const auto b = utc_timestamp_now();
  for (const auto& ts : {a, b}) {
    ASSERT_EQ(ts.size(), 27u) << ts;
    EXPECT_EQ(ts[4], '-');
    EXPECT_EQ(ts[10], 'T');
    EXPECT_EQ(ts[19], '.');
    EXPECT_EQ(ts.back(), 'Z');
    EXPECT_EQ(ts.substr(20, 6).find_first_not_of("0123456789"), std::string::npos) << ts;
  }
  EXPECT_NE(a.substr(0, 19), b.substr(0, 19));
}

// The installed set-up routes each target to one file, honours each filter,
// and refuses a second installation.
TEST(LoggingSetup, RoutesTargetsToTheirFilesAndInstallsOnce) {
  TempDir dir;
  LoggingOptions options{dir.path(), "debug", false};
  {
    auto guards = init_logging(options);
    ASSERT_TRUE(guards) << guards.error().stderr_line();

    auto second = init_logging(options);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code(), BootstrapCode::logging_init_failed);
    EXPECT_EQ(second.error().stage(), "logging.subscriber");

    log::debug("kalvexcore::test", "server debug", {{"k", 1}});
    log::debug("kalvex_tools::shell", "engine debug");
    log::debug("kalvex_agent::engine", "engine debug held back");
    log::info("kalvex_agent::engine", "engine info");
    log::info("sql::query", "query held back");
    log::trace("kalvexcore::test", "trace held back");
    // Code that logs through the line-oriented logger lands in the same files.
    spdlog::info("via the line logger");
    spdlog::trace("line logger trace held back");
    guards->flush();
  }
  shutdown_logging();

  const LogDate today = LogDate::today();
  const auto server = slurp(dated_log_dir_for(dir.path(), today) / dated_file_name(today, "kalvexcore.log"));
  const auto engine = slurp(dated_log_dir_for(dir.path(), today) / dated_file_name(today, "kalvexng.log"));
  EXPECT_NE(server.find("\"message\":\"server debug\",\"k\":1"), std::string::npos) << server;
  EXPECT_EQ(server.find("engine"), std::string::npos) << server;
  EXPECT_EQ(server.find("held back"), std::string::npos) << server;
  EXPECT_NE(server.find("\"message\":\"via the line logger\"},\"target\":\"log\""), std::string::npos) << server;
  EXPECT_NE(engine.find("\"message\":\"engine debug\""), std::string::npos) << engine;
  EXPECT_NE(engine.find("\"message\":\"engine info\""), std::string::npos) << engine;
  EXPECT_EQ(engine.find("held back"), std::string::npos) << engine;
  EXPECT_EQ(engine.find("server"), std::string::npos) << engine;

  // After shutdown a new installation is possible again.
  auto again = init_logging(options);
  EXPECT_TRUE(again);
  shutdown_logging();
}

// A thread that logged under one set-up follows the next one's filters, not
// what it learnt of the first.
TEST(LoggingSetup, ASecondSetUpsFiltersHoldForAThreadThatLoggedBefore) {
  const LogDate today = LogDate::today();
  const auto server_file = [&](const TempDir& d) {
    return slurp(dated_log_dir_for(d.path(), today) / dated_file_name(today, "kalvexcore.log"));
  };
  TempDir first_dir, second_dir;
  {
    auto guards = init_logging(LoggingOptions{first_dir.path(), "debug", false});
    ASSERT_TRUE(guards);
    log::debug("kalvexcore::again", "first debug");
    guards->flush();
  }
  shutdown_logging();
  {
    auto guards = init_logging(LoggingOptions{second_dir.path(), "warn", false});
    ASSERT_TRUE(guards);
    log::debug("kalvexcore::again", "second debug held back");
    log::info("kalvexcore::again", "second info held back");
    log::warn("kalvexcore::again", "second warn");
    guards->flush();
  }
  shutdown_logging();
  EXPECT_NE(server_file(first_dir).find("first debug"), std::string::npos);
  const auto second = server_file(second_dir);
  EXPECT_EQ(second.find("held back"), std::string::npos) << second;
  EXPECT_NE(second.find("second warn"), std::string::npos) << second;
}

TEST(Environment, WorkDirectoryAndPathReport) {
  EXPECT_EQ(path_segments(""), 1u);
  EXPECT_EQ(path_segments("/bin"), 1u);
  EXPECT_EQ(path_segments("/usr/bin:/bin:"), 3u);

  cli::Cli cli;
  cli.data_dir = "/data";
  ::setenv("KALVEX_WORK_DIR", "", 1);
  EXPECT_EQ(resolve_work_dir(cli), "/data");
  ::setenv("KALVEX_WORK_DIR", "/from-env", 1);
  EXPECT_EQ(resolve_work_dir(cli), "/from-env");
  ::setenv("KALVEX_WORK_DIR", "\xff", 1);
  EXPECT_EQ(resolve_work_dir(cli), "/data");
  cli.work_dir = "/given";
  EXPECT_EQ(resolve_work_dir(cli), "/given");
  ::unsetenv("KALVEX_WORK_DIR");

  EXPECT_EQ(log_dir_for(cli), std::filesystem::path("/data/logs"));
  cli.log_dir = "/logs";
  EXPECT_EQ(log_dir_for(cli), std::filesystem::path("/logs"));
}

TEST(Environment, DirectoriesAreMadeAbsoluteOnce) {
  const auto cwd = std::filesystem::current_path();
  struct Case {
    std::filesystem::path given;
    std::filesystem::path want;
  };
  for (const auto& c : std::vector<Case>{{"data", cwd / "data"},
                                         {"./data/", cwd / "data"},
                                         {"a/./b", cwd / "a" / "b"},
                                         {"../up", cwd / ".." / "up"},
                                         {"/abs/./d", "/abs/d"},
                                         {"", ""}}) {
    EXPECT_EQ(absolute_dir(c.given), c.want) << c.given;
  }
  cli::Cli cli;
  cli.work_dir = "w";
  cli.log_dir = "l";
  const auto made = with_absolute_dirs(cli);
  EXPECT_EQ(made.data_dir, cwd / "data");
  EXPECT_EQ(made.work_dir, cwd / "w");
  EXPECT_EQ(made.log_dir, cwd / "l");
  // A relative KALVEX_WORK_DIR means the directory the server started in.
  ::setenv("KALVEX_WORK_DIR", "rel", 1);
  EXPECT_EQ(resolve_work_dir(cli::Cli{}), cwd / "rel");
  ::unsetenv("KALVEX_WORK_DIR");
}

TEST(Environment, InitExportsTheWorkDirectory) {
  TempDir dir;
  cli::Cli cli;
  cli.data_dir = dir.path() / "data";
  cli.log_level = "error";
  ::unsetenv("KALVEX_WORK_DIR");
  {
    auto env = init_environment(cli, "/bin");
    ASSERT_TRUE(env) << env.error().stderr_line();
    EXPECT_EQ(env->config.work_dir, cli.data_dir);
    EXPECT_EQ(env->config.port, 25808);
    ASSERT_NE(std::getenv("KALVEX_WORK_DIR"), nullptr);
    EXPECT_EQ(std::string(std::getenv("KALVEX_WORK_DIR")), cli.data_dir.string());
  }
  shutdown_logging();
  ::unsetenv("KALVEX_WORK_DIR");
}

}  // namespace
}  // namespace kalvex::app::logging

// Black-box tests: the built program, run as a child process.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kalvexcore-common/json.hpp"
#include "kalvexcore-common/version.hpp"
#include "kalvexcore/logging.hpp"
#include "run_program.hpp"

namespace kalvex::app {
namespace {

using testing::run_program;
using testing::TempDir;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The server's dated file for today; tolerant of a run that crosses midnight.
std::filesystem::path todays_file(const std::filesystem::path& root, std::string_view name,
                                  logging::LogDate before) {
  const auto after = logging::LogDate::today();
  for (const auto date : {before, after}) {
    auto p = logging::dated_log_dir_for(root, date) / logging::dated_file_name(date, name);
    if (std::filesystem::exists(p)) return p;
  }
  return logging::dated_log_dir_for(root, after) / logging::dated_file_name(after, name);
}

TEST(Program, VersionAndHelpEndTheProcessWithStatusZero) {
  const auto version = run_program({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "kalvexcore " + std::string(kalvex::kVersion) + "\n");
  EXPECT_EQ(kalvex::kVersion, "0.1.49");
  EXPECT_EQ(version.err, "");

  const auto help = run_program({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Kalvex Backend Server"), std::string::npos);
  // Options and subcommands are listed in declaration order.
  std::size_t pos = 0;
  for (const char* word : {"--host", "--port", "--data-dir", "--parent-pid", "--work-dir", "--app-version", "--local",
                           "--log-dir", "--log-level", "--dump-prompts", "--recover-corrupted-database",
                           "--managed-resources-mode", "capabilities", "config", "diagnose", "team", "mcp-bridge",
                           "mcp-team-stdio", "doctor", "prepare-managed-resources"}) {
    const auto at = help.out.find(word, pos);
    ASSERT_NE(at, std::string::npos) << word;
    pos = at;
  }
}

TEST(Program, UsageErrorsExitTwoBeforeAnythingElseRuns) {
  TempDir dir;
  const auto data = (dir.path() / "data").string();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--port", "65536"},
       "error: --port: invalid value '65536': expected a decimal integer from 0 to 65535\n"
       "Run with --help for more information.\n"},
      {{"--port", "-1"},
       "error: --port: invalid value '-1': expected a decimal integer from 0 to 65535\n"
       "Run with --help for more information.\n"},
      {{"--port", "80a"},
       "error: --port: invalid value '80a': expected a decimal integer from 0 to 65535\n"
       "Run with --help for more information.\n"},
      {{"--managed-resources-mode", "Bundled"},
       "error: --managed-resources-mode: Bundled not in {bundled,download}\n"
       "Run with --help for more information.\n"},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.insert(args.end(), {"--data-dir", data});
    const auto r = run_program(args);
    EXPECT_EQ(r.status, 2) << c.args[0];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // Nothing was set up: no data or log directory appeared.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "data"));

  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"doctor", "--port", "1"}, {"config"}, {"team"}, {"diagnose", "logs"}, {"config", "cron"},
           {"prepare-managed-resources"}, {"--local", "--local"}, {"team", "--force"}}) {
    const auto r = run_program(args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_FALSE(r.err.empty());
    EXPECT_EQ(r.out, "");
  }
}

TEST(Program, ForbiddenConfiguredPortFailsWithConfigInvalid) {
  TempDir dir;
  for (const char* port : {"6000", "1", "10080"}) {
    const auto r = run_program({"--port", port, "--data-dir", dir.path().string()}, {{"NO_COLOR", "1"}});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "BOOTSTRAP_CONFIG_INVALID stage=config.port port=" + std::string(port) +
                         ": invalid startup configuration\n");
    EXPECT_EQ(r.out.find("KALVEXCORE_LISTENING"), std::string::npos);
  }
  // Neighbours of forbidden ports are fine.
  for (const char* port : {"4190", "6679", "0"}) {
    const auto r = run_program({"--port", port, "--data-dir", dir.path().string()}, {{"NO_COLOR", "1"}});
    EXPECT_EQ(r.status, 0) << port << r.err;
  }
}

TEST(Program, BadLogLevelFailsAtTheEngineFilter) {
  TempDir dir;
  const auto logs = dir.path() / "logs";
  const auto today = logging::dated_log_dir_for(logs, logging::LogDate::today());
  for (const std::string level : {"verbose", "kalvexcore=debug"}) {
    const auto r = run_program({"--log-dir", logs.string(), "--log-level", level});
    EXPECT_EQ(r.status, 1) << level;
    const std::string filter = "kalvex_agent=info,kalvex_config=" + level + ",kalvex_compact=" + level +
                               ",kalvex_mcp=" + level + ",kalvex_providers=info,kalvex_protocol=" + level +
                               ",kalvex_tools=" + level + ",kalvex_skills=" + level + ",kalvex_memory=" + level;
    EXPECT_EQ(r.err, "BOOTSTRAP_LOGGING_INIT_FAILED stage=logging.filter filter=" + filter +
                         " logDir=" + escape_report_value(today.string()) + ": failed to initialize logging\n");
    // Logging never came up, so nothing was logged anywhere.
    EXPECT_EQ(r.out, "");
  }
  // A level name followed by further directives is accepted by all filters.
  const auto ok = run_program({"--log-dir", logs.string(), "--log-level", "debug,kalvexcore_mcp=trace"},
                              {{"NO_COLOR", "1"}});
  EXPECT_EQ(ok.status, 0) << ok.err;
}

TEST(Program, UnavailableLogDirectoryFailsAtLoggingDir) {
  TempDir dir;
  std::ofstream(dir.path() / "blocker") << "a file where the log directory should go";
  const auto logs = dir.path() / "blocker" / "logs";
  const auto r = run_program({"--log-dir", logs.string()});
  EXPECT_EQ(r.status, 1);
  const auto today = logging::dated_log_dir_for(logs, logging::LogDate::today());
  EXPECT_EQ(r.err, "BOOTSTRAP_LOGGING_INIT_FAILED stage=logging.dir logDir=" + escape_report_value(today.string()) +
                       ": failed to initialize logging\n");
}

TEST(Program, SubcommandsWithoutTheirSubsystemFailWithTheInternalLine) {
  struct Case {
    std::vector<std::string> args;
    std::string name;
  };
  TempDir dir;
  const std::vector<Case> cases = {
      {{"capabilities"}, "capabilities"},
      {{"config", "context"}, "config"},
      {{"config", "cron", "jobs", "skill", "save"}, "config"},
      {{"diagnose", "http", "get"}, "diagnose"},
      {{"team", "help"}, "team"},
      {{"team", "task", "delete", "7"}, "team"},
      {{"mcp-bridge"}, "mcp-bridge"},
      {{"mcp-team-stdio"}, "mcp-team-stdio"},
      {{"doctor"}, "doctor"},
      {{"prepare-managed-resources", "--bundle-out", (dir.path() / "bundle").string()}, "prepare-managed-resources"},
  };
  for (const auto& c : cases) {
    const auto r = run_program(c.args);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, "CLI_INTERNAL_ERROR: the " + c.name + " command is not available in this build\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "bundle"));
}

TEST(Program, ServerWritesDatedJsonLinesAndConsoleLines) {
  TempDir dir;
  const auto data = dir.path() / "data";
  const auto before = logging::LogDate::today();
  const auto r = run_program({"--data-dir", data.string(), "--local"},
                             {{"NO_COLOR", "1"}, {"PATH", "/usr/bin:/bin:"}, {"KALVEX_WORK_DIR", ""}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  // Without --log-dir the files go to "logs" in the data directory.
  const auto server_file = todays_file(data / "logs", "kalvexcore.log", before);
  ASSERT_TRUE(std::filesystem::exists(server_file)) << server_file;
  const auto file_lines = lines_of(read_file(server_file));
  ASSERT_GE(file_lines.size(), 2u);
  bool saw_path = false, saw_mode = false;
  for (const auto& line : file_lines) {
    // The members come in the conventional order.
    EXPECT_TRUE(line.starts_with("{\"timestamp\":\"")) << line;
    EXPECT_LT(line.find("\"level\""), line.find("\"fields\""));
    EXPECT_LT(line.find("\"fields\":{\"message\""), line.find("\"target\""));
    const json j = json::parse(line);
    ASSERT_EQ(j.size(), 4u) << line;
    EXPECT_TRUE(j["timestamp"].get<std::string>().ends_with("Z"));
    if (j["fields"]["message"] == "startup: PATH ready") {
      saw_path = true;
      EXPECT_EQ(j["level"], "INFO");
      EXPECT_EQ(j["target"], "kalvexcore::bootstrap::environment");
      EXPECT_EQ(j["fields"]["path_segments"], 3);
      EXPECT_EQ(j["fields"]["path_len"], std::string("/usr/bin:/bin:").size());
    }
    if (j["fields"]["message"] == "Running in local mode \u2014 authentication is disabled") saw_mode = true;
  }
  EXPECT_TRUE(saw_path);
  EXPECT_TRUE(saw_mode);

  // The engine's file is opened with its first line only.
  const auto engine_dir = server_file.parent_path();
  for (const auto& entry : std::filesystem::directory_iterator(engine_dir)) {
    EXPECT_EQ(entry.path().filename().string().find("kalvexng"), std::string::npos);
  }

  // The console mirrors the events on standard output, without colour codes
  // under NO_COLOR, and the run ends with the version line.
  const auto out = lines_of(r.out);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), "kalvexcore " + std::string(kalvex::kVersion));
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_NE(r.out.find("INFO kalvexcore::bootstrap::environment: startup: PATH ready"), std::string::npos);
}

TEST(Program, ConsoleColoursFollowNoColor) {
  TempDir dir;
  const auto coloured = run_program({"--data-dir", dir.path().string()}, {{"NO_COLOR", ""}});
  ASSERT_EQ(coloured.status, 0);
  EXPECT_NE(coloured.out.find('\x1b'), std::string::npos);
  const auto plain = run_program({"--data-dir", dir.path().string()}, {{"NO_COLOR", "1"}});
  ASSERT_EQ(plain.status, 0);
  EXPECT_EQ(plain.out.find('\x1b'), std::string::npos);
  // Files never carry colour codes.
  const auto file = todays_file(dir.path() / "logs", "kalvexcore.log", logging::LogDate::today());
  EXPECT_EQ(read_file(file).find('\x1b'), std::string::npos);
}

TEST(Program, LogLevelReachesTheServerFile) {
  TempDir dir;
  // At "warn" the two INFO start-up events stay out of the files and console.
  const auto r = run_program({"--data-dir", dir.path().string(), "--log-level", "warn"}, {{"NO_COLOR", "1"}});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto file = todays_file(dir.path() / "logs", "kalvexcore.log", logging::LogDate::today());
  for (const auto& line : lines_of(read_file(file))) {
    EXPECT_NE(json::parse(line)["level"], "INFO") << line;
  }
  EXPECT_EQ(r.out.find("PATH ready"), std::string::npos);
}

// A reader that went away must not kill the server: SIGPIPE is ignored and
// the failed writes are simply lost, while the files still get every line.
TEST(Program, ClosedStandardOutputDoesNotKillTheServer) {
  TempDir dir;
  const auto r = run_program({"--data-dir", dir.path().string()}, {{"NO_COLOR", "1"}}, {}, std::chrono::seconds(30),
                             /*stdout_unread=*/true);
  EXPECT_EQ(r.status, 0) << r.err;
  const auto file = todays_file(dir.path() / "logs", "kalvexcore.log", logging::LogDate::today());
  EXPECT_NE(read_file(file).find("startup: PATH ready"), std::string::npos);
}

}  // namespace
}  // namespace kalvex::app

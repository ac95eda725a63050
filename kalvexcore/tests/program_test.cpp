// Black-box tests: the built program, run as a child process.
#include <gtest/gtest.h>

#include "kalvexcore-common/version.hpp"
#include "program_support.hpp"

namespace kalvex::app {
namespace {

using testing::lines_of;
using testing::read_file;
using testing::run_program;
using testing::start_server;
using testing::stop_server;
using testing::TempDir;
using testing::todays_file;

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
  // Refused before anything was bound or opened.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "kalvex-backend.db"));
}

TEST(Program, BadLogLevelFailsAtTheEngineFilter) {
  TempDir dir;
  const auto logs = dir.path() / "logs";
  const auto today = logging::dated_log_dir_for(logs, logging::LogDate::today());
  for (const std::string level : {"verbose", "kalvexcore=debug"}) {
    const auto r = run_program({"--log-dir", logs.string(), "--log-level", level, "--data-dir", dir.path().string()});
    EXPECT_EQ(r.status, 1) << level;
    const std::string filter = "kalvex_agent=info,kalvex_config=" + level + ",kalvex_compact=" + level +
                               ",kalvex_mcp=" + level + ",kalvex_providers=info,kalvex_protocol=" + level +
                               ",kalvex_tools=" + level + ",kalvex_skills=" + level + ",kalvex_memory=" + level;
    EXPECT_EQ(r.err, "BOOTSTRAP_LOGGING_INIT_FAILED stage=logging.filter logLevel=" + escape_report_value(level) +
                         " filter=" + filter +
                         " logDir=" + escape_report_value(today.string()) + ": failed to initialize logging\n");
    // Logging never came up, so nothing was logged anywhere.
    EXPECT_EQ(r.out, "");
  }
  // A level name followed by further directives is accepted by all filters.
  auto ok = start_server({"--log-dir", logs.string(), "--log-level", "debug,kalvexcore_mcp=trace", "--data-dir",
                          dir.path().string()});
  ASSERT_TRUE(ok->wait_for_port());
  const auto stopped = stop_server(*ok);
  EXPECT_EQ(stopped.status, 0) << stopped.err;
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

TEST(Program, TeamAndMcpHelperFailuresAreTheirOwnLinesNotInternalOnes) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"team", "task", "delete", "7"}, 2, "TEAM_CLI_UNKNOWN_COMMAND command=team task delete 7: unknown team task command\n"},
      {{"team", "context"}, 2,
       "TEAM_CLI_ENV_MISSING command=team context: missing required environment variable: KALVEX_BASE_URL\n"},
      {{"mcp-bridge"}, 2, "MCP_ENV_MISSING subcommand=mcp-bridge env=TEAM_MCP_PORT: missing required environment variable\n"},
      {{"mcp-team-stdio"}, 2,
       "MCP_ENV_MISSING subcommand=mcp-team-stdio env=TEAM_MCP_PORT: missing required environment variable\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const auto r = run_program(c.args, {{"KALVEX_BASE_URL", std::nullopt}, {"TEAM_MCP_PORT", std::nullopt}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(Program, ServerWritesDatedJsonLinesAndConsoleLines) {
  TempDir dir;
  const auto data = dir.path() / "data";
  const auto before = logging::LogDate::today();
  // A login shell whose PATH has one entry of its own.
  const auto shell = dir.path() / "login-shell";
  std::ofstream(shell) << "#!/bin/sh\nprintf %s /login/bin\n";
  std::filesystem::permissions(shell, std::filesystem::perms::owner_all);
  auto server = start_server({"--data-dir", data.string(), "--local"},
                             {{"PATH", "/usr/bin:/bin:"},
                              {"SHELL", shell.string()},
                              {"KALVEX_WORK_DIR", ""},
                              {"HOME", dir.path().string()}});
  ASSERT_TRUE(server->wait_for_port());
  const auto stopped = stop_server(*server);
  ASSERT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(stopped.err, "");

  // Without --log-dir the files go to "logs" in the data directory.
  const auto server_file = todays_file(data / "logs", "kalvexcore.log", before);
  ASSERT_TRUE(std::filesystem::exists(server_file)) << server_file;
  const auto file_lines = lines_of(read_file(server_file));
  ASSERT_GE(file_lines.size(), 2u);
  bool saw_path = false, saw_mode = false, saw_skills = false, saw_db = false, saw_probe = false;
  for (const auto& line : file_lines) {
    // The members come in the conventional order.
    EXPECT_TRUE(line.starts_with("{\"timestamp\":\"")) << line;
    EXPECT_LT(line.find("\"level\""), line.find("\"fields\""));
    EXPECT_LT(line.find("\"fields\":{\"message\""), line.find("\"target\""));
    const json j = json::parse(line);
    ASSERT_EQ(j.size(), 4u) << line;
    EXPECT_TRUE(j["timestamp"].get<std::string>().ends_with("Z"));
    const auto& message = j["fields"]["message"];
    if (message == "PATH enhanced at startup") {
      // Logged by the probe before logging was set up, written once it was,
      // ahead of what followed it.
      saw_probe = !saw_path;
      EXPECT_EQ(j["target"], "kalvexcore_runtime::shell_env");
      EXPECT_EQ(j["fields"]["login"], true);
    }
    if (message == "startup: PATH ready") {
      saw_path = true;
      EXPECT_EQ(j["level"], "INFO");
      EXPECT_EQ(j["target"], "kalvexcore::bootstrap::environment");
      // PATH was widened before logging came up: the login shell's entry
      // first, then the inherited ones (the empty one dropped); a bare home
      // has no tool directories to add.
      EXPECT_EQ(j["fields"]["path_segments"], 3);
      EXPECT_EQ(j["fields"]["path_len"], std::string("/login/bin:/usr/bin:/bin").size());
    }
    if (message == "Running in local mode \u2014 authentication is disabled") saw_mode = true;
    if (message == "startup: builtin skills materialized") saw_skills = j["fields"]["elapsed_ms"].is_number_unsigned();
    if (message == "startup: database initialized") saw_db = j["fields"]["elapsed_ms"].is_number_unsigned();
  }
  EXPECT_TRUE(saw_path);
  EXPECT_TRUE(saw_probe);
  EXPECT_TRUE(saw_mode);
  EXPECT_TRUE(saw_skills);
  EXPECT_TRUE(saw_db);

  // The engine's file is opened with its first line only.
  for (const auto& entry : std::filesystem::directory_iterator(server_file.parent_path())) {
    EXPECT_EQ(entry.path().filename().string().find("kalvexng"), std::string::npos);
  }

  // The console mirrors the events on standard output, without colour codes
  // under NO_COLOR.
  EXPECT_EQ(stopped.out.find('\x1b'), std::string::npos);
  EXPECT_NE(stopped.out.find("INFO kalvexcore::bootstrap::environment: startup: PATH ready"), std::string::npos);
  EXPECT_NE(stopped.out.find("Server shut down gracefully"), std::string::npos);
}

TEST(Program, ConsoleColoursFollowNoColor) {
  TempDir dir;
  for (const auto& [no_color, coloured] : {std::pair{"", true}, std::pair{"1", false}}) {
    auto server = start_server({"--data-dir", dir.path().string()}, {{"NO_COLOR", no_color}});
    ASSERT_TRUE(server->wait_for_port());
    const auto stopped = stop_server(*server);
    ASSERT_EQ(stopped.status, 0);
    EXPECT_EQ(stopped.out.find('\x1b') != std::string::npos, coloured) << "NO_COLOR=" << no_color;
    // The announcement is never coloured.
    EXPECT_NE(stopped.out.find("\nKALVEXCORE_LISTENING {"), std::string::npos);
  }
  // Files never carry colour codes.
  const auto file = todays_file(dir.path() / "logs", "kalvexcore.log");
  EXPECT_EQ(read_file(file).find('\x1b'), std::string::npos);
}

TEST(Program, LogLevelReachesTheServerFile) {
  TempDir dir;
  // At "warn" the INFO start-up events stay out of the files and console.
  auto server = start_server({"--data-dir", dir.path().string(), "--log-level", "warn"});
  ASSERT_TRUE(server->wait_for_port());
  const auto stopped = stop_server(*server);
  ASSERT_EQ(stopped.status, 0) << stopped.err;
  const auto file = todays_file(dir.path() / "logs", "kalvexcore.log");
  for (const auto& line : lines_of(read_file(file))) {
    EXPECT_NE(json::parse(line)["level"], "INFO") << line;
  }
  EXPECT_EQ(stopped.out.find("PATH ready"), std::string::npos);
  EXPECT_NE(stopped.out.find("KALVEXCORE_LISTENING"), std::string::npos);
}

// A reader that went away must not kill the server: SIGPIPE is ignored and
// the failed writes (the announcement included) are simply lost, while the
// files still get every line and the server serves and stops normally.
TEST(Program, ClosedStandardOutputDoesNotKillTheServer) {
  TempDir dir;
  auto server = start_server({"--data-dir", dir.path().string()}, {}, /*read_stdout=*/false);
  const auto file = todays_file(dir.path() / "logs", "kalvexcore.log");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (read_file(file).find("Server listening on") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto stopped = stop_server(*server);
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  const auto text = read_file(file);
  EXPECT_NE(text.find("startup: PATH ready"), std::string::npos);
  EXPECT_NE(text.find("Server shut down gracefully"), std::string::npos);
}

}  // namespace
}  // namespace kalvex::app

// The command-line grammar, parsed in-process.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "kalvexcore/cli.hpp"

namespace kalvex::app::cli {
namespace {

Cli parse_ok(const std::vector<std::string>& args) {
  auto r = parse_command_line(args);
  if (auto* exit = std::get_if<ParseExit>(&r)) {
    ADD_FAILURE() << "did not parse: " << ::testing::PrintToString(args) << "\n" << exit->err;
    return Cli{};
  }
  return std::get<Cli>(std::move(r));
}

ParseExit parse_exit(const std::vector<std::string>& args) {
  auto r = parse_command_line(args);
  if (auto* exit = std::get_if<ParseExit>(&r)) return *exit;
  ADD_FAILURE() << "parsed unexpectedly: " << ::testing::PrintToString(args);
  return ParseExit{-1, {}, {}};
}

TEST(CliGrammar, NoArgumentsRunsTheServerWithDefaults) {
  const Cli cli = parse_ok({});
  EXPECT_EQ(cli.host, "127.0.0.1");
  EXPECT_EQ(cli.port, 25808);
  EXPECT_EQ(cli.data_dir, "data");
  EXPECT_EQ(cli.app_version, "0.1.49");
  EXPECT_EQ(cli.managed_resources_mode, ManagedResourcesMode::download);
  EXPECT_FALSE(cli.local);
  EXPECT_FALSE(cli.dump_prompts);
  EXPECT_FALSE(cli.recover_corrupted_database);
  EXPECT_FALSE(cli.parent_pid);
  EXPECT_FALSE(cli.work_dir);
  EXPECT_FALSE(cli.log_dir);
  EXPECT_FALSE(cli.log_level);
  EXPECT_FALSE(cli.command);
}

TEST(CliGrammar, EveryServerOptionIsRead) {
  const Cli cli = parse_ok({"--host", "0.0.0.0", "--port=0", "--data-dir", "/tmp/d", "--parent-pid", "4294967295",
                            "--work-dir", "/tmp/w", "--app-version", "9.9.9", "--local", "--log-dir", "/tmp/l",
                            "--log-level", "debug,kalvexcore_mcp=trace", "--dump-prompts",
                            "--recover-corrupted-database", "--managed-resources-mode", "bundled"});
  EXPECT_EQ(cli.host, "0.0.0.0");
  EXPECT_EQ(cli.port, 0);
  EXPECT_EQ(cli.data_dir, "/tmp/d");
  EXPECT_EQ(cli.parent_pid, 4294967295u);
  EXPECT_EQ(cli.work_dir, std::filesystem::path("/tmp/w"));
  EXPECT_EQ(cli.app_version, "9.9.9");
  EXPECT_TRUE(cli.local);
  EXPECT_EQ(cli.log_dir, std::filesystem::path("/tmp/l"));
  EXPECT_EQ(cli.log_level, "debug,kalvexcore_mcp=trace");
  EXPECT_TRUE(cli.dump_prompts);
  EXPECT_TRUE(cli.recover_corrupted_database);
  EXPECT_EQ(cli.managed_resources_mode, ManagedResourcesMode::bundled);
  EXPECT_EQ(parse_ok({"--port", "65535"}).port, 65535);
  EXPECT_EQ(parse_ok({"--port", "+8080"}).port, 8080);
}

TEST(CliGrammar, UsageErrorsEndWithStatusTwoOnStandardError) {
  const std::vector<std::vector<std::string>> cases = {
      {"--port", "65536"},
      {"--port", "-1"},
      {"--port", "0x10"},
      {"--port", "1e3"},
      {"--port", ""},
      {"--port"},
      {"--parent-pid", "4294967296"},
      {"--managed-resources-mode", "Bundled"},
      {"--local", "--local"},
      {"--port", "1", "--port", "2"},
      {"--local=true"},
      {"--local", "word"},
      {"--host", "--local"},
      {"--host", std::string("\xff\xfe")},
      {"--verbose"},
      {"-p", "1"},
      {"doctor", "--port", "1"},
      {"doctor", "--data-dir", "/tmp/x"},
      {"doctor", "capabilities"},
      {"doctor", "++", "--port", "1"},
      {"--", "doctor"},
      {"prov"},
      {"prepare-managed-resources"},
      {"prepare-managed-resources", "--bundle-out", "/b", "extra"},
      {"config", "Skills"},
      {"config", "prov"},
      {"config", "skill"},
      {"config", "skills", "list", "extra"},
      {"config", "skills", "list", "--json"},
      {"config", "--port", "1", "context"},
      {"config", "skills", "list", "doctor"},
      {"diagnose", "http", "post"},
      {"diagnose", "logs", "tail", "-n", "5"},
      {"team", "members", "extra"},
      {"team", "--force"},
      {"help", "nosuch"},
      {"config", "help", "cron", "nosuch"},
  };
  for (const auto& args : cases) {
    const ParseExit exit = parse_exit(args);
    EXPECT_EQ(exit.status, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(exit.out, "") << ::testing::PrintToString(args);
    EXPECT_FALSE(exit.err.empty()) << ::testing::PrintToString(args);
  }
  EXPECT_NE(parse_exit({"--managed-resources-mode", "Bundled"}).err.find("bundled,download"), std::string::npos);
  EXPECT_NE(parse_exit({"prepare-managed-resources"}).err.find("--bundle-out"), std::string::npos);
}

TEST(CliGrammar, CommandsThatNeedAWordShowTheirHelpOnStandardError) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> listed;  // in order
  };
  const std::vector<Case> cases = {
      {{"config"},
       {"capabilities", "context", "conversation", "assistants", "skills", "mcp", "providers", "settings", "agents",
        "cron"}},
      {{"config", "cron"}, {"jobs", "current"}},
      {{"config", "cron", "jobs", "skill"}, {"get", "save", "delete"}},
      {{"team"}, {"capabilities", "help", "context", "members", "send-message", "task", "list-assistants"}},
      {{"team", "task"}, {"create", "update", "list"}},
      {{"diagnose", "logs"}, {"tail"}},
      {{"diagnose", "http"}, {"get"}},
  };
  for (const auto& c : cases) {
    const ParseExit exit = parse_exit(c.args);
    EXPECT_EQ(exit.status, 2);
    EXPECT_EQ(exit.out, "");
    std::size_t pos = exit.err.find("Subcommands:");
    ASSERT_NE(pos, std::string::npos) << exit.err;
    for (const auto& w : c.listed) {
      const auto at = exit.err.find("  " + w + " ", pos);
      ASSERT_NE(at, std::string::npos) << w << " in\n" << exit.err;
      pos = at;
    }
  }
  EXPECT_NE(parse_exit({"config"}).err.find("Manage scheduled tasks"), std::string::npos);
}

TEST(CliGrammar, HelpRequestsPrintOnStandardOutput) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"help"}, {"config", "--help"}, {"config", "cron", "jobs", "-h"},
           {"config", "help", "cron", "jobs"}, {"help", "config", "cron"}, {"diagnose", "help", "http"},
           {"team", "--help"}, {"team", "task", "-h"}}) {
    const ParseExit exit = parse_exit(args);
    EXPECT_EQ(exit.status, 0) << ::testing::PrintToString(args);
    EXPECT_EQ(exit.err, "");
    EXPECT_NE(exit.out.find("Usage:"), std::string::npos);
  }
  EXPECT_NE(parse_exit({"config", "help", "cron", "jobs"}).out.find("Usage: kalvexcore config cron jobs"),
            std::string::npos);
  EXPECT_NE(parse_exit({"help"}).out.find("Kalvex Backend Server"), std::string::npos);
  const ParseExit version = parse_exit({"-V"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "kalvexcore 0.1.49\n");
}

// Every subcommand that `team --help` and `team task --help` list says what
// it does; the tools' lines are their hints from the team tool table.
TEST(CliGrammar, TeamHelpDescribesEverySubcommand) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"team", "--help"},
                                                                                   {"team", "task", "--help"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const ParseExit exit = parse_exit(args);
    ASSERT_EQ(exit.status, 0);
    const auto listed = exit.out.substr(exit.out.find("Subcommands:"));
    std::size_t lines = 0;
    std::istringstream in(listed);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line) && line.starts_with("  ")) {
      ++lines;
      const auto word_end = line.find(' ', 2);
      EXPECT_NE(line.find_first_not_of(' ', word_end), std::string::npos) << "no description: " << line;
    }
    EXPECT_EQ(lines, args.size() == 2 ? 11u : 3u) << exit.out;
  }
  EXPECT_NE(parse_exit({"team", "--help"}).out.find("Check roster/status"), std::string::npos);
  EXPECT_NE(parse_exit({"team", "task", "--help"}).out.find("Create task"), std::string::npos);
}

TEST(CliGrammar, ServerOptionsPrecedeTheSubcommand) {
  const Cli cli = parse_ok({"--data-dir", "/tmp/x", "--managed-resources-mode", "bundled", "doctor"});
  ASSERT_TRUE(cli.command);
  EXPECT_TRUE(std::holds_alternative<DoctorCommand>(*cli.command));
  EXPECT_EQ(cli.data_dir, "/tmp/x");
  EXPECT_EQ(cli.managed_resources_mode, ManagedResourcesMode::bundled);

  const Cli prep = parse_ok({"prepare-managed-resources", "--bundle-out=/out"});
  ASSERT_TRUE(prep.command);
  EXPECT_EQ(std::get<PrepareManagedResourcesArgs>(*prep.command).bundle_out, "/out");
  EXPECT_EQ(command_name(*prep.command), "prepare-managed-resources");
}

TEST(CliGrammar, DiagnoseWords) {
  const Cli cli = parse_ok({"diagnose", "http", "get"});
  const auto& d = std::get<DiagnoseArgs>(*cli.command);
  EXPECT_EQ(std::get<DiagnoseHttpArgs>(d.command).command, DiagnoseHttpCommand::get);
  EXPECT_EQ(std::get<DiagnoseLeaf>(std::get<DiagnoseArgs>(*parse_ok({"diagnose", "overview"}).command).command),
            DiagnoseLeaf::overview);
  // The four summary groups are distinct records.
  EXPECT_TRUE(std::holds_alternative<DiagnoseTeamsArgs>(
      std::get<DiagnoseArgs>(*parse_ok({"diagnose", "teams", "summary"}).command).command));
  EXPECT_TRUE(std::holds_alternative<DiagnoseMcpArgs>(
      std::get<DiagnoseArgs>(*parse_ok({"diagnose", "mcp", "summary"}).command).command));
  EXPECT_EQ(std::get<DiagnoseConversationsArgs>(
                std::get<DiagnoseArgs>(*parse_ok({"diagnose", "conversations", "messages"}).command).command)
                .command,
            DiagnoseConversationsCommand::messages);
}

TEST(CliGrammar, TeamWordsAndExternalWords) {
  auto team = [](const std::vector<std::string>& args) {
    return std::get<TeamArgs>(*parse_ok(args).command).command;
  };
  // `team help` is the team's own word, not the parser's help.
  EXPECT_EQ(std::get<TeamLeaf>(team({"team", "help"})), TeamLeaf::help);
  EXPECT_EQ(std::get<TeamLeaf>(team({"team", "send-message"})), TeamLeaf::send_message);
  EXPECT_EQ(std::get<TeamTaskLeaf>(std::get<TeamTaskArgs>(team({"team", "task", "update"})).command),
            TeamTaskLeaf::update);

  struct Case {
    std::vector<std::string> args;
    bool under_task;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {{"team", "archive", "--force", "x"}, false, {"archive", "--force", "x"}},
      {{"team", "archive"}, false, {"archive"}},
      {{"team", "archive", "--help"}, false, {"archive", "--help"}},
      {{"team", "archive", "--", "++", "--port=1"}, false, {"archive", "--", "++", "--port=1"}},
      {{"team", "doctor"}, false, {"doctor"}},
      {{"team", "task", "delete", "7"}, true, {"delete", "7"}},
      {{"team", "task", "help"}, true, {"help"}},
      {{"team", "task", "members"}, true, {"members"}},
      {{"--port", "1", "team", "x", "--local=yes"}, false, {"x", "--local=yes"}},
  };
  for (const auto& c : cases) {
    const TeamCommand cmd = team(c.args);
    const TeamExternal* ext = nullptr;
    if (c.under_task) {
      const auto* task = std::get_if<TeamTaskArgs>(&cmd);
      ASSERT_NE(task, nullptr);
      ext = std::get_if<TeamExternal>(&task->command);
    } else {
      ext = std::get_if<TeamExternal>(&cmd);
    }
    ASSERT_NE(ext, nullptr) << ::testing::PrintToString(c.args);
    EXPECT_EQ(ext->words, c.words);
  }
}

// Every config command of the tree parses into its record, and the label
// derived from the record names the same words.
TEST(CliGrammar, EveryConfigCommandParsesAndKeepsItsLabel) {
  std::vector<std::vector<std::string>> paths;
  std::function<void(const CommandNode&, std::vector<std::string>)> walk = [&](const CommandNode& n,
                                                                              std::vector<std::string> prefix) {
    prefix.emplace_back(n.word);
    if (n.children.empty()) {
      paths.push_back(prefix);
      return;
    }
    for (const auto& c : n.children) walk(c, prefix);
  };
  for (const auto& n : command_tree()) {
    if (n.word == "config") walk(n, {});
  }
  ASSERT_EQ(paths.size(), 72u);
  for (const auto& path : paths) {
    const Cli cli = parse_ok(path);
    ASSERT_TRUE(cli.command);
    const auto& config = std::get<ConfigArgs>(*cli.command);
    std::string expected;
    for (const auto& w : path) expected += (expected.empty() ? "" : " ") + w;
    EXPECT_EQ(config_label(config.command), expected);
  }
  // Same word, different command.
  const auto fetch_models = std::get<ConfigArgs>(*parse_ok({"config", "providers", "fetch-models"}).command);
  const auto models_fetch = std::get<ConfigArgs>(*parse_ok({"config", "providers", "models", "fetch"}).command);
  EXPECT_NE(config_label(fetch_models.command), config_label(models_fetch.command));
  const auto rule = std::get<ConfigAssistantsArgs>(
      std::get<ConfigArgs>(*parse_ok({"config", "assistants", "rule", "delete"}).command).command);
  ASSERT_TRUE(std::holds_alternative<ConfigAssistantRuleArgs>(rule.command));
  EXPECT_EQ(std::get<ConfigAssistantRuleArgs>(rule.command).command, ConfigAssistantTextCommand::remove);
}

TEST(CliGrammar, ConversionRejectsWordsTheTreeDoesNotHave) {
  EXPECT_EQ(command_from_words({"config"}, {}, std::nullopt).error(), "a subcommand is required");
  EXPECT_EQ(command_from_words({"config", "nope"}, {}, std::nullopt).error(), "unrecognized subcommand 'nope'");
  EXPECT_EQ(command_from_words({"doctor", "x"}, {}, std::nullopt).error(), "unexpected argument 'x'");
  EXPECT_EQ(command_from_words({"team", "members"}, {"x"}, std::nullopt).error(), "unexpected argument 'x'");
  EXPECT_FALSE(command_from_words({"prepare-managed-resources"}, {}, std::nullopt));
}

}  // namespace
}  // namespace kalvex::app::cli

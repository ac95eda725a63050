#pragma once
// The parsed command line. The grammar itself (the parser set-up) lives in
// the program's entry; these are the plain records it yields, plus the word
// tables that the grammar and the conversion into records share.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kalvex::app::cli {

enum class ManagedResourcesMode { bundled, download };
std::string_view mode_text(ManagedResourcesMode mode);

// ---- config: one choice per word level; a leaf-only level is an enum, a
// level with group words is a variant of its leaf enum and group records.

enum class ConfigConversationCommand { rename };
struct ConfigConversationArgs {
  ConfigConversationCommand command;
};

enum class ConfigAssistantTextCommand { read, write, remove };
struct ConfigAssistantRuleArgs {
  ConfigAssistantTextCommand command;
};
struct ConfigAssistantSkillArgs {
  ConfigAssistantTextCommand command;
};
enum class ConfigAssistantsLeaf { list, get, create, update, remove, import, state };
using ConfigAssistantsCommand = std::variant<ConfigAssistantsLeaf, ConfigAssistantRuleArgs, ConfigAssistantSkillArgs>;
struct ConfigAssistantsArgs {
  ConfigAssistantsCommand command;
};

enum class ConfigSkillsExternalPathsCommand { list, add, remove };
struct ConfigSkillsExternalPathsArgs {
  ConfigSkillsExternalPathsCommand command;
};
enum class ConfigSkillsMarketCommand { enable, disable };
struct ConfigSkillsMarketArgs {
  ConfigSkillsMarketCommand command;
};
enum class ConfigSkillsLeaf { list, info, paths, import, remove, scan };
using ConfigSkillsCommand = std::variant<ConfigSkillsLeaf, ConfigSkillsExternalPathsArgs, ConfigSkillsMarketArgs>;
struct ConfigSkillsArgs {
  ConfigSkillsCommand command;
};

enum class ConfigMcpServersCommand { list, get, create, update, remove, toggle, import };
struct ConfigMcpServersArgs {
  ConfigMcpServersCommand command;
};
enum class ConfigMcpOauthCommand { check_status, login, logout, authenticated };
struct ConfigMcpOauthArgs {
  ConfigMcpOauthCommand command;
};
enum class ConfigMcpLeaf { test_connection, agent_configs };
using ConfigMcpCommand = std::variant<ConfigMcpLeaf, ConfigMcpServersArgs, ConfigMcpOauthArgs>;
struct ConfigMcpArgs {
  ConfigMcpCommand command;
};

enum class ConfigProviderModelsCommand { fetch };
struct ConfigProviderModelsArgs {
  ConfigProviderModelsCommand command;
};
enum class ConfigProvidersLeaf { list, create, update, remove, detect_protocol, fetch_models, health_check };
using ConfigProvidersCommand = std::variant<ConfigProvidersLeaf, ConfigProviderModelsArgs>;
struct ConfigProvidersArgs {
  ConfigProvidersCommand command;
};

enum class ConfigSettingsClientCommand { get, put };
struct ConfigSettingsClientArgs {
  ConfigSettingsClientCommand command;
};
enum class ConfigSettingsLeaf { get, patch };
using ConfigSettingsCommand = std::variant<ConfigSettingsLeaf, ConfigSettingsClientArgs>;
struct ConfigSettingsArgs {
  ConfigSettingsCommand command;
};

enum class ConfigAgentOverridesCommand { get, set };
struct ConfigAgentOverridesArgs {
  ConfigAgentOverridesCommand command;
};
enum class ConfigAgentCustomCommand { create, update, remove, try_connect };
struct ConfigAgentCustomArgs {
  ConfigAgentCustomCommand command;
};
enum class ConfigAgentsLeaf { list, enable };
using ConfigAgentsCommand = std::variant<ConfigAgentsLeaf, ConfigAgentOverridesArgs, ConfigAgentCustomArgs>;
struct ConfigAgentsArgs {
  ConfigAgentsCommand command;
};

enum class ConfigCronJobSkillCommand { get, save, remove };
struct ConfigCronJobSkillArgs {
  ConfigCronJobSkillCommand command;
};
enum class ConfigCronJobsLeaf { list, get, create, update, remove, run };
using ConfigCronJobsCommand = std::variant<ConfigCronJobsLeaf, ConfigCronJobSkillArgs>;
struct ConfigCronJobsArgs {
  ConfigCronJobsCommand command;
};
enum class ConfigCronCurrentCommand { list, create, update };
struct ConfigCronCurrentArgs {
  ConfigCronCurrentCommand command;
};
using ConfigCronCommand = std::variant<ConfigCronJobsArgs, ConfigCronCurrentArgs>;
struct ConfigCronArgs {
  ConfigCronCommand command;
};

enum class ConfigLeaf { capabilities, context };
using ConfigCommand = std::variant<ConfigLeaf, ConfigConversationArgs, ConfigAssistantsArgs, ConfigSkillsArgs,
                                   ConfigMcpArgs, ConfigProvidersArgs, ConfigSettingsArgs, ConfigAgentsArgs,
                                   ConfigCronArgs>;
struct ConfigArgs {
  ConfigCommand command;
};

// ---- diagnose

enum class DiagnoseConversationsCommand { list, get, messages };
struct DiagnoseConversationsArgs {
  DiagnoseConversationsCommand command;
};
enum class DiagnoseSummaryCommand { summary };
struct DiagnoseProvidersArgs {
  DiagnoseSummaryCommand command;
};
struct DiagnoseMcpArgs {
  DiagnoseSummaryCommand command;
};
struct DiagnoseCronArgs {
  DiagnoseSummaryCommand command;
};
struct DiagnoseTeamsArgs {
  DiagnoseSummaryCommand command;
};
enum class DiagnoseLogsCommand { tail };
struct DiagnoseLogsArgs {
  DiagnoseLogsCommand command;
};
enum class DiagnoseHttpCommand { get };
struct DiagnoseHttpArgs {
  DiagnoseHttpCommand command;
};
enum class DiagnoseLeaf { capabilities, context, health, overview };
using DiagnoseCommand = std::variant<DiagnoseLeaf, DiagnoseConversationsArgs, DiagnoseProvidersArgs,
                                     DiagnoseMcpArgs, DiagnoseCronArgs, DiagnoseTeamsArgs, DiagnoseLogsArgs,
                                     DiagnoseHttpArgs>;
struct DiagnoseArgs {
  DiagnoseCommand command;
};

// ---- team

// An undeclared word under `team` or `team task`: the word first, then every
// later argument unchanged and unparsed.
struct TeamExternal {
  std::vector<std::string> words;
};
enum class TeamTaskLeaf { create, update, list };
using TeamTaskCommand = std::variant<TeamTaskLeaf, TeamExternal>;
struct TeamTaskArgs {
  TeamTaskCommand command;
};
enum class TeamLeaf {
  capabilities,
  help,
  context,
  members,
  send_message,
  list_assistants,
  describe_assistant,
  spawn_agent,
  rename_agent,
  shutdown_agent,
};
using TeamCommand = std::variant<TeamLeaf, TeamTaskArgs, TeamExternal>;
struct TeamArgs {
  TeamCommand command;
};

// ---- top level

struct CapabilitiesCommand {};
struct McpBridgeCommand {};
struct McpTeamStdioCommand {};
struct DoctorCommand {};
struct PrepareManagedResourcesArgs {
  std::filesystem::path bundle_out;
};

using Command = std::variant<CapabilitiesCommand, ConfigArgs, DiagnoseArgs, TeamArgs, McpBridgeCommand,
                             McpTeamStdioCommand, DoctorCommand, PrepareManagedResourcesArgs>;

// The canonical subcommand name ("config", "mcp-bridge", ...), also written
// as subcommand= in failure lines.
std::string_view command_name(const Command& command);

struct Cli {
  std::string host = "127.0.0.1";
  std::uint16_t port = 25808;
  std::filesystem::path data_dir = "data";
  std::optional<std::uint32_t> parent_pid;
  std::optional<std::filesystem::path> work_dir;
  std::string app_version;  // defaults to the program's version
  bool local = false;
  std::optional<std::filesystem::path> log_dir;
  std::optional<std::string> log_level;
  bool dump_prompts = false;
  bool recover_corrupted_database = false;
  ManagedResourcesMode managed_resources_mode = ManagedResourcesMode::download;
  std::optional<Command> command;  // absent: run the server

  Cli();

  // Parses the process arguments. A usage error, a help or a version request
  // prints its text and ends the process (status 2, 0 and 0); otherwise the
  // parsed line is returned. Defined by the program's entry.
  static Cli parse(int argc, char** argv);
};

// What parsing produced when it did not yield a Cli: the texts to print and
// the status to end the process with.
struct ParseExit {
  int status = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// ---- word tables shared by the grammar and the conversion

// One word of the command tree. A node with children requires one of them
// (given alone it prints its help on standard error and ends with status 2).
struct CommandNode {
  std::string_view word;
  std::string_view about;
  std::vector<CommandNode> children;
};

// The subcommands of the top-level command, in declaration order, down to
// every leaf word (`config`'s tree included). `team` and `team task` also
// accept undeclared words (see TeamExternal).
const std::vector<CommandNode>& command_tree();

// Converts the chosen path of words (e.g. {"config", "cron", "jobs", "list"})
// into a Command. external holds the raw words of an undeclared word under
// `team` or `team task`. The error text names the word that did not match.
std::expected<Command, std::string> command_from_words(const std::vector<std::string>& words,
                                                       const std::vector<std::string>& external,
                                                       std::optional<std::filesystem::path> bundle_out);

// "config" and the words of the command's path, each after one blank
// ("config cron jobs skill save").
std::string config_label(const ConfigCommand& command);

}  // namespace kalvex::app::cli

namespace kalvex::app::cli {

// The grammar itself: parses the arguments after the program name. Defined by
// the program's entry, which is the only unit that sees the parser library.
std::variant<Cli, ParseExit> parse_command_line(const std::vector<std::string>& args);

}  // namespace kalvex::app::cli

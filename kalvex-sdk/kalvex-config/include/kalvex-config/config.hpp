#pragma once
// The built-in engine's configuration: the per-user `config.toml` and the
// project's ".kalvex.toml", read into `ConfigFile`, merged, and resolved with
// the caller's arguments into the `Config` an engine is built from.
//
//   CliArgs args;  args.provider = "openai";  args.project_dir = workspace;
//   auto config = Config::resolve(args);      // std::expected<Config, std::string>
//   if (!config) return fail(config.error());
//
// Files never fail: a missing one counts as empty, one that does not parse
// counts as empty after one warning. Resolution errors are plain texts.
// Pure code (reads files and the environment): any thread. Several records
// hold secrets (API keys, Bedrock and Vertex credentials, MCP env and
// headers): never log them.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kalvex-config/compat.hpp"
#include "kalvex-config/hook_config.hpp"
#include "kalvex-config/shell.hpp"
#include "kalvex-config/tables.hpp"
#include "kalvexcore-common/record.hpp"

namespace kalvex_config {

// The log target of this module.
inline constexpr std::string_view kConfigLogTarget = "kalvex_config::config";

std::string default_provider();                 // "anthropic"
std::vector<std::string> default_allow_list();  // "Read", "Grep", "Glob"

struct DefaultConfig {
  std::string provider = default_provider();
  std::optional<std::string> model;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::uint64_t> max_turns;
  std::optional<std::uint64_t> max_tool_call_malformed_turns;
  std::optional<std::uint64_t> max_tool_call_failure_turns;
  std::optional<std::string> system_prompt;
  friend bool operator==(const DefaultConfig&, const DefaultConfig&) = default;
};
KALVEX_RECORD(DefaultConfig);

struct ProviderConfig {
  std::optional<std::string> provider;  // for an alias: the built-in type it stands for
  std::optional<std::string> model;
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  std::optional<bool> prompt_caching;
  std::optional<ProviderCompat> compat;
  // Limits of the vendor's HTTP exchange: to connect, and without any byte
  // of the answer (0 turns the idle limit off).
  std::optional<std::uint64_t> connect_timeout_secs;
  std::optional<std::uint64_t> stream_idle_timeout_secs;
  friend bool operator==(const ProviderConfig&, const ProviderConfig&) = default;
};
KALVEX_RECORD(ProviderConfig);

struct ProfileConfig {
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::uint64_t> max_turns;
  std::optional<std::uint64_t> max_tool_call_malformed_turns;
  std::optional<std::uint64_t> max_tool_call_failure_turns;
  std::optional<std::string> extends;
  std::optional<std::vector<std::string>> mcp_servers;
  std::optional<std::string> shell;
  std::optional<ProviderCompat> compat;
  friend bool operator==(const ProfileConfig&, const ProfileConfig&) = default;
};
KALVEX_RECORD(ProfileConfig);

struct SkillsPermissionConfig {
  std::vector<std::string> deny;
  std::vector<std::string> allow;
  friend bool operator==(const SkillsPermissionConfig&, const SkillsPermissionConfig&) = default;
};
KALVEX_RECORD(SkillsPermissionConfig);

struct ToolsConfig {
  bool auto_approve = false;
  std::vector<std::string> allow_list = default_allow_list();
  SkillsPermissionConfig skills;
  friend bool operator==(const ToolsConfig&, const ToolsConfig&) = default;
};
KALVEX_RECORD(ToolsConfig);

struct FileCacheConfig {
  std::uint64_t max_entries = 100;
  std::uint64_t max_size_bytes = 26214400;
  bool enabled = true;
  friend bool operator==(const FileCacheConfig&, const FileCacheConfig&) = default;
};
KALVEX_RECORD(FileCacheConfig);

struct LoggingConfig {
  std::optional<bool> enabled;
  std::optional<std::string> level;
  std::optional<std::string> dir;
  friend bool operator==(const LoggingConfig&, const LoggingConfig&) = default;
};
KALVEX_RECORD(LoggingConfig);

// One configuration file; every table optional, a missing one at its defaults.
struct ConfigFile {
  DefaultConfig default_config;  // table "default"
  std::map<std::string, ProviderConfig> providers;
  std::map<std::string, ProfileConfig> profiles;
  ToolsConfig tools;
  SessionConfig session;
  CompactConfig compact;
  PlanConfig plan;
  ShellConfig shell;
  FileCacheConfig file_cache;
  HooksConfig hooks;
  std::optional<BedrockConfig> bedrock;
  std::optional<VertexConfig> vertex;
  std::optional<AuthConfig> auth;
  McpConfig mcp;
  LoggingConfig logging;
  friend bool operator==(const ConfigFile&, const ConfigFile&) = default;
};
KALVEX_RECORD(ConfigFile);

// The engine's per-user directory: "kalvex" in the user's configuration
// directory ($XDG_CONFIG_HOME when absolute, else ~/.config; on macOS
// ~/Library/Application Support); none without a home directory.
std::optional<std::filesystem::path> app_config_dir();
// app_config_dir()/"config.toml", else the relative "kalvex/config.toml".
std::filesystem::path global_config_path();
// `dir`/".kalvex.toml", or the relative ".kalvex.toml" without a directory.
std::filesystem::path project_config_path(const std::optional<std::filesystem::path>& dir);

// Never fails: a missing, unreadable or non-UTF-8 file gives the defaults
// silently; one that does not parse gives the defaults after one warning
// "failed to parse config file" (field `error`).
ConfigFile load_config_file(const std::filesystem::path& path);
// The same from TOML text; `origin` names the source in error texts.
std::expected<ConfigFile, std::string> parse_config_text(std::string_view text, std::string_view origin = {});

// The caller's arguments; unset means "no value given".
struct CliArgs {
  std::optional<std::string> provider;
  std::optional<std::string> api_key;  // wins over every source, even when empty
  std::optional<std::string> base_url;
  std::optional<std::string> model;
  std::optional<std::string> thinking;  // "enabled" or "disabled"
  std::optional<std::uint32_t> thinking_budget;
  std::optional<std::string> system_prompt;
  std::optional<std::string> profile;
  std::optional<std::filesystem::path> project_dir;
  std::optional<std::uint64_t> max_turns;
  std::optional<std::uint64_t> max_tool_call_malformed_turns;
  std::optional<std::uint64_t> max_tool_call_failure_turns;
  std::optional<std::uint32_t> max_tokens;
  bool auto_approve = false;
};

enum class ProviderKind { Anthropic, OpenAi, Bedrock, Vertex };
KALVEX_ENUM(ProviderKind, "anthropic", "openai", "bedrock", "vertex");

// The kind a name denotes exactly (case-sensitive), or none.
std::optional<ProviderKind> builtin_provider_kind(std::string_view name);

inline constexpr std::uint32_t kDefaultThinkingBudget = 10000;

struct ThinkingMode {
  enum class State { Unset, Enabled, Disabled };
  State state = State::Unset;
  std::uint32_t budget = 0;  // Enabled only

  static ThinkingMode enabled(std::uint32_t budget) { return {State::Enabled, budget}; }
  static ThinkingMode disabled() { return {State::Disabled, 0}; }
  bool is_set() const { return state != State::Unset; }
  friend bool operator==(const ThinkingMode&, const ThinkingMode&) = default;
};

inline constexpr std::uint64_t kDefaultConnectTimeoutSecs = 30;
inline constexpr std::uint64_t kDefaultStreamIdleTimeoutSecs = 300;

// Vendor origins used as defaults and in the "/v1" rule.
inline constexpr std::string_view kAnthropicApiOrigin = "https://api.anthropic.com";
inline constexpr std::string_view kOpenAiApiOrigin = "https://api.openai.com";

// The resolved configuration. A plain value: copies are deep.
struct Config {
  std::string provider;  // as asked; an alias keeps its own name
  ProviderKind provider_kind = ProviderKind::Anthropic;
  std::string api_key;
  std::string base_url;
  std::string model;
  ProviderCompat compat;
  bool prompt_caching = false;
  // See ProviderConfig; a stream that gives no byte for the idle limit fails
  // as a broken connection would (and is retried as one).
  std::uint64_t connect_timeout_secs = kDefaultConnectTimeoutSecs;
  std::uint64_t stream_idle_timeout_secs = kDefaultStreamIdleTimeoutSecs;
  std::optional<std::uint64_t> max_turns;
  std::optional<std::uint64_t> max_tool_call_malformed_turns;
  std::optional<std::uint64_t> max_tool_call_failure_turns;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::string> system_prompt;
  ThinkingMode thinking;
  ToolsConfig tools;
  SessionConfig session;
  CompactConfig compact;
  PlanConfig plan;
  ShellConfig shell;
  HooksConfig hooks;
  LoggingConfig logging;
  std::optional<BedrockConfig> bedrock;
  std::optional<VertexConfig> vertex;
  FileCacheConfig file_cache;
  std::map<std::string, McpServerConfig> mcp_servers;

  // Reads the global and the project file and resolves them with `args`.
  static std::expected<Config, std::string> resolve(const CliArgs& args);
  // The same over files already read (global, project).
  static std::expected<Config, std::string> resolve_files(const CliArgs& args, const ConfigFile& global,
                                                          const ConfigFile& project);

  friend bool operator==(const Config&, const Config&) = default;
};

// The global file G overlaid by the project file P.
ConfigFile merge_config_files(const ConfigFile& global, const ConfigFile& project);

// Each field the overlay sets wins; compat records are merged field-wise.
ProviderConfig merge_provider_configs(const ProviderConfig& base, const ProviderConfig& overlay);

// The fully inherited profile (`extends` unset); `visited` is extended.
std::expected<ProfileConfig, std::string> resolve_profile(std::string_view name,
                                                          const std::map<std::string, ProfileConfig>& profiles,
                                                          std::vector<std::string>& visited);

// Lays a resolved profile over the merged file.
void apply_profile(ConfigFile& merged, const ProfileConfig& profile);

struct ResolvedProvider {
  ProviderKind kind = ProviderKind::Anthropic;
  ProviderConfig entry;
};

// A built-in type, or an alias defined in `providers` that maps to one.
std::expected<ResolvedProvider, std::string> resolve_provider_alias(
    std::string_view name, const std::map<std::string, ProviderConfig>& providers);

}  // namespace kalvex_config

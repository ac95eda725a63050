#pragma once
// The engine configuration's tables for MCP servers, the session store, plan
// mode, compaction, OAuth, Bedrock and Vertex, plus `OAuthManager`, which
// locates the stored OAuth credentials. Plain records read by the
// configuration file reader; copies are deep.
//
//   SessionConfig s;                 // enabled, ".kalvex/sessions", 20
//   OAuthManager(AuthConfig{}).has_credentials();
//
// Secrets live in some of these records (Bedrock keys, Vertex service
// account, MCP env and headers): never log them.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kalvexcore-common/record.hpp"

namespace kalvex_config {

enum class TransportType { Stdio, Sse, StreamableHttp };
KALVEX_ENUM(TransportType, "stdio", "sse", "streamable-http");

// One MCP server. Unset keys stay unset: an absent `env` and an empty one differ.
// Its JSON form always has all eight keys, an unset one written as null.
struct McpServerConfig {
  TransportType transport = TransportType::Stdio;
  std::optional<std::string> command;
  std::optional<std::vector<std::string>> args;
  std::optional<std::map<std::string, std::string>> env;
  std::optional<std::string> url;
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<bool> deferred;                   // unset counts as true
  std::optional<std::uint64_t> startup_timeout_ms;  // unset counts as kDefaultMcpStartupTimeoutMs

  bool is_deferred() const { return deferred.value_or(true); }
  std::uint64_t startup_timeout() const;

  friend bool operator==(const McpServerConfig&, const McpServerConfig&) = default;
};
KALVEX_RECORD(McpServerConfig);

inline constexpr std::uint64_t kDefaultMcpStartupTimeoutMs = 30000;

// The JSON form of a server map for diagnostic dumps: every entry in its exact
// form except that each `env` and `headers` value reads "[redacted]" (names stay).
kalvex::json redacted_mcp_servers_json(const std::map<std::string, McpServerConfig>& servers);

struct McpConfig {
  std::map<std::string, McpServerConfig> servers;
  friend bool operator==(const McpConfig&, const McpConfig&) = default;
};
KALVEX_RECORD(McpConfig);

std::string default_session_dir();         // ".kalvex/sessions"
std::string default_plan_directory();      // ".kalvex/plans"
std::vector<std::string> default_compactable_tools();  // Read, ExecCommand, Grep, Glob, Write, Edit
std::string default_auth_url();
std::string default_token_url();
std::string default_client_id();           // "kalvex"

struct SessionConfig {
  bool enabled = true;
  std::string directory = default_session_dir();
  std::uint64_t max_sessions = 20;
  friend bool operator==(const SessionConfig&, const SessionConfig&) = default;
};
KALVEX_RECORD(SessionConfig);

struct PlanConfig {
  bool enabled = true;
  std::string plan_directory = default_plan_directory();
  friend bool operator==(const PlanConfig&, const PlanConfig&) = default;
};
KALVEX_RECORD(PlanConfig);

enum class CompactLevel { Off, Safe, Full };
KALVEX_ENUM(CompactLevel, "off", "safe", "full");

struct CompactConfig {
  std::uint64_t context_window = 200000;
  std::uint64_t output_reserve = 20000;
  std::uint64_t autocompact_buffer = 13000;
  std::uint64_t emergency_buffer = 3000;
  std::uint32_t max_failures = 3;
  std::uint64_t micro_keep_recent = 5;
  std::uint64_t micro_gap_seconds = 3600;
  std::vector<std::string> compactable_tools = default_compactable_tools();
  std::optional<std::uint8_t> autocompact_threshold_pct;
  bool enabled = true;
  bool cache_diagnostics = false;
  CompactLevel compaction = CompactLevel::Safe;
  bool toon = false;
  friend bool operator==(const CompactConfig&, const CompactConfig&) = default;
};
KALVEX_RECORD(CompactConfig);

struct AuthConfig {
  std::string auth_url = default_auth_url();
  std::string token_url = default_token_url();
  std::string client_id = default_client_id();
  friend bool operator==(const AuthConfig&, const AuthConfig&) = default;
};
KALVEX_RECORD(AuthConfig);

struct BedrockConfig {
  std::optional<std::string> region;
  std::optional<std::string> access_key_id;
  std::optional<std::string> secret_access_key;
  std::optional<std::string> session_token;
  std::optional<std::string> profile;
  friend bool operator==(const BedrockConfig&, const BedrockConfig&) = default;
};
KALVEX_RECORD(BedrockConfig);

struct VertexConfig {
  std::optional<std::string> project_id;
  std::optional<std::string> region;
  std::optional<std::string> credentials_file;
  std::optional<std::string> service_account_json;
  friend bool operator==(const VertexConfig&, const VertexConfig&) = default;
};
KALVEX_RECORD(VertexConfig);

// Locates the OAuth credentials file: "auth.json" in the engine's per-user
// directory, or "kalvex/auth.json" relative to the current directory when
// there is none. Nothing here reads or writes the file. Any thread.
class OAuthManager {
 public:
  explicit OAuthManager(AuthConfig config);

  const AuthConfig& config() const { return config_; }
  const std::filesystem::path& credentials_path() const { return credentials_path_; }
  // True when the path's metadata can be read (file or directory); any error is false.
  bool has_credentials() const;

 private:
  AuthConfig config_;
  std::filesystem::path credentials_path_;
};

}  // namespace kalvex_config

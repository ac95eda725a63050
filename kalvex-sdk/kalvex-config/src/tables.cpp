#include "kalvex-config/tables.hpp"

#include <system_error>

#include "kalvex-config/config.hpp"

namespace kalvex_config {

std::string default_session_dir() { return ".kalvex/sessions"; }
std::string default_plan_directory() { return ".kalvex/plans"; }
std::vector<std::string> default_compactable_tools() {
  return {"Read", "ExecCommand", "Grep", "Glob", "Write", "Edit"};
}
std::string default_auth_url() { return "https://claude.ai/oauth"; }
std::string default_token_url() { return "https://claude.ai/oauth/token"; }
std::string default_client_id() { return "kalvex"; }

std::uint64_t McpServerConfig::startup_timeout() const {
  return startup_timeout_ms.value_or(kDefaultMcpStartupTimeoutMs);
}

kalvex::json redacted_mcp_servers_json(const std::map<std::string, McpServerConfig>& servers) {
  kalvex::json out = kalvex::to_json_value(servers);
  for (auto& [name, entry] : out.items()) {
    for (const char* key : {"env", "headers"}) {
      auto& values = entry[key];
      if (!values.is_object()) continue;
      for (auto& [var, value] : values.items()) value = "[redacted]";
    }
  }
  return out;
}

OAuthManager::OAuthManager(AuthConfig config) : config_(std::move(config)) {
  const auto dir = app_config_dir();
  credentials_path_ = (dir ? *dir : std::filesystem::path("kalvex")) / "auth.json";
}

bool OAuthManager::has_credentials() const {
  std::error_code ec;
  const auto st = std::filesystem::status(credentials_path_, ec);
  return !ec && std::filesystem::exists(st);
}

KALVEX_RECORD_FIELDS(McpServerConfig) {
  f.field(&R::transport, "transport");
  f.field(&R::command, "command").null_when_absent();
  f.field(&R::args, "args").null_when_absent();
  f.field(&R::env, "env").null_when_absent();
  f.field(&R::url, "url").null_when_absent();
  f.field(&R::headers, "headers").null_when_absent();
  f.field(&R::deferred, "deferred").null_when_absent();
  f.field(&R::startup_timeout_ms, "startup_timeout_ms").null_when_absent();
}

KALVEX_RECORD_FIELDS(McpConfig) { f.field(&R::servers, "servers").defaulted(); }

KALVEX_RECORD_FIELDS(SessionConfig) {
  f.field(&R::enabled, "enabled").defaulted();
  f.field(&R::directory, "directory").defaulted();
  f.field(&R::max_sessions, "max_sessions").defaulted();
}

KALVEX_RECORD_FIELDS(PlanConfig) {
  f.field(&R::enabled, "enabled").defaulted();
  f.field(&R::plan_directory, "plan_directory").defaulted();
}

KALVEX_RECORD_FIELDS(CompactConfig) {
  f.field(&R::context_window, "context_window").defaulted();
  f.field(&R::output_reserve, "output_reserve").defaulted();
  f.field(&R::autocompact_buffer, "autocompact_buffer").defaulted();
  f.field(&R::emergency_buffer, "emergency_buffer").defaulted();
  f.field(&R::max_failures, "max_failures").defaulted();
  f.field(&R::micro_keep_recent, "micro_keep_recent").defaulted();
  f.field(&R::micro_gap_seconds, "micro_gap_seconds").defaulted();
  f.field(&R::compactable_tools, "compactable_tools").defaulted();
  f.field(&R::autocompact_threshold_pct, "autocompact_threshold_pct");
  f.field(&R::enabled, "enabled").defaulted();
  f.field(&R::cache_diagnostics, "cache_diagnostics").defaulted();
  f.field(&R::compaction, "compaction").defaulted();
  f.field(&R::toon, "toon").defaulted();
}

KALVEX_RECORD_FIELDS(AuthConfig) {
  f.field(&R::auth_url, "auth_url").defaulted();
  f.field(&R::token_url, "token_url").defaulted();
  f.field(&R::client_id, "client_id").defaulted();
}

KALVEX_RECORD_FIELDS(BedrockConfig) {
  f.field(&R::region, "region");
  f.field(&R::access_key_id, "access_key_id");
  f.field(&R::secret_access_key, "secret_access_key");
  f.field(&R::session_token, "session_token");
  f.field(&R::profile, "profile");
}

KALVEX_RECORD_FIELDS(VertexConfig) {
  f.field(&R::project_id, "project_id");
  f.field(&R::region, "region");
  f.field(&R::credentials_file, "credentials_file");
  f.field(&R::service_account_json, "service_account_json");
}

KALVEX_RECORD_FIELDS(HookDef) {
  f.field(&R::name, "name");
  f.field(&R::tool_match, "tool_match").defaulted();
  f.field(&R::file_match, "file_match").defaulted();
  f.field(&R::command, "command");
  f.field(&R::timeout_ms, "timeout_ms").defaulted();
}

KALVEX_RECORD_FIELDS(HooksConfig) {
  f.field(&R::pre_tool_use, "pre_tool_use").defaulted();
  f.field(&R::post_tool_use, "post_tool_use").defaulted();
  f.field(&R::stop, "stop").defaulted();
}

}  // namespace kalvex_config

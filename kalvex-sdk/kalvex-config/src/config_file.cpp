// Reading one engine configuration file: TOML text to a JSON value, then the
// record layer, so that defaults, unset keys and strict integer widths follow
// the one declaration of each table.
#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <toml++/toml.h>

#include "kalvex-config/config.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-runtime/cache.hpp"

namespace kalvex_config {

namespace fs = std::filesystem;
using kalvex::json;

namespace {

json toml_to_json(const toml::node& node) {
  if (const auto* t = node.as_table()) {
    json out = json::object();
    for (const auto& [key, value] : *t) out[std::string(key.str())] = toml_to_json(value);
    return out;
  }
  if (const auto* a = node.as_array()) {
    json out = json::array();
    for (const auto& item : *a) out.push_back(toml_to_json(item));
    return out;
  }
  if (const auto* s = node.as_string()) return json(s->get());
  if (const auto* i = node.as_integer()) return json(i->get());
  if (const auto* f = node.as_floating_point()) return json(f->get());
  if (const auto* b = node.as_boolean()) return json(b->get());
  // No field takes a date or time: they stay a value of their own kind, which
  // every field refuses as a wrong type, as it would any other misplaced value.
  std::ostringstream text;
  if (const auto* d = node.as_date()) text << d->get();
  if (const auto* t = node.as_time()) text << t->get();
  if (const auto* dt = node.as_date_time()) text << dt->get();
  return json{{"toml datetime", text.str()}};
}

// Keys whose values are secrets: a read error under them must not quote the value.
bool is_secret_path(std::string_view path) {
  for (std::string_view key : {".api_key", ".secret_access_key", ".session_token", ".access_key_id",
                               ".service_account_json", ".env", ".headers"}) {
    const auto at = path.find(key);
    if (at == std::string_view::npos) continue;
    const auto after = at + key.size();
    if (after == path.size() || path[after] == '.' || path[after] == '[') return true;
  }
  return false;
}

// "invalid type: string `sk-…`, expected …" without the quoted value.
std::string without_quoted_values(std::string_view message) {
  std::string out;
  bool inside = false;
  for (char ch : message) {
    if (ch == '`') {
      if (!inside) out += "`[redacted]`";
      inside = !inside;
      continue;
    }
    if (!inside) out += ch;
  }
  return out;
}

std::string read_error_text(const kalvex::JsonReadError& e) {
  std::string message = is_secret_path(e.path) ? without_quoted_values(e.message) : e.message;
  if (e.path == "$") return message;
  // "$.default.max_tokens" reads as the TOML key "default.max_tokens".
  return fmt::format("{}: {}", std::string_view(e.path).substr(2), message);
}

}  // namespace

std::string default_provider() { return "anthropic"; }
std::vector<std::string> default_allow_list() { return {"Read", "Grep", "Glob"}; }

std::optional<fs::path> app_config_dir() {
  if (auto dir = kalvexcore_runtime::cache::user_config_dir()) return *dir / "kalvex";
  return std::nullopt;
}

fs::path global_config_path() {
  if (auto dir = app_config_dir()) return *dir / "config.toml";
  return fs::path("kalvex") / "config.toml";
}

fs::path project_config_path(const std::optional<fs::path>& dir) {
  return dir ? *dir / ".kalvex.toml" : fs::path(".kalvex.toml");
}

std::expected<ConfigFile, std::string> parse_config_text(std::string_view text, std::string_view origin) {
  json value;
  try {
    const toml::table table = toml::parse(text, origin);
    value = toml_to_json(table);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return std::unexpected(fmt::format("TOML parse error at line {}, column {}: {}", at.line, at.column, e.description()));
  }
  auto file = kalvex::from_json<ConfigFile>(std::move(value));
  if (!file) return std::unexpected(read_error_text(file.error()));
  return std::move(*file);
}

ConfigFile load_config_file(const fs::path& path) {
  // A directory opens as a stream here but is no readable file.
  std::error_code ec;
  if (fs::is_directory(path, ec)) return ConfigFile{};
  std::ifstream in(path, std::ios::binary);
  if (!in) return ConfigFile{};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || kalvex::text::find_invalid_utf8(text)) return ConfigFile{};
  auto file = parse_config_text(text, path.string());
  if (!file) {
    kalvex::log::warn(kConfigLogTarget, "failed to parse config file",
                      {{"path", path.string()}, {"error", file.error()}});
    return ConfigFile{};
  }
  return std::move(*file);
}

KALVEX_RECORD_FIELDS(DefaultConfig) {
  f.field(&R::provider, "provider").defaulted();
  f.field(&R::model, "model");
  f.field(&R::max_tokens, "max_tokens");
  f.field(&R::max_turns, "max_turns");
  f.field(&R::max_tool_call_malformed_turns, "max_tool_call_malformed_turns");
  f.field(&R::max_tool_call_failure_turns, "max_tool_call_failure_turns");
  f.field(&R::system_prompt, "system_prompt");
}

KALVEX_RECORD_FIELDS(ProviderConfig) {
  f.field(&R::provider, "provider");
  f.field(&R::model, "model");
  f.field(&R::api_key, "api_key");
  f.field(&R::base_url, "base_url");
  f.field(&R::prompt_caching, "prompt_caching");
  f.field(&R::compat, "compat");
  f.field(&R::connect_timeout_secs, "connect_timeout_secs");
  f.field(&R::stream_idle_timeout_secs, "stream_idle_timeout_secs");
}

KALVEX_RECORD_FIELDS(ProfileConfig) {
  f.field(&R::provider, "provider");
  f.field(&R::model, "model");
  f.field(&R::api_key, "api_key");
  f.field(&R::base_url, "base_url");
  f.field(&R::max_tokens, "max_tokens");
  f.field(&R::max_turns, "max_turns");
  f.field(&R::max_tool_call_malformed_turns, "max_tool_call_malformed_turns");
  f.field(&R::max_tool_call_failure_turns, "max_tool_call_failure_turns");
  f.field(&R::extends, "extends");
  f.field(&R::mcp_servers, "mcp_servers");
  f.field(&R::shell, "shell");
  f.field(&R::compat, "compat");
}

KALVEX_RECORD_FIELDS(SkillsPermissionConfig) {
  f.field(&R::deny, "deny").defaulted();
  f.field(&R::allow, "allow").defaulted();
}

KALVEX_RECORD_FIELDS(ToolsConfig) {
  f.field(&R::auto_approve, "auto_approve").defaulted();
  f.field(&R::allow_list, "allow_list").defaulted();
  f.field(&R::skills, "skills").defaulted();
}

KALVEX_RECORD_FIELDS(FileCacheConfig) {
  f.field(&R::max_entries, "max_entries").defaulted();
  f.field(&R::max_size_bytes, "max_size_bytes").defaulted();
  f.field(&R::enabled, "enabled").defaulted();
}

KALVEX_RECORD_FIELDS(LoggingConfig) {
  f.field(&R::enabled, "enabled");
  f.field(&R::level, "level");
  f.field(&R::dir, "dir");
}

KALVEX_RECORD_FIELDS(ConfigFile) {
  f.field(&R::default_config, "default").defaulted();
  f.field(&R::providers, "providers").defaulted();
  f.field(&R::profiles, "profiles").defaulted();
  f.field(&R::tools, "tools").defaulted();
  f.field(&R::session, "session").defaulted();
  f.field(&R::compact, "compact").defaulted();
  f.field(&R::plan, "plan").defaulted();
  f.field(&R::shell, "shell").defaulted();
  f.field(&R::file_cache, "file_cache").defaulted();
  f.field(&R::hooks, "hooks").defaulted();
  f.field(&R::bedrock, "bedrock");
  f.field(&R::vertex, "vertex");
  f.field(&R::auth, "auth");
  f.field(&R::mcp, "mcp").defaulted();
  f.field(&R::logging, "logging").defaulted();
}

}  // namespace kalvex_config

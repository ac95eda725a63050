#include "kalvexcore-ai-agent/cc_switch/cc_switch.hpp"

#include <pwd.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <vector>

#include "kalvexcore-common/json.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/text.hpp"
#include "util/files.hpp"
#include "util/text_util.hpp"

namespace kalvexcore_ai_agent::cc_switch {

namespace fs = std::filesystem;
using kalvex::json;

namespace {

constexpr std::string_view kEnvTarget = "kalvexcore_ai_agent::cc_switch::provider_env";
constexpr std::string_view kModelTarget = "kalvexcore_ai_agent::cc_switch::model_info";
constexpr const char* kProviderQuery =
    "SELECT settings_config FROM providers WHERE id = ?1 AND app_type = 'claude' LIMIT 1";

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;

std::expected<Db, std::string> open_read_only(const fs::path& path) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) return std::unexpected(std::string(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  sqlite3_busy_timeout(raw, 5000);
  return db;
}

struct StmtCloser {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtCloser>;

std::optional<std::string> column_text(sqlite3_stmt* s, int col) {
  if (sqlite3_column_type(s, col) == SQLITE_NULL) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
  if (p == nullptr) return std::nullopt;
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, col)));
}

// The settings_config of the provider; none on any failure.
std::optional<std::string> provider_settings_config(sqlite3* db, const std::string& provider_id) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, kProviderQuery, -1, &raw, nullptr) != SQLITE_OK) return std::nullopt;
  Stmt st(raw);
  sqlite3_bind_text(raw, 1, provider_id.data(), static_cast<int>(provider_id.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(raw) != SQLITE_ROW) return std::nullopt;
  return column_text(raw, 0);
}

EnvMap env_map_from(const json& env) {
  EnvMap out;
  if (!env.is_object()) return out;
  for (const auto& [name, value] : env.items()) {
    if (value.is_string() && !kalvex::text::is_blank(value.get_ref<const std::string&>())) {
      out[name] = value.get<std::string>();
    }
  }
  return out;
}

json key_list(const EnvMap& env) {
  json keys = json::array();
  for (const auto& [name, _] : env) keys.push_back(name);
  return keys;
}

std::map<std::string, std::string> read_model_labels(sqlite3* db) {
  std::map<std::string, std::string> labels;
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT model_id, display_name FROM model_pricing", -1, &raw, nullptr) != SQLITE_OK) {
    return labels;
  }
  Stmt st(raw);
  while (sqlite3_step(raw) == SQLITE_ROW) {
    auto id = column_text(raw, 0);
    if (!id || kalvex::text::is_blank(*id)) continue;
    auto name = column_text(raw, 1);
    labels[*id] = (name && !kalvex::text::is_blank(*name)) ? *name : *id;
  }
  return labels;
}

std::optional<std::string> non_blank(const EnvMap& env, const char* name) {
  auto it = env.find(name);
  if (it == env.end() || kalvex::text::is_blank(it->second)) return std::nullopt;
  return it->second;
}

}  // namespace

namespace paths {

CcSwitchPaths CcSwitchPaths::from_home(const fs::path& home) {
  return {home / ".cc-switch" / "settings.json", home / ".cc-switch" / "cc-switch.db", home / ".claude" / "settings.json"};
}

std::optional<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return fs::path(home);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_dir != nullptr &&
      *found->pw_dir != '\0') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

}  // namespace paths

namespace provider_env {

EnvMap read_claude_provider_env() {
  auto home = paths::home_dir();
  if (!home) return {};
  return read_claude_provider_env_with_paths(paths::CcSwitchPaths::from_home(*home));
}

EnvMap read_claude_provider_env_with_paths(const paths::CcSwitchPaths& p) {
  auto text = detail::read_file_text(p.settings);
  if (!text) return {};
  json settings = kalvex::from_json_text<json>(*text).value_or(json(json::value_t::discarded));
  std::optional<std::string> provider;
  if (settings.is_discarded() || !settings.is_object()) {
    kalvex::log::warn(kEnvTarget, "cc-switch: failed to parse settings.json",
                      {{"error", settings.is_discarded() ? "malformed JSON" : "settings is not an object"}});
    return {};
  }
  if (auto it = settings.find("currentProviderClaude"); it != settings.end() && !it->is_null()) {
    if (!it->is_string()) {
      kalvex::log::warn(kEnvTarget, "cc-switch: failed to parse settings.json",
                        {{"error", "currentProviderClaude is not a string"}});
      return {};
    }
    provider = it->get<std::string>();
  }
  if (!provider || kalvex::text::is_blank(*provider)) return {};

  std::error_code ec;
  if (!fs::exists(p.db, ec) || ec) {
    kalvex::log::warn(kEnvTarget, "cc-switch: settings.json references provider but database file not found",
                      {{"provider_id", *provider}});
    return {};
  }
  auto db = open_read_only(p.db);
  if (!db) {
    kalvex::log::warn(kEnvTarget, "cc-switch: failed to open database", {{"error", db.error()}});
    return {};
  }
  auto config = provider_settings_config(db->get(), *provider);
  if (!config) {
    kalvex::log::warn(kEnvTarget, "cc-switch: provider not found in database", {{"provider_id", *provider}});
    return {};
  }
  json doc = kalvex::from_json_text<json>(*config).value_or(json(json::value_t::discarded));
  const json* env = nullptr;
  if (!doc.is_discarded() && doc.is_object()) {
    if (auto it = doc.find("env"); it != doc.end()) env = &*it;
  }
  if (doc.is_discarded() || !doc.is_object() || (env != nullptr && !env->is_null() && !env->is_object())) {
    kalvex::log::warn(kEnvTarget, "cc-switch: failed to parse provider settings_config",
                      {{"error", doc.is_discarded() ? "malformed JSON" : "env is not an object"},
                       {"provider_id", *provider}});
    return {};
  }
  EnvMap out = env ? env_map_from(*env) : EnvMap{};
  if (out.empty()) {
    kalvex::log::info(kEnvTarget, "cc-switch: provider has no env vars configured (using native API)",
                      {{"provider_id", *provider}});
    return {};
  }
  kalvex::log::info(kEnvTarget, "cc-switch: provider env vars loaded", {{"provider_id", *provider}, {"keys", key_list(out)}});
  return out;
}

}  // namespace provider_env

namespace model_info {

std::optional<std::string> normalize_claude_model_slot(std::string_view text) {
  const std::string lowered = detail::ascii_lower(kalvex::text::trim(text));
  if (lowered == "opus") return "opus";
  if (lowered == "haiku") return "haiku";
  if (lowered == "sonnet" || lowered == "default") return "default";
  return std::nullopt;
}

std::optional<std::string> read_claude_selected_slot(const fs::path& claude_settings) {
  auto text = detail::read_file_text(claude_settings);
  if (!text) return std::nullopt;
  json doc = kalvex::from_json_text<json>(*text).value_or(json(json::value_t::discarded));
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto it = doc.find("model");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return normalize_claude_model_slot(it->get_ref<const std::string&>());
}

std::optional<kalvex::api::ModelInfoPayload> build_model_info_from_env(const EnvMap& env,
                                                                       const std::map<std::string, std::string>& labels,
                                                                       const std::optional<std::string>& selected) {
  std::optional<std::string> default_model = non_blank(env, "ANTHROPIC_DEFAULT_SONNET_MODEL");
  if (!default_model) default_model = non_blank(env, "ANTHROPIC_MODEL");
  const std::pair<const char*, std::optional<std::string>> slots[] = {
      {"default", default_model},
      {"opus", non_blank(env, "ANTHROPIC_DEFAULT_OPUS_MODEL")},
      {"haiku", non_blank(env, "ANTHROPIC_DEFAULT_HAIKU_MODEL")},
  };
  std::set<std::string> used;
  kalvex::api::ModelInfoPayload payload;
  for (const auto& [slot, model] : slots) {
    if (!model || !used.insert(*model).second) continue;
    auto label = labels.find(*model);
    payload.available_models.push_back({slot, label != labels.end() ? label->second : *model});
  }
  if (payload.available_models.empty()) return std::nullopt;
  std::string wanted = "default";
  if (selected) {
    if (auto slot = normalize_claude_model_slot(*selected)) wanted = *slot;
  }
  const kalvex::api::ModelInfoEntry* current = &payload.available_models.front();
  for (const auto& entry : payload.available_models) {
    if (entry.id == wanted) {
      current = &entry;
      break;
    }
  }
  payload.current_model_id = current->id;
  payload.current_model_label = current->label;
  return payload;
}

std::optional<kalvex::api::ModelInfoPayload> read_claude_model_info() {
  auto home = paths::home_dir();
  if (!home) return std::nullopt;
  return read_claude_model_info_with_paths(paths::CcSwitchPaths::from_home(*home));
}

std::optional<kalvex::api::ModelInfoPayload> read_claude_model_info_with_paths(const paths::CcSwitchPaths& p) {
  auto text = detail::read_file_text(p.settings);
  if (!text) return std::nullopt;
  json settings = kalvex::from_json_text<json>(*text).value_or(json(json::value_t::discarded));
  if (settings.is_discarded() || !settings.is_object()) return std::nullopt;
  auto it = settings.find("currentProviderClaude");
  if (it == settings.end() || !it->is_string() || kalvex::text::is_blank(it->get_ref<const std::string&>())) {
    return std::nullopt;
  }
  const std::string provider = it->get<std::string>();
  std::error_code ec;
  if (!fs::exists(p.db, ec) || ec) return std::nullopt;
  auto db = open_read_only(p.db);
  if (!db) {
    kalvex::log::warn(kModelTarget, "cc-switch: failed to open database for model info", {{"error", db.error()}});
    return std::nullopt;
  }
  auto config = provider_settings_config(db->get(), provider);
  if (!config) return std::nullopt;
  json doc = kalvex::from_json_text<json>(*config).value_or(json(json::value_t::discarded));
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto env = doc.find("env");
  if (env == doc.end() || !env->is_object()) return std::nullopt;
  const EnvMap map = env_map_from(*env);
  const auto labels = read_model_labels(db->get());
  std::optional<std::string> selected = read_claude_selected_slot(p.claude_settings);
  if (!selected) {
    if (auto model = doc.find("model"); model != doc.end() && model->is_string()) {
      selected = normalize_claude_model_slot(model->get_ref<const std::string&>());
    }
  }
  return build_model_info_from_env(map, labels, selected);
}

}  // namespace model_info

}  // namespace kalvexcore_ai_agent::cc_switch

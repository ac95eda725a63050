// The extension route group, the list records and the asset route.
#include "kalvexcore-extension/routes.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <iterator>

#include "api-types/extension.hpp"
#include "api-types/response.hpp"
#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-common/timestamp.hpp"
#include "kalvexcore-extension/asset_paths.hpp"
#include "kalvexcore-http/extract.hpp"

namespace kalvexcore_extension::routes {

namespace fs = std::filesystem;
namespace http = kalvex::http;
using kalvex::ApiError;
using kalvex::json;
using Reply = boost::asio::awaitable<http::Response>;

// ---- errors

namespace {

// A write the disk or the quota had no room for is told as such, not as a
// bare internal error: the user can act on it.
ApiError insufficient_storage(std::string message) {
  return ApiError::custom(std::move(message), "INSUFFICIENT_STORAGE", 507);
}

bool storage_full(std::error_code code) {
  return code.category() == std::generic_category() || code.category() == std::system_category()
             ? code.value() == ENOSPC || code.value() == EDQUOT
             : false;
}

}  // namespace

ApiError to_api_error(const ExtensionError& e) {
  using K = ExtensionError::Kind;
  if (e.kind() == K::Io && storage_full(e.io_code())) return insufficient_storage(e.to_string());
  if (e.kind() == K::DatabaseFailure && e.db_error() && e.db_error()->sqlite_primary_code() == 13 /* SQLITE_FULL */) {
    return insufficient_storage(e.to_string());
  }
  switch (e.kind()) {
    case K::ManifestValidation:
    case K::RemoteHub:
    case K::InvalidRequest:
      return ApiError::bad_request(e.message());
    case K::ReservedName:
    case K::InvalidVersion:
    case K::UndefinedEnvVar:
    case K::PathTraversal:
    case K::EngineIncompatible:
    case K::ApiVersionIncompatible:
    case K::WebuiRouteNamespace:
    case K::WebuiReservedPrefix:
    case K::BuiltinSkillDelete:
    case K::InvalidSkillPath:
    case K::ChecksumMismatch:
    case K::UnpackLimit:
    case K::Json:
      return ApiError::bad_request(e.to_string());
    case K::FileReferenceNotFound:
    case K::ExtensionNotFound:
    case K::SkillNotFound:
      return ApiError::not_found(e.to_string());
    case K::ThemeCssNotFound:
      return ApiError::not_found("Theme CSS not found: " + e.text(0));
    case K::HookScriptNotFound:
      return ApiError::not_found("Hook script not found: " + e.text(0));
    case K::ContributionResolution:
    case K::HookTimeout:
    case K::HookFailed:
    case K::Io:
      return ApiError::internal(e.to_string());
    case K::StatePersistence:
    case K::Internal:
      return ApiError::internal(e.message());
    case K::DatabaseFailure: {
      const auto* db = e.db_error();
      if (db && db->kind() == kalvex::db::DbError::Kind::NotFound) return ApiError::not_found(db->detail());
      if (db && db->kind() == kalvex::db::DbError::Kind::Conflict) return ApiError::conflict(db->detail());
      return ApiError::internal(e.to_string());
    }
    case K::InvalidFrontmatter:
      return ApiError::custom("Skill frontmatter is invalid.", "SKILL_INVALID_FRONTMATTER", 400);
    case K::NoSkillFound:
      return ApiError::custom("No valid skill was found in the selected path.", "SKILL_IMPORT_NO_SKILL_FOUND", 400);
    case K::InvalidImportSource:
      return ApiError::custom("Selected path is not a skill directory, SKILL.md, parent directory, or zip archive.",
                              "SKILL_IMPORT_INVALID_SOURCE", 400);
    case K::SymlinkEntry:
      return ApiError::custom("Skill import cannot contain symlink entries.", "SKILL_IMPORT_SYMLINK_ENTRY", 400);
    case K::ImportFileTooLarge: {
      json details = json::object();
      details["error_path"] = e.error_path() ? json(*e.error_path()) : json(nullptr);
      details["file_bytes"] = e.bytes();
      details["limit_bytes"] = e.limit();
      return ApiError::custom("Skill import contains a file that is too large.", "SKILL_IMPORT_FILE_TOO_LARGE", 400,
                              std::move(details));
    }
    case K::ImportTooLarge: {
      json details = json::object();
      details["limit_bytes"] = e.limit();
      details["total_bytes"] = e.bytes();
      return ApiError::custom("Skill import is too large.", "SKILL_IMPORT_TOTAL_TOO_LARGE", 400, std::move(details));
    }
    case K::InvalidZip:
      return ApiError::custom("Selected zip archive is not a valid skill package.", "SKILL_IMPORT_INVALID_ZIP", 400);
  }
  return ApiError::internal(e.to_string());
}

std::string_view enum_to_string(PermissionLevel level) { return kalvex::enum_text(level); }
std::string_view enum_to_string(RiskLevel level) { return kalvex::enum_text(level); }

// ---- content types

std::string content_type_for_path(const fs::path& path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html"},          {"htm", "text/html"},
      {"css", "text/css"},            {"js", "text/javascript"},
      {"mjs", "application/javascript"}, {"json", "application/json"},
      {"map", "text/plain"},          {"txt", "text/plain"},
      {"md", "text/markdown"},        {"xml", "text/xml"},
      {"csv", "text/csv"},            {"yaml", "text/x-yaml"},
      {"yml", "text/x-yaml"},         {"svg", "image/svg+xml"},
      {"png", "image/png"},           {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},         {"gif", "image/gif"},
      {"webp", "image/webp"},         {"avif", "image/avif"},
      {"ico", "image/x-icon"},        {"bmp", "image/bmp"},
      {"tif", "image/tiff"},          {"tiff", "image/tiff"},
      {"woff", "application/font-woff"}, {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},            {"otf", "application/font-sfnt"},
      {"eot", "application/vnd.ms-fontobject"}, {"wasm", "application/wasm"},
      {"pdf", "application/pdf"},     {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},           {"ogg", "audio/ogg"},
      {"mp4", "video/mp4"},           {"webm", "video/webm"},
      {"zip", "application/zip"},     {"gz", "application/gzip"},
      {"tar", "application/x-tar"},   {"ts", "video/mp2t"},
      {"toml", "text/plain"},         {"sh", "application/x-sh"},
  };
  const std::string ext = path.extension().string();
  if (ext.size() < 2 || !kalvex::text::is_utf8(ext)) return "application/octet-stream";
  std::string lower = ext.substr(1);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& [e, type] : kTypes) {
    if (e == lower) return std::string(type);
  }
  return "application/octet-stream";
}

ApiError map_asset_lookup_error(std::error_code error) {
  if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory)
    return ApiError::not_found("Extension asset not found");
  return ApiError::internal(error.message());
}

http::Response error_response(const ExtensionError& e) { return http::Response::from(to_api_error(e).into_response()); }
http::Response empty_success() {
  return http::Response::from(kalvex::api::ApiResponse<kalvex::Empty>{}.into_response());
}

namespace {

http::Response api_fail(const ApiError& e) { return http::Response::from(e.into_response()); }
http::Response ext_fail(const ExtensionError& e) { return error_response(e); }

template <class T>
http::Response ok_data(const T& value) {
  return http::Response::from(kalvex::api::ApiResponse<T>::ok(value).into_response());
}

http::Response ok_empty() { return empty_success(); }

json optional_text(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

json text_list(const std::vector<std::string>& v) {
  json out = json::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}

json agent_like(const std::string& id, const std::string& name, const std::optional<std::string>& description,
                const std::optional<std::string>& avatar, const std::optional<std::string>& context,
                const std::vector<std::string>& models, const std::vector<std::string>& skills,
                const std::vector<std::string>& prompts, const std::string& extension, std::string_view kind) {
  json r = json::object();
  r["id"] = "ext-" + id;
  r["name"] = name;
  r["description"] = optional_text(description);
  r["avatar"] = optional_text(avatar);
  r["context"] = context.value_or(std::string());
  r["models"] = text_list(models);
  r["enabledSkills"] = text_list(skills);
  r["prompts"] = text_list(prompts);
  r["isPreset"] = true;
  r["isBuiltin"] = false;
  r["enabled"] = true;
  r["_source"] = "extension";
  r["_extensionName"] = extension;
  r["_kind"] = std::string(kind);
  return r;
}

json agent_record(const ResolvedAgent& a) {
  json r = agent_like(a.id, a.name, a.description, a.icon_url, a.context, a.models, a.enabled_skills, a.prompts,
                      a.extension_name, "agent");
  r["agentType"] = optional_text(a.agent_type);
  return r;
}

json assistant_record(const ResolvedAssistant& a) {
  json r = agent_like(a.id, a.name, a.description, a.icon_url, a.context, a.models, a.enabled_skills, a.prompts,
                      a.extension_name, "assistant");
  r["agentId"] = optional_text(a.agent_id);
  return r;
}

json acp_adapter_record(const ResolvedAcpAdapter& a) {
  json out = json::object();
  out["id"] = a.id;
  out["name"] = a.name;
  out["description"] = optional_text(a.description);
  out["cliCommand"] = optional_text(a.cli_command);
  out["defaultCliPath"] = optional_text(a.default_cli_path ? a.default_cli_path : a.cli_command);
  out["acpArgs"] = text_list(a.acp_args);
  out["env"] = json(a.env);
  out["avatar"] = optional_text(a.avatar);
  out["authRequired"] = a.auth_required ? json(*a.auth_required) : json(nullptr);
  // Optional in the manifest: an adapter that does not say streams nothing.
  out["supportsStreaming"] = a.supports_streaming.value_or(false);
  out["connectionType"] = a.connection_type.value_or("cli");
  out["endpoint"] = optional_text(a.endpoint);
  out["models"] = text_list(a.models);
  out["yoloMode"] = a.yolo_mode ? *a.yolo_mode : json(nullptr);
  out["healthCheck"] = a.health_check ? *a.health_check : json(nullptr);
  out["apiKeyFields"] = json(a.api_key_fields);
  out["isPreset"] = false;
  out["isBuiltin"] = false;
  out["enabled"] = true;
  out["_source"] = "extension";
  out["_extensionName"] = a.extension_name;
  return out;
}

json mcp_server_record(const ResolvedMcpServer& s, std::int64_t now) {
  const json& config = s.config;
  const bool enabled = !(config.contains("enabled") && config["enabled"].is_boolean()) || config["enabled"].get<bool>();
  const json transport = config.contains("transport") ? config["transport"] : json(nullptr);
  json inner = json::object();
  inner["description"] = optional_text(s.description);
  inner["enabled"] = enabled;
  inner["name"] = s.name;
  inner["transport"] = transport;
  json r = json::object();
  r["id"] = "ext-" + s.extension_name + "-" + s.name;
  r["name"] = s.name;
  r["description"] = optional_text(s.description);
  r["enabled"] = enabled;
  r["transport"] = transport;
  r["created_at"] = now;
  r["updated_at"] = now;
  r["original_json"] = inner.dump(2);
  r["_source"] = "extension";
  r["_extensionName"] = s.extension_name;
  return r;
}

json skill_record(const ResolvedSkill& s) {
  json r = json::object();
  r["name"] = s.name;
  r["description"] = s.description ? *s.description : "Skill from extension: " + s.extension_name;
  r["location"] = s.location.empty() ? json(nullptr) : json(s.location);
  return r;
}

json channel_plugin_record(const ResolvedChannelPlugin& p) {
  json meta = json::object();
  meta["credentialFields"] = json(p.credential_fields);
  meta["configFields"] = json(p.config_fields);
  meta["description"] = optional_text(p.description);
  meta["extensionName"] = p.extension_name;
  meta["icon"] = optional_text(p.icon_url);
  json r = json::object();
  r["id"] = p.id;
  r["type"] = p.id;
  r["name"] = p.name;
  r["platform"] = optional_text(p.platform);
  r["entryPoint"] = optional_text(p.entry_point);
  r["enabled"] = true;
  r["connected"] = false;
  r["active_users"] = 0;
  r["has_token"] = false;
  r["is_extension"] = true;
  r["extension_meta"] = std::move(meta);
  return r;
}

json theme_record(const ResolvedTheme& t, std::int64_t now) {
  json r = json::object();
  r["id"] = "ext-" + t.extension_name + "-" + t.id;
  r["name"] = t.name + " (" + t.extension_name + ")";
  r["cover"] = optional_text(t.cover_image);
  r["css"] = t.css;
  r["is_preset"] = true;
  r["created_at"] = now;
  r["updated_at"] = now;
  return r;
}

template <class T, class F>
http::Response list_answer(const std::vector<T>& items, F&& to_record) {
  json data = json::array();
  for (const auto& item : items) data.push_back(to_record(item));
  return ok_data(data);
}

Reply get_loaded_extensions(ExtensionRouterState& st, http::Request&) {
  auto list = co_await st.registry.get_loaded_extensions();
  std::vector<kalvex::api::ExtensionSummaryResponse> out;
  out.reserve(list.size());
  for (auto& s : list) {
    out.push_back({std::move(s.name), std::move(s.version), std::move(s.display_name), std::move(s.description),
                   s.enabled, std::string(kalvex::enum_text(s.source))});
  }
  co_return ok_data(out);
}

Reply get_themes(ExtensionRouterState& st, http::Request&) {
  auto list = co_await st.registry.get_themes();
  const auto now = kalvex::timestamp::now_ms();
  co_return list_answer(list, [now](const ResolvedTheme& t) { return theme_record(t, now); });
}

Reply get_assistants(ExtensionRouterState& st, http::Request&) {
  auto list = co_await st.registry.get_assistants();
  co_return list_answer(list, assistant_record);
}

Reply get_acp_adapters(ExtensionRouterState& st, http::Request&) {
  auto list = co_await st.registry.get_acp_adapters();
  co_return list_answer(list, acp_adapter_record);
}

Reply get_agents(ExtensionRouterState& st, http::Request&) {
  auto list = co_await st.registry.get_agents();
  co_return list_answer(list, agent_record);
}

Reply get_mcp_servers(ExtensionRouterState& st, http::Request&) {
  auto list = co_await st.registry.get_mcp_servers();
  const auto now = kalvex::timestamp::now_ms();
  co_return list_answer(list, [now](const ResolvedMcpServer& s) { return mcp_server_record(s, now); });
}

Reply get_skills(ExtensionRouterState& st, http::Request&) {
  auto list = co_await st.registry.get_skills();
  co_return list_answer(list, skill_record);
}

Reply get_channel_plugins(ExtensionRouterState& st, http::Request&) {
  auto list = co_await st.registry.get_channel_plugins();
  co_return list_answer(list, channel_plugin_record);
}

Reply get_settings_tabs(ExtensionRouterState& st, http::Request&) {
  auto list = co_await st.registry.get_settings_tabs();
  co_return list_answer(list, [](const ResolvedSettingsTab& t) { return kalvex::to_json_value(t); });
}

Reply get_webui(ExtensionRouterState& st, http::Request&) {
  auto list = co_await st.registry.get_webui();
  co_return list_answer(list, [](const WebuiContribution& w) { return kalvex::to_json_value(w); });
}

Reply get_agent_activity(ExtensionRouterState&, http::Request&) { co_return ok_data(json::object()); }

Reply get_i18n(ExtensionRouterState& st, http::Request& req) {
  auto body = http::record_body<kalvex::api::GetI18nRequest>(req);
  if (!body) co_return std::move(body.error());
  auto tables = co_await st.registry.get_i18n_for_locale(std::move(body->locale));
  json data = json::object();
  for (auto& [name, table] : tables) data[name] = json(table);
  co_return ok_data(data);
}

// The declared permissions of the extension a request names (enabled or
// not; none declared is every category absent), or the answer refusing it.
template <class Body>
boost::asio::awaitable<std::expected<ExtPermissions, http::Response>> requested_permissions(ExtensionRouterState& st,
                                                                                          http::Request& req) {
  auto body = http::record_body<Body>(req);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto ext = co_await st.registry.get_extension_by_name(body->name);
  if (!ext) co_return std::unexpected(ext_fail(ExtensionError::extension_not_found(body->name)));
  co_return ext->manifest.permissions.value_or(ExtPermissions{});
}

Reply get_permissions(ExtensionRouterState& st, http::Request& req) {
  auto permissions = co_await requested_permissions<kalvex::api::GetPermissionsRequest>(st, req);
  if (!permissions) co_return std::move(permissions.error());
  co_return ok_data(permission::to_response(permission::build_permission_summary(*permissions)));
}

Reply get_risk_level(ExtensionRouterState& st, http::Request& req) {
  auto permissions = co_await requested_permissions<kalvex::api::GetRiskLevelRequest>(st, req);
  if (!permissions) co_return std::move(permissions.error());
  json data = json::object();
  data["riskLevel"] = std::string(enum_to_string(permission::compute_risk_level(*permissions)));
  co_return ok_data(data);
}

Reply enable_extension(ExtensionRouterState& st, http::Request& req) {
  auto body = http::record_body<kalvex::api::EnableExtensionRequest>(req);
  if (!body) co_return std::move(body.error());
  auto done = co_await st.registry.enable_extension(std::move(body->name));
  if (!done) co_return ext_fail(done.error());
  co_return ok_empty();
}

Reply disable_extension(ExtensionRouterState& st, http::Request& req) {
  auto body = http::record_body<kalvex::api::DisableExtensionRequest>(req);
  if (!body) co_return std::move(body.error());
  auto done = co_await st.registry.disable_extension(std::move(body->name), std::move(body->reason));
  if (!done) co_return ext_fail(done.error());
  co_return ok_empty();
}

// The canonical path, or the error of resolving it.
std::expected<fs::path, std::error_code> canonical_of(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return std::unexpected(ec);
  return c;
}

bool lies_inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

std::expected<std::string, std::error_code> read_asset(const fs::path& p) {
  std::error_code ec;
  if (fs::is_directory(p, ec)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::unexpected(std::error_code(errno != 0 ? errno : EIO, std::generic_category()));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(std::make_error_code(std::errc::io_error));
  return bytes;
}

Reply get_extension_asset(ExtensionRouterState& st, http::Request& req) {
  auto name = http::path_param(req, "extension_name");
  if (!name) co_return std::move(name.error());
  auto asset = http::path_param(req, "asset_path");
  if (!asset) co_return std::move(asset.error());
  auto ext = co_await st.registry.get_extension_by_name(*name);
  if (!ext) co_return ext_fail(ExtensionError::extension_not_found(*name));
  const fs::path dir = ext->directory;
  auto root = co_await kalvex::blocking([&dir] { return canonical_of(dir); });
  if (!root) co_return api_fail(map_asset_lookup_error(root.error()));
  const auto relative = asset_paths::normalize_relative_asset_path(*asset);
  if (!relative) co_return api_fail(ApiError::forbidden("Asset path escapes extension root: " + *name + "/" + *asset));
  const fs::path joined = *root / *relative;
  auto resolved = co_await kalvex::blocking([&joined] { return canonical_of(joined); });
  if (!resolved) co_return api_fail(map_asset_lookup_error(resolved.error()));
  if (!lies_inside(*resolved, *root))
    co_return api_fail(ApiError::forbidden("Asset path escapes extension root: " + resolved->string()));
  const fs::path file = *resolved;
  auto bytes = co_await kalvex::blocking([&file] { return read_asset(file); });
  if (!bytes) co_return api_fail(map_asset_lookup_error(bytes.error()));
  http::Response res;
  res.status = 200;
  res.headers.set("content-type", content_type_for_path(file));
  res.headers.set("cache-control", "public, max-age=3600");
  res.body = std::move(*bytes);
  co_return res;
}

}  // namespace

http::RouteGroup extension_routes(std::shared_ptr<ExtensionRouterState> state) {
  using http::with_state;
  http::RouteGroup g;
  g.get("/api/extensions", with_state(state, get_loaded_extensions))
      .get("/api/extensions/themes", with_state(state, get_themes))
      .get("/api/extensions/assistants", with_state(state, get_assistants))
      .get("/api/extensions/acp-adapters", with_state(state, get_acp_adapters))
      .get("/api/extensions/agents", with_state(state, get_agents))
      .get("/api/extensions/mcp-servers", with_state(state, get_mcp_servers))
      .get("/api/extensions/skills", with_state(state, get_skills))
      .get("/api/extensions/channel-plugins", with_state(state, get_channel_plugins))
      .get("/api/extensions/settings-tabs", with_state(state, get_settings_tabs))
      .get("/api/extensions/{extension_name}/assets/{*asset_path}", with_state(state, get_extension_asset))
      .get("/api/extensions/webui", with_state(state, get_webui))
      .get("/api/extensions/agent-activity", with_state(state, get_agent_activity))
      .post("/api/extensions/i18n", with_state(state, get_i18n))
      .post("/api/extensions/permissions", with_state(state, get_permissions))
      .post("/api/extensions/risk-level", with_state(state, get_risk_level))
      .post("/api/extensions/enable", with_state(state, enable_extension))
      .post("/api/extensions/disable", with_state(state, disable_extension));
  return g;
}

}  // namespace kalvexcore_extension::routes

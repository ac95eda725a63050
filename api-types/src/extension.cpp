#include "api-types/extension.hpp"

namespace kalvex::api {

KALVEX_RECORD_FIELDS(ExtensionSummaryResponse) {
  f.field(&R::name, "name");
  f.field(&R::version, "version");
  f.field(&R::display_name, "display_name");
  f.field(&R::description, "description");
  f.field(&R::enabled, "enabled");
  f.field(&R::source, "source");
}

KALVEX_RECORD_FIELDS(PermissionDetailResponse) {
  f.field(&R::permission, "permission");
  f.field(&R::level, "level");
  f.field(&R::description, "description");
}

KALVEX_RECORD_FIELDS(PermissionSummaryResponse) {
  f.field(&R::permissions, "permissions");
  f.field(&R::risk_level, "risk_level");
  f.field(&R::details, "details");
}

KALVEX_RECORD_FIELDS(HubExtensionListItem) {
  f.field(&R::name, "name");
  f.field(&R::version, "version");
  f.field(&R::display_name, "display_name");
  f.field(&R::description, "description");
  f.field(&R::author, "author");
  f.field(&R::icon, "icon");
  f.field(&R::tags, "tags").defaulted().omit_when_empty();
  f.field(&R::bundled, "bundled");
  f.field(&R::node_version, "node_version");
  f.field(&R::cli_version, "cli_version");
  f.field(&R::hubs, "hubs").defaulted().omit_when_empty();
  f.field(&R::status, "status");
}

KALVEX_RECORD_FIELDS(HubUpdateInfo) {
  f.field(&R::name, "name");
  f.field(&R::current_version, "current_version");
  f.field(&R::latest_version, "latest_version");
}

KALVEX_RECORD_FIELDS(HubOperationResponse) {
  f.field(&R::success, "success");
  f.field(&R::msg, "msg");
}

KALVEX_RECORD_FIELDS(CreateLocalEngineResponse) {
  f.field(&R::success, "success");
  f.field(&R::msg, "msg");
  f.field(&R::agent_id, "agent_id");
}

KALVEX_RECORD_FIELDS(LocalCliProbeStep) {
  f.field(&R::id, "id");
  f.field(&R::ok, "ok");
  f.field(&R::error, "error");
}

KALVEX_RECORD_FIELDS(LocalCliProbeResponse) {
  f.field(&R::found, "found");
  f.field(&R::resolved_path, "resolved_path");
  f.field(&R::version, "version");
  f.field(&R::error, "error");
  f.field(&R::steps, "steps").defaulted().omit_when_empty();
}

KALVEX_RECORD_FIELDS(GetI18nRequest) { f.field(&R::locale, "locale"); }

KALVEX_RECORD_FIELDS(GetPermissionsRequest) { f.field(&R::name, "name"); }

KALVEX_RECORD_FIELDS(GetRiskLevelRequest) { f.field(&R::name, "name"); }

KALVEX_RECORD_FIELDS(EnableExtensionRequest) { f.field(&R::name, "name"); }

KALVEX_RECORD_FIELDS(DisableExtensionRequest) {
  f.field(&R::name, "name");
  f.field(&R::reason, "reason");
}

KALVEX_RECORD_FIELDS(InstallExtensionRequest) { f.field(&R::name, "name"); }

KALVEX_RECORD_FIELDS(CreateLocalEngineRequest) {
  f.field(&R::name, "name");
  f.field(&R::icon_svg, "icon_svg");
  f.field(&R::adapter, "adapter");
}

KALVEX_RECORD_FIELDS(LocalCliProbeRequest) {
  f.field(&R::command, "command");
  f.field(&R::args, "args").optional();
}

// The contract's writer follows its stored form: the optional members are
// written as null when absent, the lists and the map only when not empty.
KALVEX_RECORD_FIELDS(ExtModelEnvNames) {
  f.field(&R::base_url, "baseUrl").null_when_absent();
  f.field(&R::api_key, "apiKey").null_when_absent();
  f.field(&R::model, "model").null_when_absent();
}

KALVEX_RECORD_FIELDS(ExtModelConfigFile) {
  f.field(&R::file_name, "fileName").defaulted();
  f.field(&R::template_text, "template").defaulted();
}

KALVEX_RECORD_FIELDS(ExtEngineModel) {
  f.field(&R::id, "id").defaulted();
  f.field(&R::label, "label");
}

KALVEX_RECORD_FIELDS(ExtModelSelectionContract) {
  f.field(&R::url_style, "urlStyle").null_when_absent();
  f.field(&R::protocol_family, "protocolFamily").defaulted().omit_when_empty();
  f.field(&R::env, "env").null_when_absent();
  f.field(&R::static_env, "staticEnv").defaulted().omit_when_empty();
  f.field(&R::config_path_env, "configPathEnv").null_when_absent();
  f.field(&R::config_path_flag, "configPathFlag").null_when_absent();
  f.field(&R::config_file_name, "configFileName").null_when_absent();
  f.field(&R::config_template, "configTemplate").null_when_absent();
  f.field(&R::config_files, "configFiles").defaulted().omit_when_empty();
  f.field(&R::engine_models, "engineModels").defaulted().omit_when_empty();
}

KALVEX_RECORD_FIELDS(ExtModeDecl) {
  f.field(&R::id, "id");
  f.field(&R::name, "name");
  f.field(&R::description, "description");
}

KALVEX_RECORD_FIELDS(ExtAcpAdapter) {
  f.field(&R::id, "id");
  f.field(&R::name, "name");
  f.field(&R::description, "description");
  f.field(&R::cli_command, "cli_command");
  f.field(&R::default_cli_path, "default_cli_path");
  f.field(&R::cli_host_path, "cli_host_path");
  f.field(&R::acp_args, "acp_args").defaulted().omit_when_empty();
  f.field(&R::skills_dirs, "skills_dirs");
  f.field(&R::env, "env").defaulted().omit_when_empty();
  f.field(&R::avatar, "avatar");
  f.field(&R::auth_required, "auth_required");
  f.field(&R::supports_streaming, "supports_streaming");
  f.field(&R::connection_type, "connection_type");
  f.field(&R::endpoint, "endpoint");
  f.field(&R::models, "models").defaulted().omit_when_empty();
  f.field(&R::modes, "modes").defaulted().omit_when_empty();
  f.field(&R::yolo_mode, "yolo_mode");
  f.field(&R::health_check, "health_check");
  f.field(&R::api_key_fields, "api_key_fields").defaulted().omit_when_empty();
  f.field(&R::node_runtime, "node_runtime");
  f.field(&R::model_selection, "model_selection");
}

}  // namespace kalvex::api

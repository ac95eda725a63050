#pragma once
// Records of the extension routes under /api/extensions and the hub routes
// under /api/hub, and the model-selection contract through which an ACP
// adapter says how it takes its model and credentials.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kalvexcore-common/json.hpp"
#include "kalvexcore-common/record.hpp"

namespace kalvex::api {

// Extension answers

struct ExtensionSummaryResponse {
  std::string name;
  std::string version;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  bool enabled = false;
  std::string source;
  friend bool operator==(const ExtensionSummaryResponse&, const ExtensionSummaryResponse&) = default;
};
KALVEX_RECORD(ExtensionSummaryResponse);

struct PermissionDetailResponse {
  std::string permission;
  std::string level;
  std::string description;
  friend bool operator==(const PermissionDetailResponse&, const PermissionDetailResponse&) = default;
};
KALVEX_RECORD(PermissionDetailResponse);

struct PermissionSummaryResponse {
  json permissions;
  std::string risk_level;
  std::vector<PermissionDetailResponse> details;
  friend bool operator==(const PermissionSummaryResponse&, const PermissionSummaryResponse&) = default;
};
KALVEX_RECORD(PermissionSummaryResponse);

// One extension offered by the hub.
struct HubExtensionListItem {
  std::string name;
  std::string version;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::optional<std::string> author;
  std::optional<std::string> icon;
  std::vector<std::string> tags;
  bool bundled = false;
  std::optional<std::string> node_version;
  std::optional<std::string> cli_version;
  std::vector<std::string> hubs;
  std::string status;
  friend bool operator==(const HubExtensionListItem&, const HubExtensionListItem&) = default;
};
KALVEX_RECORD(HubExtensionListItem);

struct HubUpdateInfo {
  std::string name;
  std::string current_version;
  std::string latest_version;
  friend bool operator==(const HubUpdateInfo&, const HubUpdateInfo&) = default;
};
KALVEX_RECORD(HubUpdateInfo);

struct HubOperationResponse {
  bool success = false;
  std::optional<std::string> msg;
  friend bool operator==(const HubOperationResponse&, const HubOperationResponse&) = default;
};
KALVEX_RECORD(HubOperationResponse);

struct CreateLocalEngineResponse {
  bool success = false;
  std::optional<std::string> msg;
  std::optional<std::string> agent_id;
  friend bool operator==(const CreateLocalEngineResponse&, const CreateLocalEngineResponse&) = default;
};
KALVEX_RECORD(CreateLocalEngineResponse);

struct LocalCliProbeStep {
  std::string id;
  bool ok = false;
  std::optional<std::string> error;
  friend bool operator==(const LocalCliProbeStep&, const LocalCliProbeStep&) = default;
};
KALVEX_RECORD(LocalCliProbeStep);

struct LocalCliProbeResponse {
  bool found = false;
  std::optional<std::string> resolved_path;
  std::optional<std::string> version;
  std::optional<std::string> error;
  std::vector<LocalCliProbeStep> steps;
  friend bool operator==(const LocalCliProbeResponse&, const LocalCliProbeResponse&) = default;
};
KALVEX_RECORD(LocalCliProbeResponse);

// Extension and hub request bodies

struct GetI18nRequest {
  std::string locale;
  friend bool operator==(const GetI18nRequest&, const GetI18nRequest&) = default;
};
KALVEX_RECORD(GetI18nRequest);

struct GetPermissionsRequest {
  std::string name;
  friend bool operator==(const GetPermissionsRequest&, const GetPermissionsRequest&) = default;
};
KALVEX_RECORD(GetPermissionsRequest);

struct GetRiskLevelRequest {
  std::string name;
  friend bool operator==(const GetRiskLevelRequest&, const GetRiskLevelRequest&) = default;
};
KALVEX_RECORD(GetRiskLevelRequest);

struct EnableExtensionRequest {
  std::string name;
  friend bool operator==(const EnableExtensionRequest&, const EnableExtensionRequest&) = default;
};
KALVEX_RECORD(EnableExtensionRequest);

struct DisableExtensionRequest {
  std::string name;
  std::optional<std::string> reason;
  friend bool operator==(const DisableExtensionRequest&, const DisableExtensionRequest&) = default;
};
KALVEX_RECORD(DisableExtensionRequest);

// Body of the hub's install, retry-install, update and uninstall routes.
struct InstallExtensionRequest {
  std::string name;
  friend bool operator==(const InstallExtensionRequest&, const InstallExtensionRequest&) = default;
};
KALVEX_RECORD(InstallExtensionRequest);

struct CreateLocalEngineRequest {
  std::string name;
  std::optional<std::string> icon_svg;
  json adapter;  // an ACP adapter contribution, read by the extension layer with its own rules
  friend bool operator==(const CreateLocalEngineRequest&, const CreateLocalEngineRequest&) = default;
};
KALVEX_RECORD(CreateLocalEngineRequest);

struct LocalCliProbeRequest {
  std::string command;
  std::vector<std::string> args;  // absent reads as empty
  friend bool operator==(const LocalCliProbeRequest&, const LocalCliProbeRequest&) = default;
};
KALVEX_RECORD(LocalCliProbeRequest);

// The model-selection contract of an ACP adapter. Its keys are camelCase.

// The URL style of the endpoint the adapter expects.
enum class ExtUrlStyle { Anthropic, OpenAi };
KALVEX_ENUM(ExtUrlStyle, "anthropic", "openai");

// Names of the environment variables that carry the endpoint, key and model.
struct ExtModelEnvNames {
  std::optional<std::string> base_url;
  std::optional<std::string> api_key;
  std::optional<std::string> model;
  friend bool operator==(const ExtModelEnvNames&, const ExtModelEnvNames&) = default;
};
KALVEX_RECORD(ExtModelEnvNames);

// A configuration file the adapter needs; both texts read as empty when absent.
struct ExtModelConfigFile {
  std::string file_name;
  std::string template_text;  // "template"
  friend bool operator==(const ExtModelConfigFile&, const ExtModelConfigFile&) = default;
};
KALVEX_RECORD(ExtModelConfigFile);

// A model the engine offers.
struct ExtEngineModel {
  std::string id;
  std::optional<std::string> label;
  friend bool operator==(const ExtEngineModel&, const ExtEngineModel&) = default;
};
KALVEX_RECORD(ExtEngineModel);

// Lists and maps read as empty when absent; null for them is a wrong type.
// Written (the agent catalogue stores this text) with every optional member,
// null when absent, and the lists and the map only when not empty.
struct ExtModelSelectionContract {
  std::optional<ExtUrlStyle> url_style;
  std::vector<std::string> protocol_family;
  std::optional<ExtModelEnvNames> env;
  std::map<std::string, std::string> static_env;
  std::optional<std::string> config_path_env;
  std::optional<std::string> config_path_flag;
  std::optional<std::string> config_file_name;
  std::optional<std::string> config_template;
  std::vector<ExtModelConfigFile> config_files;
  std::vector<ExtEngineModel> engine_models;
  friend bool operator==(const ExtModelSelectionContract&, const ExtModelSelectionContract&) = default;
};
KALVEX_RECORD(ExtModelSelectionContract);

// ACP adapters contributed by an extension manifest. The agent catalogue
// turns each into an agent row; the extension layer reads and resolves them.

// One session mode an adapter declares.
struct ExtModeDecl {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  friend bool operator==(const ExtModeDecl&, const ExtModeDecl&) = default;
};
KALVEX_RECORD(ExtModeDecl);

// Read from an object or, in the manifest's reading mode
// (from_json_object_or_sequence), from an array of the members in this
// order, of which id and name must be given; lists and the env map read as
// empty when missing and refuse null. Written with the members that are
// present and the lists and maps that are not empty (skills_dirs whenever
// present).
struct ExtAcpAdapter {
  std::string id{};
  std::string name{};
  std::optional<std::string> description{};
  std::optional<std::string> cli_command{};
  std::optional<std::string> default_cli_path{};
  // The command may come from the host's PATH and lie outside the extension.
  std::optional<bool> cli_host_path{};
  std::vector<std::string> acp_args{};
  std::optional<std::vector<std::string>> skills_dirs{};
  std::map<std::string, std::string> env{};
  std::optional<std::string> avatar{};
  std::optional<bool> auth_required{};
  std::optional<bool> supports_streaming{};
  std::optional<std::string> connection_type{};
  std::optional<std::string> endpoint{};
  std::vector<std::string> models{};
  std::vector<ExtModeDecl> modes{};
  std::optional<kalvex::json> yolo_mode{};
  std::optional<kalvex::json> health_check{};
  std::vector<kalvex::json> api_key_fields{};
  std::optional<std::string> node_runtime{};
  std::optional<ExtModelSelectionContract> model_selection{};
  friend bool operator==(const ExtAcpAdapter&, const ExtAcpAdapter&) = default;
};
KALVEX_RECORD(ExtAcpAdapter);

// An adapter ready for use: its env templates resolved and its avatar made a
// URL, together with the name of the extension that contributes it. It has
// no JSON form of its own.
struct ResolvedAcpAdapter : ExtAcpAdapter {
  std::string extension_name;
  friend bool operator==(const ResolvedAcpAdapter&, const ResolvedAcpAdapter&) = default;
};

}  // namespace kalvex::api

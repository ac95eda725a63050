#pragma once
// The agent catalogue: the entry of one agent as the registry keeps it
// (`AgentMetadata`), its wider form for the management list
// (`AgentManagementRow`), and the small records nested in both.
// `AgentSourceInfo`, `BehaviorPolicy` and the `AgentEnvEntry` list are also
// stored as JSON text in the catalogue table and read back with these rules.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kalvexcore-common/enums.hpp"
#include "kalvexcore-common/record.hpp"

namespace kalvex::api {

// Where a catalogue entry comes from.
enum class AgentSource { Internal, Builtin, Extension, Custom };
KALVEX_ENUM(AgentSource, "internal", "builtin", "extension", "custom");

// The diagnostic name: "Internal", "Builtin", "Extension", "Custom".
std::string_view debug_name(AgentSource source);

enum class AgentManagementStatus { Missing, Online, Offline, Unchecked };
KALVEX_ENUM(AgentManagementStatus, "missing", "online", "offline", "unchecked");

// Result of the last availability check.
enum class AgentSnapshotCheckStatus { Online, Offline };
KALVEX_ENUM(AgentSnapshotCheckStatus, "online", "offline");

// What triggered the last availability check.
enum class AgentSnapshotCheckKind { Startup, Scheduled, Manual, Session };
KALVEX_ENUM(AgentSnapshotCheckKind, "startup", "scheduled", "manual", "session");

// What an agent announced in its initialize handshake, kept opaque.
struct AgentHandshake {
  std::optional<json> agent_capabilities;
  std::optional<json> auth_methods;
  std::optional<json> config_options;
  std::optional<json> available_modes;
  std::optional<json> available_models;
  std::optional<json> available_commands;
  friend bool operator==(const AgentHandshake&, const AgentHandshake&) = default;
};
KALVEX_RECORD(AgentHandshake);

// Install origin of an agent.
struct AgentSourceInfo {
  std::optional<std::string> binary_name;
  std::optional<std::string> bridge_binary;
  std::optional<std::string> hub_package_id;
  std::optional<std::string> version;
  std::optional<std::string> node_runtime;
  friend bool operator==(const AgentSourceInfo&, const AgentSourceInfo&) = default;
};
KALVEX_RECORD(AgentSourceInfo);

struct BehaviorPolicy {
  bool supports_side_question = false;
  bool self_identity_sticky = false;
  bool session_load_via_meta_field = false;
  bool supports_team = false;
  std::optional<bool> team_capable_override;
  friend bool operator==(const BehaviorPolicy&, const BehaviorPolicy&) = default;
};
KALVEX_RECORD(BehaviorPolicy);

// One environment variable of an agent definition.
struct AgentEnvEntry {
  std::string name;
  std::string value;
  std::optional<std::string> description;
  friend bool operator==(const AgentEnvEntry&, const AgentEnvEntry&) = default;
};
KALVEX_RECORD(AgentEnvEntry);

struct AgentLogoEntry {
  std::string backend;
  std::string logo;
  friend bool operator==(const AgentLogoEntry&, const AgentLogoEntry&) = default;
};
KALVEX_RECORD(AgentLogoEntry);

// The fields that the catalogue entry and the management row share; each
// record places them among its own.
struct AgentCatalogFields {
  std::string id;
  std::optional<std::string> icon;
  std::string name;
  std::optional<json> name_i18n;
  std::optional<std::string> description;
  std::optional<json> description_i18n;
  std::optional<std::string> backend;  // the key by which logos and back-end look-ups find the agent
  AgentType agent_type = AgentType::Acp;
  AgentSource agent_source = AgentSource::Builtin;
  AgentSourceInfo agent_source_info;
  bool enabled = false;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::vector<AgentEnvEntry> env;
  std::optional<std::vector<std::string>> native_skills_dirs;
  BehaviorPolicy behavior_policy;
  std::optional<std::string> yolo_id;  // the agent's own id of its no-prompt mode
  std::int64_t sort_order = 0;
  bool team_capable = false;
  std::optional<AgentSnapshotCheckStatus> last_check_status;
  std::optional<AgentSnapshotCheckKind> last_check_kind;
  std::optional<std::string> last_check_error_code;
  std::optional<std::string> last_check_error_message;
  std::optional<json> last_check_error_details;
  std::optional<std::string> last_check_guidance;
  std::optional<std::int64_t> last_check_latency_ms;
  std::optional<std::int64_t> last_check_at;
  std::optional<std::int64_t> last_success_at;
  std::optional<std::int64_t> last_failure_at;
  std::optional<std::string> internal_key;
  std::optional<json> model_selection;  // as stored
  friend bool operator==(const AgentCatalogFields&, const AgentCatalogFields&) = default;
};

// The catalogue entry of one agent, whatever its source. Written, never read.
struct AgentMetadata : AgentCatalogFields {
  bool available = false;
  AgentHandshake handshake;
  // Kept in memory by the registry, never written: the command path the
  // availability probe found, whether the command came from the user's
  // command override, and how many override variables were accepted.
  std::optional<std::string> resolved_command;
  bool has_command_override = false;
  std::uint64_t env_override_key_count = 0;
  friend bool operator==(const AgentMetadata&, const AgentMetadata&) = default;
};
KALVEX_RECORD(AgentMetadata);

// One agent of the management list: `installed` in place of `available`, the
// handshake's four catalogues at the top level, a status and an override
// summary that counts environment overrides without showing them.
struct AgentManagementRow : AgentCatalogFields {
  bool installed = false;
  std::optional<json> config_options;
  std::optional<json> available_modes;
  std::optional<json> available_models;
  std::optional<json> available_commands;
  AgentManagementStatus status = AgentManagementStatus::Unchecked;
  bool has_command_override = false;
  std::uint64_t env_override_key_count = 0;
  friend bool operator==(const AgentManagementRow&, const AgentManagementRow&) = default;
};
KALVEX_RECORD(AgentManagementRow);

}  // namespace kalvex::api

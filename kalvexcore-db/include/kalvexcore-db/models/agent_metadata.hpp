#pragma once
// The agent catalog row and its guarded reader. Six catalogue columns hold
// JSON that the next ACP handshake rebuilds; bytes in them that are not
// valid UTF-8 must not make the catalog unreadable, so every read takes them
// as raw bytes, clears damaged ones (in the returned row and in the
// database) and logs each repair. Every other column decodes strictly.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kalvexcore-db/error.hpp"

namespace kalvex::db {

// Declared only: the row models are usable without the SQLite headers.
class Connection;
class Row;
class Statement;

enum class AgentMetadataCacheField {
  AgentCapabilities = 0,
  AuthMethods = 1,
  ConfigOptions = 2,
  AvailableModes = 3,
  AvailableModels = 4,
  AvailableCommands = 5,
};

inline constexpr std::array<AgentMetadataCacheField, 6> kAgentMetadataCacheFields{
    AgentMetadataCacheField::AgentCapabilities, AgentMetadataCacheField::AuthMethods,
    AgentMetadataCacheField::ConfigOptions,     AgentMetadataCacheField::AvailableModes,
    AgentMetadataCacheField::AvailableModels,   AgentMetadataCacheField::AvailableCommands,
};

std::string_view column_name(AgentMetadataCacheField field);

struct AgentMetadataRow {
  std::string id;
  std::optional<std::string> icon;
  std::string name;
  std::optional<std::string> name_i18n;
  std::optional<std::string> description;
  std::optional<std::string> description_i18n;
  std::optional<std::string> backend;
  std::string agent_type;
  std::string agent_source;
  std::optional<std::string> agent_source_info;
  bool enabled = true;
  std::optional<std::string> command;
  std::optional<std::string> args;
  std::optional<std::string> env;
  std::optional<std::string> native_skills_dirs;
  std::optional<std::string> behavior_policy;
  std::optional<std::string> yolo_id;
  std::optional<std::string> agent_capabilities;
  std::optional<std::string> auth_methods;
  std::optional<std::string> config_options;
  std::optional<std::string> available_modes;
  std::optional<std::string> available_models;
  std::optional<std::string> available_commands;
  std::int64_t sort_order = 1000;
  std::optional<std::string> last_check_status;
  std::optional<std::string> last_check_kind;
  std::optional<std::string> last_check_error_code;
  std::optional<std::string> last_check_error_message;
  std::optional<std::string> last_check_guidance;
  std::optional<std::int64_t> last_check_latency_ms;
  std::optional<std::int64_t> last_check_at;
  std::optional<std::int64_t> last_success_at;
  std::optional<std::int64_t> last_failure_at;
  std::optional<std::string> command_override;
  std::optional<std::string> env_override;
  std::optional<std::string> internal_key;
  std::optional<std::string> model_selection;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  std::optional<std::string>& cache_field(AgentMetadataCacheField field);
  bool operator==(const AgentMetadataRow&) const = default;
};

// The first decode of a result row: the catalogue columns as bytes.
struct AgentMetadataSafeRow {
  AgentMetadataRow base;  // catalogue fields left empty
  std::array<std::optional<std::vector<std::uint8_t>>, 6> cache;

  static std::expected<AgentMetadataSafeRow, DbError> from_row(const Row& row);
  // The row with damaged catalogue fields absent, and the damaged fields in
  // catalogue order.
  std::pair<AgentMetadataRow, std::vector<AgentMetadataCacheField>> into_model() &&;
};

// The column list of every agent_metadata SELECT: the catalogue columns are
// cast to BLOB so that SQLite hands over their bytes unchecked.
inline constexpr std::string_view kAgentMetadataColumns =
    "id, icon, name, name_i18n, description, description_i18n, backend, agent_type, agent_source, "
    "agent_source_info, enabled, command, args, env, native_skills_dirs, behavior_policy, yolo_id, "
    "CAST(agent_capabilities AS BLOB) AS agent_capabilities, CAST(auth_methods AS BLOB) AS auth_methods, "
    "CAST(config_options AS BLOB) AS config_options, CAST(available_modes AS BLOB) AS available_modes, "
    "CAST(available_models AS BLOB) AS available_models, CAST(available_commands AS BLOB) AS available_commands, "
    "sort_order, last_check_status, last_check_kind, last_check_error_code, last_check_error_message, "
    "last_check_guidance, last_check_latency_ms, last_check_at, last_success_at, last_failure_at, command_override, "
    "env_override, internal_key, model_selection, created_at, updated_at";

// The guarded read of one decoded row: clears damaged catalogue fields in the
// database (one statement per field, failures only logged) and returns the
// row without them. The row keeps the updated_at it was read with.
AgentMetadataRow decode_and_repair(Connection& conn, AgentMetadataSafeRow safe);

// Fetches every row of a prepared agent_metadata SELECT (which uses
// kAgentMetadataColumns), then runs the guarded read on each in order. The
// first row that fails to decode fails the whole read.
std::expected<std::vector<AgentMetadataRow>, DbError> fetch_agent_metadata(Connection& conn, Statement& statement);

// All rows, ordered by sort_order, then name.
std::expected<std::vector<AgentMetadataRow>, DbError> list_all_agent_metadata(Connection& conn);

}  // namespace kalvex::db

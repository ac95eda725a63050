#pragma once
// The agent catalog (agent_metadata). Every read goes through the guarded
// reader of models/agent_metadata.hpp: the six rebuildable catalogue
// columns never make a row unreadable. Missing ids are absent results,
// false or zero, never errors.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "kalvexcore-common/record.hpp"
#include "kalvexcore-db/error.hpp"
#include "kalvexcore-db/models/agent_metadata.hpp"

namespace kalvex::db {

// Every column the registry owns; absent optional members are written as
// NULL. Times, internal_key, the overrides and the availability snapshot are
// not part of it and survive an upsert of an existing id.
struct UpsertAgentMetadataParams {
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
  std::optional<std::string> model_selection;
  std::int64_t sort_order = 1000;
};

// What an ACP handshake learned, one member per catalogue column: keep, clear
// or set.
struct AgentHandshakeParams {
  Patch<std::string> agent_capabilities;
  Patch<std::string> auth_methods;
  Patch<std::string> config_options;
  Patch<std::string> available_modes;
  Patch<std::string> available_models;
  Patch<std::string> available_commands;

  const Patch<std::string>& field(AgentMetadataCacheField f) const;
};

// The latest availability probe; every absent member is written as NULL.
struct AgentAvailabilitySnapshotParams {
  std::optional<std::string> last_check_status;
  std::optional<std::string> last_check_kind;
  std::optional<std::string> last_check_error_code;
  std::optional<std::string> last_check_error_message;
  std::optional<std::string> last_check_guidance;
  std::optional<std::int64_t> last_check_latency_ms;
  std::optional<std::int64_t> last_check_at;
  std::optional<std::int64_t> last_success_at;
  std::optional<std::int64_t> last_failure_at;
};

class IAgentMetadataRepository {
 public:
  template <class T>
  using Result = boost::asio::awaitable<std::expected<T, DbError>>;

  virtual ~IAgentMetadataRepository() = default;

  // By sort_order, then name.
  virtual Result<std::vector<AgentMetadataRow>> list_all() = 0;
  virtual Result<std::optional<AgentMetadataRow>> get(std::string id) = 0;
  virtual Result<std::optional<AgentMetadataRow>> find_by_source_and_name(std::string agent_source,
                                                                          std::string name) = 0;
  virtual Result<std::vector<AgentMetadataRow>> find_by_source_and_package(std::string agent_source,
                                                                           std::string hub_package_id) = 0;
  virtual Result<std::uint64_t> delete_by_source_and_package(std::string agent_source, std::string hub_package_id) = 0;
  // The builtin row of the backend with the smallest sort_order, then name.
  virtual Result<std::optional<AgentMetadataRow>> find_builtin_by_backend(std::string backend) = 0;
  // Init "upsert did not produce row for id '{}'" when the row cannot be read back.
  virtual Result<AgentMetadataRow> upsert(UpsertAgentMetadataParams params) = 0;
  virtual Result<std::optional<AgentMetadataRow>> apply_handshake(std::string id, AgentHandshakeParams params) = 0;
  virtual Result<std::optional<AgentMetadataRow>> update_availability_snapshot(
      std::string id, AgentAvailabilitySnapshotParams params) = 0;
  // Absent values clear the override. Succeeds for an unknown id.
  virtual Result<void> update_agent_overrides(std::string id, std::optional<std::string> command_override,
                                              std::optional<std::string> env_override) = 0;
  virtual Result<bool> set_enabled(std::string id, bool enabled) = 0;
  virtual Result<bool> remove(std::string id) = 0;
};

}  // namespace kalvex::db

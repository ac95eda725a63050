#pragma once
#include "kalvexcore-db/database.hpp"
#include "kalvexcore-db/repos/agent_metadata.hpp"

namespace kalvex::db {

class SqliteAgentMetadataRepository final : public IAgentMetadataRepository {
 public:
  explicit SqliteAgentMetadataRepository(Database db) : db_(std::move(db)) {}

  Result<std::vector<AgentMetadataRow>> list_all() override;
  Result<std::optional<AgentMetadataRow>> get(std::string id) override;
  Result<std::optional<AgentMetadataRow>> find_by_source_and_name(std::string agent_source, std::string name) override;
  Result<std::vector<AgentMetadataRow>> find_by_source_and_package(std::string agent_source,
                                                                   std::string hub_package_id) override;
  Result<std::uint64_t> delete_by_source_and_package(std::string agent_source, std::string hub_package_id) override;
  Result<std::optional<AgentMetadataRow>> find_builtin_by_backend(std::string backend) override;
  Result<AgentMetadataRow> upsert(UpsertAgentMetadataParams params) override;
  Result<std::optional<AgentMetadataRow>> apply_handshake(std::string id, AgentHandshakeParams params) override;
  Result<std::optional<AgentMetadataRow>> update_availability_snapshot(std::string id,
                                                                       AgentAvailabilitySnapshotParams params) override;
  Result<void> update_agent_overrides(std::string id, std::optional<std::string> command_override,
                                      std::optional<std::string> env_override) override;
  Result<bool> set_enabled(std::string id, bool enabled) override;
  Result<bool> remove(std::string id) override;

 private:
  Database db_;
};

}  // namespace kalvex::db

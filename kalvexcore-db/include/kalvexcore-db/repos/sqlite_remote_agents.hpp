#pragma once
#include "kalvexcore-db/database.hpp"
#include "kalvexcore-db/repos/remote_agents.hpp"

namespace kalvex::db {

class SqliteRemoteAgentRepository final : public IRemoteAgentRepository {
 public:
  explicit SqliteRemoteAgentRepository(Database db) : db_(std::move(db)) {}

  Result<std::vector<RemoteAgentRow>> list() override;
  Result<std::optional<RemoteAgentRow>> find_by_id(std::string id) override;
  Result<RemoteAgentRow> create(CreateRemoteAgentParams params) override;
  Result<RemoteAgentRow> update(std::string id, UpdateRemoteAgentParams patch) override;
  Result<void> remove(std::string id) override;
  Result<void> update_status(std::string id, std::string status,
                             std::optional<std::int64_t> last_connected_at) override;

 private:
  Database db_;
};

}  // namespace kalvex::db

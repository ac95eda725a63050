#pragma once
// SQLite implementation of the MCP server repository.
#include "kalvexcore-db/database.hpp"
#include "kalvexcore-db/repos/mcp_servers.hpp"

namespace kalvex::db {

class SqliteMcpServerRepository final : public IMcpServerRepository {
 public:
  explicit SqliteMcpServerRepository(Database db) : db_(std::move(db)) {}

  Result<std::vector<McpServerRow>> list() override;
  Result<std::optional<McpServerRow>> find_by_id(std::string id) override;
  Result<std::optional<McpServerRow>> find_by_name(std::string name) override;
  Result<std::optional<McpServerRow>> find_by_id_any(std::string id) override;
  Result<std::optional<McpServerRow>> find_by_name_any(std::string name) override;
  Result<std::vector<McpServerRow>> list_by_ids_any(std::vector<std::string> ids) override;
  Result<McpServerRow> create(NewMcpServer server) override;
  Result<McpServerRow> update(std::string id, McpServerPatch patch) override;
  Result<void> remove(std::string id) override;
  Result<std::vector<McpServerRow>> batch_upsert(std::vector<NewMcpServer> servers) override;
  Result<void> update_status(std::string id, std::string status, std::optional<std::int64_t> last_connected) override;
  Result<void> update_tools(std::string id, std::optional<std::string> tools) override;

 private:
  Database db_;
};

}  // namespace kalvex::db

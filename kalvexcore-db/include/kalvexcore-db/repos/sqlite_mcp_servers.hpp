#pragma once
// SQLite implementation of the MCP server repository.
#include "kalvexcore-db/database.hpp"
#include "kalvexcore-db/repos/mcp_servers.hpp"

namespace kalvex::db {

class SqliteMcpServerRepository final : public IMcpServerRepository {
 public:
  explicit SqliteMcpServerRepository(Database db) : db_(std::move(db)) {}

  Async<std::vector<McpServerRow>> list() override;
  Async<std::optional<McpServerRow>> find_by_id(std::string id) override;
  Async<std::optional<McpServerRow>> find_by_name(std::string name) override;
  Async<std::optional<McpServerRow>> find_by_id_any(std::string id) override;
  Async<std::optional<McpServerRow>> find_by_name_any(std::string name) override;
  Async<std::vector<McpServerRow>> list_by_ids_any(std::vector<std::string> ids) override;
  Async<McpServerRow> create(NewMcpServer server) override;
  Async<McpServerRow> update(std::string id, McpServerPatch patch) override;
  Async<void> delete_(std::string id) override;
  Async<std::vector<McpServerRow>> batch_upsert(std::vector<NewMcpServer> servers) override;
  Async<void> update_status(std::string id, std::string status, std::optional<std::int64_t> last_connected) override;
  Async<void> update_tools(std::string id, std::optional<std::string> tools) override;

 private:
  Database db_;
};

}  // namespace kalvex::db

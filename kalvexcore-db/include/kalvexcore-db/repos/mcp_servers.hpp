#pragma once
// Repository of MCP server records. Deletion is soft: a deleted row keeps
// its name (names are unique over all rows) and is seen only by the *_any
// reads and by update, which can revive it. The JSON columns are stored and
// returned byte for byte.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "kalvexcore-common/patch.hpp"
#include "kalvexcore-db/error.hpp"
#include "kalvexcore-db/models/agents.hpp"

namespace kalvex::db {

// Input of create and the element of batch_upsert.
struct NewMcpServer {
  std::string name;
  std::optional<std::string> description;
  std::string transport_type;    // "stdio", "sse" or "http"
  std::string transport_config;  // JSON object
  std::optional<std::string> tools;
  std::optional<std::string> original_json;
  bool enabled = false;
  bool builtin = false;
};

// A patch: an absent member keeps the stored value; the nullable columns are
// Patch members, which can also clear the column to NULL. Clearing
// deleted_at revives a row.
struct McpServerPatch {
  std::optional<std::string> name;
  Patch<std::string> description;
  std::optional<bool> enabled;
  std::optional<std::string> transport_type;
  std::optional<std::string> transport_config;
  Patch<std::string> tools;
  Patch<std::string> original_json;
  std::optional<bool> builtin;
  Patch<std::int64_t> deleted_at;
};

class IMcpServerRepository {
 public:
  template <class T>
  using Result = boost::asio::awaitable<std::expected<T, DbError>>;

  virtual ~IMcpServerRepository() = default;

  // Live rows, oldest first.
  virtual Result<std::vector<McpServerRow>> list() = 0;
  virtual Result<std::optional<McpServerRow>> find_by_id(std::string id) = 0;
  virtual Result<std::optional<McpServerRow>> find_by_name(std::string name) = 0;
  virtual Result<std::optional<McpServerRow>> find_by_id_any(std::string id) = 0;
  virtual Result<std::optional<McpServerRow>> find_by_name_any(std::string name) = 0;
  // The rows of the given ids in the order given (an id given twice yields
  // its row twice; unknown ids are skipped), deleted rows included.
  virtual Result<std::vector<McpServerRow>> list_by_ids_any(std::vector<std::string> ids) = 0;
  // Conflict "MCP server name '{}' already exists" when the name is taken,
  // also by a deleted row.
  virtual Result<McpServerRow> create(NewMcpServer server) = 0;
  // Changes a live or deleted row; NotFound when no row has the id.
  virtual Result<McpServerRow> update(std::string id, McpServerPatch patch) = 0;
  // Soft delete of a live row; NotFound when there is none.
  virtual Result<void> remove(std::string id) = 0;
  // Per input, in order and without a transaction: update the live row of
  // that name or create one. The first failure ends the batch (earlier
  // inputs stay written).
  virtual Result<std::vector<McpServerRow>> batch_upsert(std::vector<NewMcpServer> servers) = 0;
  // An absent last_connected keeps the stored one.
  virtual Result<void> update_status(std::string id, std::string status, std::optional<std::int64_t> last_connected) = 0;
  virtual Result<void> update_tools(std::string id, std::optional<std::string> tools) = 0;
};

}  // namespace kalvex::db

#pragma once
// McpConfigService: the server's own MCP server records, behind the
// "/api/mcp/servers" routes. Every create goes through upsert_server, so a
// create of a name a non-builtin row carries (live or deleted) overwrites
// that row under its id, and a builtin name is refused. No cache, no lock:
// each operation is a short run of repository calls.
//
//   McpConfigService service(std::make_shared<db::SqliteMcpServerRepository>(db));
//   auto created = co_await service.add_server(std::move(request));
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api-types/mcp.hpp"
#include "kalvexcore-db/repos/mcp_servers.hpp"
#include "kalvexcore-mcp/error.hpp"
#include "kalvexcore-mcp/types.hpp"

namespace kalvexcore_mcp {

// What upsert_server writes; the transport is already normalised.
struct McpServerWrite {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> original_json;
  McpServerTransport transport;
  bool builtin = false;
  bool enabled = false;
};

class McpConfigService {
 public:
  template <class T>
  using Result = boost::asio::awaitable<std::expected<T, McpError>>;
  using Response = kalvex::api::McpServerResponse;

  explicit McpConfigService(std::shared_ptr<kalvex::db::IMcpServerRepository> repo) : repo_(std::move(repo)) {}

  // Live records, oldest first; one unreadable row fails the whole list.
  Result<std::vector<Response>> list_servers() const;
  Result<Response> get_server(std::string id) const;
  // Stored disabled until toggled.
  Result<Response> add_server(kalvex::api::CreateMcpServerRequest request) const;
  // In request order, not atomic: a failing element ends the request and
  // the ones before it stay written. Builtin names are skipped.
  Result<std::vector<Response>> batch_import(kalvex::api::BatchImportMcpServersRequest request) const;
  // The name may only be repeated; "enabled" is not the edit's to change.
  Result<Response> edit_server(std::string id, kalvex::api::UpdateMcpServerRequest request) const;
  Result<Response> toggle_server(std::string id) const;
  // A soft delete: the name stays taken until a create revives the row.
  Result<void> delete_server(std::string id) const;
  Result<Response> upsert_server(McpServerWrite write) const;

  const std::shared_ptr<kalvex::db::IMcpServerRepository>& repository() const { return repo_; }

 private:
  std::shared_ptr<kalvex::db::IMcpServerRepository> repo_;
};

}  // namespace kalvexcore_mcp

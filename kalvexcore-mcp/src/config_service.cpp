#include "kalvexcore-mcp/config_service.hpp"

#include "kalvexcore-common/log.hpp"

namespace kalvexcore_mcp {

namespace api = kalvex::api;
using Response = McpConfigService::Response;

namespace {

constexpr std::string_view kConfigTarget = "kalvexcore_mcp::config_service";

std::expected<Response, McpError> respond(kalvex::db::McpServerRow row) {
  auto server = McpServer::from_row(std::move(row));
  if (!server) return std::unexpected(std::move(server.error()));
  return std::move(*server).into_response();
}

std::string reserved(const std::string& name) { return "Builtin MCP server name '" + name + "' is reserved"; }

}  // namespace

McpConfigService::Result<std::vector<Response>> McpConfigService::list_servers() const {
  auto rows = co_await repo_->list();
  if (!rows) co_return std::unexpected(McpError::database(rows.error()));
  std::vector<Response> out;
  out.reserve(rows->size());
  for (auto& row : *rows) {
    auto response = respond(std::move(row));
    if (!response) co_return std::unexpected(std::move(response.error()));
    out.push_back(std::move(*response));
  }
  co_return out;
}

McpConfigService::Result<Response> McpConfigService::get_server(std::string id) const {
  auto row = co_await repo_->find_by_id(id);
  if (!row) co_return std::unexpected(McpError::database(row.error()));
  if (!*row) co_return std::unexpected(McpError::not_found(std::move(id)));
  co_return respond(std::move(**row));
}

McpConfigService::Result<Response> McpConfigService::upsert_server(McpServerWrite write) const {
  auto config = transport::to_config_json(write.transport);
  if (!config) co_return std::unexpected(std::move(config.error()));
  std::string type(transport::type_name(write.transport));
  auto existing = co_await repo_->find_by_name_any(write.name);
  if (!existing) co_return std::unexpected(McpError::database(existing.error()));
  std::expected<kalvex::db::McpServerRow, kalvex::db::DbError> stored;
  if (*existing) {
    if ((*existing)->builtin) co_return std::unexpected(McpError::name_conflict(reserved(write.name)));
    // Overwrite the row of that name, live or deleted, under its id; its
    // tools and test status stay.
    kalvex::db::McpServerPatch patch;
    patch.description = kalvex::Patch<std::string>::replace_with(std::move(write.description));
    patch.original_json = kalvex::Patch<std::string>::replace_with(std::move(write.original_json));
    patch.transport_type = std::move(type);
    patch.transport_config = std::move(*config);
    patch.enabled = write.enabled;
    patch.builtin = write.builtin;
    patch.deleted_at = kalvex::Patch<std::int64_t>::clear();
    stored = co_await repo_->update((*existing)->id, std::move(patch));
  } else {
    kalvex::db::NewMcpServer server;
    server.name = std::move(write.name);
    server.description = std::move(write.description);
    server.transport_type = std::move(type);
    server.transport_config = std::move(*config);
    server.original_json = std::move(write.original_json);
    server.enabled = write.enabled;
    server.builtin = write.builtin;
    stored = co_await repo_->create(std::move(server));
  }
  if (!stored) co_return std::unexpected(McpError::database(stored.error()));
  co_return respond(std::move(*stored));
}

McpConfigService::Result<Response> McpConfigService::add_server(api::CreateMcpServerRequest request) const {
  auto transport = normalize_transport(std::move(request.transport));
  if (!transport) co_return std::unexpected(std::move(transport.error()));
  McpServerWrite write{std::move(request.name), std::move(request.description), std::move(request.original_json),
                       std::move(*transport), request.builtin, false};
  co_return co_await upsert_server(std::move(write));
}

McpConfigService::Result<std::vector<Response>> McpConfigService::batch_import(
    api::BatchImportMcpServersRequest request) const {
  const std::size_t requested = request.servers.size();
  std::size_t skipped = 0;
  std::vector<Response> out;
  for (auto& element : request.servers) {
    auto existing = co_await repo_->find_by_name_any(element.name);
    if (!existing) co_return std::unexpected(McpError::database(existing.error()));
    if (*existing && (*existing)->builtin) {
      ++skipped;
      kalvex::log::warn(kConfigTarget, "skipping batch import for builtin MCP name", {{"name", element.name}});
      continue;
    }
    auto transport = normalize_transport(std::move(element.transport));
    if (!transport) co_return std::unexpected(std::move(transport.error()));
    McpServerWrite write{std::move(element.name), std::move(element.description), std::move(element.original_json),
                         std::move(*transport), element.builtin, element.enabled.value_or(false)};
    auto stored = co_await upsert_server(std::move(write));
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    out.push_back(std::move(*stored));
  }
  std::size_t enabled = 0;
  for (const auto& r : out) enabled += r.enabled ? 1 : 0;
  kalvex::log::info(kConfigTarget, "batch imported MCP servers",
                    {{"requested_count", requested},
                     {"imported_count", out.size()},
                     {"skipped_reserved_count", skipped},
                     {"enabled_count", enabled}});
  co_return out;
}

McpConfigService::Result<Response> McpConfigService::edit_server(std::string id,
                                                                 api::UpdateMcpServerRequest request) const {
  auto found = co_await repo_->find_by_id(id);
  if (!found) co_return std::unexpected(McpError::database(found.error()));
  if (!*found) co_return std::unexpected(McpError::not_found(std::move(id)));
  const kalvex::db::McpServerRow& current = **found;
  kalvex::db::McpServerPatch patch;
  if (request.name) {
    if (*request.name != current.name)
      co_return std::unexpected(McpError::invalid_edit("MCP server name cannot be changed during edit; keep '" +
                                                       current.name + "'"));
    auto holder = co_await repo_->find_by_name_any(*request.name);
    if (!holder) co_return std::unexpected(McpError::database(holder.error()));
    if (*holder && (*holder)->id != id)
      co_return std::unexpected(
          McpError::name_conflict((*holder)->builtin ? reserved(*request.name) : *request.name));
    patch.name = std::move(*request.name);
  }
  if (request.transport) {
    auto transport = normalize_transport(std::move(*request.transport));
    if (!transport) co_return std::unexpected(std::move(transport.error()));
    auto config = transport::to_config_json(*transport);
    if (!config) co_return std::unexpected(std::move(config.error()));
    patch.transport_type = std::string(transport::type_name(*transport));
    patch.transport_config = std::move(*config);
  }
  patch.description = std::move(request.description);
  patch.original_json = std::move(request.original_json);
  patch.builtin = request.builtin;
  auto stored = co_await repo_->update(std::move(id), std::move(patch));
  if (!stored) co_return std::unexpected(McpError::database(stored.error()));
  co_return respond(std::move(*stored));
}

McpConfigService::Result<Response> McpConfigService::toggle_server(std::string id) const {
  auto found = co_await repo_->find_by_id(id);
  if (!found) co_return std::unexpected(McpError::database(found.error()));
  if (!*found) co_return std::unexpected(McpError::not_found(std::move(id)));
  kalvex::db::McpServerPatch patch;
  patch.enabled = !(*found)->enabled;
  auto stored = co_await repo_->update(std::move(id), std::move(patch));
  if (!stored) co_return std::unexpected(McpError::database(stored.error()));
  co_return respond(std::move(*stored));
}

McpConfigService::Result<void> McpConfigService::delete_server(std::string id) const {
  auto found = co_await repo_->find_by_id(id);
  if (!found) co_return std::unexpected(McpError::database(found.error()));
  if (!*found) co_return std::unexpected(McpError::not_found(std::move(id)));
  auto removed = co_await repo_->remove(std::move(id));
  if (!removed) co_return std::unexpected(McpError::database(removed.error()));
  co_return std::expected<void, McpError>{};
}

}  // namespace kalvexcore_mcp

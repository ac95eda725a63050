#pragma once
// McpError: the one error of MCP server management. Records, transports, the
// agent adapters, the sync service and the routes all fail with it; only the
// HTTP edge turns it into an ApiError.
//
//   if (!row) co_return std::unexpected(McpError::database(row.error()));
//   log::warn(target, "...", {{"error", error.to_string()}});  // "Agent operation failed: ..."
//   return Response::from(error.to_api_error().into_response());
#include <string>

#include "kalvexcore-common/error.hpp"
#include "kalvexcore-db/error.hpp"

namespace kalvexcore_mcp {

class McpError {
 public:
  enum class Kind {
    NotFound,
    NameConflict,
    InvalidEdit,
    InvalidTransport,
    AgentNotInstalled,
    AgentOperation,
    ConnectionTest,
    OAuth,
    Database,
    Json,
  };

  McpError(Kind kind, std::string text, bool caller_fault = false)
      : kind_(kind), text_(std::move(text)), caller_fault_(caller_fault) {}
  static McpError not_found(std::string t) { return {Kind::NotFound, std::move(t)}; }
  static McpError name_conflict(std::string t) { return {Kind::NameConflict, std::move(t)}; }
  static McpError invalid_edit(std::string t) { return {Kind::InvalidEdit, std::move(t)}; }
  static McpError invalid_transport(std::string t) { return {Kind::InvalidTransport, std::move(t)}; }
  static McpError agent_not_installed(std::string t) { return {Kind::AgentNotInstalled, std::move(t)}; }
  static McpError agent_operation(std::string t) { return {Kind::AgentOperation, std::move(t)}; }
  static McpError connection_test(std::string t) { return {Kind::ConnectionTest, std::move(t)}; }
  static McpError oauth(std::string t) { return {Kind::OAuth, std::move(t)}; }
  // An OAuth failure of what the caller named, which it is told of: an
  // authorization server whose endpoints are no web addresses. BAD_REQUEST
  // with the display text instead of an internal error.
  static McpError oauth_invalid(std::string t) { return {Kind::OAuth, std::move(t), true}; }
  // Keeps the data layer's display text.
  static McpError database(const kalvex::db::DbError& e) { return {Kind::Database, e.message()}; }
  // `t` is the JSON reader's or writer's own message.
  static McpError json(std::string t) { return {Kind::Json, std::move(t)}; }

  Kind kind() const { return kind_; }
  // The carried text, without the display prefix.
  const std::string& text() const { return text_; }
  // The log form: "MCP server not found: …", …, the DbError's text alone
  // for Database, "JSON error: …".
  std::string to_string() const;
  // NOT_FOUND, CONFLICT and BAD_REQUEST keep the carried text for the
  // client; the rest are internal (or, for a connection test, a gateway
  // failure) and show the fixed public texts, but for oauth_invalid.
  kalvex::ApiError to_api_error() const;

  friend bool operator==(const McpError&, const McpError&) = default;

 private:
  Kind kind_;
  std::string text_;
  bool caller_fault_ = false;
};

}  // namespace kalvexcore_mcp

#include "kalvexcore-mcp/error.hpp"

namespace kalvexcore_mcp {

std::string McpError::to_string() const {
  switch (kind_) {
    case Kind::NotFound: return "MCP server not found: " + text_;
    case Kind::NameConflict: return "MCP server name conflict: " + text_;
    case Kind::InvalidEdit: return "Invalid MCP server edit: " + text_;
    case Kind::InvalidTransport: return "Invalid transport configuration: " + text_;
    case Kind::AgentNotInstalled: return "Agent CLI not installed: " + text_;
    case Kind::AgentOperation: return "Agent operation failed: " + text_;
    case Kind::ConnectionTest: return "Connection test failed: " + text_;
    case Kind::OAuth: return "OAuth error: " + text_;
    case Kind::Database: return text_;
    case Kind::Json: return "JSON error: " + text_;
  }
  return text_;
}

kalvex::ApiError McpError::to_api_error() const {
  using kalvex::ApiError;
  switch (kind_) {
    case Kind::NotFound: return ApiError::not_found(text_);
    case Kind::NameConflict: return ApiError::conflict(text_);
    case Kind::InvalidEdit:
    case Kind::InvalidTransport:
    case Kind::AgentNotInstalled: return ApiError::bad_request(text_);
    case Kind::AgentOperation: return ApiError::internal(text_);
    case Kind::ConnectionTest: return ApiError::bad_gateway(text_);
    case Kind::OAuth:
      if (caller_fault_) return ApiError::bad_request(to_string());
      return ApiError::internal(to_string());
    case Kind::Database:
    case Kind::Json: return ApiError::internal(to_string());
  }
  return ApiError::internal(to_string());
}

}  // namespace kalvexcore_mcp

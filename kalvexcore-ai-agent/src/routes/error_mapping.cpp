#include "kalvexcore-ai-agent/routes/error_mapping.hpp"

namespace kalvexcore_ai_agent::routes::error_mapping {

using kalvex::ApiError;
using AcpKind = protocol::AcpError::Kind;

std::string acp_error_public_message(const protocol::AcpError& error) {
  switch (error.kind()) {
    case AcpKind::SpawnFailed:
    case AcpKind::StartupCrash:
    case AcpKind::Disconnected: return "Engine process is unavailable.";
    case AcpKind::AuthRequired: return "Engine requires authentication.";
    case AcpKind::ProtocolParseError: return "Engine returned malformed protocol data.";
    case AcpKind::InvalidRequest: return "Engine rejected an invalid protocol request.";
    case AcpKind::SessionNotFound: return "Engine session was not found.";
    case AcpKind::ResourceNotFound: return "Engine resource was not found.";
    case AcpKind::MethodNotFound: return "Engine method is not supported.";
    case AcpKind::InvalidParams: return "Invalid ACP request parameters.";
    case AcpKind::AgentInternal: return "Engine internal error (code " + std::to_string(error.code()) + ")";
    case AcpKind::OtherProtocolError: return "Engine protocol error (code " + std::to_string(error.code()) + ")";
    case AcpKind::NotConnected: return "ACP protocol is not connected.";
    case AcpKind::InitTimeout: return "Engine initialization timed out.";
  }
  return {};
}

ApiError agent_error_to_api_error(AgentError error) {
  using K = AgentError::Kind;
  std::string text = error.text();
  switch (error.kind()) {
    case K::BadRequest: return ApiError::bad_request(std::move(text));
    case K::Unauthorized: return ApiError::unauthorized(std::move(text));
    case K::Forbidden: return ApiError::forbidden(std::move(text));
    case K::NotFound: return ApiError::not_found(std::move(text));
    case K::Conflict: return ApiError::conflict(std::move(text));
    case K::BadGateway: return ApiError::bad_gateway(std::move(text));
    case K::Timeout: return ApiError::timeout(std::move(text));
    case K::RateLimited: return ApiError::rate_limited();
    case K::ConversationArchived: return ApiError::conversation_archived(std::move(text));
    case K::WorkspacePathRuntimeUnavailable: return ApiError::workspace_path_runtime_unavailable(std::move(text));
    case K::Internal: return ApiError::internal(std::move(text));
    case K::Acp: break;
  }
  const auto& acp = *error.acp_error();
  switch (acp.kind()) {
    case AcpKind::AuthRequired: return ApiError::unauthorized("Engine requires authentication");
    case AcpKind::InvalidRequest:
    case AcpKind::MethodNotFound:
    case AcpKind::InvalidParams: return ApiError::bad_request(acp_error_public_message(acp));
    case AcpKind::SessionNotFound:
    case AcpKind::ResourceNotFound: return ApiError::not_found(acp_error_public_message(acp));
    default: return ApiError::bad_gateway(acp_error_public_message(acp));
  }
}

}  // namespace kalvexcore_ai_agent::routes::error_mapping

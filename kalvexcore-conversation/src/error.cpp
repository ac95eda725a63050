#include "kalvexcore-conversation/error.hpp"

namespace kalvexcore_conversation {

using kalvexcore_ai_agent::AgentError;
using Kind = ConversationError::Kind;

std::string_view to_string(ConversationError::Kind kind) {
  switch (kind) {
    case Kind::NotFound: return "NotFound";
    case Kind::MessageNotFound: return "MessageNotFound";
    case Kind::ArtifactNotFound: return "ArtifactNotFound";
    case Kind::ActiveAgentNotFound: return "ActiveAgentNotFound";
    case Kind::Archived: return "Archived";
    case Kind::BadRequest: return "BadRequest";
    case Kind::Busy: return "Busy";
    case Kind::Forbidden: return "Forbidden";
    case Kind::NotFoundReason: return "NotFoundReason";
    case Kind::Unauthorized: return "Unauthorized";
    case Kind::RateLimited: return "RateLimited";
    case Kind::BadGateway: return "BadGateway";
    case Kind::Timeout: return "Timeout";
    case Kind::ConfigConfirmationTimeout: return "ConfigConfirmationTimeout";
    case Kind::ConfigUpdateInProgress: return "ConfigUpdateInProgress";
    case Kind::TeamRuntimeRequired: return "TeamRuntimeRequired";
    case Kind::Unprocessable: return "Unprocessable";
    case Kind::Internal: return "Internal";
    case Kind::WorkspacePathUnavailable: return "WorkspacePathUnavailable";
    case Kind::WorkspacePathRuntimeUnavailable: return "WorkspacePathRuntimeUnavailable";
    case Kind::OpenClawGatewayUnreachable: return "OpenClawGatewayUnreachable";
    case Kind::Acp: return "Acp";
  }
  return "Internal";
}

ConversationError ConversationError::from_db(const kalvex::db::DbError& error) {
  using DbKind = kalvex::db::DbError::Kind;
  switch (error.kind()) {
    case DbKind::NotFound: return not_found_reason(error.detail());
    case DbKind::Conflict: return busy(error.detail());
    case DbKind::Query: return internal("Database error: " + error.detail());
    case DbKind::Migration: return internal("Migration error: " + error.detail());
    case DbKind::Init: return internal("Database init error: " + error.detail());
  }
  return internal(error.message());
}

ConversationError ConversationError::from_agent(const AgentError& error) {
  switch (error.kind()) {
    case AgentError::Kind::BadRequest: return bad_request(error.text());
    case AgentError::Kind::Unauthorized: return unauthorized(error.text());
    case AgentError::Kind::Forbidden: return forbidden(error.text());
    case AgentError::Kind::NotFound: return not_found_reason(error.text());
    case AgentError::Kind::Conflict: return busy(error.text());
    case AgentError::Kind::BadGateway: return bad_gateway(error.text());
    case AgentError::Kind::Timeout: return timeout(error.text());
    case AgentError::Kind::RateLimited: return rate_limited();
    case AgentError::Kind::ConversationArchived: return archived(std::string(), error.text());
    case AgentError::Kind::WorkspacePathRuntimeUnavailable: return workspace_path_runtime_unavailable(error.text());
    case AgentError::Kind::Internal: return internal(error.text());
    case AgentError::Kind::Acp:
      if (const auto* acp_error = error.acp_error()) return acp(*acp_error);
      return internal(error.to_string());
  }
  return internal(error.to_string());
}

std::string_view ConversationError::error_code() const {
  switch (kind_) {
    case Kind::NotFound:
    case Kind::MessageNotFound:
    case Kind::ArtifactNotFound:
    case Kind::ActiveAgentNotFound:
    case Kind::NotFoundReason: return "NOT_FOUND";
    case Kind::Archived: return "CONVERSATION_ARCHIVED";
    case Kind::BadRequest: return "BAD_REQUEST";
    case Kind::Busy: return "CONFLICT";
    case Kind::Forbidden: return "FORBIDDEN";
    case Kind::Unauthorized: return "UNAUTHORIZED";
    case Kind::RateLimited: return "RATE_LIMITED";
    case Kind::BadGateway: return "BAD_GATEWAY";
    case Kind::Timeout: return "TIMEOUT";
    case Kind::ConfigConfirmationTimeout: return "confirmation_timeout";
    case Kind::ConfigUpdateInProgress: return "config_update_in_progress";
    case Kind::TeamRuntimeRequired: return "TEAM_RUNTIME_REQUIRED";
    case Kind::Unprocessable: return "UNPROCESSABLE_ENTITY";
    case Kind::Internal:
    case Kind::Acp: return "INTERNAL_ERROR";
    case Kind::WorkspacePathUnavailable: return "WORKSPACE_PATH_UNAVAILABLE";
    case Kind::WorkspacePathRuntimeUnavailable: return "WORKSPACE_PATH_RUNTIME_UNAVAILABLE";
    case Kind::OpenClawGatewayUnreachable: return "USER_AGENT_OPENCLAW_GATEWAY_UNREACHABLE";
  }
  return "INTERNAL_ERROR";
}

std::string ConversationError::to_string() const {
  switch (kind_) {
    case Kind::NotFound: return "Conversation not found: " + message_;
    case Kind::MessageNotFound: return "Message not found: " + message_;
    case Kind::ArtifactNotFound: return "Artifact not found: " + message_;
    case Kind::ActiveAgentNotFound: return "Active agent not found for conversation: " + message_;
    case Kind::Archived: return "Conversation is archived: " + message_;
    case Kind::BadRequest: return "Bad request: " + message_;
    case Kind::Busy: return "Conversation is busy: " + message_;
    case Kind::Forbidden: return "Forbidden: " + message_;
    case Kind::NotFoundReason: return "Not found: " + message_;
    case Kind::Unauthorized: return "Unauthorized: " + message_;
    case Kind::RateLimited: return "Rate limited";
    case Kind::BadGateway: return "Bad gateway: " + message_;
    case Kind::Timeout: return "Request timeout: " + message_;
    case Kind::ConfigConfirmationTimeout: return "ACP config option confirmation timed out";
    case Kind::ConfigUpdateInProgress: return "ACP config update is already in progress";
    case Kind::TeamRuntimeRequired: return "Team runtime is required for conversation: " + message_;
    case Kind::Unprocessable: return "Unprocessable entity: " + message_;
    case Kind::Internal: return "Internal error: " + message_;
    case Kind::WorkspacePathUnavailable: return "Workspace path is unavailable: " + message_;
    case Kind::WorkspacePathRuntimeUnavailable: return "Workspace path is unavailable during execution: " + message_;
    case Kind::OpenClawGatewayUnreachable: return "OpenClaw Gateway is not reachable: " + message_;
    case Kind::Acp: {
      const auto* e = acp_error();
      return "ACP error: " + (e ? e->to_string() : std::string());
    }
  }
  return message_;
}

AgentError ConversationError::to_agent_error() const {
  constexpr std::string_view kTeamRuntime = "This conversation belongs to a team; use the team runtime session";
  switch (kind_) {
    case Kind::NotFound: return AgentError::not_found("Conversation " + message_ + " not found");
    case Kind::MessageNotFound: return AgentError::not_found("Message " + message_ + " not found");
    case Kind::ArtifactNotFound: return AgentError::not_found("Artifact " + message_ + " not found");
    case Kind::ActiveAgentNotFound: return AgentError::not_found("No active agent for this conversation");
    case Kind::Archived: return AgentError::conversation_archived(message_);
    case Kind::BadRequest:
    case Kind::Unprocessable: return AgentError::bad_request(message_);
    case Kind::Busy: return AgentError::conflict(message_);
    case Kind::Forbidden: return AgentError::forbidden(message_);
    case Kind::NotFoundReason: return AgentError::not_found(message_);
    case Kind::Unauthorized: return AgentError::unauthorized(message_);
    case Kind::RateLimited: return AgentError::rate_limited();
    case Kind::BadGateway:
    case Kind::OpenClawGatewayUnreachable: return AgentError::bad_gateway(message_);
    case Kind::Timeout: return AgentError::timeout(message_);
    case Kind::ConfigConfirmationTimeout: return AgentError::timeout("ACP config option confirmation timed out");
    case Kind::ConfigUpdateInProgress: return AgentError::conflict("ACP config update is already in progress");
    case Kind::TeamRuntimeRequired: return AgentError::conflict(std::string(kTeamRuntime));
    case Kind::Internal: return AgentError::internal(message_);
    case Kind::WorkspacePathUnavailable: return AgentError::bad_request("Workspace path is unavailable: " + message_);
    case Kind::WorkspacePathRuntimeUnavailable: return AgentError::workspace_path_runtime_unavailable(message_);
    case Kind::Acp: {
      const auto* e = acp_error();
      return AgentError::bad_gateway(e ? e->to_string() : std::string());
    }
  }
  return AgentError::internal(message_);
}

}  // namespace kalvexcore_conversation

#include "kalvexcore-conversation/error.hpp"

#include "kalvexcore-common/error.hpp"
#include "kalvexcore-db/error.hpp"

namespace kalvexcore_conversation {

using AgentError = kalvexcore_ai_agent::AgentError;

ConversationError ConversationError::config_confirmation_timeout(std::string conversation_id, std::string option_id,
                                                                 std::string requested,
                                                                 std::optional<std::string> last_observed) {
  ConversationError e(Kind::ConfigConfirmationTimeout, std::move(conversation_id), {});
  e.option_id_ = std::move(option_id);
  e.requested_ = std::move(requested);
  e.last_observed_ = std::move(last_observed);
  return e;
}

ConversationError ConversationError::config_update_in_progress(std::string conversation_id, std::string option_id,
                                                               std::string requested) {
  ConversationError e(Kind::ConfigUpdateInProgress, std::move(conversation_id), {});
  e.option_id_ = std::move(option_id);
  e.requested_ = std::move(requested);
  return e;
}

ConversationError ConversationError::team_runtime_required(std::string conversation_id, std::string team_id) {
  ConversationError e(Kind::TeamRuntimeRequired, std::move(conversation_id), {});
  e.option_id_ = std::move(team_id);
  return e;
}

ConversationError ConversationError::acp(kalvexcore_ai_agent::protocol::AcpError error) {
  ConversationError e(Kind::Acp, {}, {});
  e.acp_ = std::move(error);
  return e;
}

ConversationError ConversationError::from(const kalvex::db::DbError& error) {
  using K = kalvex::db::DbError::Kind;
  switch (error.kind()) {
    case K::Query: return internal("Database error: " + error.detail());
    case K::Migration: return internal("Migration error: " + error.detail());
    case K::NotFound: return not_found_reason(error.detail());
    case K::Conflict: return busy(error.detail());
    case K::Init: return internal("Database init error: " + error.detail());
  }
  return internal(error.message());
}

ConversationError ConversationError::from(const AgentError& error) {
  using K = AgentError::Kind;
  switch (error.kind()) {
    case K::BadRequest: return bad_request(error.text());
    case K::Unauthorized: return unauthorized(error.text());
    case K::Forbidden: return forbidden(error.text());
    case K::NotFound: return not_found_reason(error.text());
    case K::Conflict: return busy(error.text());
    case K::BadGateway: return bad_gateway(error.text());
    case K::Timeout: return timeout(error.text());
    case K::RateLimited: return rate_limited();
    case K::ConversationArchived: return archived({}, error.text());
    case K::WorkspacePathRuntimeUnavailable: return workspace_path_runtime_unavailable(error.text());
    case K::Internal: return internal(error.text());
    case K::Acp: return acp(*error.acp_error());
  }
  return internal(error.to_string());
}

std::string ConversationError::to_string() const {
  switch (kind_) {
    case Kind::NotFound: return "Conversation not found: " + id_;
    case Kind::MessageNotFound: return "Message not found: " + id_;
    case Kind::ArtifactNotFound: return "Artifact not found: " + id_;
    case Kind::ActiveAgentNotFound: return "Active agent not found for conversation: " + id_;
    case Kind::Archived: return "Conversation is archived: " + reason_;
    case Kind::BadRequest: return "Bad request: " + reason_;
    case Kind::Busy: return "Conversation is busy: " + reason_;
    case Kind::Forbidden: return "Forbidden: " + reason_;
    case Kind::NotFoundReason: return "Not found: " + reason_;
    case Kind::Unauthorized: return "Unauthorized: " + reason_;
    case Kind::RateLimited: return "Rate limited";
    case Kind::BadGateway: return "Bad gateway: " + reason_;
    case Kind::Timeout: return "Request timeout: " + reason_;
    case Kind::ConfigConfirmationTimeout: return "ACP config option confirmation timed out";
    case Kind::ConfigUpdateInProgress: return "ACP config update is already in progress";
    case Kind::TeamRuntimeRequired: return "Team runtime is required for conversation: " + id_;
    case Kind::Unprocessable: return "Unprocessable entity: " + reason_;
    case Kind::Internal: return "Internal error: " + reason_;
    case Kind::WorkspacePathUnavailable: return "Workspace path is unavailable: " + id_;
    case Kind::WorkspacePathRuntimeUnavailable: return "Workspace path is unavailable during execution: " + id_;
    case Kind::OpenClawGatewayUnreachable: return "OpenClaw Gateway is not reachable: " + reason_;
    case Kind::Acp: return "ACP error: " + acp_->to_string();
  }
  return reason_;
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

AgentError ConversationError::to_agent_error() const {
  switch (kind_) {
    case Kind::NotFound: return AgentError::not_found("Conversation " + id_ + " not found");
    case Kind::MessageNotFound: return AgentError::not_found("Message " + id_ + " not found");
    case Kind::ArtifactNotFound: return AgentError::not_found("Artifact " + id_ + " not found");
    case Kind::ActiveAgentNotFound: return AgentError::not_found("No active agent for this conversation");
    case Kind::Archived: return AgentError::conversation_archived(reason_);
    case Kind::BadRequest:
    case Kind::Unprocessable: return AgentError::bad_request(reason_);
    case Kind::Busy: return AgentError::conflict(reason_);
    case Kind::Forbidden: return AgentError::forbidden(reason_);
    case Kind::NotFoundReason: return AgentError::not_found(reason_);
    case Kind::Unauthorized: return AgentError::unauthorized(reason_);
    case Kind::RateLimited: return AgentError::rate_limited();
    case Kind::BadGateway:
    case Kind::OpenClawGatewayUnreachable: return AgentError::bad_gateway(reason_);
    case Kind::Timeout: return AgentError::timeout(reason_);
    case Kind::ConfigConfirmationTimeout: return AgentError::timeout("ACP config option confirmation timed out");
    case Kind::ConfigUpdateInProgress: return AgentError::conflict("ACP config update is already in progress");
    case Kind::TeamRuntimeRequired:
      return AgentError::conflict("This conversation belongs to a team; use the team runtime session");
    case Kind::Internal: return AgentError::internal(reason_);
    case Kind::WorkspacePathUnavailable: return AgentError::bad_request("Workspace path is unavailable: " + id_);
    case Kind::WorkspacePathRuntimeUnavailable: return AgentError::workspace_path_runtime_unavailable(id_);
    case Kind::Acp: return AgentError::bad_gateway(acp_->to_string());
  }
  return AgentError::internal(to_string());
}

std::string_view to_string(ConversationError::Kind kind) {
  using K = ConversationError::Kind;
  switch (kind) {
    case K::NotFound: return "NotFound";
    case K::MessageNotFound: return "MessageNotFound";
    case K::ArtifactNotFound: return "ArtifactNotFound";
    case K::ActiveAgentNotFound: return "ActiveAgentNotFound";
    case K::Archived: return "Archived";
    case K::BadRequest: return "BadRequest";
    case K::Busy: return "Busy";
    case K::Forbidden: return "Forbidden";
    case K::NotFoundReason: return "NotFoundReason";
    case K::Unauthorized: return "Unauthorized";
    case K::RateLimited: return "RateLimited";
    case K::BadGateway: return "BadGateway";
    case K::Timeout: return "Timeout";
    case K::ConfigConfirmationTimeout: return "ConfigConfirmationTimeout";
    case K::ConfigUpdateInProgress: return "ConfigUpdateInProgress";
    case K::TeamRuntimeRequired: return "TeamRuntimeRequired";
    case K::Unprocessable: return "Unprocessable";
    case K::Internal: return "Internal";
    case K::WorkspacePathUnavailable: return "WorkspacePathUnavailable";
    case K::WorkspacePathRuntimeUnavailable: return "WorkspacePathRuntimeUnavailable";
    case K::OpenClawGatewayUnreachable: return "OpenClawGatewayUnreachable";
    case K::Acp: return "Acp";
  }
  return "Internal";
}

kalvex::ApiError ConversationError::to_api_error() const {
  using kalvex::ApiError;
  using kalvex::json;
  switch (kind_) {
    case Kind::NotFound: return ApiError::not_found("Conversation " + id_ + " not found");
    case Kind::MessageNotFound: return ApiError::not_found("Message " + id_ + " not found");
    case Kind::ArtifactNotFound: return ApiError::not_found("Artifact " + id_ + " not found");
    case Kind::ActiveAgentNotFound: return ApiError::not_found("No active agent for this conversation");
    case Kind::Archived: return ApiError::conversation_archived(reason_);
    case Kind::BadRequest: return ApiError::bad_request(reason_);
    case Kind::Busy: return ApiError::conflict(reason_);
    case Kind::Forbidden: return ApiError::forbidden(reason_);
    case Kind::NotFoundReason: return ApiError::not_found(reason_);
    case Kind::Unauthorized: return ApiError::unauthorized(reason_);
    case Kind::RateLimited: return ApiError::rate_limited();
    case Kind::BadGateway: return ApiError::bad_gateway(reason_);
    case Kind::Timeout: return ApiError::timeout(reason_);
    case Kind::ConfigConfirmationTimeout: {
      // json objects keep their keys sorted, so the details are written in order.
      json details = json::object();
      details["conversation_id"] = id_;
      details["option_id"] = option_id_;
      details["requested"] = requested_;
      details["last_observed"] = last_observed_ ? json(*last_observed_) : json(nullptr);
      return ApiError::custom("ACP runtime did not confirm the requested config option before timeout",
                              "confirmation_timeout", 504, std::move(details));
    }
    case Kind::ConfigUpdateInProgress: {
      json details = json::object();
      details["conversation_id"] = id_;
      details["option_id"] = option_id_;
      details["requested"] = requested_;
      return ApiError::custom("ACP config update is already in progress", "config_update_in_progress", 409,
                              std::move(details));
    }
    case Kind::TeamRuntimeRequired: {
      json details = json::object();
      details["conversation_id"] = id_;
      details["team_id"] = option_id_;
      return ApiError::custom("This conversation belongs to a team; use the team runtime session",
                              "TEAM_RUNTIME_REQUIRED", 409, std::move(details));
    }
    case Kind::Unprocessable: return ApiError::unprocessable(reason_);
    case Kind::Internal: return ApiError::internal(reason_);
    case Kind::WorkspacePathUnavailable: return ApiError::workspace_path_unavailable(id_);
    case Kind::WorkspacePathRuntimeUnavailable: return ApiError::workspace_path_runtime_unavailable(id_);
    case Kind::OpenClawGatewayUnreachable: {
      json details = json::object();
      details["backend"] = "openclaw";
      details["detail"] = reason_;
      details["error_kind"] = "openclaw_gateway_unreachable";
      details["port"] = 18789;
      return ApiError::custom("OpenClaw Gateway is not reachable", "USER_AGENT_OPENCLAW_GATEWAY_UNREACHABLE", 502,
                              std::move(details));
    }
    case Kind::Acp: return ApiError::bad_gateway("Engine protocol error");
  }
  return ApiError::internal(reason_);
}

}  // namespace kalvexcore_conversation

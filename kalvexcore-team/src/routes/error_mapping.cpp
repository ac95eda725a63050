#include "kalvexcore-auth/routes.hpp"
#include "kalvexcore-team/error.hpp"
#include "kalvexcore-team/routes.hpp"

namespace kalvexcore_team::routes {

kalvex::ApiError team_error_to_api_error(const TeamError& error) {
  using K = TeamError::Kind;
  const std::string& text = error.text();
  switch (error.kind()) {
    case K::TeamNotFound:
    case K::AgentNotFound:
    case K::TaskNotFound:
    case K::SessionNotFound: return kalvex::ApiError::not_found(text);
    case K::InvalidRequest: {
      if (auto classified = error::classify_public_error(text)) {
        return kalvex::ApiError::custom(text, classified->code, 400, classified->details);
      }
      return kalvex::ApiError::bad_request(text);
    }
    // The client sees "Forbidden."; the log keeps which team it was.
    case K::LeaderOnly:
    case K::Forbidden: return kalvex::ApiError::forbidden(error.message());
    case K::BlockedTaskNotFound:
    case K::BackendNotAllowed: return kalvex::ApiError::bad_request(text);
    case K::AgentNameTaken: return kalvex::ApiError::bad_request("Assistant name already taken: " + text);
    case K::AgentRuntimeNotReady:
      return kalvex::ApiError::custom("Team agent runtime is not ready for conversation: " + text,
                                      "TEAM_RUNTIME_NOT_READY", 409, kalvex::json{{"conversation_id", text}});
    case K::MemberRuntimeFailed: {
      const TeamError::MemberRuntimeFailure failure = error.member_runtime().value_or(TeamError::MemberRuntimeFailure{});
      return kalvex::ApiError::custom("A team member runtime failed to start", "TEAM_MEMBER_RUNTIME_FAILED", 409,
                                      kalvex::json{{"team_id", failure.team_id},
                                                   {"slot_id", failure.slot_id},
                                                   {"conversation_id", failure.conversation_id},
                                                   {"reason", failure.reason}});
    }
    case K::WorkspaceUnavailable: return kalvex::ApiError::workspace_path_unavailable(text);
    case K::WorkspaceUnavailableDuringExecution: return kalvex::ApiError::workspace_path_runtime_unavailable(text);
    case K::Database:
      if (error.db_error()) return kalvex::auth::db_error_to_api_error(*error.db_error());
      return kalvex::ApiError::internal(error.message());
    case K::Json: return kalvex::ApiError::internal(error.message());
  }
  return kalvex::ApiError::internal(error.message());
}

}  // namespace kalvexcore_team::routes

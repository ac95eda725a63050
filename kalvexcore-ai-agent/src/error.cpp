#include "kalvexcore-ai-agent/error.hpp"

namespace kalvexcore_ai_agent {

std::string AgentError::to_string() const {
  switch (kind_) {
    case Kind::BadRequest: return "Bad request: " + text_;
    case Kind::Unauthorized: return "Unauthorized: " + text_;
    case Kind::Forbidden: return "Forbidden: " + text_;
    case Kind::NotFound: return "Not found: " + text_;
    case Kind::Conflict: return "Conflict: " + text_;
    case Kind::BadGateway: return "Bad gateway: " + text_;
    case Kind::Timeout: return "Timeout: " + text_;
    case Kind::RateLimited: return "Rate limited";
    case Kind::ConversationArchived: return "Conversation archived: " + text_;
    case Kind::WorkspacePathRuntimeUnavailable: return "Workspace path is unavailable during execution: " + text_;
    case Kind::Internal: return "Internal error: " + text_;
    case Kind::Acp: return acp_error()->to_string();
  }
  return {};
}

std::string AgentError::public_message() const {
  switch (kind_) {
    case Kind::RateLimited: return "Rate limited";
    case Kind::Acp: return acp_error()->to_string();
    default: return text_;
  }
}

}  // namespace kalvexcore_ai_agent

#include "kalvexcore-conversation/error.hpp"

namespace kalvexcore_conversation {

std::string_view to_string(ConversationError::Kind kind) {
  switch (kind) {
    case ConversationError::Kind::Busy: return "Busy";
    case ConversationError::Kind::Internal: return "Internal";
    case ConversationError::Kind::BadRequest: return "BadRequest";
    case ConversationError::Kind::NotFoundReason: return "NotFoundReason";
    case ConversationError::Kind::WorkspacePathUnavailable: return "WorkspacePathUnavailable";
  }
  return "Internal";
}

ConversationError ConversationError::from_db(const kalvex::db::DbError& error) {
  switch (error.kind()) {
    case kalvex::db::DbError::Kind::NotFound: return not_found_reason(error.message());
    case kalvex::db::DbError::Kind::Conflict: return busy(error.message());
    default: return internal(error.message());
  }
}

}  // namespace kalvexcore_conversation

#include "kalvexcore-assistant/error.hpp"

namespace kalvexcore_assistant {

AssistantError AssistantError::from_db(const kalvex::db::DbError& e) {
  using K = kalvex::db::DbError::Kind;
  switch (e.kind()) {
    case K::NotFound:
      return not_found(e.detail());
    case K::Conflict:
      return conflict(e.detail());
    case K::Query:
    case K::Migration:
    case K::Init:
      break;
  }
  return internal(e.message());
}

std::string AssistantError::to_string() const {
  const char* prefix = "Internal error: ";
  switch (kind_) {
    case Kind::NotFound: prefix = "Not found: "; break;
    case Kind::BadRequest: prefix = "Bad request: "; break;
    case Kind::Forbidden: prefix = "Forbidden: "; break;
    case Kind::Conflict: prefix = "Conflict: "; break;
    case Kind::Internal: break;
  }
  return prefix + message_;
}

}  // namespace kalvexcore_assistant

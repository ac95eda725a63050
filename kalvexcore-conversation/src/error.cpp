#include "kalvexcore-conversation/error.hpp"

namespace kalvexcore_conversation {

std::string_view to_string(ConversationError::Kind kind) {
  return kind == ConversationError::Kind::Busy ? "Busy" : "Internal";
}

}  // namespace kalvexcore_conversation

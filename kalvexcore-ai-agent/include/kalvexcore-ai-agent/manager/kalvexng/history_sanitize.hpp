#pragma once
// Clean-up of a saved engine session before it is resumed: tool calls without
// a name (and the results answering them) and assistant turns made only of
// calls that never got a result would be refused by the provider, so they are
// dropped. Linear in the size of the history; any thread.
#include <cstddef>
#include <string>
#include <unordered_set>
#include <vector>

#include "kalvex-types/message.hpp"

namespace kalvexcore_ai_agent::manager::kalvexng::history_sanitize {

// Changes `messages` in place, keeping the order of what stays; returns how
// many messages were removed.
std::size_t sanitize_session_messages(std::vector<kalvex_types::Message>& messages);

// An assistant message with at least one unanswered tool call and no visible
// text.
bool is_orphaned_assistant_tool_call(const kalvex_types::Message& message,
                                     const std::unordered_set<std::string>& answered_ids);

}  // namespace kalvexcore_ai_agent::manager::kalvexng::history_sanitize

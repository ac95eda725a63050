#pragma once
// The workspace a create request names, checked before anything is made.
#include <expected>
#include <string>

#include "kalvexcore-conversation/error.hpp"

namespace kalvexcore_conversation {

// The text unchanged when it names a directory (links followed). Blank:
// BadRequest "Workspace directory is empty"; missing, not a directory or not
// accessible: WorkspacePathUnavailable with the path and the reason. Asks the
// file system, so call it from blocking work.
std::expected<std::string, ConversationError> normalize_workspace_path(const std::string& workspace);

}  // namespace kalvexcore_conversation

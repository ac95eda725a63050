#pragma once
// The user message of one built-in engine turn as engine content blocks.
#include <string>
#include <vector>

#include "kalvex-types/message.hpp"

namespace kalvexcore_ai_agent::kalvexng::content {

// The line that opens a trailing block listing the attached files.
inline constexpr const char* kFilesMarker = "[[MARNAX_FILES]]";

// No block, or one text block: the text without a trailing file block that
// lists exactly `files`, trimmed, followed by "[Attached files]" and the paths.
std::vector<kalvex_types::ContentBlock> build_content_blocks(const std::string& text,
                                                              const std::vector<std::string>& files);

}  // namespace kalvexcore_ai_agent::kalvexng::content

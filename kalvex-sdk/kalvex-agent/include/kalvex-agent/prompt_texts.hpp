#pragma once
// Fixed instruction texts of the engine.
#include <string>
#include <string_view>

namespace kalvex_agent {

// The summary instruction of a compaction: four blocks, one blank line apart.
const std::string& compact_prompt_text();

// The plan-mode section appended to the system prompt while plan mode is on.
std::string_view plan_mode_note();

inline constexpr std::string_view kSummaryOpening = "This session is being continued from a previous conversation that ran out of context. The summary below covers the earlier portion of the conversation.\n\n";
inline constexpr std::string_view kSummaryClosing = "\n\nContinue the conversation from where it left off without asking the user any further questions. Resume directly — do not acknowledge the summary, do not recap what was happening, do not open with \"I'll continue\" or a similar phrase. Pick up the last task as if there was no break.";

}  // namespace kalvex_agent

#pragma once
// Dump files of what team members were told, written only when the server
// runs with prompt dumping: one per team tool list, one per wake prompt.
// Files are the owner's alone (0600); their names come from sanitize_segment.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "kalvexcore-common/json.hpp"
#include "kalvexcore-team/model.hpp"

namespace kalvexcore_team::prompt_dump {

struct NotWritten {};
struct DumpFailed {
  std::string message;
};
// Not written (no folder), the written file, or the I/O error.
using DumpResult = std::variant<NotWritten, std::filesystem::path, DumpFailed>;

struct ToolsListDump {
  std::string team_id;
  std::string caller_slot_id;
  TeammateRole caller_role = TeammateRole::Teammate;
  std::vector<kalvex::json> tools;
};

struct WakePromptDump {
  std::string team_id;
  std::string slot_id;
  std::string conversation_id;
  std::string prompt;
  std::uint64_t unread_count = 0;
  TeammateRole role = TeammateRole::Teammate;
  bool needs_role_prompt = false;
};

// At most 96 characters; ASCII letters, digits, "-", "." and "_" kept, any
// other character "_"; empty gives "none" (the agent dumps' own rule).
std::string sanitize_segment(std::string_view text);

// Blocking file I/O: call it on the blocking pool.
DumpResult dump_team_tools_list(const std::optional<std::filesystem::path>& folder, const ToolsListDump& dump);
DumpResult dump_team_wake_prompt(const std::optional<std::filesystem::path>& folder, const WakePromptDump& dump);

}  // namespace kalvexcore_team::prompt_dump

namespace kalvexcore_team::visibility {

// The text without its "[SYSTEM NOTE: …]" notes, trimmed.
std::string strip_system_notes(std::string_view text);

}  // namespace kalvexcore_team::visibility

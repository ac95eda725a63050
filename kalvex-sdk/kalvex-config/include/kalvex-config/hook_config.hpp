#pragma once
// The `hooks` table of the engine configuration: shell commands run around
// tool use. Only the records live here; the engine that matches and runs
// them is built on them.
//
//   [[hooks.pre_tool_use]]
//   name = "guard"
//   tool_match = ["Write", "Edit"]
//   command = "check ${TOOL_INPUT_FILE_PATH}"
#include <cstdint>
#include <string>
#include <vector>

#include "kalvexcore-common/record.hpp"

namespace kalvex_config {

inline constexpr std::uint64_t kDefaultHookTimeoutMs = 30000;

struct HookDef {
  std::string name;                     // required; one hook per name when lists merge
  std::vector<std::string> tool_match;  // globs on the tool name; empty matches every tool
  std::vector<std::string> file_match;  // globs on the input's "file_path"; empty: no condition
  std::string command;                  // required
  std::uint64_t timeout_ms = kDefaultHookTimeoutMs;
  friend bool operator==(const HookDef&, const HookDef&) = default;
};
KALVEX_RECORD(HookDef);

struct HooksConfig {
  std::vector<HookDef> pre_tool_use;
  std::vector<HookDef> post_tool_use;
  std::vector<HookDef> stop;
  friend bool operator==(const HooksConfig&, const HooksConfig&) = default;
};
KALVEX_RECORD(HooksConfig);

}  // namespace kalvex_config

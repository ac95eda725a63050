#pragma once
// A member conversation's team membership, read from the conversation's extra
// JSON, and the settings with which a member agent reaches its team's tool
// server through a standard-input/output bridge.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kalvexcore-common/record.hpp"

namespace kalvex::api {

// Written into the member conversation's extra under "team_mcp_stdio_config".
// `token` is a run-time secret of the live team session: never log it.
struct TeamMcpStdioConfig {
  std::string team_id;
  std::uint16_t port = 0;
  std::string token;
  std::string slot_id;
  std::string binary_path;
  friend bool operator==(const TeamMcpStdioConfig&, const TeamMcpStdioConfig&) = default;
};
KALVEX_RECORD(TeamMcpStdioConfig);

struct TeamMcpRuntimeConfig {
  TeamMcpStdioConfig stdio;
  friend bool operator==(const TeamMcpRuntimeConfig&, const TeamMcpRuntimeConfig&) = default;
};

// What a member's agent runtime is seeded with.
struct TeamRuntimeSeed {
  std::optional<std::string> backend;
  std::optional<std::string> session_mode;
  std::optional<std::string> current_model_id;
  friend bool operator==(const TeamRuntimeSeed&, const TeamRuntimeSeed&) = default;
};

struct TeamSessionBinding {
  std::string team_id;  // as stored, surrounding white space included; never blank
  std::optional<std::string> slot_id;
  std::optional<std::string> role;
  TeamRuntimeSeed runtime_seed;
  std::optional<TeamMcpRuntimeConfig> team_mcp;

  // No binding when the extra has no usable "teamId"; fails only when a
  // present, non-null "team_mcp_stdio_config" cannot be read.
  static std::expected<std::optional<TeamSessionBinding>, JsonReadError> from_extra_value(const json& extra);

  // The team id of an extra given as text, or nothing (text that is not JSON
  // included). A cheap test of team ownership that never fails.
  static std::optional<std::string> team_id_marker_from_extra_str(std::string_view extra);

  friend bool operator==(const TeamSessionBinding&, const TeamSessionBinding&) = default;
};

// The trimmed assistant id, or nothing for nothing and for blank text.
std::optional<std::string> normalize_assistant_id(const std::optional<std::string>& id);

}  // namespace kalvex::api

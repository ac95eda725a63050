#pragma once
// Records of the custom-agent routes under /api/agents: defining, switching
// and deleting user-defined agents, and the command and environment overrides
// of any agent.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api-types/agent_discovery.hpp"
#include "kalvexcore-common/record.hpp"

namespace kalvex::api {

struct CustomAgentAdvancedOverrides {
  std::optional<std::string> yolo_id;
  std::optional<std::vector<std::string>> native_skills_dirs;
  std::optional<BehaviorPolicy> behavior_policy;
  std::optional<std::string> description;
  friend bool operator==(const CustomAgentAdvancedOverrides&, const CustomAgentAdvancedOverrides&) = default;
};
KALVEX_RECORD(CustomAgentAdvancedOverrides);

// Body of creating or replacing a custom agent.
struct CustomAgentUpsertRequest {
  std::string name;
  std::string command;
  std::optional<std::string> icon;
  std::vector<std::string> args;   // absent reads as empty
  std::vector<AgentEnvEntry> env;  // absent reads as empty
  std::optional<CustomAgentAdvancedOverrides> advanced;
  friend bool operator==(const CustomAgentUpsertRequest&, const CustomAgentUpsertRequest&) = default;
};
KALVEX_RECORD(CustomAgentUpsertRequest);

struct SetEnabledRequest {
  bool enabled = false;
  friend bool operator==(const SetEnabledRequest&, const SetEnabledRequest&) = default;
};
KALVEX_RECORD(SetEnabledRequest);

struct SetAgentOverridesRequest {
  std::optional<std::string> command_override;
  std::optional<std::vector<AgentEnvEntry>> env_override;
  friend bool operator==(const SetAgentOverridesRequest&, const SetAgentOverridesRequest&) = default;
};
KALVEX_RECORD(SetAgentOverridesRequest);

struct AgentOverridesResponse {
  std::optional<std::string> command_override;
  std::vector<AgentEnvEntry> env_override;
  friend bool operator==(const AgentOverridesResponse&, const AgentOverridesResponse&) = default;
};
KALVEX_RECORD(AgentOverridesResponse);

struct DeleteCustomAgentResponse {
  bool deleted = false;
  friend bool operator==(const DeleteCustomAgentResponse&, const DeleteCustomAgentResponse&) = default;
};
KALVEX_RECORD(DeleteCustomAgentResponse);

}  // namespace kalvex::api

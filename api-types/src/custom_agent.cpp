#include "api-types/custom_agent.hpp"

namespace kalvex::api {

KALVEX_RECORD_FIELDS(CustomAgentAdvancedOverrides) {
  f.field(&R::yolo_id, "yolo_id");
  f.field(&R::native_skills_dirs, "native_skills_dirs");
  f.field(&R::behavior_policy, "behavior_policy");
  f.field(&R::description, "description");
}

KALVEX_RECORD_FIELDS(CustomAgentUpsertRequest) {
  f.field(&R::name, "name");
  f.field(&R::command, "command");
  f.field(&R::icon, "icon");
  f.field(&R::args, "args").optional();
  f.field(&R::env, "env").optional();
  f.field(&R::advanced, "advanced");
}

KALVEX_RECORD_FIELDS(SetEnabledRequest) { f.field(&R::enabled, "enabled"); }

KALVEX_RECORD_FIELDS(SetAgentOverridesRequest) {
  f.field(&R::command_override, "command_override");
  f.field(&R::env_override, "env_override");
}

KALVEX_RECORD_FIELDS(AgentOverridesResponse) {
  f.field(&R::command_override, "command_override");
  f.field(&R::env_override, "env_override");
}

KALVEX_RECORD_FIELDS(DeleteCustomAgentResponse) { f.field(&R::deleted, "deleted"); }

}  // namespace kalvex::api

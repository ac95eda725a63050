#include "kalvexcore-db/models/assistants.hpp"

#include "kalvexcore-db/connection.hpp"

namespace kalvex::db {

std::expected<AssistantDefinitionRow, DbError> AssistantDefinitionRow::from_row(const Row& row) {
  RowReader r(row);
  AssistantDefinitionRow v{
      .id = r.text("id"),
      .assistant_id = r.text("assistant_id"),
      .source = r.text("source"),
      .owner_type = r.text("owner_type"),
      .source_ref = r.opt_text("source_ref"),
      .name = r.text("name"),
      .name_i18n = r.text("name_i18n"),
      .description = r.opt_text("description"),
      .description_i18n = r.text("description_i18n"),
      .avatar_type = r.text("avatar_type"),
      .avatar_value = r.opt_text("avatar_value"),
      .agent_id = r.text("agent_id"),
      .rule_resource_type = r.text("rule_resource_type"),
      .rule_resource_ref = r.opt_text("rule_resource_ref"),
      .recommended_prompts = r.text("recommended_prompts"),
      .recommended_prompts_i18n = r.text("recommended_prompts_i18n"),
      .default_model_mode = r.text("default_model_mode"),
      .default_model_value = r.opt_text("default_model_value"),
      .default_permission_mode = r.text("default_permission_mode"),
      .default_permission_value = r.opt_text("default_permission_value"),
      .default_thought_level_mode = r.text("default_thought_level_mode"),
      .default_thought_level_value = r.opt_text("default_thought_level_value"),
      .default_skills_mode = r.text("default_skills_mode"),
      .default_skill_ids = r.text("default_skill_ids"),
      .custom_skill_names = r.text("custom_skill_names"),
      .default_disabled_builtin_skill_ids = r.text("default_disabled_builtin_skill_ids"),
      .default_mcps_mode = r.text("default_mcps_mode"),
      .default_mcp_ids = r.text("default_mcp_ids"),
      .created_at = r.i64("created_at"),
      .updated_at = r.i64("updated_at"),
      .deleted_at = r.opt_i64("deleted_at"),
  };
  return r.finish(std::move(v));
}

std::expected<AssistantOverlayRow, DbError> AssistantOverlayRow::from_row(const Row& row) {
  RowReader r(row);
  AssistantOverlayRow v{
      .assistant_definition_id = r.text("assistant_definition_id"),
      .enabled = r.flag("enabled"),
      .sort_order = r.i32("sort_order"),
      .agent_id_override = r.opt_text("agent_id_override"),
      .last_used_at = r.opt_i64("last_used_at"),
      .created_at = r.i64("created_at"),
      .updated_at = r.i64("updated_at"),
  };
  return r.finish(std::move(v));
}

std::expected<AssistantPreferenceRow, DbError> AssistantPreferenceRow::from_row(const Row& row) {
  RowReader r(row);
  AssistantPreferenceRow v{
      .assistant_definition_id = r.text("assistant_definition_id"),
      .last_model_id = r.opt_text("last_model_id"),
      .last_permission_value = r.opt_text("last_permission_value"),
      .last_thought_level_value = r.opt_text("last_thought_level_value"),
      .last_skill_ids = r.text("last_skill_ids"),
      .last_disabled_builtin_skill_ids = r.text("last_disabled_builtin_skill_ids"),
      .last_mcp_ids = r.text("last_mcp_ids"),
      .created_at = r.i64("created_at"),
      .updated_at = r.i64("updated_at"),
  };
  return r.finish(std::move(v));
}

std::expected<AssistantRow, DbError> AssistantRow::from_row(const Row& row) {
  RowReader r(row);
  AssistantRow v{
      .id = r.text("id"),
      .name = r.text("name"),
      .description = r.opt_text("description"),
      .avatar = r.opt_text("avatar"),
      .enabled_skills = r.opt_text("enabled_skills"),
      .custom_skill_names = r.opt_text("custom_skill_names"),
      .disabled_builtin_skills = r.opt_text("disabled_builtin_skills"),
      .prompts = r.opt_text("prompts"),
      .models = r.opt_text("models"),
      .name_i18n = r.opt_text("name_i18n"),
      .description_i18n = r.opt_text("description_i18n"),
      .prompts_i18n = r.opt_text("prompts_i18n"),
      .created_at = r.i64("created_at"),
      .updated_at = r.i64("updated_at"),
  };
  return r.finish(std::move(v));
}

std::expected<AssistantOverrideRow, DbError> AssistantOverrideRow::from_row(const Row& row) {
  RowReader r(row);
  AssistantOverrideRow v{
      .assistant_id = r.text("assistant_id"),
      .enabled = r.flag("enabled"),
      .sort_order = r.i32("sort_order"),
      .last_used_at = r.opt_i64("last_used_at"),
      .updated_at = r.i64("updated_at"),
  };
  return r.finish(std::move(v));
}

}  // namespace kalvex::db

#pragma once
// Row models of assistant_definitions, assistant_overlays,
// assistant_preferences and the legacy assistants and assistant_overrides.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "kalvexcore-db/error.hpp"

namespace kalvex::db {

// Declared only: the row models are usable without the SQLite headers.
class Row;

struct AssistantDefinitionRow {
  std::string id;
  std::string assistant_id;
  std::string source;
  std::string owner_type;
  std::optional<std::string> source_ref;
  std::string name;
  std::string name_i18n;  // JSON object
  std::optional<std::string> description;
  std::string description_i18n;  // JSON object
  std::string avatar_type;
  std::optional<std::string> avatar_value;
  std::string agent_id;
  std::string rule_resource_type;
  std::optional<std::string> rule_resource_ref;
  std::string recommended_prompts;       // JSON array
  std::string recommended_prompts_i18n;  // JSON object
  std::string default_model_mode;
  std::optional<std::string> default_model_value;
  std::string default_permission_mode;
  std::optional<std::string> default_permission_value;
  std::string default_thought_level_mode;
  std::optional<std::string> default_thought_level_value;
  std::string default_skills_mode;
  std::string default_skill_ids;                   // JSON array
  std::string custom_skill_names;                  // JSON array
  std::string default_disabled_builtin_skill_ids;  // JSON array
  std::string default_mcps_mode;
  std::string default_mcp_ids;  // JSON array
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> deleted_at;

  static std::expected<AssistantDefinitionRow, DbError> from_row(const Row& row);
  bool operator==(const AssistantDefinitionRow&) const = default;
};

struct AssistantOverlayRow {
  std::string assistant_definition_id;
  bool enabled = true;
  std::int32_t sort_order = 0;
  std::optional<std::string> agent_id_override;
  std::optional<std::int64_t> last_used_at;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  static std::expected<AssistantOverlayRow, DbError> from_row(const Row& row);
  bool operator==(const AssistantOverlayRow&) const = default;
};

struct AssistantPreferenceRow {
  std::string assistant_definition_id;
  std::optional<std::string> last_model_id;
  std::optional<std::string> last_permission_value;
  std::optional<std::string> last_thought_level_value;
  std::string last_skill_ids;                   // JSON array
  std::string last_disabled_builtin_skill_ids;  // JSON array
  std::string last_mcp_ids;                     // JSON array
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  static std::expected<AssistantPreferenceRow, DbError> from_row(const Row& row);
  bool operator==(const AssistantPreferenceRow&) const = default;
};

struct AssistantRow {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> avatar;
  std::optional<std::string> enabled_skills;
  std::optional<std::string> custom_skill_names;
  std::optional<std::string> disabled_builtin_skills;
  std::optional<std::string> prompts;
  std::optional<std::string> models;
  std::optional<std::string> name_i18n;
  std::optional<std::string> description_i18n;
  std::optional<std::string> prompts_i18n;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  static std::expected<AssistantRow, DbError> from_row(const Row& row);
  bool operator==(const AssistantRow&) const = default;
};

struct AssistantOverrideRow {
  std::string assistant_id;
  bool enabled = true;
  std::int32_t sort_order = 0;
  std::optional<std::int64_t> last_used_at;
  std::int64_t updated_at = 0;

  static std::expected<AssistantOverrideRow, DbError> from_row(const Row& row);
  bool operator==(const AssistantOverrideRow&) const = default;
};

}  // namespace kalvex::db

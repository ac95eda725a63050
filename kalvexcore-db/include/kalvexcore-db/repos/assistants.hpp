#pragma once
// Repositories of the unified assistant storage: definitions (soft-deleted,
// never removed), the user's overlay per definition and the last choices
// made with each definition. JSON columns are opaque text: what a caller
// writes is what it reads back.
//
// Every operation is asynchronous and fails with a DbError; "row or nothing"
// results are optional, and no match is not an error.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "kalvexcore-db/error.hpp"
#include "kalvexcore-db/models/assistants.hpp"

namespace kalvex::db {

// Every content column of assistant_definitions (all but the three times).
// Columns with a table default start with that default; the rule type and
// the mode columns have none and are always named by the caller.
struct UpsertAssistantDefinitionParams {
  std::string id;
  std::string assistant_id;
  std::string source;      // "builtin", "user" or "generated"
  std::string owner_type;  // "system" or "user"
  std::optional<std::string> source_ref;
  std::string name;
  std::string name_i18n = "{}";
  std::optional<std::string> description;
  std::string description_i18n = "{}";
  std::string avatar_type = "none";
  std::optional<std::string> avatar_value;
  std::string agent_id;
  std::string rule_resource_type;
  std::optional<std::string> rule_resource_ref;
  std::string recommended_prompts = "[]";
  std::string recommended_prompts_i18n = "{}";
  std::string default_model_mode;
  std::optional<std::string> default_model_value;
  std::string default_permission_mode;
  std::optional<std::string> default_permission_value;
  std::string default_thought_level_mode = "auto";
  std::optional<std::string> default_thought_level_value;
  std::string default_skills_mode;
  std::string default_skill_ids = "[]";
  std::string custom_skill_names = "[]";
  std::string default_disabled_builtin_skill_ids = "[]";
  std::string default_mcps_mode;
  std::string default_mcp_ids = "[]";
};

struct UpsertAssistantOverlayParams {
  std::string assistant_definition_id;
  bool enabled = true;
  std::int32_t sort_order = 0;
  std::optional<std::string> agent_id_override;  // absent stores NULL
  std::optional<std::int64_t> last_used_at;      // absent stores NULL
};

struct UpsertAssistantPreferenceParams {
  std::string assistant_definition_id;
  std::optional<std::string> last_model_id;
  std::optional<std::string> last_permission_value;
  std::optional<std::string> last_thought_level_value;
  std::string last_skill_ids = "[]";
  std::string last_disabled_builtin_skill_ids = "[]";
  std::string last_mcp_ids = "[]";
};

class IAssistantDefinitionRepository {
 public:
  template <class T>
  using Result = boost::asio::awaitable<std::expected<T, DbError>>;

  virtual ~IAssistantDefinitionRepository() = default;

  // Live definitions, most recently updated first.
  virtual Result<std::vector<AssistantDefinitionRow>> list() = 0;
  // Soft-deleted ones too, most recently updated first.
  virtual Result<std::vector<AssistantDefinitionRow>> list_including_deleted() = 0;
  virtual Result<std::optional<AssistantDefinitionRow>> get_by_assistant_id(std::string assistant_id) = 0;
  virtual Result<std::optional<AssistantDefinitionRow>> get_by_assistant_id_including_deleted(
      std::string assistant_id) = 0;
  virtual Result<std::optional<AssistantDefinitionRow>> get_by_id(std::string id) = 0;
  virtual Result<std::optional<AssistantDefinitionRow>> get_by_source_ref(std::string source,
                                                                         std::string source_ref) = 0;
  virtual Result<std::optional<AssistantDefinitionRow>> get_by_source_ref_including_deleted(std::string source,
                                                                                           std::string source_ref) = 0;
  // Inserts, or rewrites every content column of the row with this id; keeps
  // created_at and revives a soft-deleted row. Returns the live row.
  virtual Result<AssistantDefinitionRow> upsert(UpsertAssistantDefinitionParams params) = 0;
  // Each row in turn as `upsert` writes it; the rows written, in order. The
  // SQLite repository writes the whole batch in one transaction (one commit
  // for a whole catalogue, and nothing on a failure); this default is one
  // statement at a time, for test doubles.
  virtual Result<std::vector<AssistantDefinitionRow>> upsert_many(std::vector<UpsertAssistantDefinitionParams> rows) {
    std::vector<AssistantDefinitionRow> written;
    for (auto& params : rows) {
      auto stored = co_await upsert(std::move(params));
      if (!stored) co_return std::unexpected(std::move(stored.error()));
      written.push_back(std::move(*stored));
    }
    co_return written;
  }
  // Changes the avatar of the row with this id, deleted or not (a deleted row
  // stays deleted); nothing when no row has the id.
  virtual Result<std::optional<AssistantDefinitionRow>> update_avatar_fields_preserving_deleted(
      std::string id, std::string avatar_type, std::optional<std::string> avatar_value) = 0;
  // Marks the live row deleted; false when there is none (an already deleted
  // row keeps its first deletion time).
  virtual Result<bool> soft_delete(std::string id, std::int64_t deleted_at) = 0;
};

class IAssistantOverlayRepository {
 public:
  template <class T>
  using Result = boost::asio::awaitable<std::expected<T, DbError>>;

  virtual ~IAssistantOverlayRepository() = default;

  virtual Result<std::optional<AssistantOverlayRow>> get(std::string assistant_definition_id) = 0;
  // By sort_order, then updated_at, oldest first.
  virtual Result<std::vector<AssistantOverlayRow>> list() = 0;
  virtual Result<AssistantOverlayRow> upsert(UpsertAssistantOverlayParams params) = 0;
  virtual Result<bool> remove(std::string assistant_definition_id) = 0;
};

class IAssistantPreferenceRepository {
 public:
  template <class T>
  using Result = boost::asio::awaitable<std::expected<T, DbError>>;

  virtual ~IAssistantPreferenceRepository() = default;

  virtual Result<std::optional<AssistantPreferenceRow>> get(std::string assistant_definition_id) = 0;
  virtual Result<AssistantPreferenceRow> upsert(UpsertAssistantPreferenceParams params) = 0;
  virtual Result<bool> remove(std::string assistant_definition_id) = 0;
};

}  // namespace kalvex::db

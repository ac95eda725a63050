#pragma once
// SQLite implementations of the assistant definition, overlay and preference
// repositories. Each holds a copy of the shared Database handle and nothing
// else; every operation runs single statements in autocommit, but for the
// batch of definitions, which is one transaction.
#include "kalvexcore-db/database.hpp"
#include "kalvexcore-db/repos/assistants.hpp"

namespace kalvex::db {

class SqliteAssistantDefinitionRepository final : public IAssistantDefinitionRepository {
 public:
  explicit SqliteAssistantDefinitionRepository(Database db) : db_(std::move(db)) {}

  Result<std::vector<AssistantDefinitionRow>> list() override;
  Result<std::vector<AssistantDefinitionRow>> list_including_deleted() override;
  Result<std::optional<AssistantDefinitionRow>> get_by_assistant_id(std::string assistant_id) override;
  Result<std::optional<AssistantDefinitionRow>> get_by_assistant_id_including_deleted(std::string assistant_id) override;
  Result<std::optional<AssistantDefinitionRow>> get_by_id(std::string id) override;
  Result<std::optional<AssistantDefinitionRow>> get_by_source_ref(std::string source, std::string source_ref) override;
  Result<std::optional<AssistantDefinitionRow>> get_by_source_ref_including_deleted(std::string source,
                                                                                   std::string source_ref) override;
  Result<AssistantDefinitionRow> upsert(UpsertAssistantDefinitionParams params) override;
  Result<std::vector<AssistantDefinitionRow>> upsert_many(std::vector<UpsertAssistantDefinitionParams> rows) override;
  Result<std::optional<AssistantDefinitionRow>> update_avatar_fields_preserving_deleted(
      std::string id, std::string avatar_type, std::optional<std::string> avatar_value) override;
  Result<bool> soft_delete(std::string id, std::int64_t deleted_at) override;

 private:
  Database db_;
};

class SqliteAssistantOverlayRepository final : public IAssistantOverlayRepository {
 public:
  explicit SqliteAssistantOverlayRepository(Database db) : db_(std::move(db)) {}

  Result<std::optional<AssistantOverlayRow>> get(std::string assistant_definition_id) override;
  Result<std::vector<AssistantOverlayRow>> list() override;
  Result<AssistantOverlayRow> upsert(UpsertAssistantOverlayParams params) override;
  Result<bool> remove(std::string assistant_definition_id) override;

 private:
  Database db_;
};

class SqliteAssistantPreferenceRepository final : public IAssistantPreferenceRepository {
 public:
  explicit SqliteAssistantPreferenceRepository(Database db) : db_(std::move(db)) {}

  Result<std::optional<AssistantPreferenceRow>> get(std::string assistant_definition_id) override;
  Result<AssistantPreferenceRow> upsert(UpsertAssistantPreferenceParams params) override;
  Result<bool> remove(std::string assistant_definition_id) override;

 private:
  Database db_;
};

}  // namespace kalvex::db

#pragma once
// SQLite implementations of the assistant definition, overlay and preference
// repositories. Each holds a copy of the shared Database handle and nothing
// else; every operation runs single statements in autocommit.
#include "kalvexcore-db/database.hpp"
#include "kalvexcore-db/repos/assistants.hpp"

namespace kalvex::db {

class SqliteAssistantDefinitionRepository final : public IAssistantDefinitionRepository {
 public:
  explicit SqliteAssistantDefinitionRepository(Database db) : db_(std::move(db)) {}

  Async<std::vector<AssistantDefinitionRow>> list() override;
  Async<std::vector<AssistantDefinitionRow>> list_including_deleted() override;
  Async<std::optional<AssistantDefinitionRow>> get_by_assistant_id(std::string assistant_id) override;
  Async<std::optional<AssistantDefinitionRow>> get_by_assistant_id_including_deleted(std::string assistant_id) override;
  Async<std::optional<AssistantDefinitionRow>> get_by_id(std::string id) override;
  Async<std::optional<AssistantDefinitionRow>> get_by_source_ref(std::string source, std::string source_ref) override;
  Async<std::optional<AssistantDefinitionRow>> get_by_source_ref_including_deleted(std::string source,
                                                                                   std::string source_ref) override;
  Async<AssistantDefinitionRow> upsert(UpsertAssistantDefinitionParams params) override;
  Async<std::optional<AssistantDefinitionRow>> update_avatar_fields_preserving_deleted(
      std::string id, std::string avatar_type, std::optional<std::string> avatar_value) override;
  Async<bool> soft_delete(std::string id, std::int64_t deleted_at) override;

 private:
  Database db_;
};

class SqliteAssistantOverlayRepository final : public IAssistantOverlayRepository {
 public:
  explicit SqliteAssistantOverlayRepository(Database db) : db_(std::move(db)) {}

  Async<std::optional<AssistantOverlayRow>> get(std::string assistant_definition_id) override;
  Async<std::vector<AssistantOverlayRow>> list() override;
  Async<AssistantOverlayRow> upsert(UpsertAssistantOverlayParams params) override;
  Async<bool> delete_(std::string assistant_definition_id) override;

 private:
  Database db_;
};

class SqliteAssistantPreferenceRepository final : public IAssistantPreferenceRepository {
 public:
  explicit SqliteAssistantPreferenceRepository(Database db) : db_(std::move(db)) {}

  Async<std::optional<AssistantPreferenceRow>> get(std::string assistant_definition_id) override;
  Async<AssistantPreferenceRow> upsert(UpsertAssistantPreferenceParams params) override;
  Async<bool> delete_(std::string assistant_definition_id) override;

 private:
  Database db_;
};

}  // namespace kalvex::db

#pragma once
// SQLite implementations of the legacy assistant and override repositories.
#include "kalvexcore-db/database.hpp"
#include "kalvexcore-db/repos/legacy_assistants.hpp"

namespace kalvex::db {

class SqliteAssistantRepository final : public IAssistantRepository {
 public:
  explicit SqliteAssistantRepository(Database db) : db_(std::move(db)) {}

  Result<std::vector<AssistantRow>> list() override;
  Result<std::optional<AssistantRow>> get(std::string id) override;
  Result<AssistantRow> create(CreateAssistantParams params) override;
  Result<std::optional<AssistantRow>> update(std::string id, UpdateAssistantParams patch) override;
  Result<bool> remove(std::string id) override;
  Result<AssistantRow> upsert(CreateAssistantParams params) override;

 private:
  Database db_;
};

class SqliteAssistantOverrideRepository final : public IAssistantOverrideRepository {
 public:
  explicit SqliteAssistantOverrideRepository(Database db) : db_(std::move(db)) {}

  Result<std::optional<AssistantOverrideRow>> get(std::string assistant_id) override;
  Result<std::vector<AssistantOverrideRow>> get_all() override;
  Result<AssistantOverrideRow> upsert(UpsertAssistantOverrideParams params) override;
  Result<bool> remove(std::string assistant_id) override;
  Result<std::uint64_t> delete_orphans(std::vector<std::string> keep_ids) override;

 private:
  Database db_;
};

}  // namespace kalvex::db

#pragma once
// SQLite implementations of the legacy assistant and override repositories.
#include "kalvexcore-db/database.hpp"
#include "kalvexcore-db/repos/legacy_assistants.hpp"

namespace kalvex::db {

class SqliteAssistantRepository final : public IAssistantRepository {
 public:
  explicit SqliteAssistantRepository(Database db) : db_(std::move(db)) {}

  Async<std::vector<AssistantRow>> list() override;
  Async<std::optional<AssistantRow>> get(std::string id) override;
  Async<AssistantRow> create(CreateAssistantParams params) override;
  Async<std::optional<AssistantRow>> update(std::string id, UpdateAssistantParams patch) override;
  Async<bool> delete_(std::string id) override;
  Async<AssistantRow> upsert(CreateAssistantParams params) override;

 private:
  Database db_;
};

class SqliteAssistantOverrideRepository final : public IAssistantOverrideRepository {
 public:
  explicit SqliteAssistantOverrideRepository(Database db) : db_(std::move(db)) {}

  Async<std::optional<AssistantOverrideRow>> get(std::string assistant_id) override;
  Async<std::vector<AssistantOverrideRow>> get_all() override;
  Async<AssistantOverrideRow> upsert(UpsertAssistantOverrideParams params) override;
  Async<bool> delete_(std::string assistant_id) override;
  Async<std::uint64_t> delete_orphans(std::vector<std::string> keep_ids) override;

 private:
  Database db_;
};

}  // namespace kalvex::db

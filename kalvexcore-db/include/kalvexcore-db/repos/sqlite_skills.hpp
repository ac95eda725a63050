#pragma once
// SQLite implementation of the skill repository.
#include "kalvexcore-db/database.hpp"
#include "kalvexcore-db/repos/skills.hpp"

namespace kalvex::db {

class SqliteSkillRepository final : public ISkillRepository {
 public:
  explicit SqliteSkillRepository(Database db) : db_(std::move(db)) {}

  Async<std::vector<SkillRow>> list() override;
  Async<std::optional<SkillRow>> find_by_name(std::string name) override;
  Async<std::optional<SkillRow>> find_by_name_any(std::string name) override;
  Async<SkillRow> upsert(UpsertSkillParams params) override;
  Async<SkillRow> delete_by_name(std::string name) override;
  Async<SkillImportRecordRow> create_import_record(CreateSkillImportRecordParams params) override;
  Async<std::vector<SkillImportRecordRow>> list_import_records(std::int64_t limit) override;

 private:
  Database db_;
};

}  // namespace kalvex::db

#pragma once
// SQLite implementation of the skill repository.
#include "kalvexcore-db/database.hpp"
#include "kalvexcore-db/repos/skills.hpp"

namespace kalvex::db {

class SqliteSkillRepository final : public ISkillRepository {
 public:
  explicit SqliteSkillRepository(Database db) : db_(std::move(db)) {}

  Result<std::vector<SkillRow>> list() override;
  Result<std::optional<SkillRow>> find_by_name(std::string name) override;
  Result<std::optional<SkillRow>> find_by_name_any(std::string name) override;
  Result<SkillRow> upsert(UpsertSkillParams params) override;
  Result<std::vector<SkillRow>> upsert_managed(std::vector<UpsertSkillParams> rows) override;
  Result<SkillRow> delete_by_name(std::string name) override;
  Result<SkillImportRecordRow> create_import_record(CreateSkillImportRecordParams params) override;
  Result<std::vector<SkillImportRecordRow>> list_import_records(std::int64_t limit) override;

 private:
  Database db_;
};

}  // namespace kalvex::db

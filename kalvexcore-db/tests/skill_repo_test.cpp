// The skill list with soft deletion and revival, and the import history.
#include <gtest/gtest.h>

#include "kalvexcore-db/repos/sqlite_skills.hpp"
#include "store_fixture.hpp"

namespace kalvex::db {
namespace {

using namespace kalvex::db::testing;
using Kind = DbError::Kind;

CreateSkillImportRecordParams import_record(std::string source_name, std::string status) {
  CreateSkillImportRecordParams p;
  p.operation_id = "op";
  p.source_label = "zip";
  p.source_name = std::move(source_name);
  p.status = std::move(status);
  return p;
}

class Skills : public StoreTest {
 protected:
  SkillRow put(std::string name, bool enabled = true, std::string source = "user") {
    UpsertSkillParams p{name, "does " + name, "/skills/" + name, std::move(source), enabled};
    return value_of(await(repo->upsert(p)));
  }
  std::vector<std::string> listed() {
    std::vector<std::string> out;
    for (const auto& r : value_of(await(repo->list()))) out.push_back(r.name);
    return out;
  }
  std::shared_ptr<ISkillRepository> repo = std::make_shared<SqliteSkillRepository>(db_);
};

// ---- CRUD ---------------------------------------------------------------------------------

TEST_F(Skills, UpsertOfANewNameMakesALiveRow) {
  const auto row = put("pdf");
  EXPECT_EQ(row.id.rfind("skill_", 0), 0u) << row.id;
  EXPECT_EQ(row.id.size(), std::string("skill_").size() + 36);
  EXPECT_EQ(row.created_at, row.updated_at);
  EXPECT_FALSE(row.deleted_at);
  EXPECT_EQ(row.path, "/skills/pdf");
  EXPECT_EQ(row.description, "does pdf");
  EXPECT_EQ(value_of(await(repo->find_by_name("pdf"))), row);
  EXPECT_FALSE(value_of(await(repo->find_by_name("PDF"))));  // names compare exactly
}

TEST_F(Skills, UpsertRevivesADeletedNameWithItsFirstIdentity) {
  const auto first = put("pdf");
  sql("UPDATE skills SET created_at = 5, updated_at = 6");
  value_of(await(repo->delete_by_name("pdf")));
  UpsertSkillParams p{"pdf", std::nullopt, "/elsewhere", "extension", false};
  const auto revived = value_of(await(repo->upsert(p)));
  EXPECT_EQ(revived.id, first.id);
  EXPECT_EQ(revived.created_at, 5);
  EXPECT_FALSE(revived.deleted_at);
  EXPECT_FALSE(revived.enabled);
  EXPECT_FALSE(revived.description);
  EXPECT_EQ(revived.path, "/elsewhere");
  EXPECT_EQ(revived.source, "extension");
  EXPECT_EQ(count("SELECT COUNT(*) FROM skills"), 1);
}

TEST_F(Skills, DisabledSkillsAreStoredButNotListed) {
  put("off", false);
  EXPECT_TRUE(value_of(await(repo->find_by_name_any("off"))));
  EXPECT_FALSE(value_of(await(repo->find_by_name("off"))));
  EXPECT_TRUE(listed().empty());
}

TEST_F(Skills, ListIsNewestFirstThenByName) {
  for (const char* n : {"c", "a", "b", "d"}) put(n);
  sql("UPDATE skills SET updated_at = CASE name WHEN 'd' THEN 1 ELSE 2 END");
  EXPECT_EQ(listed(), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST_F(Skills, SourceOutsideTheCheckListIsAQueryError) {
  UpsertSkillParams p{"x", std::nullopt, "/x", "hub", true};
  EXPECT_TRUE(failed_with(await(repo->upsert(p)), Kind::Query));
  EXPECT_FALSE(value_of(await(repo->find_by_name_any("x"))));
}

// ---- soft deletion ------------------------------------------------------------------------

TEST_F(Skills, DeleteByNameHidesTheRowOnce) {
  put("pdf");
  const auto deleted = value_of(await(repo->delete_by_name("pdf")));
  EXPECT_FALSE(deleted.enabled);
  ASSERT_TRUE(deleted.deleted_at);
  EXPECT_EQ(*deleted.deleted_at, deleted.updated_at);
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(value_of(await(repo->find_by_name_any("pdf"))), deleted);
  EXPECT_TRUE(failed_with(await(repo->delete_by_name("pdf")), Kind::NotFound, "skill 'pdf'"));
  EXPECT_TRUE(failed_with(await(repo->delete_by_name("never")), Kind::NotFound, "skill 'never'"));
}

TEST_F(Skills, DeleteByNameAlsoHidesADisabledRow) {
  put("off", false);
  EXPECT_TRUE(value_of(await(repo->delete_by_name("off"))).deleted_at);
}

// ---- import records -----------------------------------------------------------------------

TEST_F(Skills, ImportRecordsKeepEveryField) {
  const auto skill = put("pdf");
  CreateSkillImportRecordParams p;
  p.operation_id = "op-1";
  p.source_label = "folder";
  p.source_name = "pdf";
  p.status = "failed";
  p.source_path = "/tmp/pdf";
  p.skill_id = skill.id;
  p.skill_name = "pdf";
  p.error_code = "TOO_LARGE";
  p.error_path = "SKILL.md";
  p.actual_bytes = 2000000;
  p.limit_bytes = 1000000;
  p.line = 3;
  p.column = 14;
  const auto rec = value_of(await(repo->create_import_record(p)));
  EXPECT_EQ(rec.id.rfind("skill_import_", 0), 0u);
  EXPECT_EQ(rec, (SkillImportRecordRow{rec.id, "op-1", "folder", "/tmp/pdf", "pdf", skill.id, "pdf", "failed",
                                       "TOO_LARGE", "SKILL.md", 2000000, 1000000, 3, 14, rec.created_at}));

  const auto bare = import_record("x", "imported");
  const auto minimal = value_of(await(repo->create_import_record(bare)));
  EXPECT_FALSE(minimal.skill_id);
  EXPECT_FALSE(minimal.column);
}

TEST_F(Skills, ImportRecordsRefuseUnknownSkillsAndStatuses) {
  auto p = import_record("x", "imported");
  p.skill_id = "skill_missing";
  EXPECT_TRUE(failed_with(await(repo->create_import_record(p)), Kind::Query));
  const auto q = import_record("x", "pending");
  EXPECT_TRUE(failed_with(await(repo->create_import_record(q)), Kind::Query));
  EXPECT_EQ(count("SELECT COUNT(*) FROM skill_import_records"), 0);
}

TEST_F(Skills, ImportRecordListIsNewestFirstWithinItsLimit) {
  for (int i = 0; i < 4; ++i) {
    const auto p = import_record("n" + std::to_string(i), "imported");
    value_of(await(repo->create_import_record(p)));
  }
  sql("UPDATE skill_import_records SET created_at = CASE source_name WHEN 'n0' THEN 9 ELSE 5 END");
  const auto ids_desc = [&] {
    std::vector<std::string> v;
    for (const auto& r : value_of(await(repo->list_import_records(100)))) v.push_back(r.source_name);
    return v;
  }();
  ASSERT_EQ(ids_desc.size(), 4u);
  EXPECT_EQ(ids_desc[0], "n0");
  // Equal times: descending id, and ids are made in increasing order.
  EXPECT_EQ((std::vector<std::string>(ids_desc.begin() + 1, ids_desc.end())),
            (std::vector<std::string>{"n3", "n2", "n1"}));
  EXPECT_EQ(value_of(await(repo->list_import_records(2))).size(), 2u);
  EXPECT_TRUE(value_of(await(repo->list_import_records(0))).empty());
  EXPECT_TRUE(value_of(await(repo->list_import_records(-1))).empty());
}

TEST_F(Skills, ReadsAreStrictAboutStorageClasses) {
  put("pdf");
  sql("UPDATE skills SET enabled = 1.5");
  EXPECT_TRUE(failed_with(await(repo->find_by_name_any("pdf")), Kind::Query));
}

}  // namespace
}  // namespace kalvex::db

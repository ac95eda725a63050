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

// ---- managed batches ----------------------------------------------------------------------

// Everything but the batch forwarded to the SQLite repository, so the
// interface's own one-at-a-time batch runs against the same rules.
class OneAtATime final : public ISkillRepository {
 public:
  explicit OneAtATime(std::shared_ptr<ISkillRepository> inner) : inner_(std::move(inner)) {}
  Result<std::vector<SkillRow>> list() override { return inner_->list(); }
  Result<std::optional<SkillRow>> find_by_name(std::string n) override { return inner_->find_by_name(n); }
  Result<std::optional<SkillRow>> find_by_name_any(std::string n) override { return inner_->find_by_name_any(n); }
  Result<SkillRow> upsert(UpsertSkillParams p) override { return inner_->upsert(std::move(p)); }
  Result<SkillRow> delete_by_name(std::string n) override { return inner_->delete_by_name(n); }
  Result<SkillImportRecordRow> create_import_record(CreateSkillImportRecordParams p) override {
    return inner_->create_import_record(std::move(p));
  }
  Result<std::vector<SkillImportRecordRow>> list_import_records(std::int64_t limit) override {
    return inner_->list_import_records(limit);
  }

 private:
  std::shared_ptr<ISkillRepository> inner_;
};

TEST_F(Skills, ManagedBatchKeepsEachRowsRulesInBothImplementations) {
  for (const bool sqlite : {true, false}) {
    SCOPED_TRACE(sqlite ? "sqlite batch" : "one at a time");
    sql("DELETE FROM skills");
    std::shared_ptr<ISkillRepository> batch = sqlite ? repo : std::make_shared<OneAtATime>(repo);
    const auto old_builtin = put("docx", true, "builtin");
    const auto mine = put("pdf", true, "user");
    const auto off = put("xlsx", false, "user");
    const auto gone = put("pptx", true, "user");
    value_of(await(repo->delete_by_name("pptx")));
    sql("UPDATE skills SET created_at = 5, updated_at = 6");

    struct Case {
      std::string name;
      bool written;      // the batch row replaced or made it
      std::string id;    // "" for a new row
    };
    const std::vector<Case> cases = {
        {"new", true, ""},
        {"docx", true, old_builtin.id},  // a builtin row is bumped
        {"pdf", false, mine.id},         // the user's live enabled skill stays
        {"xlsx", true, off.id},          // a disabled user skill is taken over
        {"pptx", true, gone.id},         // so is a deleted one, revived
    };
    std::vector<UpsertSkillParams> rows;
    for (const auto& c : cases) rows.push_back({c.name, "builtin " + c.name, "/builtin/" + c.name, "builtin", true});
    const auto written = value_of(await(batch->upsert_managed(rows)));

    std::vector<std::string> written_names;
    for (const auto& r : written) written_names.push_back(r.name);
    EXPECT_EQ(written_names, (std::vector<std::string>{"new", "docx", "xlsx", "pptx"}));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const auto row = value_of(await(repo->find_by_name_any(c.name)));
      ASSERT_TRUE(row);
      if (!c.id.empty()) {
        EXPECT_EQ(row->id, c.id);
      }
      if (!c.written) {
        EXPECT_EQ(row->source, "user");
        EXPECT_EQ(row->path, "/skills/pdf");
        EXPECT_EQ(row->updated_at, 6);
        continue;
      }
      EXPECT_EQ(row->source, "builtin");
      EXPECT_EQ(row->path, "/builtin/" + c.name);
      EXPECT_TRUE(row->enabled);
      EXPECT_FALSE(row->deleted_at);
      EXPECT_EQ(row->created_at, c.id.empty() ? row->updated_at : 5);
      EXPECT_GT(row->updated_at, 6);
    }
  }
}

TEST_F(Skills, AFailingRowRollsTheWholeManagedBatchBack) {
  put("docx", true, "builtin");
  sql("UPDATE skills SET updated_at = 6");
  const std::vector<UpsertSkillParams> rows = {{"docx", std::nullopt, "/moved", "builtin", true},
                                               {"new", std::nullopt, "/new", "builtin", true},
                                               {"bad", std::nullopt, "/bad", "hub", true}};
  EXPECT_TRUE(failed_with(await(repo->upsert_managed(rows)), Kind::Query));
  const auto docx = value_of(await(repo->find_by_name_any("docx")));
  EXPECT_EQ(docx->path, "/skills/docx");
  EXPECT_EQ(docx->updated_at, 6);
  EXPECT_FALSE(value_of(await(repo->find_by_name_any("new"))));
  EXPECT_EQ(count("SELECT COUNT(*) FROM skills"), 1);
  // The connection went back clean: the next batch commits.
  EXPECT_EQ(value_of(await(repo->upsert_managed({rows[1]}))).size(), 1u);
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

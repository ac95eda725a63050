// The legacy assistant and override repositories: create conflicts, the
// three-state update patch, upserts, and the orphan clean-up of overrides.
#include <gtest/gtest.h>

#include <algorithm>

#include "kalvexcore-db/repos/sqlite_legacy_assistants.hpp"
#include "store_fixture.hpp"

namespace kalvex::db {
namespace {

using namespace kalvex::db::testing;
using Kind = DbError::Kind;

CreateAssistantParams legacy_assistant(std::string id) {
  CreateAssistantParams p;
  p.id = std::move(id);
  p.name = "Helper";
  p.description = "helps";
  p.avatar = "🙂";
  p.enabled_skills = R"(["a"])";
  p.custom_skill_names = R"(["c"])";
  p.disabled_builtin_skills = R"(["d"])";
  p.prompts = R"(["p"])";
  p.models = R"(["m"])";
  p.name_i18n = R"({"de":"Helfer"})";
  p.description_i18n = R"({"de":"hilft"})";
  p.prompts_i18n = R"({"de":["q"]})";
  return p;
}

class LegacyAssistants : public StoreTest {
 protected:
  std::shared_ptr<IAssistantRepository> repo = std::make_shared<SqliteAssistantRepository>(db_);
};

// ---- CRUD ---------------------------------------------------------------------------------

TEST_F(LegacyAssistants, CreateReturnsWhatIsStored) {
  const auto created = value_of(await(repo->create(legacy_assistant("x"))));
  EXPECT_EQ(created.created_at, created.updated_at);
  const auto stored = value_of(await(repo->get("x")));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, created);
  EXPECT_EQ(stored->prompts_i18n, R"({"de":["q"]})");

  CreateAssistantParams bare;
  bare.id = "bare";
  bare.name = "Bare";
  const auto minimal = value_of(await(repo->create(bare)));
  EXPECT_FALSE(minimal.description);
  EXPECT_EQ(value_of(await(repo->get("bare"))), minimal);
  EXPECT_FALSE(value_of(await(repo->get("none"))));
}

TEST_F(LegacyAssistants, ListIsMostRecentlyUpdatedFirst) {
  for (const char* id : {"a", "b", "c"}) value_of(await(repo->create(legacy_assistant(id))));
  sql("UPDATE assistants SET updated_at = CASE id WHEN 'a' THEN 2 WHEN 'b' THEN 3 ELSE 1 END");
  std::vector<std::string> ids;
  for (const auto& r : value_of(await(repo->list()))) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "a", "c"}));
}

TEST_F(LegacyAssistants, DeleteReportsWhetherARowWent) {
  value_of(await(repo->create(legacy_assistant("x"))));
  EXPECT_TRUE(value_of(await(repo->remove("x"))));
  EXPECT_FALSE(value_of(await(repo->remove("x"))));
}

// ---- conflicts ----------------------------------------------------------------------------

TEST_F(LegacyAssistants, CreatingATakenIdIsAConflictNamingTheId) {
  value_of(await(repo->create(legacy_assistant("x"))));
  auto again = legacy_assistant("x");
  again.name = "Other";
  EXPECT_TRUE(failed_with(await(repo->create(again)), Kind::Conflict, "Assistant with id 'x' already exists"));
  EXPECT_EQ(value_of(await(repo->get("x")))->name, "Helper");
}

TEST_F(LegacyAssistants, UpsertUpdatesInsteadAndKeepsCreatedAt) {
  value_of(await(repo->create(legacy_assistant("x"))));
  sql("UPDATE assistants SET created_at = 1, updated_at = 2");
  CreateAssistantParams p;
  p.id = "x";
  p.name = "Renamed";
  p.models = R"(["n"])";
  const auto row = value_of(await(repo->upsert(p)));
  EXPECT_EQ(row.created_at, 1);
  EXPECT_GT(row.updated_at, 2);
  EXPECT_EQ(row.name, "Renamed");
  EXPECT_EQ(row.models, R"(["n"])");
  EXPECT_FALSE(row.description);  // absent in the input: stored as NULL
  EXPECT_FALSE(row.prompts_i18n);

  const auto fresh = value_of(await(repo->upsert(legacy_assistant("y"))));
  EXPECT_EQ(fresh.created_at, fresh.updated_at);
}

// ---- three-state update ------------------------------------------------------------------

TEST_F(LegacyAssistants, UpdatePatchKeepsClearsOrSetsEachColumn) {
  value_of(await(repo->create(legacy_assistant("x"))));
  sql("UPDATE assistants SET created_at = 1, updated_at = 2");
  UpdateAssistantParams patch;
  patch.avatar = Patch<std::string>::clear();          // clear
  patch.prompts = Patch<std::string>::set("[\"z\"]");  // set
  // every other member absent: kept
  const auto row = value_of(await(repo->update("x", patch)));
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->avatar);
  EXPECT_EQ(row->prompts, "[\"z\"]");
  EXPECT_EQ(row->name, "Helper");
  EXPECT_EQ(row->description, "helps");
  EXPECT_EQ(row->models, R"(["m"])");
  EXPECT_EQ(row->created_at, 1);
  EXPECT_GT(row->updated_at, 2);
  EXPECT_EQ(value_of(await(repo->get("x"))), row);
}

TEST_F(LegacyAssistants, EmptyPatchRewritesTheRowWithANewUpdateTime) {
  value_of(await(repo->create(legacy_assistant("x"))));
  sql("UPDATE assistants SET updated_at = 2");
  const auto before = value_of(await(repo->get("x")));
  const auto row = value_of(await(repo->update("x", UpdateAssistantParams{})));
  ASSERT_TRUE(row);
  auto expected = *before;
  expected.updated_at = row->updated_at;
  EXPECT_EQ(*row, expected);
  EXPECT_GT(row->updated_at, 2);
}

TEST_F(LegacyAssistants, UpdateOfAMissingIdReturnsNothingAndWritesNothing) {
  UpdateAssistantParams patch;
  patch.name = "ghost";
  EXPECT_FALSE(value_of(await(repo->update("missing", patch))));
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistants"), 0);
}

// ---- overrides ----------------------------------------------------------------------------

class LegacyOverrides : public StoreTest {
 protected:
  void put(std::string id, bool enabled, std::int32_t order, std::optional<std::int64_t> last_used) {
    UpsertAssistantOverrideParams p{std::move(id), enabled, order, last_used};
    value_of(await(repo->upsert(p)));
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& r : value_of(await(repo->get_all()))) out.push_back(r.assistant_id);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::shared_ptr<IAssistantOverrideRepository> repo = std::make_shared<SqliteAssistantOverrideRepository>(db_);
};

TEST_F(LegacyOverrides, UpsertWithoutLastUseKeepsTheStoredOne) {
  put("a", true, 1, 500);
  sql("UPDATE assistant_overrides SET updated_at = 2");
  UpsertAssistantOverrideParams p{"a", false, 9, std::nullopt};
  auto row = value_of(await(repo->upsert(p)));
  EXPECT_FALSE(row.enabled);
  EXPECT_EQ(row.sort_order, 9);
  EXPECT_EQ(row.last_used_at, 500);
  EXPECT_GT(row.updated_at, 2);
  p.last_used_at = 700;
  EXPECT_EQ(value_of(await(repo->upsert(p))).last_used_at, 700);
  EXPECT_EQ(value_of(await(repo->get("a")))->last_used_at, 700);
  EXPECT_FALSE(value_of(await(repo->get("b"))));
}

TEST_F(LegacyOverrides, DeleteOrphansKeepsOnlyTheListedIds) {
  for (const char* id : {"a", "b", "c", "d"}) put(id, true, 0, std::nullopt);
  // Unknown and repeated ids in the keep list change nothing.
  const std::vector<std::string> keep{"b", "zz", "d", "b"};
  EXPECT_EQ(value_of(await(repo->delete_orphans(keep))), 2u);
  EXPECT_EQ(ids(), (std::vector<std::string>{"b", "d"}));
  EXPECT_EQ(value_of(await(repo->delete_orphans(keep))), 0u);
}

TEST_F(LegacyOverrides, DeleteOrphansWithAnEmptyListRemovesNothing) {
  for (const char* id : {"a", "b"}) put(id, true, 0, std::nullopt);
  EXPECT_EQ(value_of(await(repo->delete_orphans({}))), 0u);
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(LegacyOverrides, DeleteReportsWhetherARowWent) {
  put("a", true, 0, std::nullopt);
  EXPECT_TRUE(value_of(await(repo->remove("a"))));
  EXPECT_FALSE(value_of(await(repo->remove("a"))));
}

TEST_F(LegacyOverrides, ReadsAreStrictAboutStorageClasses) {
  put("a", true, 0, std::nullopt);
  sql("UPDATE assistant_overrides SET last_used_at = 5.5");
  EXPECT_TRUE(failed_with(await(repo->get("a")), Kind::Query));
  sql("UPDATE assistant_overrides SET last_used_at = NULL, sort_order = -2147483649");
  EXPECT_TRUE(failed_with(await(repo->get_all()), Kind::Query));
}

}  // namespace
}  // namespace kalvex::db

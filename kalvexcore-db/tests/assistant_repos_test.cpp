// Assistant definitions (soft deletion, revival by upsert, avatar updates),
// overlays and preferences on real database files.
#include <gtest/gtest.h>

#include "kalvexcore-db/repos/sqlite_assistants.hpp"
#include "store_fixture.hpp"

namespace kalvex::db {
namespace {

using namespace kalvex::db::testing;
using Kind = DbError::Kind;

UpsertAssistantDefinitionParams definition_params(std::string id, std::string assistant_id) {
  UpsertAssistantDefinitionParams p;
  p.id = std::move(id);
  p.assistant_id = std::move(assistant_id);
  p.source = "user";
  p.owner_type = "user";
  p.name = "Writer";
  p.agent_id = "claude";
  p.rule_resource_type = "user_file";
  p.default_model_mode = "auto";
  p.default_permission_mode = "auto";
  p.default_skills_mode = "auto";
  p.default_mcps_mode = "auto";
  return p;
}

// Every content column set to a value of its own, so a column written to the
// wrong place shows.
UpsertAssistantDefinitionParams full_definition() {
  UpsertAssistantDefinitionParams p;
  p.id = "def-1";
  p.assistant_id = "asst-1";
  p.source = "builtin";
  p.owner_type = "system";
  p.source_ref = "kalvexcore-assistant";
  p.name = "Butler";
  p.name_i18n = R"({"de":"Butler"})";
  p.description = "Runs the house";
  p.description_i18n = R"({"fr":"Majordome"})";
  p.avatar_type = "emoji";
  p.avatar_value = "🤵";
  p.agent_id = "kalvexng";
  p.rule_resource_type = "builtin_asset";
  p.rule_resource_ref = "butler.md";
  p.recommended_prompts = R"(["Plan my day"])";
  p.recommended_prompts_i18n = R"({"de":["Plane"]})";
  p.default_model_mode = "fixed";
  p.default_model_value = "model-x";
  p.default_permission_mode = "fixed";
  p.default_permission_value = "yolo";
  p.default_thought_level_mode = "fixed";
  p.default_thought_level_value = "high";
  p.default_skills_mode = "fixed";
  p.default_skill_ids = R"(["s1"])";
  p.custom_skill_names = R"(["mine"])";
  p.default_disabled_builtin_skill_ids = R"(["b1"])";
  p.default_mcps_mode = "fixed";
  p.default_mcp_ids = R"(["m1","m2"])";
  return p;
}

class AssistantDefinitions : public StoreTest {
 protected:
  std::shared_ptr<IAssistantDefinitionRepository> repo = std::make_shared<SqliteAssistantDefinitionRepository>(db_);
};

// ---- CRUD ---------------------------------------------------------------------------------

TEST_F(AssistantDefinitions, UpsertStoresEveryContentColumnInItsPlace) {
  const auto p = full_definition();
  const auto row = value_of(await(repo->upsert(p)));
  EXPECT_EQ(row.id, p.id);
  EXPECT_EQ(row.assistant_id, p.assistant_id);
  EXPECT_EQ(row.source, p.source);
  EXPECT_EQ(row.owner_type, p.owner_type);
  EXPECT_EQ(row.source_ref, p.source_ref);
  EXPECT_EQ(row.name, p.name);
  EXPECT_EQ(row.name_i18n, p.name_i18n);
  EXPECT_EQ(row.description, p.description);
  EXPECT_EQ(row.description_i18n, p.description_i18n);
  EXPECT_EQ(row.avatar_type, p.avatar_type);
  EXPECT_EQ(row.avatar_value, p.avatar_value);
  EXPECT_EQ(row.agent_id, p.agent_id);
  EXPECT_EQ(row.rule_resource_type, p.rule_resource_type);
  EXPECT_EQ(row.rule_resource_ref, p.rule_resource_ref);
  EXPECT_EQ(row.recommended_prompts, p.recommended_prompts);
  EXPECT_EQ(row.recommended_prompts_i18n, p.recommended_prompts_i18n);
  EXPECT_EQ(row.default_model_mode, p.default_model_mode);
  EXPECT_EQ(row.default_model_value, p.default_model_value);
  EXPECT_EQ(row.default_permission_mode, p.default_permission_mode);
  EXPECT_EQ(row.default_permission_value, p.default_permission_value);
  EXPECT_EQ(row.default_thought_level_mode, p.default_thought_level_mode);
  EXPECT_EQ(row.default_thought_level_value, p.default_thought_level_value);
  EXPECT_EQ(row.default_skills_mode, p.default_skills_mode);
  EXPECT_EQ(row.default_skill_ids, p.default_skill_ids);
  EXPECT_EQ(row.custom_skill_names, p.custom_skill_names);
  EXPECT_EQ(row.default_disabled_builtin_skill_ids, p.default_disabled_builtin_skill_ids);
  EXPECT_EQ(row.default_mcps_mode, p.default_mcps_mode);
  EXPECT_EQ(row.default_mcp_ids, p.default_mcp_ids);
  EXPECT_EQ(row.created_at, row.updated_at);
  EXPECT_FALSE(row.deleted_at);

  EXPECT_EQ(value_of(await(repo->get_by_id("def-1"))), row);
  EXPECT_EQ(value_of(await(repo->get_by_assistant_id("asst-1"))), row);
  EXPECT_EQ(value_of(await(repo->get_by_source_ref("builtin", "kalvexcore-assistant"))), row);
  EXPECT_FALSE(value_of(await(repo->get_by_source_ref("user", "kalvexcore-assistant"))));
  EXPECT_FALSE(value_of(await(repo->get_by_id("nope"))));
}

TEST_F(AssistantDefinitions, UpsertOfAnExistingIdRewritesContentAndKeepsCreatedAt) {
  value_of(await(repo->upsert(full_definition())));
  sql("UPDATE assistant_definitions SET created_at = 5, updated_at = 6");
  auto p = definition_params("def-1", "asst-renamed");
  p.name = "Renamed";
  const auto row = value_of(await(repo->upsert(p)));
  EXPECT_EQ(row.created_at, 5);
  EXPECT_GT(row.updated_at, 6);
  EXPECT_EQ(row.assistant_id, "asst-renamed");
  EXPECT_EQ(row.name, "Renamed");
  // Optional columns absent from the new input are cleared, not kept.
  EXPECT_FALSE(row.source_ref);
  EXPECT_FALSE(row.description);
  EXPECT_FALSE(row.avatar_value);
  EXPECT_FALSE(row.default_thought_level_value);
  EXPECT_EQ(row.default_mcp_ids, "[]");
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_definitions"), 1);
}

TEST_F(AssistantDefinitions, ListsAreNewestFirst) {
  for (const char* id : {"a", "b", "c"})
    value_of(await(repo->upsert(definition_params(id, std::string("asst-") + id))));
  sql("UPDATE assistant_definitions SET updated_at = CASE id WHEN 'a' THEN 20 WHEN 'b' THEN 30 ELSE 10 END");
  sql("UPDATE assistant_definitions SET deleted_at = 1 WHERE id = 'b'");
  std::vector<std::string> live, all;
  for (const auto& r : value_of(await(repo->list()))) live.push_back(r.id);
  for (const auto& r : value_of(await(repo->list_including_deleted()))) all.push_back(r.id);
  EXPECT_EQ(live, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(all, (std::vector<std::string>{"b", "a", "c"}));
}

// ---- soft deletion ------------------------------------------------------------------------

TEST_F(AssistantDefinitions, SoftDeleteHidesTheRowFromLiveReadsOnly) {
  value_of(await(repo->upsert(full_definition())));
  EXPECT_TRUE(value_of(await(repo->soft_delete("def-1", 1234))));

  EXPECT_FALSE(value_of(await(repo->get_by_id("def-1"))));
  EXPECT_FALSE(value_of(await(repo->get_by_assistant_id("asst-1"))));
  EXPECT_FALSE(value_of(await(repo->get_by_source_ref("builtin", "kalvexcore-assistant"))));
  EXPECT_TRUE(value_of(await(repo->list())).empty());

  auto by_assistant = value_of(await(repo->get_by_assistant_id_including_deleted("asst-1")));
  ASSERT_TRUE(by_assistant);
  EXPECT_EQ(by_assistant->deleted_at, 1234);
  EXPECT_TRUE(value_of(await(repo->get_by_source_ref_including_deleted("builtin", "kalvexcore-assistant"))));
  EXPECT_EQ(value_of(await(repo->list_including_deleted())).size(), 1u);
}

TEST_F(AssistantDefinitions, SecondSoftDeleteKeepsTheFirstTime) {
  value_of(await(repo->upsert(full_definition())));
  EXPECT_TRUE(value_of(await(repo->soft_delete("def-1", 100))));
  EXPECT_FALSE(value_of(await(repo->soft_delete("def-1", 200))));
  EXPECT_FALSE(value_of(await(repo->soft_delete("missing", 200))));
  EXPECT_EQ(count("SELECT deleted_at FROM assistant_definitions"), 100);
}

TEST_F(AssistantDefinitions, UpsertRevivesASoftDeletedDefinition) {
  value_of(await(repo->upsert(full_definition())));
  sql("UPDATE assistant_definitions SET created_at = 5, updated_at = 6, deleted_at = 7");
  const auto row = value_of(await(repo->upsert(full_definition())));
  EXPECT_FALSE(row.deleted_at);
  EXPECT_EQ(row.created_at, 5);
  EXPECT_GT(row.updated_at, 7);
  EXPECT_TRUE(value_of(await(repo->get_by_id("def-1"))));
}

TEST_F(AssistantDefinitions, AvatarUpdateReachesDeletedRowsAndLeavesThemDeleted) {
  value_of(await(repo->upsert(full_definition())));
  sql("UPDATE assistant_definitions SET updated_at = 6, deleted_at = 7");
  auto row = value_of(await(repo->update_avatar_fields_preserving_deleted("def-1", "user_asset", "avatars/me.png")));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->avatar_type, "user_asset");
  EXPECT_EQ(row->avatar_value, "avatars/me.png");
  EXPECT_GT(row->updated_at, 7);
  EXPECT_EQ(row->deleted_at, 7);
  EXPECT_EQ(row->name, "Butler");

  row = value_of(await(repo->update_avatar_fields_preserving_deleted("def-1", "none", std::nullopt)));
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->avatar_value);
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_definitions WHERE avatar_value IS NULL"), 1);

  EXPECT_FALSE(value_of(await(repo->update_avatar_fields_preserving_deleted("nope", "none", std::nullopt))));
}

// ---- conflicts ----------------------------------------------------------------------------

TEST_F(AssistantDefinitions, OtherUniqueKeysFailAsQueryErrors) {
  value_of(await(repo->upsert(full_definition())));
  // Another row id with the same public assistant id.
  EXPECT_TRUE(failed_with(await(repo->upsert(definition_params("def-2", "asst-1"))), Kind::Query));
  // Another row id with the same origin.
  auto same_origin = definition_params("def-3", "asst-3");
  same_origin.source = "builtin";
  same_origin.owner_type = "system";
  same_origin.source_ref = "kalvexcore-assistant";
  EXPECT_TRUE(failed_with(await(repo->upsert(same_origin)), Kind::Query));
  // Any number of rows without an origin.
  value_of(await(repo->upsert(definition_params("def-4", "asst-4"))));
  value_of(await(repo->upsert(definition_params("def-5", "asst-5"))));
  auto bad_mode = definition_params("def-6", "asst-6");
  bad_mode.default_model_mode = "manual";
  EXPECT_TRUE(failed_with(await(repo->upsert(bad_mode)), Kind::Query));
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_definitions"), 3);
}

// ---- batches ------------------------------------------------------------------------------

TEST_F(AssistantDefinitions, BatchUpsertWritesEachRowAsUpsertDoesAndRollsBackWhole) {
  value_of(await(repo->upsert(definition_params("def-1", "asst-1"))));
  sql("UPDATE assistant_definitions SET created_at = 5, updated_at = 6, deleted_at = 7");
  auto changed = definition_params("def-1", "asst-1");
  changed.name = "Renamed";
  const auto rows = value_of(await(repo->upsert_many({changed, definition_params("def-2", "asst-2")})));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "Renamed");
  EXPECT_EQ(rows[0].created_at, 5);
  EXPECT_GT(rows[0].updated_at, 6);
  EXPECT_FALSE(rows[0].deleted_at);
  EXPECT_EQ(rows[1].id, "def-2");
  EXPECT_EQ(value_of(await(repo->get_by_id("def-2"))), rows[1]);

  // The last row takes the public id of the first: nothing of the batch stays.
  sql("UPDATE assistant_definitions SET updated_at = 6");
  auto renamed_again = changed;
  renamed_again.name = "Again";
  EXPECT_TRUE(failed_with(await(repo->upsert_many({renamed_again, definition_params("def-3", "asst-3"),
                                                   definition_params("def-4", "asst-1")})),
                          Kind::Query));
  EXPECT_EQ(value_of(await(repo->get_by_id("def-1")))->name, "Renamed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_definitions WHERE updated_at = 6"), 2);
  EXPECT_FALSE(value_of(await(repo->get_by_id("def-3"))));
  EXPECT_TRUE(value_of(await(repo->upsert_many({}))).empty());
}

// ---- decoding -----------------------------------------------------------------------------

TEST_F(AssistantDefinitions, ReadsFailOnValuesOfTheWrongStorageClass) {
  value_of(await(repo->upsert(full_definition())));
  sql("UPDATE assistant_definitions SET updated_at = 1.5");
  EXPECT_TRUE(failed_with(await(repo->list()), Kind::Query));
  sql("UPDATE assistant_definitions SET updated_at = 1, name = CAST(x'c328' AS TEXT)");
  EXPECT_TRUE(failed_with(await(repo->get_by_id("def-1")), Kind::Query));
  // A TEXT column turns numbers into text; a blob keeps its class.
  sql("UPDATE assistant_definitions SET name = x'41'");
  EXPECT_TRUE(failed_with(await(repo->get_by_id("def-1")), Kind::Query));
}

// ---- overlays -----------------------------------------------------------------------------

class AssistantOverlays : public StoreTest {
 protected:
  void SetUp() override {
    for (const char* id : {"d1", "d2", "d3"})
      value_of(await(definitions->upsert(definition_params(id, std::string("a-") + id))));
  }
  std::shared_ptr<IAssistantDefinitionRepository> definitions =
      std::make_shared<SqliteAssistantDefinitionRepository>(db_);
  std::shared_ptr<IAssistantOverlayRepository> repo = std::make_shared<SqliteAssistantOverlayRepository>(db_);
};

TEST_F(AssistantOverlays, UpsertOverwritesEveryValueAndKeepsCreatedAt) {
  UpsertAssistantOverlayParams p{"d1", false, 7, "codex", 555};
  auto row = value_of(await(repo->upsert(p)));
  EXPECT_EQ(row, (AssistantOverlayRow{"d1", false, 7, "codex", 555, row.created_at, row.created_at}));
  sql("UPDATE assistant_overlays SET created_at = 1, updated_at = 2");

  UpsertAssistantOverlayParams again{"d1", true, -3, std::nullopt, std::nullopt};
  row = value_of(await(repo->upsert(again)));
  EXPECT_TRUE(row.enabled);
  EXPECT_EQ(row.sort_order, -3);
  EXPECT_FALSE(row.agent_id_override);
  EXPECT_FALSE(row.last_used_at);  // an absent last use clears the stored one
  EXPECT_EQ(row.created_at, 1);
  EXPECT_GT(row.updated_at, 2);
  EXPECT_EQ(value_of(await(repo->get("d1"))), row);
}

TEST_F(AssistantOverlays, ListIsBySortOrderThenOldestUpdate) {
  for (const char* id : {"d1", "d2", "d3"}) {
    UpsertAssistantOverlayParams p{id, true, 0, std::nullopt, std::nullopt};
    value_of(await(repo->upsert(p)));
  }
  sql("UPDATE assistant_overlays SET sort_order = CASE assistant_definition_id WHEN 'd1' THEN 2 ELSE 1 END, "
      "updated_at = CASE assistant_definition_id WHEN 'd2' THEN 50 ELSE 40 END");
  std::vector<std::string> ids;
  for (const auto& r : value_of(await(repo->list()))) ids.push_back(r.assistant_definition_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"d3", "d2", "d1"}));
}

TEST_F(AssistantOverlays, NeedsItsDefinitionAndDeletesReportWhetherARowWent) {
  UpsertAssistantOverlayParams orphan{"no-such-definition", true, 0, std::nullopt, std::nullopt};
  EXPECT_TRUE(failed_with(await(repo->upsert(orphan)), Kind::Query));
  UpsertAssistantOverlayParams p{"d2", true, 0, std::nullopt, std::nullopt};
  value_of(await(repo->upsert(p)));
  EXPECT_TRUE(value_of(await(repo->remove("d2"))));
  EXPECT_FALSE(value_of(await(repo->remove("d2"))));
  EXPECT_FALSE(value_of(await(repo->get("d2"))));
}

TEST_F(AssistantOverlays, SoftDeletingTheDefinitionKeepsTheOverlay) {
  UpsertAssistantOverlayParams p{"d1", true, 0, std::nullopt, std::nullopt};
  value_of(await(repo->upsert(p)));
  EXPECT_TRUE(value_of(await(definitions->soft_delete("d1", 9))));
  EXPECT_TRUE(value_of(await(repo->get("d1"))));
}

TEST_F(AssistantOverlays, SortOrderOutsideThirtyTwoBitsFailsToDecode) {
  UpsertAssistantOverlayParams p{"d1", true, 0, std::nullopt, std::nullopt};
  value_of(await(repo->upsert(p)));
  sql("UPDATE assistant_overlays SET sort_order = 2147483648");
  EXPECT_TRUE(failed_with(await(repo->get("d1")), Kind::Query));
  EXPECT_TRUE(failed_with(await(repo->list()), Kind::Query));
}

// ---- preferences --------------------------------------------------------------------------

class AssistantPreferences : public AssistantOverlays {
 protected:
  std::shared_ptr<IAssistantPreferenceRepository> prefs = std::make_shared<SqliteAssistantPreferenceRepository>(db_);
};

TEST_F(AssistantPreferences, UpsertReplacesEveryValueAndKeepsCreatedAt) {
  UpsertAssistantPreferenceParams p{"d1", "model-a", "ask", "low", R"(["s"])", R"(["b"])", R"(["m"])"};
  auto row = value_of(await(prefs->upsert(p)));
  EXPECT_EQ(row, (AssistantPreferenceRow{"d1", "model-a", "ask", "low", R"(["s"])", R"(["b"])", R"(["m"])",
                                         row.created_at, row.created_at}));
  sql("UPDATE assistant_preferences SET created_at = 1, updated_at = 2");
  UpsertAssistantPreferenceParams cleared{"d1", std::nullopt, std::nullopt, std::nullopt, "[]", "[]", "[]"};
  row = value_of(await(prefs->upsert(cleared)));
  EXPECT_EQ(row, (AssistantPreferenceRow{"d1", std::nullopt, std::nullopt, std::nullopt, "[]", "[]", "[]", 1,
                                         row.updated_at}));
  EXPECT_GT(row.updated_at, 2);
  EXPECT_EQ(value_of(await(prefs->get("d1"))), row);
}

TEST_F(AssistantPreferences, NeedsItsDefinitionAndDeletesReportWhetherARowWent) {
  UpsertAssistantPreferenceParams orphan{"ghost", std::nullopt, std::nullopt, std::nullopt, "[]", "[]", "[]"};
  EXPECT_TRUE(failed_with(await(prefs->upsert(orphan)), Kind::Query));
  UpsertAssistantPreferenceParams p{"d3", std::nullopt, std::nullopt, std::nullopt, "[]", "[]", "[]"};
  value_of(await(prefs->upsert(p)));
  EXPECT_TRUE(value_of(await(prefs->remove("d3"))));
  EXPECT_FALSE(value_of(await(prefs->remove("d3"))));
  EXPECT_FALSE(value_of(await(prefs->get("d3"))));
}

}  // namespace
}  // namespace kalvex::db

// The storage bootstrap on a real database file: builtin definitions from
// the manifest and their refresh, soft deletion of removed builtins, the
// legacy tables carried over, avatar repairs, and a second run that changes
// nothing settled.
#include <gtest/gtest.h>

#include <filesystem>

#include "assistant_test_support.hpp"
#include "kalvexcore-assistant/service/rule_files.hpp"

namespace kalvexcore_assistant {
namespace {

using namespace testing;
using kalvex::testkit::LogCapture;
namespace fs = std::filesystem;


class Bootstrap : public ::testing::Test {
 protected:
  AssistantStore store;

  std::expected<void, AssistantError> boot(BuiltinAssistantRegistry registry) {
    return run_coroutine(store.service(std::move(registry))->bootstrap_assistant_storage());
  }
  std::expected<void, AssistantError> boot_embedded() { return boot(BuiltinAssistantRegistry::load_embedded()); }
  std::int64_t live(std::string_view source) {
    return store.number("SELECT COUNT(*) FROM assistant_definitions WHERE deleted_at IS NULL AND source = '" +
                        std::string(source) + "'");
  }
  // Every column of every definition but updated_at, and every overlay.
  std::vector<std::string> snapshot() {
    auto rows = store.texts(
        "SELECT id || '|' || assistant_id || '|' || source || '|' || name || '|' || agent_id || '|' || "
        "avatar_type || '|' || IFNULL(avatar_value, '-') || '|' || recommended_prompts || '|' || name_i18n || '|' || "
        "default_model_mode || '|' || IFNULL(default_model_value, '-') || '|' || created_at || '|' || "
        "IFNULL(deleted_at, '-') FROM assistant_definitions ORDER BY id");
    for (auto& o : store.texts("SELECT assistant_definition_id || '|' || enabled || '|' || sort_order || '|' || "
                               "updated_at FROM assistant_overlays ORDER BY assistant_definition_id")) {
      rows.push_back(std::move(o));
    }
    return rows;
  }
};

TEST_F(Bootstrap, AFreshDataDirectoryGetsTheBuiltinsAndTheEnginesGeneratedAssistant) {
  store.catalog->agents = {agent(std::string(kEngineAgent), AgentType::Kalvexng, AgentSource::Internal)};
  ASSERT_TRUE(boot_embedded());
  EXPECT_EQ(live("builtin"), 21);
  EXPECT_EQ(live("generated"), 1);
  EXPECT_EQ(store.number("SELECT COUNT(*) FROM assistant_overlays"), 1);
  const auto word = store.definition("word-creator");
  ASSERT_TRUE(word);
  EXPECT_EQ(word->id.substr(0, 8), "asstdef_");
  EXPECT_EQ(word->owner_type, "system");
  EXPECT_EQ(word->source_ref, "word-creator");
  EXPECT_EQ(word->agent_id, kEngineAgent);
  EXPECT_EQ(word->avatar_type, "builtin_asset");
  EXPECT_EQ(word->avatar_value, "avatars/word-creator.jpg");
  EXPECT_EQ(word->rule_resource_type, "builtin_asset");
  EXPECT_EQ(word->rule_resource_ref, "word-creator");
  EXPECT_EQ(word->default_skill_ids, R"(["office-docx-skill"])");
  EXPECT_EQ(word->default_skills_mode, "fixed");
  EXPECT_EQ(word->default_mcps_mode, "auto");
  EXPECT_EQ(word->default_mcp_ids, "[]");
  EXPECT_NE(word->name_i18n.find(R"("ru-RU":)"), std::string::npos);
  EXPECT_EQ(word->recommended_prompts.front(), '[');
  EXPECT_EQ(store.overlay_of("bare:632f31d2")->sort_order, -1);
  EXPECT_FALSE(store.overlay_of("word-creator"));
}

TEST_F(Bootstrap, ASecondRunRewritesOnlyTheBuiltinsUpdateTimeAndKeepsTheirChosenDefaults) {
  store.add_provider(true);
  store.add_legacy("mine", "🐱");
  store.catalog->agents = {agent(std::string(kEngineAgent), AgentType::Kalvexng, AgentSource::Internal)};
  ASSERT_TRUE(boot_embedded());
  store.sql("UPDATE assistant_definitions SET default_model_mode = 'fixed', default_model_value = 'p:m', "
            "updated_at = 1 WHERE assistant_id = 'word-creator'");
  const auto before = snapshot();
  ASSERT_TRUE(boot_embedded());
  EXPECT_EQ(snapshot(), before);
  EXPECT_GT(store.definition("word-creator")->updated_at, 1);
  EXPECT_EQ(store.definition("word-creator")->default_model_value, "p:m");
}

TEST_F(Bootstrap, RemovedBuiltinsAreSoftDeletedAndComeBackUnderTheSameId) {
  ASSERT_TRUE(boot(registry_of({builtin_entry("a"), builtin_entry("b")})));
  const auto first = store.definition("b");
  store.sql("INSERT INTO assistant_overlays (assistant_definition_id, enabled, sort_order, created_at, updated_at) "
            "VALUES ('" + first->id + "', 0, 3, 1, 1)");
  store.sql("UPDATE assistant_definitions SET default_model_mode = 'fixed', default_model_value = 'm' "
            "WHERE assistant_id = 'b'");

  ASSERT_TRUE(boot(registry_of({builtin_entry("a")})));
  EXPECT_TRUE(store.definition("b")->deleted_at);
  EXPECT_TRUE(store.overlay_of("b"));  // the overlay stays

  ASSERT_TRUE(boot(registry_of({builtin_entry("a"), builtin_entry("b")})));
  const auto back = store.definition("b");
  EXPECT_EQ(back->id, first->id);
  EXPECT_FALSE(back->deleted_at);
  EXPECT_EQ(back->default_model_mode, "auto");  // reset: it was not live
  EXPECT_EQ(back->default_model_value, std::nullopt);
  EXPECT_EQ(store.overlay_of("b")->sort_order, 3);

  ASSERT_TRUE(boot(registry_of({})));
  EXPECT_EQ(live("builtin"), 0);
}

TEST_F(Bootstrap, ABuiltinTakesOverAUserDefinitionOfItsId) {
  store.add_provider(true);
  store.add_legacy("word-creator");
  ASSERT_TRUE(run_coroutine(store.service()->upsert_definition_from_legacy_user_row(
      run_coroutine(store.legacy->get("word-creator"))->value(), std::nullopt)));
  store.sql("UPDATE assistant_definitions SET default_model_mode = 'fixed', default_model_value = 'm'");
  const auto user = store.definition("word-creator");
  ASSERT_TRUE(boot(registry_of({builtin_entry("word-creator")})));
  const auto taken = store.definition("word-creator");
  EXPECT_EQ(taken->id, user->id);
  EXPECT_EQ(taken->source, "builtin");
  EXPECT_EQ(taken->owner_type, "system");
  EXPECT_EQ(taken->default_model_mode, "auto");
}

TEST_F(Bootstrap, AnUnknownAgentRefEndsIt) {
  auto failed = boot(registry_of({builtin_entry("a", "nope-agent")}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "Bad request: Unknown agent_ref 'nope-agent'");
}

// One definition or overlay row that does not read stops the start, and the
// error names the one read of them all that failed.
TEST_F(Bootstrap, AnUnreadableRowEndsItNamingTheReadThatFailed) {
  ASSERT_TRUE(boot_embedded());
  const std::string some = store.texts("SELECT id FROM assistant_definitions ORDER BY id LIMIT 1").at(0);
  store.sql("INSERT OR REPLACE INTO assistant_overlays (assistant_definition_id, enabled, sort_order, created_at, "
            "updated_at) VALUES ('" + some + "', 1, 0, 1, 1)");
  struct Case {
    std::string spoil;
    std::string mend;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"UPDATE assistant_definitions SET created_at = 'spoilt' WHERE id = '" + some + "'",
       "UPDATE assistant_definitions SET created_at = 1 WHERE id = '" + some + "'",
       "Internal error: list assistant definitions including deleted for bootstrap: "},
      {"UPDATE assistant_overlays SET sort_order = 'spoilt' WHERE assistant_definition_id = '" + some + "'",
       "UPDATE assistant_overlays SET sort_order = 0 WHERE assistant_definition_id = '" + some + "'",
       "Internal error: list assistant overlays for bootstrap: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    store.sql(c.spoil);
    auto failed = boot_embedded();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().to_string().starts_with(c.prefix)) << failed.error().to_string();
    store.sql(c.mend);
    EXPECT_TRUE(boot_embedded());
  }
}

TEST_F(Bootstrap, LegacyAssistantsWaitForAProviderThenMigrateInOrder) {
  store.add_legacy("first");
  store.sql("UPDATE assistants SET updated_at = 3 WHERE id = 'first'");
  store.add_legacy("second");
  store.sql("UPDATE assistants SET updated_at = 2 WHERE id = 'second'");
  store.add_legacy("word-creator");  // a builtin's legacy row is never migrated
  {
    LogCapture logs;
    ASSERT_TRUE(boot(registry_of({builtin_entry("word-creator")})));
    const auto skipped = logs.with_message("skip dirty legacy assistant during startup bootstrap");
    ASSERT_EQ(skipped.size(), 2u);
    EXPECT_EQ(skipped[0].fields.at("assistant_id"), "first");
    EXPECT_TRUE(skipped[0].fields.at("error").get<std::string>().starts_with(
        "Bad request: Cannot create assistant: no providers configured."));
    EXPECT_EQ(live("user"), 0);
  }
  store.add_provider(true);
  ASSERT_TRUE(boot(registry_of({builtin_entry("word-creator")})));
  EXPECT_EQ(live("user"), 2);
  EXPECT_EQ(store.overlay_of("first")->sort_order, 1000);
  EXPECT_EQ(store.overlay_of("second")->sort_order, 2000);
  EXPECT_EQ(store.definition("word-creator")->source, "builtin");

  // Deleted in the unified storage: never brought back.
  store.sql("UPDATE assistant_definitions SET deleted_at = 9 WHERE assistant_id = 'first'");
  ASSERT_TRUE(boot(registry_of({builtin_entry("word-creator")})));
  EXPECT_TRUE(store.definition("first")->deleted_at);
}

TEST_F(Bootstrap, LegacyOverridesBecomeOverlaysWhereNoneExists) {
  store.add_provider(true);
  store.add_legacy("mine");
  auto override_row = [&](const std::string& id, bool enabled, int sort_order) {
    store.sql("INSERT INTO assistant_overrides (assistant_id, enabled, sort_order, last_used_at, updated_at) VALUES ('" +
              id + "', " + (enabled ? "1" : "0") + ", " + std::to_string(sort_order) + ", 77, 1)");
  };
  override_row("word-creator", true, 5);
  override_row("mine", false, 9);
  override_row("nobody", true, 1);
  LogCapture logs;
  ASSERT_TRUE(boot(registry_of({builtin_entry("word-creator")})));
  const auto builtin = store.overlay_of("word-creator");
  ASSERT_TRUE(builtin);
  EXPECT_TRUE(builtin->enabled);
  EXPECT_EQ(builtin->sort_order, 5);
  EXPECT_EQ(builtin->last_used_at, 77);
  // Migrated in the same run: the migration's overlay, not the override.
  EXPECT_TRUE(store.overlay_of("mine")->enabled);
  EXPECT_EQ(store.overlay_of("mine")->sort_order, 1000);
  const auto warning = logs.find("skip syncing assistant override without unified definition");
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->fields.at("assistant_id"), "nobody");
  // An existing overlay is left as it is.
  store.sql("UPDATE assistant_overlays SET sort_order = 40");
  ASSERT_TRUE(boot(registry_of({builtin_entry("word-creator")})));
  EXPECT_EQ(store.overlay_of("word-creator")->sort_order, 40);
}

TEST_F(Bootstrap, LegacyAvatarsAreCopiedAndAnIdThatLeavesTheFolderWritesNothing) {
  store.add_provider(true);
  const auto picture = store.dir.write("pictures/p.png", "png").string();
  store.add_legacy("pic", "file://" + picture);
  store.add_legacy("../x", "file://" + picture);
  LogCapture logs;
  ASSERT_TRUE(boot(registry_of({})));
  EXPECT_EQ(store.definition("pic")->avatar_type, "user_asset");
  EXPECT_EQ(store.definition("pic")->avatar_value, "pic.png");
  EXPECT_TRUE(fs::exists(store.dir / "assistant-avatars" / "pic.png"));
  EXPECT_FALSE(store.definition("../x"));
  EXPECT_FALSE(fs::exists(store.dir / "x.png"));
  const auto skipped = logs.find("skip dirty legacy assistant during startup bootstrap");
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->fields.at("assistant_id"), "../x");
}

// A writer killed before its rename leaves a sibling beside the rule, skill
// or avatar file it replaced: never read as that file, and gone after the
// next start, which keeps every real file.
TEST_F(Bootstrap, WhatAKilledWriterLeftIsNeverReadAndTheStartRemovesIt) {
  const std::vector<fs::path> left = {
      store.dir.write("assistant-rules/u1.md.kalvex-dead1.tmp", "half a rule"),
      store.dir.write("assistant-skills/u1.en-US.md.kalvex-dead2.tmp", "half a skill"),
      store.dir.write("assistant-avatars/u1.png.kalvex-dead3.tmp", "half a picture")};
  const std::vector<fs::path> kept = {store.dir.write("assistant-rules/u2.md", "a rule"),
                                      store.dir.write("assistant-avatars/u2.png", "png")};
  EXPECT_EQ(read_user_md_with_fallback(store.dir / "assistant-rules", "u1", std::nullopt), "");
  EXPECT_EQ(read_user_md_with_fallback(store.dir / "assistant-skills", "u1", "en-US"), "");
  auto service = store.service(registry_of({}));
  EXPECT_FALSE(service->find_existing_user_avatar_file("u1"));
  ASSERT_TRUE(run_coroutine(service->bootstrap_assistant_storage()));
  for (const auto& p : left) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_EQ(read_user_md_with_fallback(store.dir / "assistant-rules", "u2", std::nullopt), "a rule");
}

TEST_F(Bootstrap, VanishedUserAvatarsAreRepairedAlsoOnDeletedDefinitions) {
  store.add_provider(true);
  const auto picture = store.dir.write("pictures/p.png", "png").string();
  for (const std::string id : {"keeps", "moved", "lost"}) store.add_legacy(id, "file://" + picture);
  ASSERT_TRUE(boot(registry_of({})));
  const fs::path folder = store.dir / "assistant-avatars";
  fs::rename(folder / "moved.png", folder / "moved.webp");
  fs::remove(folder / "lost.png");
  store.sql("UPDATE assistant_definitions SET deleted_at = 4 WHERE assistant_id = 'lost'");
  ASSERT_TRUE(boot(registry_of({})));
  EXPECT_EQ(store.definition("keeps")->avatar_value, "keeps.png");
  EXPECT_EQ(store.definition("moved")->avatar_value, "moved.webp");
  const auto lost = store.definition("lost");
  EXPECT_EQ(lost->avatar_type, "none");
  EXPECT_EQ(lost->avatar_value, std::nullopt);
  EXPECT_EQ(lost->deleted_at, 4);
}

}  // namespace
}  // namespace kalvexcore_assistant

// The service on a real database file: agent resolution and the default
// agent, the class of an assistant id, generated assistants with their sort
// orders, and user definitions written from legacy-shaped rows.
#include <gtest/gtest.h>

#include <limits>

#include "assistant_test_support.hpp"
#include "kalvexcore-assistant/service/codecs.hpp"

namespace kalvexcore_assistant {
namespace {

using namespace testing;
using kalvex::api::AssistantSource;
using kalvex::testkit::LogCapture;


TEST(AgentResolution, ResolvesReferencesAndNamesWhatIsMissing) {
  AssistantStore store;
  store.add_agent_row("claude-1", "acp", "builtin", "claude");
  auto service = store.service();

  EXPECT_EQ(run_coroutine(service->resolve_agent_id_for_agent_ref("  kalvexng ")), std::string(kEngineAgent));
  EXPECT_EQ(run_coroutine(service->resolve_agent_id_for_agent_ref("claude")), "claude-1");
  EXPECT_EQ(run_coroutine(service->resolve_runtime_backend_for_agent_id(" claude-1 ")), "claude");
  EXPECT_EQ(run_coroutine(service->resolve_runtime_backend_for_agent_id(std::string(kEngineAgent))), "kalvexng");

  struct Case {
    std::string name;
    std::expected<std::string, AssistantError> result;
    std::string display;
  };
  const std::vector<Case> cases = {
      {"unknown reference, trimmed", run_coroutine(service->resolve_agent_id_for_agent_ref(" nope-agent ")),
       "Bad request: Unknown agent_ref 'nope-agent'"},
      {"blank agent id", run_coroutine(service->resolve_runtime_backend_for_agent_id("   ")),
       "Bad request: agent_id is required"},
      {"unknown agent id, trimmed", run_coroutine(service->resolve_runtime_backend_for_agent_id("  ghost  ")),
       "Bad request: Unknown agent_id 'ghost'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().to_string(), c.display);
  }
}

TEST(AgentResolution, TheDefaultAgentIsTheEngineOnceAProviderIsEnabled) {
  AssistantStore store;
  auto service = store.service();
  const std::string no_provider =
      "Cannot create assistant: no providers configured. Add a provider before creating an assistant, or pass an "
      "explicit `agent_id` in the request body.";
  EXPECT_EQ(no_provider.size(), 146u);
  auto none = run_coroutine(service->resolve_default_agent_id());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), AssistantError::bad_request(no_provider));
  store.add_provider(false);
  auto disabled = run_coroutine(service->resolve_default_agent_id());
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error(), AssistantError::bad_request(no_provider));
  store.add_provider(true);
  EXPECT_EQ(run_coroutine(service->resolve_default_agent_id()), std::string(kEngineAgent));
}

TEST(SourceClass, TheManifestWinsThenTheLiveDefinitionDecides) {
  AssistantStore store;
  store.add_provider(true);
  auto service = store.service(registry_of({builtin_entry("word-creator")}));
  // A user assistant under a builtin's id still classifies as builtin.
  store.add_legacy("word-creator");
  store.add_legacy("mine");
  ASSERT_TRUE(run_coroutine(service->upsert_definition_from_legacy_user_row(
      run_coroutine(store.legacy->get("word-creator"))->value(), std::nullopt)));
  ASSERT_TRUE(run_coroutine(service->upsert_definition_from_legacy_user_row(
      run_coroutine(store.legacy->get("mine"))->value(), std::nullopt)));
  store.catalog->agents = {agent(std::string(kEngineAgent), AgentType::Kalvexng, AgentSource::Internal)};
  ASSERT_TRUE(run_coroutine(service->reconcile_generated_assistants()));

  EXPECT_EQ(run_coroutine(service->classify_source("word-creator")), AssistantSource::Builtin);
  EXPECT_EQ(run_coroutine(service->classify_source("mine")), AssistantSource::User);
  EXPECT_EQ(run_coroutine(service->classify_source("bare:632f31d2")), AssistantSource::Generated);
  EXPECT_EQ(run_coroutine(service->classify_source("nobody")), AssistantSource::User);
  store.sql("UPDATE assistant_definitions SET deleted_at = 5 WHERE assistant_id = 'bare:632f31d2'");
  EXPECT_EQ(run_coroutine(service->classify_source("bare:632f31d2")), AssistantSource::User);
}

class GeneratedAssistants : public ::testing::Test {
 protected:
  AssistantStore store;
  std::shared_ptr<AssistantService> service = store.service();

  void reconcile() { ASSERT_TRUE(run_coroutine(service->reconcile_generated_assistants())); }
  std::int32_t sort_of(const std::string& agent_id) {
    auto o = store.overlay_of("bare:" + agent_id);
    EXPECT_TRUE(o) << agent_id;
    return o ? o->sort_order : std::numeric_limits<std::int32_t>::min();
  }
  void user_overlay(const std::string& id, std::int32_t sort_order) {
    store.sql("INSERT INTO assistant_definitions (id, assistant_id, source, owner_type, name, agent_id, "
              "rule_resource_type, default_model_mode, default_permission_mode, default_skills_mode, "
              "default_mcps_mode, created_at, updated_at) VALUES ('" + id + "', '" + id +
              "', 'user', 'user', 'U', 'x', 'user_file', 'auto', 'auto', 'fixed', 'auto', 1, 1)");
    store.sql("INSERT INTO assistant_overlays (assistant_definition_id, enabled, sort_order, created_at, updated_at) "
              "VALUES ('" + id + "', 1, " + std::to_string(sort_order) + ", 1, 1)");
  }
};

TEST_F(GeneratedAssistants, AFreshInstallationPutsThemAheadOfEveryAssistantInCatalogueOrder) {
  user_overlay("u1", 4);
  user_overlay("u2", -2);
  store.catalog->agents = {agent("a"), agent("b"), agent("c", AgentType::Kalvexng, AgentSource::Internal)};
  reconcile();
  EXPECT_EQ(sort_of("a"), -5);
  EXPECT_EQ(sort_of("b"), -4);
  EXPECT_EQ(sort_of("c"), -3);
  // A later arrival takes its agent's own place.
  auto d = agent("d");
  d.sort_order = 7;
  store.catalog->agents.push_back(d);
  reconcile();
  EXPECT_EQ(sort_of("d"), 7);
  EXPECT_EQ(sort_of("a"), -5);
}

TEST_F(GeneratedAssistants, WithoutOverlaysTheyCountUpToMinusOneAndClampFarOrders) {
  store.catalog->agents = {agent("a"), agent("b"), agent("c")};
  reconcile();
  EXPECT_EQ(sort_of("a"), -3);
  EXPECT_EQ(sort_of("b"), -2);
  EXPECT_EQ(sort_of("c"), -1);
  auto far = agent("far");
  far.sort_order = std::int64_t{1} << 40;
  auto low = agent("low");
  low.sort_order = -(std::int64_t{1} << 40);
  store.catalog->agents = {far, low};
  reconcile();
  EXPECT_EQ(sort_of("far"), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(sort_of("low"), std::numeric_limits<std::int32_t>::min());
}

TEST_F(GeneratedAssistants, OnlyEligibleAgentsGetOne) {
  auto disabled = agent("disabled");
  disabled.enabled = false;
  auto uninstalled = agent("uninstalled");
  uninstalled.installed = false;
  store.catalog->agents = {
      agent("codex", AgentType::Codex),       agent("gemini", AgentType::Gemini),
      agent("nanobot", AgentType::Nanobot),   agent("remote", AgentType::Remote),
      agent("claw", AgentType::OpenclawGateway),
      agent("ext", AgentType::Acp, AgentSource::Extension),
      agent("missing", AgentType::Acp, AgentSource::Builtin, AgentManagementStatus::Missing),
      agent("offline", AgentType::Acp, AgentSource::Builtin, AgentManagementStatus::Offline),
      disabled, uninstalled,
      agent("custom", AgentType::Acp, AgentSource::Custom, AgentManagementStatus::Unchecked),
  };
  reconcile();
  EXPECT_EQ(store.texts("SELECT assistant_id FROM assistant_definitions WHERE source = 'generated'"),
            std::vector<std::string>{"bare:custom"});
  const auto row = store.definition("bare:custom");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->id.substr(0, 8), "asstdef_");
  EXPECT_EQ(row->id.size(), 8u + 36u);
  EXPECT_EQ(row->owner_type, "system");
  EXPECT_EQ(row->rule_resource_type, "user_file");
  EXPECT_EQ(row->rule_resource_ref, "bare:custom");
  EXPECT_EQ(row->default_skills_mode, "fixed");
  EXPECT_EQ(row->avatar_type, "none");
}

TEST_F(GeneratedAssistants, RefreshTheAgentsFieldsAndKeepTheUsersEdits) {
  auto a = agent("a");
  a.icon = "  🤖 ";
  a.description = "first";
  store.catalog->agents = {a};
  reconcile();
  auto first = store.definition("bare:a");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->avatar_type, "emoji");
  EXPECT_EQ(first->avatar_value, "  🤖 ");
  EXPECT_EQ(first->description, "first");

  // Unchanged: no write at all.
  store.sql("UPDATE assistant_definitions SET updated_at = 7 WHERE assistant_id = 'bare:a'");
  reconcile();
  EXPECT_EQ(store.definition("bare:a")->updated_at, 7);

  // The user's edits stay; the agent's own fields follow the catalogue.
  store.sql("UPDATE assistant_definitions SET default_model_mode = 'fixed', default_model_value = 'm', "
            "description = 'mine', default_skills_mode = 'auto', default_skill_ids = '[\"s\"]' "
            "WHERE assistant_id = 'bare:a'");
  store.sql("UPDATE assistant_overlays SET sort_order = 42, enabled = 0");
  a.name = "Renamed";
  a.icon = "   ";
  a.description = "second";
  store.catalog->agents = {a};
  reconcile();
  auto second = store.definition("bare:a");
  EXPECT_EQ(second->name, "Renamed");
  EXPECT_EQ(second->avatar_type, "none");
  EXPECT_EQ(second->avatar_value, std::nullopt);
  EXPECT_EQ(second->description, "mine");
  EXPECT_EQ(second->default_model_mode, "fixed");
  EXPECT_EQ(second->default_model_value, "m");
  EXPECT_EQ(second->default_skills_mode, "auto");  // a chosen skill keeps "auto"
  EXPECT_EQ(store.overlay_of("bare:a")->sort_order, 42);
  EXPECT_FALSE(store.overlay_of("bare:a")->enabled);

  // "auto" with nothing chosen becomes "fixed".
  store.sql("UPDATE assistant_definitions SET default_skill_ids = '[]', default_disabled_builtin_skill_ids = '[]' "
            "WHERE assistant_id = 'bare:a'");
  reconcile();
  EXPECT_EQ(store.definition("bare:a")->default_skills_mode, "fixed");
}

TEST_F(GeneratedAssistants, ASoftDeletedOneComesBackUnderItsOldIdentityAndOverlay) {
  store.catalog->agents = {agent("a")};
  reconcile();
  const auto before = store.definition("bare:a");
  store.sql("UPDATE assistant_overlays SET sort_order = 9");
  store.sql("UPDATE assistant_definitions SET deleted_at = 5, name = 'edited' WHERE assistant_id = 'bare:a'");
  reconcile();
  const auto after = store.definition("bare:a");
  EXPECT_EQ(after->id, before->id);
  EXPECT_EQ(after->deleted_at, std::nullopt);
  EXPECT_EQ(after->name, "Agent a");
  EXPECT_EQ(store.overlay_of("bare:a")->sort_order, 9);
  EXPECT_EQ(store.number("SELECT COUNT(*) FROM assistant_overlays"), 1);
}

TEST_F(GeneratedAssistants, ADirtyRowIsSkippedWithAWarningAndTheRestGoOn) {
  store.catalog->agents = {agent("a"), agent("b")};
  reconcile();
  store.sql("UPDATE assistant_definitions SET default_skills_mode = 'auto', default_skill_ids = 'not json' "
            "WHERE assistant_id = 'bare:a'");
  store.catalog->agents = {agent("a"), agent("b"), agent("c")};
  LogCapture logs;
  reconcile();
  const auto warning = logs.find("skip dirty generated assistant during startup bootstrap");
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->fields.at("agent_id"), "a");
  EXPECT_TRUE(warning->fields.at("error").get<std::string>().starts_with("Internal error: decode list: "));
  EXPECT_TRUE(store.definition("bare:c"));
}

TEST_F(GeneratedAssistants, WithoutACatalogueNothingIsMade) {
  auto bare = store.service({}, false);
  auto agents = run_coroutine(bare->reconcile_generated_assistants());
  ASSERT_TRUE(agents);
  EXPECT_TRUE(agents->empty());
  EXPECT_EQ(store.number("SELECT COUNT(*) FROM assistant_definitions"), 0);
}

class LegacyRows : public ::testing::Test {
 protected:
  AssistantStore store;
  std::shared_ptr<AssistantService> service = store.service();

  kalvex::db::AssistantRow row(std::string id) {
    kalvex::db::AssistantRow r;
    r.id = std::move(id);
    r.name = "Legacy";
    return r;
  }
  std::expected<void, AssistantError> upsert(const kalvex::db::AssistantRow& r,
                                             std::optional<std::string> agent_id = std::nullopt) {
    return run_coroutine(service->upsert_definition_from_legacy_user_row(r, std::move(agent_id)));
  }
};

TEST_F(LegacyRows, WriteTheUserDefinitionWithCanonicalListsAndAnOverlayAtTheEnd) {
  store.add_provider(true);
  auto r = row("mine");
  r.description = "d";
  r.prompts = "[ \"p1\" ,\"p2\" ]";
  r.name_i18n = R"({"ru-RU": "Мой"})";
  ASSERT_TRUE(upsert(r));
  auto d = store.definition("mine");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->source, "user");
  EXPECT_EQ(d->owner_type, "user");
  EXPECT_EQ(d->source_ref, "mine");
  EXPECT_EQ(d->agent_id, kEngineAgent);
  EXPECT_EQ(d->recommended_prompts, R"(["p1","p2"])");
  EXPECT_EQ(d->default_skill_ids, "[]");
  EXPECT_EQ(d->custom_skill_names, "[]");
  EXPECT_EQ(d->default_disabled_builtin_skill_ids, "[]");
  EXPECT_EQ(d->name_i18n, "{}");  // localised texts are not carried over
  EXPECT_EQ(d->rule_resource_type, "user_file");
  EXPECT_EQ(d->rule_resource_ref, "mine");
  EXPECT_EQ(d->avatar_type, "none");
  EXPECT_EQ(store.overlay_of("mine")->sort_order, 1000);
  ASSERT_TRUE(upsert(row("second")));
  EXPECT_EQ(store.overlay_of("second")->sort_order, 2000);
}

TEST_F(LegacyRows, ABadListOrNoAgentWritesNothing) {
  auto bad = row("bad");
  bad.enabled_skills = R"({"not": "a list"})";
  store.add_provider(true);
  auto refused = upsert(bad);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("decode list: "));

  store.sql("UPDATE providers SET enabled = 0");
  auto no_agent = upsert(row("orphan"));
  ASSERT_FALSE(no_agent);
  EXPECT_EQ(no_agent.error().kind(), AssistantError::Kind::BadRequest);
  EXPECT_EQ(store.number("SELECT COUNT(*) FROM assistant_definitions"), 0);
  // An explicit agent needs no provider; an unknown one is refused.
  EXPECT_TRUE(upsert(row("explicit"), std::string(kEngineAgent)));
  auto unknown = upsert(row("ghost"), std::string("ghost-agent"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(), "Bad request: Unknown agent_id 'ghost-agent'");
}

TEST_F(LegacyRows, AnExistingDefinitionKeepsItsAgentAndOverlayAndLosesItsDefaults) {
  store.add_provider(true);
  store.add_agent_row("claude-1", "acp", "builtin", "claude");
  ASSERT_TRUE(upsert(row("mine"), std::string("claude-1")));
  store.sql("UPDATE assistant_definitions SET default_model_mode = 'fixed', default_model_value = 'm'");
  store.sql("UPDATE assistant_overlays SET sort_order = 5, enabled = 0");
  auto again = row("mine");
  again.name = "Renamed";
  ASSERT_TRUE(upsert(again));
  auto d = store.definition("mine");
  EXPECT_EQ(d->agent_id, "claude-1");
  EXPECT_EQ(d->name, "Renamed");
  EXPECT_EQ(d->default_model_mode, "auto");
  EXPECT_EQ(d->default_model_value, std::nullopt);
  EXPECT_EQ(store.overlay_of("mine")->sort_order, 5);
  EXPECT_FALSE(store.overlay_of("mine")->enabled);
}

TEST_F(LegacyRows, TheNextSortOrderFollowsTheLargestAndStaysInRange) {
  struct Case {
    std::vector<std::int32_t> orders;
    std::int32_t expected;
  };
  const std::vector<Case> cases = {
      {{}, 1000},
      {{2500, -3}, 3500},
      {{0}, 1000},
      {{-5, -1}, 1000},
      {{std::numeric_limits<std::int32_t>::max() - 10}, std::numeric_limits<std::int32_t>::max()},
      {{std::numeric_limits<std::int32_t>::max()}, std::numeric_limits<std::int32_t>::max()},
  };
  int n = 0;
  for (const auto& c : cases) {
    store.sql("DELETE FROM assistant_overlays");
    for (auto order : c.orders) {
      const std::string id = "o" + std::to_string(n++);
      store.sql("INSERT INTO assistant_definitions (id, assistant_id, source, owner_type, name, agent_id, "
                "rule_resource_type, default_model_mode, default_permission_mode, default_skills_mode, "
                "default_mcps_mode, created_at, updated_at) VALUES ('" + id + "', '" + id +
                "', 'user', 'user', 'U', 'x', 'user_file', 'auto', 'auto', 'fixed', 'auto', 1, 1)");
      store.sql("INSERT INTO assistant_overlays (assistant_definition_id, sort_order, created_at, updated_at) "
                "VALUES ('" + id + "', " + std::to_string(order) + ", 1, 1)");
    }
    EXPECT_EQ(run_coroutine(service->next_user_sort_order()), c.expected);
  }
}

}  // namespace
}  // namespace kalvexcore_assistant

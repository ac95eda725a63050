// The read model's omission and state rules, default validation, the
// preference sync, and updates by class and key, on a real database file.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "assistant_test_support.hpp"
#include "kalvexcore-assistant/service/edits.hpp"

namespace kalvexcore_assistant {
namespace {

using namespace testing;
using kalvex::api::AssistantDefaultScalarRequest;
using kalvex::api::AssistantDefaultsRequest;
using kalvex::api::AssistantSource;
using kalvex::api::UpdateAssistantRequest;
using kalvex::db::AssistantDefinitionRow;
using kalvex::db::AssistantOverlayRow;

AssistantDefinitionRow definition_row(std::string assistant_id, std::string source = "user") {
  AssistantDefinitionRow d;
  d.id = "asstdef_" + assistant_id;
  d.assistant_id = std::move(assistant_id);
  d.source = std::move(source);
  d.owner_type = "user";
  d.name = "N";
  d.name_i18n = "{}";
  d.description_i18n = "{}";
  d.avatar_type = "none";
  d.agent_id = "632f31d2";
  d.rule_resource_type = "user_file";
  d.recommended_prompts = "[]";
  d.recommended_prompts_i18n = "{}";
  d.default_model_mode = "auto";
  d.default_permission_mode = "auto";
  d.default_thought_level_mode = "auto";
  d.default_skills_mode = "auto";
  d.default_skill_ids = "[]";
  d.custom_skill_names = "[]";
  d.default_disabled_builtin_skill_ids = "[]";
  d.default_mcps_mode = "auto";
  d.default_mcp_ids = "[]";
  d.updated_at = 77;
  return d;
}

AssistantOverlayRow overlay_row(bool enabled, std::int32_t sort_order, std::optional<std::int64_t> last_used = {}) {
  AssistantOverlayRow o;
  o.enabled = enabled;
  o.sort_order = sort_order;
  o.last_used_at = last_used;
  return o;
}

TEST(ReadModel, OmissionAndStateRules) {
  AssistantStore store;
  BuiltinAssistant entry = builtin_entry("b1");
  entry.sort_order = 2;
  entry.default_enabled = false;
  auto service = store.service(registry_of({entry}));
  const AssistantRuntimeProjection projection;
  const auto text = [&](const AssistantDefinitionRow& d, std::optional<AssistantOverlayRow> o = std::nullopt) {
    auto r = service->definition_to_response(d, o, projection);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? kalvex::to_json_text(*r) : std::string();
  };

  auto user = definition_row("u1");
  EXPECT_EQ(text(user), R"({"id":"u1","source":"user","name":"N","enabled":true,"sort_order":0,"agent_id":"",)"
                        R"("agent_status":"missing","team_selectable":false,"deletable":false})");
  user.default_model_mode = "fixed";
  EXPECT_EQ(text(user).find("models"), std::string::npos);  // fixed without a value
  user.default_model_value = "m1";
  EXPECT_NE(text(user).find(R"("models":["m1"])"), std::string::npos);
  user.default_model_mode = "auto";
  EXPECT_EQ(text(user).find("models"), std::string::npos);
  user.source = "extension";
  EXPECT_NE(text(user).find(R"("source":"user")"), std::string::npos);
  user.name_i18n = "";
  EXPECT_EQ(text(user).find("name_i18n"), std::string::npos);
  user.name_i18n = "not json";
  auto broken = service->definition_to_response(user, std::nullopt, projection);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), AssistantError::Kind::Internal);
  EXPECT_TRUE(broken.error().message().starts_with("decode map: ")) << broken.error().message();

  // A builtin found in the manifest: the manifest's sort order always, the
  // manifest's enabled flag without overlay.
  auto builtin = definition_row("b1", "builtin");
  builtin.source_ref = "b1";
  auto state = service->definition_to_response(builtin, std::nullopt, projection);
  EXPECT_EQ(std::pair(state->enabled, state->sort_order), std::pair(false, 2));
  state = service->definition_to_response(builtin, overlay_row(true, 7, 5), projection);
  EXPECT_EQ(std::pair(state->enabled, state->sort_order), std::pair(true, 2));
  EXPECT_EQ(state->last_used_at, 5);
  auto unknown = definition_row("b2", "builtin");
  unknown.source_ref = "b2";
  state = service->definition_to_response(unknown, overlay_row(false, 7), projection);
  EXPECT_EQ(std::pair(state->enabled, state->sort_order), std::pair(false, 7));

  // An uploaded avatar shows while its file exists, versioned by updated_at.
  auto pictured = definition_row("p1");
  pictured.avatar_type = "user_asset";
  pictured.avatar_value = "p1.png";
  EXPECT_EQ(text(pictured).find("avatar"), std::string::npos);
  std::filesystem::create_directories(store.dir / "assistant-avatars");
  std::ofstream(store.dir / "assistant-avatars" / "p1.png") << "png";
  EXPECT_NE(text(pictured).find(R"("avatar":"/api/assistants/p1/avatar?v=77")"), std::string::npos);
  pictured.avatar_value = "other.png";
  std::ofstream(store.dir / "assistant-avatars" / "other.png") << "png";
  EXPECT_EQ(text(pictured).find("avatar"), std::string::npos);

  // The detail: every section written, empty ones as {}.
  auto detail = service->definition_to_detail_response(definition_row("u2"), std::nullopt, std::nullopt, "rules",
                                                       projection);
  ASSERT_TRUE(detail);
  EXPECT_EQ(kalvex::to_json_text(*detail),
            R"({"id":"u2","source":"user","agent_status":"missing","team_selectable":false,"deletable":false,)"
            R"("profile":{"name":"N"},"state":{"enabled":true,"sort_order":0},"engine":{"agent_id":""},)"
            R"("rules":{"content":"rules","storage_mode":"user_file"},"prompts":{},"defaults":{)"
            R"("model":{"mode":"auto"},"permission":{"mode":"auto"},"thought_level":{"mode":"auto"},)"
            R"("skills":{"mode":"auto"},"mcps":{"mode":"auto"}},"capabilities":{},"preferences":{}})");
}

TEST(DefaultValidation, ModesAndValues) {
  struct Case {
    const char* mode;
    std::optional<std::string> value;
    std::string expected;  // "mode|value" or the error's display text
  };
  const std::vector<Case> scalars = {
      {"auto", std::nullopt, "auto|-"},
      {"auto", "dropped", "auto|-"},
      {"fixed", " m1 ", "fixed| m1 "},
      {"fixed", "   ", "Bad request: defaults.model.value is required when mode='fixed'"},
      {"fixed", std::nullopt, "Bad request: defaults.model.value is required when mode='fixed'"},
      {"maybe", "x", "Bad request: defaults.model.mode must be 'auto' or 'fixed', got 'maybe'"},
      {"Auto", std::nullopt, "Bad request: defaults.model.mode must be 'auto' or 'fixed', got 'Auto'"},
  };
  for (const auto& c : scalars) {
    auto r = validate_scalar_default({c.mode, c.value}, "defaults.model");
    const std::string got = r ? r->first + "|" + r->second.value_or("-") : r.error().to_string();
    EXPECT_EQ(got, c.expected) << c.mode;
  }
  EXPECT_EQ(validate_list_default({"fixed", {}}, "defaults.skills")->second, "[]");
  EXPECT_EQ(validate_list_default({"fixed", {"a", "b"}}, "defaults.skills")->second, R"(["a","b"])");
  EXPECT_EQ(validate_list_default({"auto", {"a"}}, "defaults.mcps")->second, "[]");
  EXPECT_EQ(validate_list_default({"x", {}}, "defaults.mcps").error().message(),
            "defaults.mcps.mode must be 'auto' or 'fixed', got 'x'");

  // The first bad default in the order model, permission, thought level, skills, MCP.
  AssistantDefaultsRequest defaults;
  defaults.mcps = {{"bad-mcp", {}}};
  defaults.permission = AssistantDefaultScalarRequest{"bad-permission", std::nullopt};
  EXPECT_EQ(SerializedDetailOverrides::from_parts(std::nullopt, defaults).error().message(),
            "defaults.permission.mode must be 'auto' or 'fixed', got 'bad-permission'");
  defaults.permission.reset();
  defaults.mcps.reset();
  defaults.model = AssistantDefaultScalarRequest{"auto", "x"};
  defaults.skills = {{"fixed", {"s"}}};
  auto o = SerializedDetailOverrides::from_parts(std::vector<std::string>{"p"}, defaults);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->recommended_prompts, R"(["p"])");
  EXPECT_EQ(o->model_mode, "auto");
  EXPECT_TRUE(o->model_value && !*o->model_value);  // set, to none
  EXPECT_EQ(o->skill_ids, R"(["s"])");
  EXPECT_FALSE(o->permission_mode);

  // The patch: a new agent resets the scalars, then the overrides win.
  auto d = definition_row("x");
  d.default_model_mode = "fixed";
  d.default_model_value = "old";
  d.default_permission_mode = "fixed";
  d.default_permission_value = "yolo";
  SerializedDetailOverrides patch;
  patch.permission_mode = "fixed";
  patch.permission_value = std::optional<std::string>("ask");
  apply_detail_patch_to_definition(d, patch, true);
  EXPECT_EQ(std::pair(d.default_model_mode, d.default_model_value), std::pair(std::string("auto"), std::optional<std::string>()));
  EXPECT_EQ(d.default_permission_value, "ask");

  const std::regex id("custom-[0-9]{13}-[0-9a-f]{4}");
  EXPECT_TRUE(std::regex_match(generate_user_id(), id));
}

// A store with the shipped catalogue booted, the engine's generated
// assistant, and one user-made assistant "u1".
class Changes : public ::testing::Test {
 protected:
  void SetUp() override {
    store.add_provider(true);
    store.catalog->agents = {agent(std::string(kEngineAgent), kalvex::AgentType::Kalvexng,
                                   kalvex::api::AgentSource::Internal)};
    ASSERT_TRUE(run_coroutine(service->bootstrap_assistant_storage()));
    kalvex::api::CreateAssistantRequest create;
    create.id = "u1";
    create.name = "User one";
    create.prompts = std::vector<std::string>{"legacy prompt"};
    create.enabled_skills = std::vector<std::string>{"s1"};
    auto made = run_coroutine(service->create_assistant(std::move(create)));
    ASSERT_TRUE(made) << made.error().to_string();
  }
  std::expected<kalvex::api::AssistantResponse, AssistantError> update(const std::string& id, std::string_view body) {
    auto request = kalvex::from_json_text<UpdateAssistantRequest>(body);
    EXPECT_TRUE(request) << body;
    return run_coroutine(service->update(id, std::move(*request)));
  }
  std::optional<kalvex::db::AssistantPreferenceRow> preference(const std::string& id) {
    auto d = store.definition(id);
    auto repo = std::make_shared<kalvex::db::SqliteAssistantPreferenceRepository>(store.db);
    auto row = run_coroutine(repo->get(d->id));
    EXPECT_TRUE(row);
    return row ? *row : std::nullopt;
  }

  AssistantStore store;
  std::shared_ptr<AssistantService> service = store.service(BuiltinAssistantRegistry::load_embedded());
  const std::string generated = "bare:" + std::string(kEngineAgent);
};

TEST_F(Changes, WhatEachClassAcceptsKeyByKey) {
  struct Key {
    const char* body;
    bool builtin, generated, user;
  };
  const std::vector<Key> keys = {
      {R"({"name":"N2"})", false, false, true},
      {R"({"description":"d"})", false, true, true},
      {R"({"avatar":"🙂"})", false, false, true},
      {R"({"agent_id":"632f31d2"})", true, false, true},
      {R"({"enabled_skills":["a"]})", false, true, true},
      {R"({"custom_skill_names":["c"]})", false, true, true},
      {R"({"disabled_builtin_skills":["x"]})", false, true, true},
      {R"({"prompts":["p"]})", false, true, true},
      {R"({"models":["m"]})", false, false, true},
      {R"({"name_i18n":{"en":"n"}})", false, false, true},
      {R"({"description_i18n":{"en":"d"}})", false, true, true},
      {R"({"prompts_i18n":{"en":["p"]}})", false, true, true},
      {R"({"recommended_prompts":["r"]})", false, true, true},
      {R"({"recommended_prompts_i18n":{"en":["r"]}})", false, true, true},
      {R"({"defaults":{"model":{"mode":"fixed","value":"m"}}})", true, true, true},
      {R"({"defaults":{"skills":{"mode":"auto"}}})", false, true, true},
      {R"({"defaults":{"mcps":{"mode":"fixed","value":["x"]}}})", false, true, true},
  };
  for (const auto& k : keys) {
    for (const auto& [id, accepted, refusal] :
         {std::tuple{std::string("cowork"), k.builtin,
                     std::string("Forbidden: Only 'agent_id', 'defaults.model', 'defaults.permission', and "
                                 "'defaults.thought_level' can be overridden on built-in assistants")},
          std::tuple{generated, k.generated, std::string("Forbidden: Generated assistant identity fields cannot be edited")},
          std::tuple{std::string("u1"), k.user, std::string()}}) {
      auto r = update(id, k.body);
      if (accepted) {
        EXPECT_TRUE(r) << id << " " << k.body << ": " << r.error().to_string();
      } else {
        ASSERT_FALSE(r) << id << " " << k.body;
        EXPECT_EQ(r.error().to_string(), refusal) << k.body;
      }
    }
  }
  // Validation comes before the builtin check.
  EXPECT_EQ(update("cowork", R"({"name":"x","defaults":{"model":{"mode":"maybe"}}})").error().to_string(),
            "Bad request: defaults.model.mode must be 'auto' or 'fixed', got 'maybe'");
  EXPECT_EQ(update("u1", R"({"agent_id":"   "})").error().to_string(), "Bad request: agent_id is required");
  EXPECT_EQ(update("u1", R"({"agent_id":"zz"})").error().to_string(), "Bad request: Unknown agent_id 'zz'");
  EXPECT_EQ(update("nobody", R"({"name":"x"})").error().to_string(), "Not found: assistant 'nobody' not found");
}

TEST_F(Changes, GeneratedAndUserUpdatesKeepWhatTheRequestDoesNotCarry) {
  ASSERT_TRUE(update(generated, R"({"prompts":["g"],"defaults":{"model":{"mode":"fixed","value":"m1"}}})"));
  auto g = store.definition(generated);
  EXPECT_EQ(g->recommended_prompts, R"(["g"])");
  ASSERT_TRUE(update(generated, R"({"description":"only"})"));
  g = store.definition(generated);
  EXPECT_EQ(std::pair(g->default_model_mode, g->default_model_value), std::pair(std::string("fixed"), std::optional<std::string>("m1")));
  EXPECT_EQ(g->recommended_prompts, R"(["g"])");

  ASSERT_TRUE(update("u1", R"({"recommended_prompts":["r"],"defaults":{"model":{"mode":"fixed","value":"m1"},)"
                           R"("mcps":{"mode":"fixed","value":["mcp"]},"skills":{"mode":"auto"}}})"));
  // A name-only change (as the command line sends) keeps every default.
  auto renamed = update("u1", R"({"name":"Renamed"})");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->name, "Renamed");
  EXPECT_EQ(renamed->models, std::vector<std::string>{"m1"});
  auto u = store.definition("u1");
  EXPECT_EQ(u->default_model_mode, "fixed");
  EXPECT_EQ(u->default_mcps_mode, "fixed");
  EXPECT_EQ(u->default_mcp_ids, R"(["mcp"])");
  EXPECT_EQ(std::pair(u->default_skills_mode, u->default_skill_ids), std::pair(std::string("auto"), std::string("[]")));
  EXPECT_EQ(u->recommended_prompts, R"(["r"])");
  // New prompts replace the recommended ones; new skills fix the skill default.
  ASSERT_TRUE(update("u1", R"({"prompts":["p2"],"enabled_skills":["s2"]})"));
  u = store.definition("u1");
  EXPECT_EQ(u->recommended_prompts, R"(["p2"])");
  EXPECT_EQ(std::pair(u->default_skills_mode, u->default_skill_ids), std::pair(std::string("fixed"), std::string(R"(["s2"])")));
  EXPECT_EQ(u->default_model_value, "m1");
  // A new agent still resets the scalar defaults.
  store.add_agent_row("claude-1", "acp", "builtin", "claude");
  ASSERT_TRUE(update("u1", R"({"agent_id":"claude-1"})"));
  u = store.definition("u1");
  EXPECT_EQ(std::pair(u->agent_id, u->default_model_mode), std::pair(std::string("claude-1"), std::string("auto")));
  EXPECT_EQ(u->default_model_value, std::nullopt);
  EXPECT_EQ(u->default_mcp_ids, R"(["mcp"])");
}

TEST_F(Changes, ABuiltinAgentChangeKeepsItsStateAndResetsItsDefaults) {
  ASSERT_TRUE(update("cowork", R"({"defaults":{"model":{"mode":"fixed","value":"m1"}}})"));
  ASSERT_TRUE(run_coroutine(service->set_state("cowork", {false, 5, 123})));
  store.add_agent_row("claude-1", "acp", "builtin", "claude");
  auto changed = update("cowork", R"({"agent_id":" claude-1 "})");
  ASSERT_TRUE(changed) << changed.error().to_string();
  EXPECT_FALSE(changed->enabled);
  EXPECT_EQ(changed->last_used_at, 123);
  const auto overlay = store.overlay_of("cowork");
  EXPECT_EQ(overlay->agent_id_override, "claude-1");
  EXPECT_EQ(std::tuple(overlay->enabled, overlay->sort_order, overlay->last_used_at),
            std::tuple(false, 5, std::optional<std::int64_t>(123)));
  EXPECT_EQ(store.definition("cowork")->default_model_mode, "auto");
  // The same agent again: the defaults stay.
  ASSERT_TRUE(update("cowork", R"({"defaults":{"model":{"mode":"fixed","value":"m2"}}})"));
  ASSERT_TRUE(update("cowork", R"({"agent_id":"claude-1"})"));
  EXPECT_EQ(store.definition("cowork")->default_model_value, "m2");
}

TEST_F(Changes, ThePreferenceSyncRemembersAndForgetsChoices) {
  struct Case {
    std::string name;
    std::string before;  // the definition's model mode
    std::string body;
    std::optional<std::string> remembered;
  };
  // Each starts with last_model_id "kept" remembered.
  const std::vector<Case> cases = {
      {"auto after fixed forgets", "fixed", R"({"model":{"mode":"auto"}})", std::nullopt},
      {"auto after auto keeps", "auto", R"({"model":{"mode":"auto"}})", "kept"},
      {"fixed remembers", "auto", R"({"model":{"mode":"fixed","value":"m9"}})", "m9"},
      {"other defaults keep", "fixed", R"({"permission":{"mode":"fixed","value":"ask"}})", "kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = *store.definition("u1");
    ASSERT_TRUE(run_coroutine(service->sync_preferences_from_defaults_request(
        d, std::nullopt, kalvex::from_json_text<AssistantDefaultsRequest>(R"({"model":{"mode":"fixed","value":"kept"},"thought_level":{"mode":"fixed","value":"row"}})")
                             .value())));
    auto previous = d;
    previous.default_model_mode = c.before;
    ASSERT_TRUE(run_coroutine(service->sync_preferences_from_defaults_request(
        d, previous, kalvex::from_json_text<AssistantDefaultsRequest>(c.body).value())));
    auto row = preference("u1");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->last_model_id, c.remembered);
  }
  // Skills: fixed remembers the list and forgets the disabled ones; a row
  // left with nothing is removed.
  auto d = *store.definition("u1");
  auto previous = d;
  previous.default_model_mode = "fixed";
  previous.default_permission_mode = "fixed";
  previous.default_skills_mode = "fixed";
  previous.default_thought_level_mode = "fixed";
  ASSERT_TRUE(run_coroutine(service->sync_preferences_from_defaults_request(
      d, previous,
      kalvex::from_json_text<AssistantDefaultsRequest>(R"({"model":{"mode":"auto"},"permission":{"mode":"auto"},)"
                                                       R"("thought_level":{"mode":"auto"},)"
                                                       R"("skills":{"mode":"fixed","value":["a"]}})")
          .value())));
  EXPECT_EQ(preference("u1")->last_skill_ids, R"(["a"])");
  ASSERT_TRUE(run_coroutine(service->sync_preferences_from_defaults_request(
      d, previous, kalvex::from_json_text<AssistantDefaultsRequest>(R"({"skills":{"mode":"auto"}})").value())));
  EXPECT_EQ(preference("u1"), std::nullopt);
  EXPECT_EQ(run_coroutine(service->sync_preferences_from_defaults_request(
                              d, previous,
                              kalvex::from_json_text<AssistantDefaultsRequest>(R"({"mcps":{"mode":"odd"}})").value()))
                .error()
                .message(),
            "defaults.mcps.mode must be 'auto' or 'fixed', got 'odd'");
}

TEST_F(Changes, StateChangesTakeWhatTheRequestLeavesOutFromTheOverlayThenTheLegacyRow) {
  // A builtin without overlay but with a legacy override row.
  store.sql("DELETE FROM assistant_overlays WHERE assistant_definition_id = '" + store.definition("cowork")->id + "'");
  store.sql("INSERT INTO assistant_overrides (assistant_id, enabled, sort_order, last_used_at, updated_at) "
            "VALUES ('cowork', 0, 9, 444, 1)");
  auto r = run_coroutine(service->set_state("cowork", {std::nullopt, 3, std::nullopt}));
  ASSERT_TRUE(r) << r.error().to_string();
  auto o = store.overlay_of("cowork");
  EXPECT_EQ(std::tuple(o->enabled, o->sort_order, o->last_used_at), std::tuple(false, 3, std::optional<std::int64_t>(444)));
  r = run_coroutine(service->set_state("cowork", {true, std::nullopt, std::nullopt}));
  o = store.overlay_of("cowork");
  EXPECT_EQ(std::tuple(o->enabled, o->sort_order, o->last_used_at), std::tuple(true, 3, std::optional<std::int64_t>(444)));

  // A user assistant whose legacy row is gone is not found.
  store.sql("DELETE FROM assistants WHERE id = 'u1'");
  EXPECT_EQ(run_coroutine(service->set_state("u1", {})).error().to_string(), "Not found: assistant 'u1' not found");
  EXPECT_EQ(run_coroutine(service->delete_assistant("cowork")).error().to_string(),
            "Forbidden: Cannot delete built-in assistant");
  EXPECT_EQ(run_coroutine(service->delete_assistant(generated)).error().to_string(),
            "Forbidden: Cannot delete generated assistant");
  EXPECT_EQ(run_coroutine(service->delete_assistant("nobody")).error().to_string(),
            "Not found: assistant 'nobody' not found");
}

TEST_F(Changes, ImportCountsEachRecordAndResolvesTheDefaultAgentOnce) {
  auto request = kalvex::from_json_text<kalvex::api::ImportAssistantsRequest>(
      R"({"assistants":[{"id":"i1","name":"One"},{"id":"i2","name":"  "},{"id":"cowork","name":"B"},)"
      R"({"id":"i1","name":"Again"},{"id":"u1","name":"Taken"},{"name":"Generated id"},)"
      R"({"id":"i3","name":"Blank agent","agent_id":" "},{"id":"i4","name":"Bad agent","agent_id":"zz"},)"
      R"({"id":"i5","name":"Web","avatar":"https://x/y.png"}]})");
  ASSERT_TRUE(request);
  auto result = run_coroutine(service->import_assistants(std::move(*request)));
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(std::tuple(result->imported, result->skipped, result->failed), std::tuple(2u, 3u, 4u));
  ASSERT_EQ(result->errors.size(), 4u);
  EXPECT_EQ(result->errors[0], (kalvex::api::ImportError{"i2", "name is required"}));
  EXPECT_EQ(result->errors[1], (kalvex::api::ImportError{"i3", "agent_id is required"}));
  EXPECT_EQ(result->errors[2], (kalvex::api::ImportError{"i4", "Bad request: Unknown agent_id 'zz'"}));
  EXPECT_EQ(result->errors[3].error, "Bad request: assistant avatar must be an emoji or a local image file");
  EXPECT_EQ(store.definition("i1")->name, "One");
  EXPECT_EQ(store.number("SELECT COUNT(*) FROM assistants WHERE name = 'Generated id' AND id LIKE 'custom-%'"), 1);
}

}  // namespace
}  // namespace kalvexcore_assistant

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "api-types/assistant.hpp"
#include "record_checks.hpp"

namespace kalvex::api::assistant_test {

using Kind = JsonReadError::Kind;
using record_checks::read_failure;

TEST(AssistantAvatar, LocalValues) {
  struct Case {
    const char* value;
    bool local;
  };
  const Case cases[] = {
      {"  /home/u/a.png \t", true},
      {"/", true},
      {"C:\\avatars\\a.png", true},
      {"c:relative", true},
      {"file:///tmp/a.png", true},
      {"\u00a0/opt/x.png\u3000", true},  // Unicode white space is trimmed too
      {"/api/assistants/a/avatar", false},
      {"/assets/logo.svg", false},
      {"//cdn.example/a.png", false},
      {"https://example.com/a.png", false},
      {"C://x", false},
      {"FILE:///tmp/a.png", false},  // case-sensitive, and it contains "://"
      {"data:image/png;base64,AAAA", false},
      {"avatars/a.png", false},
      {"1:x", false},
      {"", false},
      {" \n ", false},
      {"🤖", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_avatar_value(c.value), c.local) << c.value;
}

TEST(AssistantAvatar, ResponseValues) {
  using Opt = std::optional<std::string>;
  struct Case {
    const char* kind;
    Opt stored;
    Opt plain;
    Opt versioned;  // with version 7
  };
  const Case cases[] = {
      {"user_asset", std::nullopt, "/api/assistants/a b/avatar", "/api/assistants/a b/avatar?v=7"},
      {"user_asset", "https://x/y.png", "/api/assistants/a b/avatar", "/api/assistants/a b/avatar?v=7"},
      {"builtin_asset", std::nullopt, "/api/assistants/a b/avatar", "/api/assistants/a b/avatar?v=7"},
      {"builtin_asset", "  ", "/api/assistants/a b/avatar", "/api/assistants/a b/avatar?v=7"},
      {"builtin_asset", "writer.svg", "/api/assistants/a b/avatar", "/api/assistants/a b/avatar?v=7"},
      {"builtin_asset", " /api/assistants/w/avatar?v=3 ", "/api/assistants/w/avatar?v=3",
       "/api/assistants/w/avatar?v=3"},
      {"emoji", std::nullopt, std::nullopt, std::nullopt},
      {"emoji", " \t", std::nullopt, std::nullopt},
      {"emoji", " 🤖 ", "🤖", "🤖"},
      {"", "Ab", "Ab", "Ab"},
      {"emoji", "HTTPS://x/y.png", std::nullopt, std::nullopt},
      {"emoji", "Http://x", std::nullopt, std::nullopt},
      {"emoji", "DATA:image/png;base64,AA", std::nullopt, std::nullopt},
      {"emoji", "/home/u/a.png", std::nullopt, std::nullopt},
      {"emoji", "D:\\a.png", std::nullopt, std::nullopt},
      {"emoji", "file:///a.png", std::nullopt, std::nullopt},
      {"emoji", "FILE:///a.png", "FILE:///a.png", "FILE:///a.png"},
      {"emoji", "/api/assistants/a/avatar", "/api/assistants/a/avatar", "/api/assistants/a/avatar"},
  };
  for (const auto& c : cases) {
    const std::string label = std::string(c.kind) + " / " + c.stored.value_or("<none>");
    EXPECT_EQ(assistant_avatar_response_value(c.kind, c.stored, "a b"), c.plain) << label;
    EXPECT_EQ(assistant_avatar_response_value_with_version(c.kind, c.stored, "a b", 7), c.versioned) << label;
  }
  EXPECT_EQ(assistant_avatar_response_value_with_version("user_asset", std::nullopt, "x", -12),
            "/api/assistants/x/avatar?v=-12");
  EXPECT_EQ(assistant_avatar_response_value_with_version("user_asset", std::nullopt, "x", INT64_MIN),
            "/api/assistants/x/avatar?v=-9223372036854775808");
}

TEST(AssistantRecords, ListEntryLeavesOutEmptyListsAndMaps) {
  AssistantResponse a;
  a.id = "a1";
  a.source = AssistantSource::Generated;
  a.name = "Writer";
  a.enabled = true;
  a.sort_order = -1;
  a.agent_id = "claude";
  a.agent_status = AgentManagementStatus::Missing;
  EXPECT_EQ(to_json_text(a),
            R"({"id":"a1","source":"generated","name":"Writer","enabled":true,"sort_order":-1,"agent_id":"claude",)"
            R"("agent_status":"missing","team_selectable":false,"deletable":false})");

  a.internal_key = "writer";
  a.name_i18n = {{"zh-CN", "作者"}};
  a.avatar = "✍️";
  a.agent = AssistantAgentResponse{AgentType::Acp, AgentSource::Extension, "claude"};
  a.enabled_skills = {"s1"};
  a.prompts_i18n = {{"en", {"p1", "p2"}}};
  a.last_used_at = 1700000000000;
  a.team_block_reason = "no team support";
  EXPECT_EQ(to_json_text(a),
            R"({"id":"a1","source":"generated","name":"Writer","internal_key":"writer",)"
            R"("name_i18n":{"zh-CN":"作者"},"avatar":"✍️","enabled":true,"sort_order":-1,"agent_id":"claude",)"
            R"("agent":{"type":"acp","source":"extension","acp_backend":"claude"},"enabled_skills":["s1"],)"
            R"("prompts_i18n":{"en":["p1","p2"]},"last_used_at":1700000000000,"agent_status":"missing",)"
            R"("team_selectable":false,"team_block_reason":"no team support","deletable":false})");
}

TEST(AssistantRecords, DetailWritesEmptySectionsAsObjects) {
  AssistantDetailResponse d;
  d.id = "a1";
  d.source = AssistantSource::Builtin;
  d.agent_status = AgentManagementStatus::Online;
  d.deletable = true;
  d.profile.name = "Writer";
  d.state.sort_order = 2;
  d.engine.agent_id = "kalvexng";
  d.rules = {"Be brief.", "file"};
  d.defaults.model = {"fixed", "gpt"};
  d.defaults.permission = {"inherit", std::nullopt};
  d.defaults.thought_level = {"inherit", std::nullopt};
  d.defaults.skills = {"fixed", {"s"}};
  d.defaults.mcps = {"inherit", {}};
  EXPECT_EQ(to_json_text(d),
            R"({"id":"a1","source":"builtin","agent_status":"online","team_selectable":false,"deletable":true,)"
            R"("profile":{"name":"Writer"},"state":{"enabled":false,"sort_order":2},"engine":{"agent_id":"kalvexng"},)"
            R"("rules":{"content":"Be brief.","storage_mode":"file"},"prompts":{},"defaults":{)"
            R"("model":{"mode":"fixed","value":"gpt"},"permission":{"mode":"inherit"},)"
            R"("thought_level":{"mode":"inherit"},"skills":{"mode":"fixed","value":["s"]},"mcps":{"mode":"inherit"}},)"
            R"("capabilities":{},"preferences":{}})");
  AssistantPreferencesResponse prefs;
  prefs.last_model_id = "m";
  prefs.last_mcp_ids = {"x"};
  EXPECT_EQ(to_json_text(prefs), R"({"last_model_id":"m","last_mcp_ids":["x"]})");
  EXPECT_EQ(to_json_text(AssistantCapabilitiesResponse{{}, {"c"}, {}}), R"({"custom_skill_names":["c"]})");
}

TEST(AssistantRecords, CreateAndUpdateBodies) {
  auto create = from_json_text<CreateAssistantRequest>(
      R"({"name":"W","enabled_skills":[],"models":null,"name_i18n":{"en":"W"},)"
      R"("prompts_i18n":{"en":["a"]},"defaults":{"model":{"mode":"fixed"},"skills":{"mode":"fixed"}}})");
  ASSERT_TRUE(create) << create.error().to_string();
  EXPECT_EQ(create->enabled_skills, std::vector<std::string>{});  // empty, not absent
  EXPECT_EQ(create->models, std::nullopt);
  EXPECT_EQ(create->custom_skill_names, std::nullopt);
  ASSERT_TRUE(create->defaults);
  EXPECT_EQ(create->defaults->model, (AssistantDefaultScalarRequest{"fixed", std::nullopt}));
  EXPECT_EQ(create->defaults->skills, (AssistantDefaultListRequest{"fixed", {}}));
  EXPECT_EQ(create->defaults->mcps, std::nullopt);

  auto update = from_json_text<UpdateAssistantRequest>("{}");
  ASSERT_TRUE(update);
  EXPECT_EQ(*update, UpdateAssistantRequest{});
  auto rename = from_json_text<UpdateAssistantRequest>(R"({"name":"New","id":"ignored","avatar":null})");
  ASSERT_TRUE(rename);
  EXPECT_EQ(rename->name, "New");
  EXPECT_EQ(rename->avatar, std::nullopt);

  struct Case {
    const char* body;
    const char* path;
  };
  for (const Case& c : {Case{R"({"description":"d"})", "$.name"},
                        Case{R"({"name":"W","defaults":{"permission":{"value":"x"}}})", "$.defaults.permission.mode"},
                        Case{R"({"name":"W","defaults":{"mcps":{"value":[]}}})", "$.defaults.mcps.mode"},
                        Case{R"({"name":"W","prompts_i18n":{"en":"a"}})", "$.prompts_i18n.en"},
                        Case{R"({"name":"W","name_i18n":{"en":1}})", "$.name_i18n.en"}}) {
    EXPECT_EQ(read_failure<CreateAssistantRequest>(c.body).path, c.path) << c.body;
  }
}

TEST(AssistantRecords, NullRulesOfTheBodies) {
  // A list default's value: missing is the empty list, null is refused.
  auto missing = from_json_text<AssistantDefaultListRequest>(R"({"mode":"fixed"})");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->value, std::vector<std::string>{});
  EXPECT_EQ(read_failure<AssistantDefaultListRequest>(R"({"mode":"fixed","value":null})").kind, Kind::WrongType);
  EXPECT_EQ(read_failure<CreateAssistantRequest>(R"({"name":"W","defaults":{"skills":{"mode":"auto","value":null}}})")
                .path,
            "$.defaults.skills.value");
  EXPECT_EQ(read_failure<CreateAssistantRequest>(R"({"name":null})").kind, Kind::WrongType);

  // A locale repeated inside an i18n object keeps its last value, at any
  // depth; a key repeated in the record itself still fails.
  auto create = from_json_text<CreateAssistantRequest>(
      R"({"name":"W","name_i18n":{"en":"a","en":"b"},"description_i18n":{"fr":"x","fr":"y"},)"
      R"("prompts_i18n":{"en":["1"],"en":["2"]},"recommended_prompts_i18n":{"de":[],"de":["3"]}})");
  ASSERT_TRUE(create) << create.error().to_string();
  EXPECT_EQ(create->name_i18n, (I18nTexts{{"en", "b"}}));
  EXPECT_EQ(create->description_i18n, (I18nTexts{{"fr", "y"}}));
  EXPECT_EQ(create->prompts_i18n, (I18nTextLists{{"en", {"2"}}}));
  EXPECT_EQ(create->recommended_prompts_i18n, (I18nTextLists{{"de", {"3"}}}));
  auto update = from_json_text<UpdateAssistantRequest>(R"({"name_i18n":{"en":"a","en":"b"}})");
  ASSERT_TRUE(update);
  EXPECT_EQ(update->name_i18n, (I18nTexts{{"en", "b"}}));
  auto import = from_json_text<ImportAssistantsRequest>(R"({"assistants":[{"name":"A","name_i18n":{"x":"1","x":"2"}}]})");
  ASSERT_TRUE(import);
  EXPECT_EQ(import->assistants[0].name_i18n, (I18nTexts{{"x", "2"}}));
  EXPECT_EQ(read_failure<CreateAssistantRequest>(R"({"name":"W","name":"V"})").kind, Kind::DuplicateKey);
  EXPECT_EQ(read_failure<CreateAssistantRequest>(R"({"name":"W","defaults":{"model":{"mode":"a","mode":"b"}}})").kind,
            Kind::DuplicateKey);
}

TEST(AssistantRecords, StateAndImport) {
  auto state = from_json_text<SetAssistantStateRequest>(R"({"sort_order":-5,"last_used_at":9007199254740993})");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->sort_order, -5);
  EXPECT_EQ(state->last_used_at, 9007199254740993);
  EXPECT_EQ(state->enabled, std::nullopt);
  EXPECT_EQ(read_failure<SetAssistantStateRequest>(R"({"sort_order":2147483648})").kind, Kind::InvalidValue);
  EXPECT_EQ(read_failure<SetAssistantStateRequest>(R"({"sort_order":1.0})").kind, Kind::WrongType);

  auto import = from_json_text<ImportAssistantsRequest>(R"({"assistants":[{"name":"A"},{"id":"b","name":"B"}]})");
  ASSERT_TRUE(import);
  ASSERT_EQ(import->assistants.size(), 2u);
  EXPECT_EQ(import->assistants[1].id, "b");
  EXPECT_EQ(read_failure<ImportAssistantsRequest>("{}").path, "$.assistants");
  EXPECT_EQ(read_failure<ImportAssistantsRequest>(R"({"assistants":[{"name":"A"},{}]})").path,
            "$.assistants[1].name");

  EXPECT_EQ(to_json_text(ImportAssistantsResult{}), R"({"imported":0,"skipped":0,"failed":0,"errors":[]})");
  EXPECT_EQ(to_json_text(ImportAssistantsResult{1, 2, 1, {{"x", "bad agent"}}}),
            R"({"imported":1,"skipped":2,"failed":1,"errors":[{"id":"x","error":"bad agent"}]})");
  EXPECT_EQ(to_json_text(AssistantSource::User), R"("user")");
  EXPECT_FALSE(enum_from_text<AssistantSource>("User"));
}

}  // namespace kalvex::api::assistant_test

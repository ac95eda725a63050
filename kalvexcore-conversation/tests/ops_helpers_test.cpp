// The pure rules of the configuration operations, as tables of cases.
#include <gtest/gtest.h>

#include "kalvexcore-conversation/error.hpp"
#include "kalvexcore-conversation/service.hpp"
#include "kalvexcore-conversation/service_ops.hpp"
#include "kalvexcore-conversation/skill_resolver.hpp"
#include "kalvexcore-conversation/skill_service.hpp"
#include "kalvexcore-conversation/workspace.hpp"

namespace kalvexcore_conversation {
namespace {

using kalvex::json;

TEST(OpsMergeJson, OneLevelReplaceKeepsNullAndIgnoresNonObjects) {
  struct Case {
    const char* name;
    json target;
    json patch;
    json expected;
  };
  const Case cases[] = {
      {"null is stored", json::parse(R"({"a":1,"b":2})"), json::parse(R"({"a":null})"), json::parse(R"({"a":null,"b":2})")},
      {"no deep merge", json::parse(R"({"obj":{"x":1}})"), json::parse(R"({"obj":{"y":2}})"), json::parse(R"({"obj":{"y":2}})")},
      {"new key inserted", json::object(), json::parse(R"({"k":1})"), json::parse(R"({"k":1})")},
      {"array patch ignored", json::parse(R"({"a":1})"), json::parse("[1,2]"), json::parse(R"({"a":1})")},
      {"string patch ignored", json::parse(R"({"a":1})"), json("x"), json::parse(R"({"a":1})")},
      {"empty patch", json::parse(R"({"a":1})"), json::object(), json::parse(R"({"a":1})")},
      {"target not an object", json::parse("[1]"), json::parse(R"({"a":1})"), json::parse("[1]")},
  };
  for (const auto& c : cases) {
    json target = c.target;
    merge_json(target, c.patch);
    EXPECT_EQ(target, c.expected) << c.name;
  }
  json sorted = json::object();
  merge_json(sorted, json::parse(R"({"z":1,"a":2})"));
  EXPECT_EQ(kalvex::dump_json(sorted), R"({"a":2,"z":1})");
}

TEST(OpsProviderRef, DecodesOnlyTheFullEncodedForm) {
  const std::pair<std::string, std::string> cases[] = {
      {"__provider__:p1:m1", "m1"},
      {"__provider__:p1:m1:beta", "m1:beta"},
      {"__provider__:p1:", "__provider__:p1:"},
      {"__provider__:m1", "__provider__:m1"},
      {"__provider__:", "__provider__:"},
      {"gpt-4", "gpt-4"},
      {"", ""},
      {"x__provider__:p:m", "x__provider__:p:m"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(decode_provider_ref(in), out) << in;
}

TEST(OpsSelectionChange, ClassifiesAgainstTheStoredSelection) {
  const auto other = [](const char* provider, std::optional<const char*> model = std::nullopt) {
    json s{{"kind", "other_provider"}, {"provider_id", provider}};
    if (model) s["model_id"] = *model;
    return json{{"model_selection", s}};
  };
  const json follow{{"model_selection", {{"kind", "follow_system"}}}};
  struct Case {
    const char* name;
    json stored;
    json patch;
    bool in_patch, changed, provider_switch;
    std::optional<std::string> target;
  };
  const Case cases[] = {
      {"no key", follow, json{{"x", 1}}, false, false, false, std::nullopt},
      {"null over follow_system", follow, json{{"model_selection", nullptr}}, true, true, true, std::nullopt},
      {"same sent again", other("p1", "m1"), other("p1", "m1"), true, false, false, std::nullopt},
      {"model within provider", other("p1", "m1"), other("p1", "__provider__:p1:m2"), true, true, false, "m2"},
      {"empty model within provider", other("p1", "m1"), other("p1", ""), true, true, false, std::nullopt},
      {"provider case differs", other("p1", "m1"), other("P1", "m1"), true, true, true, std::nullopt},
      {"undecodable over stored", other("p1"), json{{"model_selection", {{"kind", "other_provider"}}}}, true, true, true,
       std::nullopt},
      {"follow to provider", follow, other("p1", "m1"), true, true, true, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto change = classify_selection_change(c.stored, c.patch);
    EXPECT_EQ(change.selection_in_patch, c.in_patch) << c.name;
    EXPECT_EQ(change.selection_changed, c.changed) << c.name;
    EXPECT_EQ(change.provider_switch, c.provider_switch) << c.name;
    EXPECT_EQ(change.acp_model_target, c.target) << c.name;
    EXPECT_EQ(change.previous_extra, c.stored) << c.name;
  }
}

TEST(OpsAutoWorkspace, RelativePathShapes) {
  const std::pair<const char*, bool> cases[] = {
      {"kalvexng-temp-c1", true},      {"2026/03/07/kalvexng-temp-c1", true}, {"2026/3/07/x", false},
      {"2026/03/7/x", false},          {"20a6/03/07/x", false},              {"2026/03/07", false},
      {"2026/03/07/x/y", false},       {"a/b", false},                       {"2026/13/99/x", true},
  };
  for (const auto& [path, ok] : cases) EXPECT_EQ(is_auto_workspace_relative_path(path), ok) << path;
  EXPECT_FALSE(is_auto_workspace_relative_path(std::string("bad\xff")));
}

TEST(OpsSkillBody, StripsTheFrontMatter) {
  const std::pair<std::string, std::string> cases[] = {
      {"---\nname: a\n---\n\nBody line\n", "Body line\n"},
      {"No marker here\n", "No marker here\n"},
      {"  \n---\nname: a\nnever closed\n", "  \n---\nname: a\nnever closed\n"},
      {"---\nname: a\n---", ""},
      {"", ""},
      {"---\nname: a\n---\r\nbody", "\r\nbody"},
      {"\n\n   ---\nname: a\n---\nbody", "body"},
      {"---\ndescription: a---b\n---\nbody", "b\n---\nbody"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(extract_skill_body(in), out) << in;
}

TEST(OpsSlashCommands, AppendsOnlyNamesNoItemHolds) {
  std::vector<kalvex::api::SlashCommandItem> items(1);
  items[0].command = "REVIEW";
  items[0].description = "agent";
  merge_slash_command_items(items, {"Review", "review", "deploy"});
  ASSERT_EQ(items.size(), 2U);
  EXPECT_EQ(items[0].command, "REVIEW");
  EXPECT_EQ(items[1].command, "deploy");
  EXPECT_EQ(items[1].description, "built-in assistant skill");
  EXPECT_FALSE(items[1].completion_behavior.has_value());

  std::vector<kalvex::api::SlashCommandItem> empty;
  merge_slash_command_items(empty, {"a", "A"});
  ASSERT_EQ(empty.size(), 1U);
  EXPECT_EQ(empty[0].command, "a");
}

TEST(OpsCatalogRejection, RecognisesBothTexts) {
  EXPECT_TRUE(ConversationService::is_model_catalog_rejection("Value 'x' is not selectable for config option 'model'"));
  EXPECT_TRUE(ConversationService::is_model_catalog_rejection("ValueNotSelectable"));
  EXPECT_FALSE(ConversationService::is_model_catalog_rejection("Not Selectable"));
  EXPECT_TRUE(is_catalog_rejection(kalvexcore_ai_agent::AgentError::bad_request(
      "Value 'm9' is not selectable for config option 'model'")));
  EXPECT_FALSE(is_catalog_rejection(kalvexcore_ai_agent::AgentError::bad_request("Config option 'model' is not available")));
}

TEST(OpsFrontmatter, ReadsNameAndDescription) {
  using skill_service::parse_frontmatter_fields;
  EXPECT_EQ(parse_frontmatter_fields("---\nname: pdf\ndescription:  Reads PDFs  \n---\nbody"),
            (std::pair<std::string, std::string>{"pdf", "Reads PDFs"}));
  EXPECT_EQ(parse_frontmatter_fields("---\r\ndescription: d\r\n---\r\n"), (std::pair<std::string, std::string>{"", "d"}));
  EXPECT_EQ(parse_frontmatter_fields("---\ndescription: |\n  one\n  two\n---\n"),
            (std::pair<std::string, std::string>{"", "one\ntwo"}));
  EXPECT_FALSE(parse_frontmatter_fields("---\nname: a\n---\n"));             // no description
  EXPECT_FALSE(parse_frontmatter_fields("---\ndescription: ''\n---\n"));     // empty
  EXPECT_FALSE(parse_frontmatter_fields("---\ndescription: 12\n---\n"));     // not a string
  EXPECT_FALSE(parse_frontmatter_fields("---\ndescription: [a\n---\n"));     // not YAML
  EXPECT_FALSE(parse_frontmatter_fields("description: d\n"));                // no marker
  EXPECT_FALSE(parse_frontmatter_fields("---\ndescription: d\n"));           // never closed
  EXPECT_TRUE(parse_frontmatter_fields("---\ndescription: '12'\n---\n"));
}

TEST(OpsConversationError, CodesTextsAndConversions) {
  EXPECT_EQ(ConversationError::not_found("c1").to_string(), "Conversation not found: c1");
  EXPECT_EQ(ConversationError::busy("x").error_code(), "CONFLICT");
  EXPECT_EQ(ConversationError::timeout("t").to_string(), "Request timeout: t");
  const auto conflict = ConversationError::from(kalvexcore_ai_agent::AgentError::conflict("ACP config update is already in progress"));
  EXPECT_EQ(conflict.kind(), ConversationError::Kind::Busy);
  EXPECT_EQ(conflict.message(), "ACP config update is already in progress");
  EXPECT_EQ(ConversationError::from_db(kalvex::db::DbError::query("boom")).to_string(),
            "Internal error: Database error: boom");
  EXPECT_EQ(ConversationError::from_db(kalvex::db::DbError::not_found("row")).kind(),
            ConversationError::Kind::NotFoundReason);
  EXPECT_EQ(ConversationError::config_update_in_progress("c", "model", "m").error_code(), "config_update_in_progress");
}

}  // namespace
}  // namespace kalvexcore_conversation

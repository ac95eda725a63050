// The rules creation leans on: the assistant snapshot reader in both forms,
// model texts, list columns, agent types, skill and MCP snapshots.
#include <gtest/gtest.h>

#include <functional>
#include <unordered_map>

#include "kalvexcore-conversation/assistant_snapshot.hpp"
#include "kalvexcore-conversation/mcp_snapshot.hpp"
#include "kalvexcore-conversation/skill_snapshot.hpp"
#include "kalvexcore-common/record.hpp"

namespace kalvexcore_conversation {
namespace {

using kalvex::json;
using Kind = kalvex::api::ConversationMcpStatusKind;
using Strings = std::vector<std::string>;

json minimal_snapshot() {
  return json{{"assistant_definition_id", "def-1"}, {"assistant_id", "asst-1"}, {"assistant_source", "user"},
              {"rules", {{"content", ""}}},          {"resolved_defaults", json::object()}, {"created_at", 7}};
}

// The 14 member values of a full snapshot, in member order.
json full_snapshot_array() {
  return json::array({"def-1", "asst-1", "builtin", "Writer", "emoji", "W", "agent-1", "internal", "claude", "acp",
                      json{{"content", "Be brief."}}, json::array({"auto", "fixed", "auto", "fixed", "auto"}),
                      json{{"model", "m1"}, {"skill_ids", {"s1"}}}, 1700000000000LL});
}

TEST(AssistantSnapshotReader, MinimalObjectTakesEveryDefault) {
  auto s = read_assistant_snapshot(minimal_snapshot());
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->assistant_definition_id, "def-1");
  EXPECT_EQ(s->name, "");
  EXPECT_EQ(s->avatar, std::nullopt);
  EXPECT_EQ(s->agent_type, kalvex::AgentType::Acp);
  EXPECT_EQ(s->default_modes, AssistantSnapshotDefaultModes{});
  EXPECT_EQ(s->resolved_defaults, AssistantSnapshotResolvedDefaults{});
  EXPECT_EQ(s->created_at, 7);
}

TEST(AssistantSnapshotReader, ObjectCasesReadOrFailAsTheFieldRulesSay) {
  struct Case {
    const char* name;
    std::function<void(json&)> edit;  // applied to the minimal snapshot
    std::string error_part;           // empty: reads
  };
  const std::vector<Case> cases = {
      {"agent_backend alone", [](json& v) { v["agent_backend"] = "claude"; }, ""},
      {"both backend spellings",
       [](json& v) {
         v["agent_backend"] = "claude";
         v["runtime_backend"] = "x";
       },
       "duplicate field `runtime_backend`"},
      {"avatar null", [](json& v) { v["avatar"] = nullptr; }, ""},
      {"agent_id null", [](json& v) { v["agent_id"] = nullptr; }, ""},
      {"name null", [](json& v) { v["name"] = nullptr; }, "name: invalid type: null, expected a string"},
      {"rules without content", [](json& v) { v["rules"] = json::object(); }, "missing field `content`"},
      {"rules with unknown key", [](json& v) { v["rules"]["x"] = 1; }, ""},
      {"skill_ids null", [](json& v) { v["resolved_defaults"]["skill_ids"] = nullptr; }, "skill_ids: invalid type"},
      {"skill_ids a string", [](json& v) { v["resolved_defaults"]["skill_ids"] = "a"; }, "skill_ids: invalid type"},
      {"resolved model null", [](json& v) { v["resolved_defaults"]["model"] = nullptr; }, ""},
      {"mode null", [](json& v) { v["default_modes"] = json{{"model", nullptr}}; }, "model: invalid type: null"},
      {"created_at fraction", [](json& v) { v["created_at"] = 1.5; }, "created_at: invalid type"},
      {"created_at digits", [](json& v) { v["created_at"] = "17"; }, "created_at: invalid type"},
      {"created_at above i64", [](json& v) { v["created_at"] = 9223372036854775808ULL; }, "created_at: invalid value"},
      {"agent_type kalvexng", [](json& v) { v["agent_type"] = "kalvexng"; }, ""},
      {"agent_type claude", [](json& v) { v["agent_type"] = "claude"; }, "unknown variant `claude`"},
      {"unknown keys",
       [](json& v) {
         v["description"] = {1, 2};
         v["resolved_defaults"]["version"] = "x";
       },
       ""},
  };
  for (const auto& c : cases) {
    json value = minimal_snapshot();
    c.edit(value);
    auto s = read_assistant_snapshot(value);
    if (c.error_part.empty()) {
      EXPECT_TRUE(s) << c.name << ": " << (s ? "" : s.error());
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_NE(s.error().find(c.error_part), std::string::npos) << c.name << ": " << s.error();
    }
  }
  json backend = minimal_snapshot();
  backend["agent_backend"] = "claude";
  EXPECT_EQ(read_assistant_snapshot(backend)->runtime_backend, "claude");
}

TEST(AssistantSnapshotReader, MissingRequiredKeysAreNamedInOrder) {
  for (const char* key : {"assistant_definition_id", "resolved_defaults", "created_at"}) {
    json value = minimal_snapshot();
    value.erase(key);
    auto s = read_assistant_snapshot(value);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), std::string("missing field `") + key + "`");
  }
  EXPECT_FALSE(read_assistant_snapshot(json(nullptr)));
  EXPECT_FALSE(read_assistant_snapshot(json("x")));
}

TEST(AssistantSnapshotReader, ArrayFormReadsLikeTheObjectAndReportsExactLengths) {
  auto from_array = read_assistant_snapshot(full_snapshot_array());
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_EQ(from_array->runtime_backend, "claude");
  EXPECT_EQ(from_array->default_modes.permission, "fixed");
  EXPECT_EQ(from_array->resolved_defaults.skill_ids, Strings{"s1"});

  json object = {{"assistant_definition_id", "def-1"},
                 {"assistant_id", "asst-1"},
                 {"assistant_source", "builtin"},
                 {"name", "Writer"},
                 {"avatar_type", "emoji"},
                 {"avatar", "W"},
                 {"agent_id", "agent-1"},
                 {"agent_source", "internal"},
                 {"runtime_backend", "claude"},
                 {"agent_type", "acp"},
                 {"rules", {{"content", "Be brief."}}},
                 {"default_modes",
                  {{"model", "auto"}, {"permission", "fixed"}, {"thought_level", "auto"}, {"skills", "fixed"},
                   {"mcps", "auto"}}},
                 {"resolved_defaults", {{"model", "m1"}, {"skill_ids", {"s1"}}}},
                 {"created_at", 1700000000000LL}};
  EXPECT_EQ(*from_array, *read_assistant_snapshot(object));

  auto prefix = [](std::size_t n) {
    json a = full_snapshot_array();
    a.erase(a.begin() + static_cast<std::ptrdiff_t>(n), a.end());
    return a;
  };
  const std::string whole = ", expected struct AssistantSnapshot with 14 elements";
  const std::vector<std::pair<json, std::string>> cases = {
      {json::array(), "invalid length 0" + whole},
      {prefix(2), "invalid length 2" + whole},
      {prefix(5), "invalid length 10" + whole},
      {prefix(10), "invalid length 10" + whole},
      {prefix(11), "invalid length 12" + whole},
      {prefix(13), "invalid length 13" + whole},
  };
  for (const auto& [value, text] : cases) {
    auto s = read_assistant_snapshot(value);
    ASSERT_FALSE(s) << value.size();
    EXPECT_EQ(s.error(), text);
  }
  json longer = full_snapshot_array();
  longer.push_back("surplus");
  EXPECT_EQ(read_assistant_snapshot(longer).error(), "invalid length 15, expected fewer elements in array");

  json nulls = full_snapshot_array();
  nulls[5] = nullptr;
  nulls[6] = nullptr;
  auto read = read_assistant_snapshot(nulls);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->avatar, std::nullopt);
  EXPECT_EQ(read->agent_id, "");
  nulls[3] = nullptr;
  EXPECT_FALSE(read_assistant_snapshot(nulls));

  json nested = full_snapshot_array();
  nested[11] = json::array();
  nested[12] = json::array();
  ASSERT_TRUE(read_assistant_snapshot(nested));
  EXPECT_EQ(read_assistant_snapshot(nested)->resolved_defaults, AssistantSnapshotResolvedDefaults{});
  nested[10] = json::array();
  EXPECT_EQ(read_assistant_snapshot(nested).error(),
            "rules: invalid length 0, expected struct AssistantSnapshotRules with 1 element");
  json fraction = full_snapshot_array();
  fraction[13] = 1.5;
  EXPECT_FALSE(read_assistant_snapshot(fraction));
}

TEST(CreationRules, ModelTextsEncodeAndParse) {
  EXPECT_EQ(encode_model_selection(kalvex::api::FollowSystemModel{}), "");
  EXPECT_EQ(encode_model_selection(kalvex::api::OtherProviderModel{"p1", std::nullopt}), "__provider__:p1:");
  EXPECT_EQ(encode_model_selection(kalvex::api::OtherProviderModel{"p1", "m1"}), "__provider__:p1:m1");
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(parse_encoded_model_selection("__provider__:p1:"), (Pair{"p1", ""}));
  EXPECT_EQ(parse_encoded_model_selection("__provider__:p:a:b"), (Pair{"p", "a:b"}));
  EXPECT_EQ(parse_encoded_model_selection("__provider__:p1"), std::nullopt);
  EXPECT_EQ(parse_encoded_model_selection("gpt-4"), std::nullopt);
  EXPECT_TRUE(is_encoded_three_way_model(std::string("__provider__:")));
  EXPECT_FALSE(is_encoded_three_way_model(std::string("__provider_")));
  EXPECT_FALSE(is_encoded_three_way_model(std::nullopt));
}

TEST(CreationRules, ListColumnsAndCatalogAgentTypes) {
  EXPECT_EQ(*parse_json_string_list(std::nullopt, "f"), Strings{});
  EXPECT_EQ(*parse_json_string_list(std::string("  "), "f"), Strings{});
  EXPECT_EQ(*parse_json_string_list(std::string(R"(["a","a"])"), "f"), (Strings{"a", "a"}));
  for (const char* bad : {"null", "{}", "[1]", "[\"a\""}) {
    auto r = parse_json_string_list(std::string(bad), "default_skill_ids");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), ConversationError::Kind::Internal);
    EXPECT_TRUE(r.error().message().starts_with("failed to parse assistant field default_skill_ids: ")) << bad;
  }
  EXPECT_EQ(*parse_agent_type_from_metadata(" codex "), kalvex::AgentType::Codex);
  auto upper = parse_agent_type_from_metadata("Codex");
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().message(), "unsupported assistant agent type in agent_metadata: Codex");
  EXPECT_FALSE(parse_agent_type_from_metadata("ac\"p"));
  EXPECT_EQ(*parse_agent_type_from_metadata("\\u0061cp"), kalvex::AgentType::Acp);  // escapes count

  AssistantSnapshot snapshot;
  snapshot.agent_type = kalvex::AgentType::Kalvexng;
  EXPECT_EQ(*resolve_create_agent_type(kalvex::AgentType::Acp, &snapshot), kalvex::AgentType::Kalvexng);
  EXPECT_EQ(*resolve_create_agent_type(kalvex::AgentType::Acp, nullptr), kalvex::AgentType::Acp);
  EXPECT_EQ(resolve_create_agent_type(std::nullopt, nullptr).error().message(),
            "Either `type` or `assistant.id` is required when creating a conversation.");
}

TEST(SkillSnapshot, InitialSkillsAndLegacyBackfill) {
  EXPECT_EQ(skill_snapshot::compute_initial_skills({"b", "a", "c"}, {"d", "a"}, {"c", "d"}), (Strings{"a", "b", "d"}));
  EXPECT_EQ(skill_snapshot::compute_initial_skills({"alpha"}, {"Zeta", "alpha"}, {}), (Strings{"Zeta", "alpha"}));

  json legacy = {{"enabled_skills", {"x"}}, {"loaded_skills", true}};
  EXPECT_TRUE(skill_snapshot::backfill_skills_if_missing(legacy, {"auto1"}));
  EXPECT_EQ(legacy, (json{{"skills", {"auto1", "x"}}}));

  json current = {{"skills", {"s"}}, {"enabled_skills", json::array()}};
  EXPECT_FALSE(skill_snapshot::backfill_skills_if_missing(current, {"auto1"}));
  EXPECT_EQ(current, (json{{"skills", {"s"}}}));

  json wrong = {{"enabled_skills", 3}};
  EXPECT_TRUE(skill_snapshot::backfill_skills_if_missing(wrong, {}));
  EXPECT_EQ(wrong, (json{{"skills", json::array()}}));

  json array = json::array({1});
  EXPECT_FALSE(skill_snapshot::backfill_skills_if_missing(array, {"a"}));
  EXPECT_EQ(array, json::array({1}));
}

TEST(SkillSnapshot, TakeAndMergeStringLists) {
  json extra = {{"preset_enabled_skills", {"a"}}, {"enabled_skills", {"b"}}};
  EXPECT_EQ(take_string_array(extra, {"preset_enabled_skills", "enabled_skills"}), Strings{"a"});
  EXPECT_EQ(extra, (json{{"enabled_skills", {"b"}}}));
  json numbered = {{"preset_enabled_skills", 3}, {"enabled_skills", {"b"}}};
  EXPECT_EQ(take_string_array(numbered, {"preset_enabled_skills", "enabled_skills"}), Strings{"b"});
  EXPECT_EQ(numbered, json::object());
  EXPECT_EQ(merge_string_lists({"a", "a", "b"}, {"b", "c", "c"}), (Strings{"a", "a", "b", "c"}));
}

kalvex::db::McpServerRow stored(std::string name, std::string type, std::string config) {
  kalvex::db::McpServerRow row;
  row.id = "id-" + name;
  row.name = std::move(name);
  row.transport_type = std::move(type);
  row.transport_config = std::move(config);
  return row;
}

TEST(McpSnapshot, StoredAndSessionServersAreClassifiedByTransport) {
  const auto all = McpSupportPolicy::all();
  const auto stdio = McpSupportPolicy::stdio_only();
  struct Case {
    kalvex::db::McpServerRow row;
    McpSupportPolicy policy;
    Kind kind;
    std::optional<std::string> reason;
  };
  const std::vector<Case> cases = {
      {stored("a", "STDIO", R"({"command":"sh"})"), all, Kind::Unsupported,
       "transport 'STDIO' is not supported by this agent"},
      {stored("b", "websocket", "{}"), all, Kind::Unsupported, "transport 'websocket' is not supported by this agent"},
      {stored("c", "http", "{"), all, Kind::Failed, std::nullopt},
      {stored("d", "streamable_http", "{}"), all, Kind::Failed, "http transport is missing url"},
      {stored("e", "sse", R"({"url":"  "})"), all, Kind::Failed, "sse transport is missing url"},
      {stored("f", "http", R"({"url":"http://x"})"), stdio, Kind::Unsupported,
       "transport 'http' is not supported by this agent"},
      {stored("g", "stdio", R"({"args":[]})"), stdio, Kind::Failed, "stdio transport is missing command"},
      {stored("h", "stdio", R"({"command":"/nonexistent/tool"})"), stdio, Kind::Failed,
       "command '/nonexistent/tool' does not exist"},
      {stored("i", "stdio", R"({"command":"no-such-tool-kalvex"})"), stdio, Kind::Failed,
       "command 'no-such-tool-kalvex' was not found in PATH"},
      {stored("j", "stdio", R"({"command":"sh"})"), stdio, Kind::Loaded, std::nullopt},
      {stored("k", "sse", R"({"url":"http://x"})"), all, Kind::Loaded, std::nullopt},
  };
  for (const auto& c : cases) {
    auto status = classify_repo_mcp_status(c.row, c.policy);
    EXPECT_EQ(status.id, c.row.id);
    EXPECT_EQ(status.name, c.row.name);
    EXPECT_EQ(status.status, c.kind) << c.row.name;
    if (c.reason) {
      EXPECT_EQ(status.reason, c.reason) << c.row.name;
    } else if (c.kind == Kind::Failed) {
      ASSERT_TRUE(status.reason);
      EXPECT_TRUE(status.reason->starts_with("invalid transport config: ")) << *status.reason;
    } else {
      EXPECT_EQ(status.reason, std::nullopt);
    }
  }
  // A loaded status is written without a reason key.
  EXPECT_EQ(kalvex::to_json_value(classify_repo_mcp_status(stored("k", "sse", R"({"url":"u"})"), all)),
            (json{{"id", "id-k"}, {"name", "k"}, {"status", "loaded"}}));
}

TEST(McpSnapshot, SessionServersNameTheirOwnTransport) {
  auto session = [](std::string name, kalvex::api::SessionMcpTransport t) {
    return kalvex::api::SessionMcpServer{"sid-" + name, std::move(name), std::move(t)};
  };
  kalvex::api::SessionMcpStreamableHttp streamable;
  streamable.url = " ";
  auto s1 = classify_session_mcp_status(session("a", streamable), McpSupportPolicy::all());
  EXPECT_EQ(s1.reason, "streamable_http transport is missing url");
  auto s2 = classify_session_mcp_status(session("b", streamable), McpSupportPolicy::stdio_only());
  EXPECT_EQ(s2.reason, "transport 'streamable_http' is not supported by this agent");
  kalvex::api::SessionMcpStdio blank;
  blank.command = "   ";
  EXPECT_EQ(classify_session_mcp_status(session("c", blank), McpSupportPolicy::all()).reason,
            "stdio transport is missing command");
  kalvex::api::SessionMcpStdio shell;
  shell.command = "sh";
  EXPECT_EQ(classify_session_mcp_status(session("d", shell), McpSupportPolicy::all()).status, Kind::Loaded);

  std::vector<kalvex::api::ConversationMcpStatus> list;
  std::unordered_map<std::string, std::size_t> index;
  upsert_conversation_mcp_status(list, index, {"1", "x", Kind::Loaded, std::nullopt});
  upsert_conversation_mcp_status(list, index, {"2", "y", Kind::Loaded, std::nullopt});
  upsert_conversation_mcp_status(list, index, {"3", "x", Kind::Failed, "r"});
  ASSERT_EQ(list.size(), 2U);
  EXPECT_EQ(list[0].id, "3");
  EXPECT_EQ(list[1].id, "2");
}

TEST(McpSnapshot, StdioCommandChecks) {
  EXPECT_EQ(validate_stdio_command("   "), "stdio transport is missing command");
  EXPECT_EQ(validate_stdio_command("./no-such-tool"), "command './no-such-tool' does not exist");
  EXPECT_EQ(validate_stdio_command(" sh "), std::nullopt);
  // Managed Node.js tools are supplied by the managed runtime on this build.
  EXPECT_EQ(validate_stdio_command("npx"), std::nullopt);
}

}  // namespace
}  // namespace kalvexcore_conversation

#include <gtest/gtest.h>

#include <string>

#include "api-types/agent_build_extra.hpp"

namespace kalvex::api {
namespace {

struct ReadCase {
  const char* text;
  bool ok;
};

template <class T>
void expect_reads(std::initializer_list<ReadCase> cases) {
  for (const auto& c : cases) {
    auto r = from_json_text<T>(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text << (r ? "" : " -> " + r.error().to_string());
  }
}

// Reads, then writes back as a value; "" when the read fails.
template <class T>
std::string reread(const char* text) {
  auto r = from_json_text<T>(text);
  if (!r) return "";
  return dump_json(to_json_value(*r));
}

// ---------------------------------------------------------------------------
// Session MCP servers

TEST(SessionMcpServer, MissingListsAndMapsAreWrittenBackEmpty) {
  EXPECT_EQ(reread<SessionMcpServer>(R"({"id":"a","name":"n","transport":{"command":"srv","type":"stdio"}})"),
            R"({"id":"a","name":"n","transport":{"args":[],"command":"srv","env":{},"type":"stdio"}})");
  for (const char* tag : {"http", "sse", "streamable_http"}) {
    const std::string text = std::string(R"({"type":")") + tag + R"(","url":"http://x"})";
    auto r = from_json_text<SessionMcpTransport>(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(transport_type_text(*r), tag);
    EXPECT_EQ(to_json_text(*r), std::string(R"({"type":")") + tag + R"(","url":"http://x","headers":{}})");
  }
}

TEST(SessionMcpServer, TagIsWrittenFirstAndReadFromAnywhere) {
  SessionMcpServer s{"id1", "files", SessionMcpStdio{"npx", {"-y", "srv"}, {{"B", "2"}, {"A", "1"}}}};
  const std::string text = to_json_text(s);
  EXPECT_EQ(text,
            R"({"id":"id1","name":"files","transport":{"type":"stdio","command":"npx","args":["-y","srv"],)"
            R"("env":{"A":"1","B":"2"}}})");
  auto back = from_json_text<SessionMcpServer>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  auto tag_last = from_json_text<SessionMcpTransport>(R"({"url":"u","headers":{"h":"v"},"type":"sse"})");
  ASSERT_TRUE(tag_last);
  ASSERT_EQ(tag_last->index(), 2u);
}

TEST(SessionMcpServer, ReadingRules) {
  expect_reads<SessionMcpTransport>({
      {R"({"type":"stdio","command":""})", true},
      {R"({"type":"http","url":""})", true},
      {R"({"type":"stdio","command":"c","url":"u","x":[1]})", true},  // other variants' keys are skipped
      {R"({"command":"c"})", false},
      {R"({"type":"Stdio","command":"c"})", false},
      {R"({"type":"streamable-http","url":"u"})", false},
      {R"({"type":1,"command":"c"})", false},
      {R"({"type":null,"command":"c"})", false},
      {R"({"type":"http","command":"c"})", false},
      {R"({"type":"stdio","command":null})", false},
      {R"({"type":"stdio","command":"c","args":null})", false},
      {R"({"type":"stdio","command":"c","env":null})", false},
      {R"({"type":"http","url":null})", false},
      {R"({"type":"sse","url":"u","headers":null})", false},
      {R"({"type":"stdio","command":"c","env":{"A":1}})", false},
      {R"({"type":"http","url":"u","headers":{"A":"1","B":true}})", false},
      {R"({"type":"stdio","command":"c","args":["a",2]})", false},
      {R"({"type":"stdio","type":"http","url":"u"})", false},
      {R"("stdio")", false},
  });
  expect_reads<SessionMcpServer>({
      {R"({"id":"a","name":"n","transport":{"type":"sse","url":"u"},"extra":1})", true},
      {R"({"id":"a","name":"n"})", false},
      {R"({"id":"a","name":"n","transport":null})", false},
      {R"({"id":"a","name":"n","transport":"stdio"})", false},
      {R"({"id":1,"name":"n","transport":{"type":"sse","url":"u"}})", false},
      {R"({"name":"n","transport":{"type":"sse","url":"u"}})", false},
  });
  // Unknown keys are not written back.
  EXPECT_EQ(reread<SessionMcpServer>(R"({"id":"a","x":1,"name":"n","transport":{"type":"stdio","command":"c","url":"u"}})"),
            R"({"id":"a","name":"n","transport":{"args":[],"command":"c","env":{},"type":"stdio"}})");
  // One bad element fails the whole list.
  auto list = from_json_text<std::vector<SessionMcpServer>>(
      R"([{"id":"a","name":"n","transport":{"type":"sse","url":"u"}},{"id":"b","name":"n","transport":{"type":"sse"}}])");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().path, "$[1].transport.url");
}

// ---------------------------------------------------------------------------
// Model selection

TEST(ModelSelection, WrittenForms) {
  EXPECT_EQ(to_json_text(ModelSelection{FollowSystemModel{}}), R"({"kind":"follow_system"})");
  EXPECT_EQ(to_json_text(ModelSelection{OtherProviderModel{"p1", "m1"}}),
            R"({"kind":"other_provider","provider_id":"p1","model_id":"m1"})");
  EXPECT_EQ(to_json_text(ModelSelection{OtherProviderModel{"p1", std::nullopt}}),
            R"({"kind":"other_provider","provider_id":"p1"})");
  EXPECT_EQ(reread<ModelSelection>(R"({"provider_id":"p","kind":"follow_system","model_id":"m"})"),
            R"({"kind":"follow_system"})");
  EXPECT_EQ(reread<ModelSelection>(R"({"kind":"other_provider","provider_id":"p","model_id":null})"),
            R"({"kind":"other_provider","provider_id":"p"})");
}

TEST(ModelSelection, ReadingRules) {
  expect_reads<ModelSelection>({
      {R"({"model_id":"m","kind":"other_provider","provider_id":"p"})", true},
      {R"({"kind":"other_provider","provider_id":"p","extra":[]})", true},
      {R"({"kind":"other_provider"})", false},
      {R"({"kind":"other_provider","model_id":"m"})", false},
      {R"({"provider_id":"p","model_id":"m"})", false},
      {R"("follow_system")", false},
      {R"({"kind":"FollowSystem"})", false},
      {R"({"kind":"OtherProvider","provider_id":"p"})", false},
      {R"({"kind":"Follow_system"})", false},
      {R"({"kind":"other_provider","provider_id":"p","provider_id":"q"})", false},
      {R"({"kind":"other_provider","provider_id":5})", false},
      {"null", false},
  });
}

// ---------------------------------------------------------------------------
// Build extras

TEST(AcpBuildExtra, EmptyObjectWritesSixteenKeys) {
  EXPECT_EQ(to_json_text(AcpBuildExtra{}),
            R"({"agent_id":null,"backend":null,"cli_path":null,"agent_name":null,"custom_agent_id":null,)"
            R"("preset_context":null,"skills":[],"preset_assistant_id":null,"session_mode":null,)"
            R"("current_model_id":null,"thought_level":null,"cron_job_id":null,"team_mcp_stdio_config":null,)"
            R"("mcp_server_ids":null,"session_mcp_servers":[],"user_id":null})");
  auto empty = from_json_text<AcpBuildExtra>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, AcpBuildExtra{});
  const json v = to_json_value(*empty);
  EXPECT_EQ(v.size(), 16u);
  EXPECT_FALSE(v.contains("model_selection"));
}

TEST(AcpBuildExtra, ReadsAFullExtraAndWritesItBack) {
  const char* extra =
      R"({"agent_id":"a","backend":"claude","cli_path":"/bin/c","agent_name":"C","custom_agent_id":"ca",)"
      R"("preset_context":"ctx","skills":["s1"],"preset_assistant_id":"pa","session_mode":"plan",)"
      R"("current_model_id":"m","model_selection":{"kind":"other_provider","provider_id":"p"},"thought_level":"high",)"
      R"("cron_job_id":"cj","team_mcp_stdio_config":{"team_id":"t","port":9,"token":"k","slot_id":"s","binary_path":"b"},)"
      R"("mcp_server_ids":[],"session_mcp_servers":[{"id":"i","name":"n","transport":{"type":"http","url":"u"}}],)"
      R"("user_id":"u","teamId":"t","workspace":"/w","current_mode_id":"x","preset_rules":"r","agentId":"camel"})";
  auto r = from_json_text<AcpBuildExtra>(extra);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->agent_id, "a");
  EXPECT_EQ(r->mcp_server_ids, std::vector<std::string>{});
  EXPECT_EQ(dump_json(to_json_value(*r)),
            R"({"agent_id":"a","agent_name":"C","backend":"claude","cli_path":"/bin/c","cron_job_id":"cj",)"
            R"("current_model_id":"m","custom_agent_id":"ca","mcp_server_ids":[],)"
            R"("model_selection":{"kind":"other_provider","provider_id":"p"},"preset_assistant_id":"pa",)"
            R"("preset_context":"ctx","session_mcp_servers":[{"id":"i","name":"n","transport":{"headers":{},"type":"http","url":"u"}}],)"
            R"("session_mode":"plan","skills":["s1"],)"
            R"("team_mcp_stdio_config":{"binary_path":"b","port":9,"slot_id":"s","team_id":"t","token":"k"},)"
            R"("thought_level":"high","user_id":"u"})");
}

TEST(AcpBuildExtra, ReadingRules) {
  expect_reads<AcpBuildExtra>({
      {R"({"agentId":"a"})", true},
      {R"({"mcp_server_ids":null,"model_selection":null,"team_mcp_stdio_config":null,"agent_id":null})", true},
      {R"({"skills":null})", false},
      {R"({"session_mcp_servers":null})", false},
      {R"({"skills":["a",1]})", false},
      {R"({"agent_id":3})", false},
      {R"({"cli_path":true})", false},
      {R"({"model_selection":"follow_system"})", false},
      {R"({"team_mcp_stdio_config":{"team_id":"t"}})", false},
      {R"({"session_mcp_servers":[{"id":"i","name":"n","transport":{"type":"ws","url":"u"}}]})", false},
      {R"([])", false},
      {"null", false},
  });
  auto camel = from_json_text<AcpBuildExtra>(R"({"agentId":"a"})");
  ASSERT_TRUE(camel);
  EXPECT_EQ(camel->agent_id, std::nullopt);
}

TEST(KalvexngBuildExtra, ReadingRules) {
  auto empty = from_json_text<KalvexngBuildExtra>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, KalvexngBuildExtra{});
  auto r = from_json_text<KalvexngBuildExtra>(
      R"({"max_turns":20,"max_tool_call_malformed_turns":18446744073709551615,"max_tool_call_failure_turns":null,)"
      R"("system_prompt":"sp","agent_id":"ignored"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->max_turns, 20u);
  EXPECT_EQ(r->max_tool_call_malformed_turns, UINT64_MAX);
  EXPECT_EQ(r->max_tool_call_failure_turns, std::nullopt);
  EXPECT_EQ(r->system_prompt, "sp");
  expect_reads<KalvexngBuildExtra>({
      {R"({"max_turns":-1})", false},
      {R"({"max_turns":2.5})", false},
      {R"({"max_turns":3.0})", false},
      {R"({"max_turns":1e1})", false},
      {R"({"max_turns":"20"})", false},
      {R"({"max_tool_call_failure_turns":18446744073709551616})", false},
      {R"({"skills":null})", false},
      {R"({"session_mcp_servers":null})", false},
      {R"({"mcp_server_ids":null})", true},
  });
}

// ---------------------------------------------------------------------------
// Slash commands

TEST(SlashCommandItem, OptionalKeysAreLeftOutButAPresentNullIsWritten) {
  SlashCommandItem item{"compact", "Compact the context", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(to_json_text(item), R"({"command":"compact","description":"Compact the context"})");
  item.empty_turn_tip_params = json(nullptr);
  EXPECT_EQ(to_json_text(item), R"({"command":"compact","description":"Compact the context","empty_turn_tip_params":null})");
  item.completion_behavior = SlashCommandCompletionBehavior::NeutralTipOnEmpty;
  item.empty_turn_tip_code = "compact_empty";
  item.empty_turn_tip_params = json::parse(R"({"n":1})");
  EXPECT_EQ(to_json_text(std::vector<SlashCommandItem>{item}),
            R"([{"command":"compact","description":"Compact the context","completion_behavior":"neutral_tip_on_empty",)"
            R"("empty_turn_tip_code":"compact_empty","empty_turn_tip_params":{"n":1}}])");
  EXPECT_EQ(enum_from_text<SlashCommandCompletionBehavior>("normal"), SlashCommandCompletionBehavior::Normal);
  EXPECT_EQ(enum_from_text<SlashCommandCompletionBehavior>("Normal"), std::nullopt);
}

}  // namespace
}  // namespace kalvex::api

#include <gtest/gtest.h>

#include "kalvex-providers/projector.hpp"

namespace {

using namespace kalvex_providers;
using kalvex_types::ContentBlock;
using kalvex_types::Role;

Message msg(Role role, std::vector<ContentBlock> blocks) { return Message{role, std::move(blocks), std::nullopt}; }
kalvex_types::TextBlock text(std::string t) { return {std::move(t)}; }
kalvex_types::ToolUseBlock call(std::string id, std::string name, json input = json::object()) {
  return {std::move(id), std::move(name), std::move(input), std::nullopt};
}
kalvex_types::ToolResultBlock result(std::string id, std::string content) { return {std::move(id), std::move(content), false}; }

ToolDef tool(std::string name, json schema = json{{"type", "object"}, {"properties", {{"p", {{"type", "string"}}}}}}) {
  std::string description = "does " + name;
  return ToolDef{std::move(name), std::move(description), std::move(schema), false};
}

const std::string kSchema = R"("$schema":"https://json-schema.org/draft/2020-12/schema")";

TEST(Projectors, GoldenBodies) {
  struct Case {
    std::string name;
    std::function<std::expected<json, ProjectionError>()> project;
    std::string body;
  };
  ProviderCompat renamed;
  renamed.transport.max_tokens_field = "max_completion_tokens";
  renamed.transport.include_stream_options = false;
  renamed.reasoning.supports_effort = true;
  ProviderCompat repairs;
  repairs.message.clean_orphan_tool_results = true;
  repairs.message.merge_assistant_messages = true;
  repairs.tool.sanitize_malformed_tool_calls = true;
  ProviderCompat alternate;
  alternate.message.ensure_alternation = true;

  LlmRequest plain;
  plain.model = "m";
  plain.messages = {msg(Role::User, {text("hi")})};
  LlmRequest with_tool = plain;
  with_tool.system = "sys";
  with_tool.max_tokens = 100;
  with_tool.reasoning_effort = "high";
  with_tool.thinking = ThinkingSetting::disabled();
  with_tool.tools = {tool("Read")};
  LlmRequest history = plain;
  history.messages = {
      msg(Role::User, {result("ghost", "lost")}),
      msg(Role::Assistant, {kalvex_types::ThinkingBlock{"why", "sig"}}),
      msg(Role::Assistant, {text("A"), call("c1", "Read", json{{"p", "x"}})}),
      msg(Role::Assistant, {call("", "", json{{"k", 1}})}),
      msg(Role::Tool, {result("c1", "done"), result("", "gone")}),
  };
  LlmRequest two_tools = plain;
  two_tools.tools = {tool("A", json{{"type", "string"}}), tool("B")};
  two_tools.thinking = ThinkingSetting::enabled(2048);
  LlmRequest assistants = plain;
  assistants.messages = {msg(Role::Assistant, {text("x")}), msg(Role::Assistant, {text("y")})};

  AnthropicProjection cached;
  cached.prompt_caching = true;
  const std::vector<Case> cases = {
      {"chat renamed limit, effort, disabled thinking", [&] { return project_openai_chat(with_tool, renamed); },
       R"({"max_completion_tokens":100,"messages":[{"content":"sys","role":"system"},{"content":"hi","role":"user"}],"model":"m","reasoning_effort":"high","stream":true,"thinking":{"type":"disabled"},"tools":[{"function":{"description":"does Read","name":"Read","parameters":{)" +
           kSchema + R"(,"properties":{"p":{"type":"string"}},"type":"object"}},"type":"function"}]})"},
      {"chat history repairs", [&] { return project_openai_chat(history, repairs); },
       R"({"messages":[{"content":"A[tool call skipped: malformed (empty function name). arguments={\"k\":1}. This call was not executed; re-issue with a valid name if still needed.]","reasoning_content":"why","role":"assistant","tool_calls":[{"function":{"arguments":"{\"p\":\"x\"}","name":"Read"},"id":"c1","type":"function"}]},{"content":"done","role":"tool","tool_call_id":"c1"}],"model":"m","stream":true,"stream_options":{"include_usage":true}})"},
      {"anthropic caching marks the system and the last tool", [&] { return project_anthropic(two_tools, ProviderCompat{}, cached); },
       R"({"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"m","stream":true,"system":[{"cache_control":{"type":"ephemeral"},"text":"","type":"text"}],"thinking":{"budget_tokens":2048,"type":"enabled"},"tools":[{"description":"does A","input_schema":{)" +
           kSchema + R"(,"properties":{},"type":"object"},"name":"A"},{"cache_control":{"type":"ephemeral"},"description":"does B","input_schema":{)" +
           kSchema + R"(,"properties":{"p":{"type":"string"}},"type":"object"},"name":"B"}]})"},
      {"anthropic alternation", [&] { return project_anthropic(assistants, alternate, AnthropicProjection{}); },
       R"({"messages":[{"content":[{"text":".","type":"text"}],"role":"user"},{"content":[{"text":"x","type":"text"}],"role":"assistant"},{"content":[{"text":".","type":"text"}],"role":"user"},{"content":[{"text":"y","type":"text"}],"role":"assistant"}],"model":"m","stream":true,"system":""})"},
      {"responses", [&] { return project_openai_responses(with_tool, renamed); },
       R"({"include":["reasoning.encrypted_content"],"input":[{"content":[{"text":"hi","type":"input_text"}],"role":"user"}],"instructions":"sys","max_output_tokens":100,"model":"m","reasoning":{"effort":"high"},"store":false,"stream":true,"tools":[{"description":"does Read","name":"Read","parameters":{)" +
           kSchema + R"(,"properties":{"p":{"type":"string"}},"type":"object"},"strict":false,"type":"function"}]})"},
  };
  for (const auto& c : cases) {
    auto body = c.project();
    ASSERT_TRUE(body) << c.name << ": " << body.error().display();
    EXPECT_EQ(compact(*body), c.body) << c.name;
  }
}

TEST(Projectors, PreflightAndShapeClassifier) {
  LlmRequest r;
  r.model = "m";
  r.tools = {tool("A"), tool("B"), tool("C")};
  ProviderCompat limited;
  limited.tool.max_tool_count = 2;
  auto e = project_openai_chat(r, limited);
  ASSERT_FALSE(e);
  EXPECT_EQ(projection_to_provider_error(e.error()).display(), "Prompt too long: openai tools count 3 exceeds configured limit 2");
  limited.tool.emit_tools = false;
  EXPECT_TRUE(project_openai_chat(r, limited));
  ProviderCompat sized;
  const std::size_t size = compact(*project_anthropic(r, sized, AnthropicProjection{})).size();
  sized.transport.max_request_body_bytes = size;
  EXPECT_TRUE(project_anthropic(r, sized, AnthropicProjection{}));
  sized.transport.max_request_body_bytes = size - 1;
  EXPECT_EQ(project_anthropic(r, sized, AnthropicProjection{}).error().display(),
            "anthropic request body is " + std::to_string(size) + " bytes, exceeding configured limit " +
                std::to_string(size - 1) + " bytes");
  EXPECT_FALSE(classify_tools_wire_shape_mismatch(422, "body.tools[0].function missing", true));
  EXPECT_FALSE(classify_tools_wire_shape_mismatch(400, "body.tools[0].function", true));
  EXPECT_EQ(classify_tools_wire_shape_mismatch(400, "Input tag function does not match expected custom", false),
            std::optional<std::string>("tools wire shape mismatch: configured tool_wire_shape resolved to openai_function; "
                                       "upstream appears to expect anthropic_input_schema; upstream error: Input tag "
                                       "function does not match expected custom"));
}

TEST(Projectors, MadeUpIdsPairAndDiffer) {
  ProviderCompat c;
  c.tool.auto_tool_id = true;
  const std::vector<Message> h = {msg(Role::Assistant, {call("", "A"), call("", "B")}),
                                  msg(Role::User, {result("", "ra"), result("", "rb"), result("", "rc")})};
  auto chat = build_openai_messages(h, "", c);
  const std::string a = chat[0]["tool_calls"][0]["id"], b = chat[0]["tool_calls"][1]["id"];
  EXPECT_TRUE(a.starts_with("call_"));
  EXPECT_NE(a, b);
  EXPECT_EQ(chat[1]["tool_call_id"], a);
  EXPECT_EQ(chat[2]["tool_call_id"], b);
  EXPECT_EQ(chat[3]["tool_call_id"], "");
  auto anth = build_anthropic_messages(h, c);
  const std::string x = anth[0]["content"][0]["id"], y = anth[0]["content"][1]["id"];
  EXPECT_TRUE(x.starts_with("toolu_"));
  EXPECT_NE(x, y);
  EXPECT_EQ(anth[1]["content"][0]["tool_use_id"], x);
  EXPECT_EQ(anth[1]["content"][1]["tool_use_id"], y);
}

}  // namespace

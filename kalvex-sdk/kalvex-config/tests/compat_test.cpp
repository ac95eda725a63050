// Provider wire compatibility: family defaults, the per-model output limits,
// the field-wise merge where unset is not false, and the flattened `compat`
// table of the configuration file.
#include <gtest/gtest.h>

#include "kalvex-config/compat.hpp"
#include "kalvex-config/config.hpp"

namespace kalvex_config {
namespace {

TEST(CompatMaxTokens, ModelNamesAreNormalizedAndTheFirstMatchingRuleWins) {
  const auto anthropic = ProviderCompat::anthropic_defaults();
  const auto bedrock = ProviderCompat::bedrock_defaults();
  struct Case {
    const ProviderCompat* compat;
    std::string model;
    std::optional<std::uint32_t> expected;
  };
  const auto openai = ProviderCompat::openai_defaults();
  const std::vector<Case> cases = {
      {&anthropic, "claude-opus-4-1-20250805", 32000u},
      {&anthropic, "Claude-Opus-4.5", 64000u},
      {&anthropic, "claude-sonnet-4-5-20250929", 64000u},
      {&anthropic, "claude-sonnet-4-20250514", 64000u},
      {&anthropic, "claude-3-7-sonnet-latest", 128000u},
      {&anthropic, "gpt-4o", 128000u},
      {&anthropic, "MiniMax-M2", 131072u},
      {&bedrock, "anthropic.claude-3-5-sonnet-20240620-v1:0", 8192u},
      {&bedrock, "us.anthropic.claude-3.5-haiku", 8192u},
      {&openai, "gpt-4o", std::nullopt},
      {&openai, "claude-opus-4-5", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(c.compat->default_max_tokens_for_model(c.model), c.expected);
  }
  EXPECT_EQ(default_model_max_tokens_rules().size(), 18u);
  EXPECT_EQ(normalize_model_pattern("Claude-3.5-Sonnet"), "claude-3-5-sonnet");
  EXPECT_EQ(normalize_model_pattern("\xC3\x89-A.b"), "\xC3\x89-a-b");
}

TEST(CompatMaxTokens, AnOverlayRuleListReplacesAllEighteenRules) {
  ProviderCompat overlay;
  overlay.transport.model_max_tokens = std::vector<ModelMaxTokensRule>{{"some-other-model", 1000}};
  const auto merged = ProviderCompat::merge(ProviderCompat::anthropic_defaults(), overlay);
  ASSERT_EQ(merged.transport.model_max_tokens->size(), 1u);
  EXPECT_EQ(merged.default_max_tokens_for_model("claude-opus-4-5"), 128000u);
  EXPECT_EQ(merged.default_max_tokens_for_model("some-other-model-v2"), 1000u);

  ProviderCompat empty_list;
  empty_list.transport.model_max_tokens = std::vector<ModelMaxTokensRule>{};
  EXPECT_EQ(ProviderCompat::merge(ProviderCompat::anthropic_defaults(), empty_list)
                .default_max_tokens_for_model("claude-3-opus"),
            128000u);

  ProviderCompat catch_all;
  catch_all.transport.model_max_tokens = std::vector<ModelMaxTokensRule>{{"", 7}, {"claude", 9}};
  EXPECT_EQ(catch_all.default_max_tokens_for_model("anything"), 7u);
}

TEST(CompatMerge, UnsetKeepsTheBaseAndFalseOrEmptyOverrides) {
  const auto base = ProviderCompat::openai_defaults();
  EXPECT_EQ(ProviderCompat::merge(base, ProviderCompat{}), base);

  ProviderCompat overlay;
  overlay.tool.emit_tools = false;
  overlay.reasoning.effort_levels = std::vector<std::string>{};
  overlay.image_input = ImageInputCapability::Supported;
  const auto merged = ProviderCompat::merge(base, overlay);
  EXPECT_EQ(merged.tool.emit_tools, false);
  EXPECT_EQ(merged.reasoning.effort_levels, std::vector<std::string>{});
  EXPECT_EQ(merged.image_input, ImageInputCapability::Supported);
  EXPECT_EQ(merged.transport.include_stream_options, true);
  EXPECT_EQ(merged.transport.api_path, "/chat/completions");

  // Copies share nothing with their source.
  auto copy = merged;
  copy.reasoning.effort_levels->push_back("max");
  EXPECT_TRUE(merged.reasoning.effort_levels->empty());
}

TEST(CompatDefaults, FamiliesDifferWhereTheWireDoes) {
  const auto o = ProviderCompat::openai_defaults();
  const auto a = ProviderCompat::anthropic_defaults();
  const auto b = ProviderCompat::bedrock_defaults();
  EXPECT_EQ(o.transport.openai_api_mode, OpenAiApiMode::ChatCompletions);
  EXPECT_EQ(o.transport.max_tokens_field, "max_tokens");
  EXPECT_FALSE(o.transport.model_max_tokens);
  EXPECT_FALSE(o.transport.default_max_tokens);
  EXPECT_EQ(o.reasoning.effort_levels, (std::vector<std::string>{"low", "medium", "high"}));
  EXPECT_EQ(o.reasoning.supports_thinking, false);
  EXPECT_FALSE(o.message.ensure_alternation);
  EXPECT_EQ(a.transport.default_max_tokens, 128000u);
  EXPECT_EQ(a.reasoning.supports_effort, false);
  EXPECT_FALSE(a.tool.emit_tools);
  EXPECT_FALSE(a.schema.sanitize_schema);
  EXPECT_EQ(b.schema.sanitize_schema, true);
  auto b_without = b;
  b_without.schema.sanitize_schema.reset();
  EXPECT_EQ(b_without, a);
}

TEST(CompatTable, KeysLieFlatInTheCompatTableAndUnknownOnesAreIgnored) {
  auto file = parse_config_text(R"(
[providers.openai.compat]
openai_api_mode = "responses"
emit_tools = false
max_tool_count = 64
tool_wire_shape = "anthropic_input_schema"
strip_patterns = ["<think>"]
image_input = "unsupported"
sanitize_schema = true
not_a_key = 1
model_max_tokens = [{ pattern = "gpt-5", max_tokens = 100000 }]
)");
  ASSERT_TRUE(file) << file.error();
  const auto& c = *file->providers.at("openai").compat;
  EXPECT_EQ(c.transport.openai_api_mode, OpenAiApiMode::Responses);
  EXPECT_EQ(c.tool.emit_tools, false);
  EXPECT_EQ(c.tool.max_tool_count, 64u);
  EXPECT_EQ(c.tool.tool_wire_shape, ToolWireShape::AnthropicInputSchema);
  EXPECT_EQ(c.message.strip_patterns, std::vector<std::string>{"<think>"});
  EXPECT_EQ(c.image_input, ImageInputCapability::Unsupported);
  EXPECT_EQ(c.schema.sanitize_schema, true);
  EXPECT_FALSE(c.tool.auto_tool_id);
  EXPECT_EQ(c.default_max_tokens_for_model("gpt-5-mini"), 100000u);
  EXPECT_EQ(kalvex::to_json_value(c)["emit_tools"], false);
  EXPECT_FALSE(kalvex::to_json_value(c).contains("auto_tool_id"));
}

TEST(CompatTable, AnUnreadableCompatTableFailsTheFile) {
  struct Case {
    const char* toml;
    const char* fragment;
  };
  const std::vector<Case> cases = {
      {"[providers.x.compat]\nopenai_api_mode = \"grpc\"\n",
       "unknown variant `grpc`, expected one of `chat_completions`, `responses`"},
      {"[providers.x.compat]\nmodel_max_tokens = [{ pattern = \"a\" }]\n", "missing field `max_tokens`"},
      {"[providers.x.compat]\nmodel_max_tokens = [{ max_tokens = 1 }]\n", "missing field `pattern`"},
      {"[providers.x.compat]\nemit_tools = \"yes\"\n", "emit_tools"},
      {"[profiles.p.compat]\ndefault_max_tokens = 4294967296\n", "default_max_tokens"},
      {"[profiles.p.compat]\nmax_tool_count = -1\n", "max_tool_count"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    auto file = parse_config_text(c.toml);
    ASSERT_FALSE(file);
    EXPECT_NE(file.error().find(c.fragment), std::string::npos) << file.error();
  }
}

}  // namespace
}  // namespace kalvex_config

#pragma once
// Wire compatibility of one LLM provider: optional switches the request
// projections consult. Every field may be unset, and unset is its own state:
// the consumer falls back to its own behaviour, and a merge keeps the base.
//
//   ProviderCompat c = ProviderCompat::merge(ProviderCompat::anthropic_defaults(), from_file);
//   std::optional<std::uint32_t> limit = c.default_max_tokens_for_model("claude-opus-4-5");
//
// In the configuration file the five sub-records have no table of their own:
// all their keys lie directly in a provider's or profile's `compat` table.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kalvex-types/message.hpp"
#include "kalvexcore-common/record.hpp"

namespace kalvex_config {

using kalvex_types::ImageInputCapability;

enum class OpenAiApiMode { ChatCompletions, Responses };
KALVEX_ENUM(OpenAiApiMode, "chat_completions", "responses");

enum class ToolWireShape { Native, OpenAiFunction, AnthropicInputSchema };
KALVEX_ENUM(ToolWireShape, "native", "openai_function", "anthropic_input_schema");

struct ModelMaxTokensRule {
  std::string pattern;
  std::uint32_t max_tokens = 0;
  friend bool operator==(const ModelMaxTokensRule&, const ModelMaxTokensRule&) = default;
};
KALVEX_RECORD(ModelMaxTokensRule);

struct TransportCompat {
  std::optional<OpenAiApiMode> openai_api_mode;
  std::optional<std::string> max_tokens_field;
  std::optional<std::uint32_t> default_max_tokens;
  std::optional<std::vector<ModelMaxTokensRule>> model_max_tokens;
  std::optional<std::string> api_path;
  std::optional<std::uint64_t> max_request_body_bytes;
  std::optional<bool> include_stream_options;
  friend bool operator==(const TransportCompat&, const TransportCompat&) = default;
};
KALVEX_RECORD(TransportCompat);

struct ToolCompat {
  std::optional<bool> clean_orphan_tool_calls;
  std::optional<bool> sanitize_malformed_tool_calls;
  std::optional<bool> auto_tool_id;
  std::optional<std::uint64_t> max_tool_count;
  std::optional<bool> emit_tools;
  std::optional<ToolWireShape> tool_wire_shape;
  friend bool operator==(const ToolCompat&, const ToolCompat&) = default;
};
KALVEX_RECORD(ToolCompat);

struct MessageCompat {
  std::optional<bool> merge_assistant_messages;
  std::optional<bool> clean_orphan_tool_results;
  std::optional<bool> dedup_tool_results;
  std::optional<bool> ensure_alternation;
  std::optional<bool> merge_same_role;
  std::optional<std::vector<std::string>> strip_patterns;
  friend bool operator==(const MessageCompat&, const MessageCompat&) = default;
};
KALVEX_RECORD(MessageCompat);

struct ReasoningCompat {
  std::optional<bool> supports_thinking;
  std::optional<bool> supports_effort;
  std::optional<std::vector<std::string>> effort_levels;
  friend bool operator==(const ReasoningCompat&, const ReasoningCompat&) = default;
};
KALVEX_RECORD(ReasoningCompat);

struct SchemaCompat {
  std::optional<bool> sanitize_schema;
  friend bool operator==(const SchemaCompat&, const SchemaCompat&) = default;
};
KALVEX_RECORD(SchemaCompat);

// A plain value (copies are deep); the default has every field unset.
struct ProviderCompat {
  TransportCompat transport;
  ToolCompat tool;
  MessageCompat message;
  ReasoningCompat reasoning;
  SchemaCompat schema;
  std::optional<ImageInputCapability> image_input;

  static ProviderCompat openai_defaults();
  static ProviderCompat anthropic_defaults();
  static ProviderCompat bedrock_defaults();

  // Field by field the overlay's value where it is set, else the base's; the
  // three lists are taken whole (an empty overlay list replaces the base's).
  static ProviderCompat merge(const ProviderCompat& base, const ProviderCompat& overlay);

  // The first `model_max_tokens` rule whose normalized pattern occurs in the
  // normalized model name; else `default_max_tokens` (which may be unset).
  std::optional<std::uint32_t> default_max_tokens_for_model(std::string_view model) const;

  friend bool operator==(const ProviderCompat&, const ProviderCompat&) = default;
};

// ASCII letters lower-cased and every "." turned into "-": Claude-3.5-Sonnet
// becomes claude-3-5-sonnet.
std::string normalize_model_pattern(std::string_view text);

// The 18 per-model output limits of the Anthropic and Bedrock defaults, in
// lookup order (longer patterns before the shorter ones they contain).
std::vector<ModelMaxTokensRule> default_model_max_tokens_rules();

}  // namespace kalvex_config

namespace kalvex::record {

// The flattened form: the keys of every sub-record in one object.
template <>
struct Codec<kalvex_config::ProviderCompat> {
  static bool read(const json& v, kalvex_config::ProviderCompat& out, ReadCtx& c);
  static void write(const kalvex_config::ProviderCompat& v, std::string& out);
  static void to_value(const kalvex_config::ProviderCompat& v, json& out);
};

}  // namespace kalvex::record

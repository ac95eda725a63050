#include "kalvex-config/compat.hpp"

namespace kalvex_config {

namespace {

template <class T>
void take_if_set(std::optional<T>& into, const std::optional<T>& over) {
  if (over) into = over;
}

}  // namespace

std::vector<ModelMaxTokensRule> default_model_max_tokens_rules() {
  return {
      {"claude-fable", 128000},     {"claude-opus-4-8", 128000},   {"claude-opus-4-7", 128000},
      {"claude-opus-4-6", 128000},  {"claude-sonnet-4-6", 128000}, {"claude-opus-4-5", 64000},
      {"claude-sonnet-4-5", 64000}, {"claude-haiku-4-5", 64000},   {"claude-opus-4", 32000},
      {"claude-sonnet-4", 64000},   {"claude-3-7-sonnet", 128000}, {"claude-3-5-sonnet", 8192},
      {"claude-3-5-haiku", 8192},   {"claude-3-opus", 4096},       {"claude-3-sonnet", 4096},
      {"claude-3-haiku", 4096},     {"minimax", 131072},           {"qwen3", 65536},
  };
}

ProviderCompat ProviderCompat::openai_defaults() {
  ProviderCompat c;
  c.transport.openai_api_mode = OpenAiApiMode::ChatCompletions;
  c.transport.max_tokens_field = "max_tokens";
  c.transport.api_path = "/chat/completions";
  c.transport.include_stream_options = true;
  c.tool.clean_orphan_tool_calls = true;
  c.tool.sanitize_malformed_tool_calls = true;
  c.tool.auto_tool_id = true;
  c.tool.emit_tools = true;
  c.message.merge_assistant_messages = true;
  c.message.clean_orphan_tool_results = true;
  c.message.dedup_tool_results = true;
  c.reasoning.supports_thinking = false;
  c.reasoning.supports_effort = true;
  c.reasoning.effort_levels = std::vector<std::string>{"low", "medium", "high"};
  return c;
}

ProviderCompat ProviderCompat::anthropic_defaults() {
  ProviderCompat c;
  c.transport.default_max_tokens = 128000;
  c.transport.model_max_tokens = default_model_max_tokens_rules();
  c.tool.sanitize_malformed_tool_calls = true;
  c.tool.auto_tool_id = true;
  c.message.clean_orphan_tool_results = true;
  c.message.ensure_alternation = true;
  c.message.merge_same_role = true;
  c.reasoning.supports_thinking = true;
  c.reasoning.supports_effort = false;
  return c;
}

ProviderCompat ProviderCompat::bedrock_defaults() {
  ProviderCompat c = anthropic_defaults();
  c.schema.sanitize_schema = true;
  return c;
}

ProviderCompat ProviderCompat::merge(const ProviderCompat& base, const ProviderCompat& o) {
  ProviderCompat r = base;
  take_if_set(r.transport.openai_api_mode, o.transport.openai_api_mode);
  take_if_set(r.transport.max_tokens_field, o.transport.max_tokens_field);
  take_if_set(r.transport.default_max_tokens, o.transport.default_max_tokens);
  take_if_set(r.transport.model_max_tokens, o.transport.model_max_tokens);
  take_if_set(r.transport.api_path, o.transport.api_path);
  take_if_set(r.transport.max_request_body_bytes, o.transport.max_request_body_bytes);
  take_if_set(r.transport.include_stream_options, o.transport.include_stream_options);
  take_if_set(r.tool.clean_orphan_tool_calls, o.tool.clean_orphan_tool_calls);
  take_if_set(r.tool.sanitize_malformed_tool_calls, o.tool.sanitize_malformed_tool_calls);
  take_if_set(r.tool.auto_tool_id, o.tool.auto_tool_id);
  take_if_set(r.tool.max_tool_count, o.tool.max_tool_count);
  take_if_set(r.tool.emit_tools, o.tool.emit_tools);
  take_if_set(r.tool.tool_wire_shape, o.tool.tool_wire_shape);
  take_if_set(r.message.merge_assistant_messages, o.message.merge_assistant_messages);
  take_if_set(r.message.clean_orphan_tool_results, o.message.clean_orphan_tool_results);
  take_if_set(r.message.dedup_tool_results, o.message.dedup_tool_results);
  take_if_set(r.message.ensure_alternation, o.message.ensure_alternation);
  take_if_set(r.message.merge_same_role, o.message.merge_same_role);
  take_if_set(r.message.strip_patterns, o.message.strip_patterns);
  take_if_set(r.reasoning.supports_thinking, o.reasoning.supports_thinking);
  take_if_set(r.reasoning.supports_effort, o.reasoning.supports_effort);
  take_if_set(r.reasoning.effort_levels, o.reasoning.effort_levels);
  take_if_set(r.schema.sanitize_schema, o.schema.sanitize_schema);
  take_if_set(r.image_input, o.image_input);
  return r;
}

std::string normalize_model_pattern(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') {
      ch = static_cast<char>(ch - 'A' + 'a');
    } else if (ch == '.') {
      ch = '-';
    }
  }
  return out;
}

std::optional<std::uint32_t> ProviderCompat::default_max_tokens_for_model(std::string_view model) const {
  if (!transport.model_max_tokens) return transport.default_max_tokens;
  const std::string name = normalize_model_pattern(model);
  for (const auto& rule : *transport.model_max_tokens) {
    if (name.find(normalize_model_pattern(rule.pattern)) != std::string::npos) return rule.max_tokens;
  }
  return transport.default_max_tokens;
}

KALVEX_RECORD_FIELDS(ModelMaxTokensRule) {
  f.field(&R::pattern, "pattern");
  f.field(&R::max_tokens, "max_tokens");
}

KALVEX_RECORD_FIELDS(TransportCompat) {
  f.field(&R::openai_api_mode, "openai_api_mode");
  f.field(&R::max_tokens_field, "max_tokens_field");
  f.field(&R::default_max_tokens, "default_max_tokens");
  f.field(&R::model_max_tokens, "model_max_tokens");
  f.field(&R::api_path, "api_path");
  f.field(&R::max_request_body_bytes, "max_request_body_bytes");
  f.field(&R::include_stream_options, "include_stream_options");
}

KALVEX_RECORD_FIELDS(ToolCompat) {
  f.field(&R::clean_orphan_tool_calls, "clean_orphan_tool_calls");
  f.field(&R::sanitize_malformed_tool_calls, "sanitize_malformed_tool_calls");
  f.field(&R::auto_tool_id, "auto_tool_id");
  f.field(&R::max_tool_count, "max_tool_count");
  f.field(&R::emit_tools, "emit_tools");
  f.field(&R::tool_wire_shape, "tool_wire_shape");
}

KALVEX_RECORD_FIELDS(MessageCompat) {
  f.field(&R::merge_assistant_messages, "merge_assistant_messages");
  f.field(&R::clean_orphan_tool_results, "clean_orphan_tool_results");
  f.field(&R::dedup_tool_results, "dedup_tool_results");
  f.field(&R::ensure_alternation, "ensure_alternation");
  f.field(&R::merge_same_role, "merge_same_role");
  f.field(&R::strip_patterns, "strip_patterns");
}

KALVEX_RECORD_FIELDS(ReasoningCompat) {
  f.field(&R::supports_thinking, "supports_thinking");
  f.field(&R::supports_effort, "supports_effort");
  f.field(&R::effort_levels, "effort_levels");
}

KALVEX_RECORD_FIELDS(SchemaCompat) { f.field(&R::sanitize_schema, "sanitize_schema"); }

namespace {

// The loose field of the flattened table.
struct CompatImageInput {
  std::optional<ImageInputCapability> image_input;
};
KALVEX_RECORD(CompatImageInput);
KALVEX_RECORD_FIELDS(CompatImageInput) { f.field(&R::image_input, "image_input"); }

}  // namespace

}  // namespace kalvex_config

namespace kalvex::record {

using kalvex_config::ProviderCompat;

bool Codec<ProviderCompat>::read(const json& v, ProviderCompat& out, ReadCtx& c) {
  if (!v.is_object()) return c.wrong_type(v, "a table of compatibility settings");
  kalvex_config::CompatImageInput loose;
  if (!Codec<kalvex_config::TransportCompat>::read(v, out.transport, c) ||
      !Codec<kalvex_config::ToolCompat>::read(v, out.tool, c) ||
      !Codec<kalvex_config::MessageCompat>::read(v, out.message, c) ||
      !Codec<kalvex_config::ReasoningCompat>::read(v, out.reasoning, c) ||
      !Codec<kalvex_config::SchemaCompat>::read(v, out.schema, c) ||
      !Codec<kalvex_config::CompatImageInput>::read(v, loose, c)) {
    return false;
  }
  out.image_input = loose.image_input;
  return true;
}

void Codec<ProviderCompat>::to_value(const ProviderCompat& v, json& out) {
  out = json::object();
  const auto add = [&](const json& part) {
    for (const auto& [key, item] : part.items()) out[key] = item;
  };
  add(to_json_value(v.transport));
  add(to_json_value(v.tool));
  add(to_json_value(v.message));
  add(to_json_value(v.reasoning));
  add(to_json_value(v.schema));
  add(to_json_value(kalvex_config::CompatImageInput{v.image_input}));
}

void Codec<ProviderCompat>::write(const ProviderCompat& v, std::string& out) {
  json value;
  to_value(v, value);
  out += dump_json(value);
}

}  // namespace kalvex::record

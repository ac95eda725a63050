#include "kalvex-providers/parsers.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "chat_chunk_scan.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/text.hpp"
#include "log_target.hpp"

namespace kalvex_providers {

namespace {


std::optional<std::uint64_t> as_u64(const json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

const std::string* as_string(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

const json* member(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Levels of a value already read under kMaxJsonDepth (so the recursion is
// bounded), a scalar counting as none.
std::size_t depth_of(const json& v) {
  if (!v.is_structured()) return 0;
  std::size_t deepest = 0;
  for (const auto& item : v) deepest = std::max(deepest, depth_of(item));
  return deepest + 1;
}

// The input of a tool call from its arguments text: an empty object for text
// that is not JSON; none for arguments nested deeper than kMaxVendorJsonDepth,
// which the answer is refused for rather than running the call without them.
std::optional<json> tool_input(std::string_view text) {
  auto v = kalvex::from_json_text<json>(text);
  if (!v) {
    if (v.error().kind == kalvex::JsonReadError::Kind::TooDeep) return std::nullopt;
    return json::object();
  }
  if (depth_of(*v) > kMaxVendorJsonDepth) return std::nullopt;
  return std::move(*v);
}

Error too_deep_tool_call(const std::string& id, const std::string& name) {
  kalvex::log::warn(kTarget, "tool call arguments nest too deep; the answer is refused",
                    {{"tool_call_id", id}, {"tool", name}, {"max_depth", kMaxVendorJsonDepth}});
  return Error{fmt::format("The model called tool '{}' with arguments nested deeper than {} levels; the call was not run.",
                           name, kMaxVendorJsonDepth)};
}

const std::string* string_at(const json& obj, const char* pointer) {
  const json::json_pointer p(pointer);
  if (!obj.contains(p)) return nullptr;
  const auto& v = obj.at(p);
  return v.is_string() ? &v.get_ref<const std::string&>() : nullptr;
}

}  // namespace

json parse_vendor_json(std::string_view text) {
  auto v = kalvex::from_json_text<json>(text);
  if (!v || depth_of(*v) > kMaxVendorJsonDepth) return json(json::value_t::discarded);
  return std::move(*v);
}

void warn_empty_tool_name(const std::string& tool_call_id) {
  kalvex::log::warn(kTarget, "provider emitted tool_call with empty function name; recorded to history as-is",
                    {{"tool_call_id", tool_call_id}});
}

std::string ClockIdSource::next(std::string_view prefix) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  std::uint64_t ns = now.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  if (any_ && ns <= last_ns_) ns = last_ns_ + 1;
  any_ = true;
  last_ns_ = ns;
  return fmt::format("{}{:016x}", prefix, ns * 0x5851f42d4c957f2dULL);
}

// --- chat completions -------------------------------------------------------------

namespace {

void release_tool_calls(ChatStreamState& state, bool auto_tool_id, std::vector<LlmEvent>& out) {
  auto calls = std::move(state.tool_calls);
  state.tool_calls.clear();
  // All read first: an answer with one call that cannot be read runs none.
  std::vector<json> inputs;
  inputs.reserve(calls.size());
  for (const auto& acc : calls) {
    auto input = tool_input(acc.arguments);
    if (!input) {
      out.emplace_back(too_deep_tool_call(acc.id, acc.name));
      return;
    }
    inputs.push_back(std::move(*input));
  }
  for (std::size_t i = 0; i < calls.size(); ++i) {
    auto& acc = calls[i];
    std::string id = std::move(acc.id);
    if (id.empty() && auto_tool_id) id = state.ids.next("call_");
    if (acc.name.empty()) warn_empty_tool_name(id);
    out.emplace_back(ToolCall{std::move(id), std::move(acc.name), std::move(inputs[i]), std::move(acc.extra)});
  }
}

void read_chat_chunk(ChatChunkView& chunk, ChatStreamState& state, bool auto_tool_id, std::vector<LlmEvent>& out) {
  state.diagnostics.observe_chunk(chunk);
  if (const json* usage = chunk.usage) {
    state.input_tokens = as_u64(*usage, "prompt_tokens").value_or(state.input_tokens) +
                         as_u64(*usage, "prompt_cache_hit_tokens").value_or(0);
    if (auto c = as_u64(*usage, "completion_tokens")) state.output_tokens = *c;
  }
  if (!chunk.choices_array || chunk.choice_count == 0 || !chunk.first_object) return;
  if (chunk.delta_object) {
    if (auto& r = chunk.reasoning_text; r && !r->empty()) out.emplace_back(ThinkingDelta{std::move(*r)});
    if (auto& c = chunk.content_text; c && !c->empty()) out.emplace_back(TextDelta{std::move(*c)});
    if (const json* calls = chunk.tool_calls; calls && calls->is_array()) {
      for (const auto& el : *calls) {
        std::uint64_t slot = as_u64(el, "index").value_or(0);
        if (slot >= state.tool_calls.size()) {
          if (slot - state.tool_calls.size() > kMaxToolCallIndexGap) {
            kalvex::log::warn(kTarget, "dropped tool_call fragment with an index far past the others",
                              {{"index", slot}, {"tool_call_count", state.tool_calls.size()}});
            continue;
          }
          state.tool_calls.resize(slot + 1);
        }
        auto& acc = state.tool_calls[slot];
        if (const auto* id = as_string(el, "id")) acc.id = *id;
        if (const json* fn = member(el, "function")) {
          if (const auto* n = as_string(*fn, "name"); n && !n->empty()) acc.name = *n;
          if (const auto* a = as_string(*fn, "arguments")) acc.arguments += *a;
        }
        if (const json* extra = member(el, "extra_content"); extra && !extra->is_null()) acc.extra = *extra;
      }
    }
  }
  if (const auto& fr = chunk.finish_reason) {
    if (*fr == "length") {
      state.pending = Done{{}, StopReason::MaxTokens};
    } else if (*fr == "tool_calls") {
      release_tool_calls(state, auto_tool_id, out);
      state.pending = Done{{}, StopReason::ToolUse};
    } else if (*fr == "stop") {
      const bool any = !state.tool_calls.empty();
      if (any) release_tool_calls(state, auto_tool_id, out);
      state.pending = Done{{}, any ? StopReason::ToolUse : StopReason::EndTurn};
    }
  }
}

// A chunk of a plain shape: what read_chat_chunk does with the shape's view
// and this text. The chunk that taught the shape was read through that view,
// so every field it marks as seen is marked already; only the counts grow.
void read_plain_content(std::string_view text, ChatStreamState& state, std::vector<LlmEvent>& out) {
  auto& dg = state.diagnostics;
  bump(dg.valid_json_frame_count);
  bump(dg.choices_array_frame_count);
  if (text.empty()) return;
  bump(dg.content_delta_count);
  bump(dg.content_bytes, text.size());
  if (!dg.content_non_whitespace_seen && !kalvex::text::is_blank(text)) dg.content_non_whitespace_seen = true;
  // Made where it is kept, not made and then moved there.
  struct StringOf {
    std::string_view text;
    operator std::string() const { return std::string(text); }
  };
  out.emplace_back(std::in_place_type<TextDelta>, StringOf{text});
}

}  // namespace

std::size_t read_plain_lines(std::string_view text, ChatStreamState& state, std::vector<LlmEvent>& out,
                             std::size_t max_events) {
  const ChatChunkShape& shape = state.shape;
  if (!shape.plain) return 0;
  // A line the framer would trim is left to it: the shape, learned from a
  // trimmed frame, ends in a byte that is no space, and a data line starts
  // with "d".
  if (!ends_untrimmed(shape.after)) return 0;
  const std::string_view line_before = shape.line_before, line_after = shape.line_after;
  auto& dg = state.diagnostics;
  std::size_t used = 0;
  if (out.size() >= max_events) return used;
  for (;;) {
    const std::string_view rest = text.substr(used);
    if (rest.empty()) return used;
    if (rest.front() == '\n') {  // blank: the framer makes no frame of it
      ++used;
      continue;
    }
    // "data: ", the bytes before the text, the text up to its closing quote
    // (plain text has none), the bytes after it, and the line's end.
    const std::size_t text_at = line_before.size();
    if (rest.size() <= text_at || rest.compare(0, text_at, line_before) != 0) return used;
    const std::size_t quote = rest.find('"', text_at);
    if (quote == std::string_view::npos) return used;
    const std::size_t line_end = quote + line_after.size() - 1;
    if (line_end >= rest.size() || rest.compare(quote, line_after.size(), line_after) != 0) return used;
    const std::string_view content = rest.substr(text_at, quote - text_at);
    if (!plain_string_bytes(content)) return used;
    bump(dg.sse_frame_count);
    bump(dg.sse_data_frame_count);
    read_plain_content(content, state, out);
    used += line_end + 1;
    if (out.size() >= max_events) return used;
  }
}

ChatTextRead read_chat_text(std::string_view text, SseLineFramer& lines, const OpenAiParser& parser,
                            ChatStreamState& state, std::vector<LlmEvent>& out, std::size_t max_events) {
  const std::size_t size = text.size();
  auto& dg = state.diagnostics;
  // Lines in a row the quick way did not read. A stream whose chunks no
  // longer have the plain shape (reasoning after the answer began, say)
  // would otherwise have each of its lines looked at twice: after a few, the
  // rest of the text is framed in one go.
  constexpr int kMisses = 4;
  int misses = 0;
  while (!text.empty() && out.size() < max_events) {
    if (!lines.in_line()) {
      // Each data line read the quick way is counted as a data frame.
      const std::uint64_t before = dg.sse_data_frame_count;
      text.remove_prefix(read_plain_lines(text, state, out, max_events));
      if (dg.sse_data_frame_count != before) misses = 0;
      if (text.empty() || out.size() >= max_events) break;
    }
    std::string_view piece = text;
    if (state.shape.plain && misses < kMisses) {
      ++misses;
      const std::size_t nl = text.find('\n');
      if (nl != std::string_view::npos) piece = text.substr(0, nl + 1);
    }
    text.remove_prefix(piece.size());
    // The frames view the piece: they are used up before the next push.
    for (const LineFrame& f : lines.push_text(piece, "[DONE]")) {
      bump(dg.sse_frame_count);
      if (f.is_done) {
        dg.done_seen = true;
      } else {
        bump(dg.sse_data_frame_count);
      }
      parser.parse_frame(f, state, out);
      if (f.is_done) return {size - text.size(), true};
    }
  }
  return {size - text.size(), false};
}

void parse_chat_chunk(std::string_view data, ChatStreamState& state, bool auto_tool_id, std::vector<LlmEvent>& out) {
  // Most chunks have the shape of the one before; the others are read by
  // the quick scan, or parsed in full (the view then points into `doc`).
  if (state.shape.plain) {
    if (const auto text = text_by_shape(data, state.shape)) return read_plain_content(*text, state, out);
  } else if (ChatChunkView* known = read_by_shape(data, state.shape)) {
    return read_chat_chunk(*known, state, auto_tool_id, out);
  }
  ChatChunkView scratch;
  if (ChatChunkView* read = scan_chat_chunk(data, scratch, state.shape)) {
    return read_chat_chunk(*read, state, auto_tool_id, out);
  }
  const json doc = parse_vendor_json(data);
  if (doc.is_discarded()) {
    bump(state.diagnostics.invalid_json_frame_count);
    return;
  }
  scratch = ChatChunkView::of(doc);
  read_chat_chunk(scratch, state, auto_tool_id, out);
}

std::vector<LlmEvent> parse_chat_chunk(std::string_view data, ChatStreamState& state, bool auto_tool_id) {
  std::vector<LlmEvent> out;
  parse_chat_chunk(data, state, auto_tool_id, out);
  return out;
}

void OpenAiParser::parse_frame(const LineFrame& frame, ChatStreamState& state, std::vector<LlmEvent>& out) const {
  if (!frame.is_done) return parse_chat_chunk(frame.data, state, auto_tool_id_, out);
  if (!state.pending) return;
  LlmEvent ev = std::move(*state.pending);
  state.pending.reset();
  if (auto* d = std::get_if<Done>(&ev)) {
    d->usage = TokenUsage{state.input_tokens, state.output_tokens, 0, 0};
  }
  out.push_back(std::move(ev));
}

// --- Anthropic Messages -------------------------------------------------------------

std::vector<LlmEvent> parse_sse_data(std::string_view event, std::string_view data, AnthropicStreamState& state) {
  std::vector<LlmEvent> out;
  auto v = parse_vendor_json(data);
  if (v.is_discarded()) return out;
  if (event == "error") {
    const json* err = member(v, "error");
    const std::string* msg = err ? as_string(*err, "message") : nullptr;
    out.emplace_back(Error{msg ? *msg : "Unknown API error"});
  } else if (event == "message_start") {
    const json* msg = member(v, "message");
    if (const json* usage = msg ? member(*msg, "usage") : nullptr) {
      state.input_tokens = as_u64(*usage, "input_tokens").value_or(0);
      state.cache_creation_tokens = as_u64(*usage, "cache_creation_input_tokens").value_or(0);
      state.cache_read_tokens = as_u64(*usage, "cache_read_input_tokens").value_or(0);
    }
  } else if (event == "message_delta") {
    StopReason reason = StopReason::EndTurn;
    if (const json* delta = member(v, "delta")) {
      if (const auto* sr = as_string(*delta, "stop_reason")) {
        if (*sr == "max_tokens") reason = StopReason::MaxTokens;
        if (*sr == "tool_use") reason = StopReason::ToolUse;
      }
    }
    if (const json* usage = member(v, "usage")) state.output_tokens = as_u64(*usage, "output_tokens").value_or(0);
    out.emplace_back(Done{TokenUsage{state.input_tokens, state.output_tokens, state.cache_creation_tokens,
                                     state.cache_read_tokens},
                          reason});
  } else if (event == "content_block_start") {
    const json* block = member(v, "content_block");
    const std::string* type = block ? as_string(*block, "type") : nullptr;
    state.block_type = type ? *type : std::string();
    if (state.block_type == "tool_use") {
      const std::string* id = as_string(*block, "id");
      const std::string* name = as_string(*block, "name");
      state.tool_id = id ? *id : std::string();
      state.tool_name = name ? *name : std::string();
      state.input_json.clear();
    }
  } else if (event == "content_block_delta") {
    const json* delta = member(v, "delta");
    const std::string* type = delta ? as_string(*delta, "type") : nullptr;
    if (type) {
      if (*type == "text_delta") {
        if (const auto* t = as_string(*delta, "text")) out.emplace_back(TextDelta{*t});
      } else if (*type == "thinking_delta") {
        if (const auto* t = as_string(*delta, "thinking")) out.emplace_back(ThinkingDelta{*t});
      } else if (*type == "signature_delta") {
        if (const auto* t = as_string(*delta, "signature")) out.emplace_back(ThinkingSignature{*t});
      } else if (*type == "input_json_delta") {
        if (const auto* t = as_string(*delta, "partial_json")) state.input_json += *t;
      }
    }
  } else if (event == "content_block_stop") {
    if (state.block_type == "tool_use") {
      auto input = tool_input(state.input_json);
      state.input_json.clear();
      if (!input) {
        out.emplace_back(too_deep_tool_call(state.tool_id, state.tool_name));
        state.block_type.reset();
        return out;
      }
      if (state.tool_name.empty()) warn_empty_tool_name(state.tool_id);
      out.emplace_back(ToolCall{state.tool_id, state.tool_name, std::move(*input), std::nullopt});
    }
    state.block_type.reset();
  }
  return out;
}

// --- OpenAI Responses ---------------------------------------------------------------

std::optional<LlmEvent> events_for_output_item(const json& item, ResponsesStreamState& state) {
  const std::string* id = as_string(item, "id");
  std::string key = id ? *id : item.dump(-1, ' ', false, json::error_handler_t::replace);
  if (!state.seen_items.insert(std::move(key)).second) return std::nullopt;
  const std::string* type = as_string(item, "type");
  if (!type) return std::nullopt;
  if (*type == "function_call") {
    const std::string* call_id = as_string(item, "call_id");
    if (!call_id) return std::nullopt;
    const std::string* name = as_string(item, "name");
    const std::string* args = as_string(item, "arguments");
    auto input = tool_input(args ? std::string_view(*args) : std::string_view("{}"));
    if (!input) return too_deep_tool_call(*call_id, name ? *name : std::string());
    state.function_call_seen = true;
    json extra = {{"openai_responses", {{"function_call", item}}}};
    return ToolCall{*call_id, name ? *name : std::string(), std::move(*input), std::move(extra)};
  }
  if (*type == "reasoning") return ProviderItem{"openai_responses", item};
  return std::nullopt;
}

namespace {

TokenUsage responses_usage(const json& response) {
  const json* usage = member(response, "usage");
  if (!usage) return {};
  TokenUsage u;
  u.input_tokens = as_u64(*usage, "input_tokens").value_or(0);
  u.output_tokens = as_u64(*usage, "output_tokens").value_or(0);
  if (const json* d = member(*usage, "input_tokens_details")) u.cache_read_tokens = as_u64(*d, "cached_tokens").value_or(0);
  return u;
}

void output_items(const json& response, ResponsesStreamState& state, std::vector<LlmEvent>& out) {
  const json* output = member(response, "output");
  if (!output || !output->is_array()) return;
  for (const auto& item : *output) {
    if (auto ev = events_for_output_item(item, state)) out.push_back(std::move(*ev));
  }
}

}  // namespace

std::vector<LlmEvent> parse_responses_chunk(std::string_view data, ResponsesStreamState& state) {
  std::vector<LlmEvent> out;
  auto v = parse_vendor_json(data);
  if (v.is_discarded()) return out;
  const std::string* type = as_string(v, "type");
  if (!type) return out;
  const auto response_of = [&]() -> const json& {
    const json* r = member(v, "response");
    return r ? *r : v;
  };
  if (*type == "response.output_text.delta" || *type == "response.refusal.delta") {
    if (const auto* d = as_string(v, "delta"); d && !d->empty()) out.emplace_back(TextDelta{*d});
  } else if (*type == "response.reasoning_summary_text.delta") {
    if (const auto* d = as_string(v, "delta"); d && !d->empty()) out.emplace_back(ThinkingDelta{*d});
  } else if (*type == "response.output_item.done") {
    if (const json* item = member(v, "item")) {
      if (auto ev = events_for_output_item(*item, state)) out.push_back(std::move(*ev));
    }
  } else if (*type == "response.completed") {
    const json& response = response_of();
    output_items(response, state, out);
    state.terminal = true;
    out.emplace_back(Done{responses_usage(response), state.function_call_seen ? StopReason::ToolUse : StopReason::EndTurn});
  } else if (*type == "response.incomplete") {
    const json& response = response_of();
    output_items(response, state, out);
    state.terminal = true;
    const std::string* reason = string_at(response, "/incomplete_details/reason");
    const std::string r = reason ? *reason : "unknown";
    if (r == "max_output_tokens") {
      out.emplace_back(Done{responses_usage(response), StopReason::MaxTokens});
    } else {
      out.emplace_back(Error{"OpenAI response incomplete: " + r});
    }
  } else if (*type == "response.failed") {
    state.terminal = true;
    const json& response = response_of();
    const std::string* msg = string_at(response, "/error/message");
    if (!msg) msg = as_string(response, "error");
    out.emplace_back(Error{msg ? *msg : "OpenAI response failed"});
  } else if (*type == "error") {
    state.terminal = true;
    const std::string* msg = string_at(v, "/error/message");
    if (!msg) msg = as_string(v, "message");
    out.emplace_back(Error{msg ? *msg : "OpenAI Responses stream error"});
  }
  return out;
}

}  // namespace kalvex_providers

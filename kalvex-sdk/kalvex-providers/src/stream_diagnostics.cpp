#include "kalvex-providers/stream_diagnostics.hpp"

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/text.hpp"

namespace kalvex_providers {

namespace {

bool usable_request_id(const std::string& v) {
  if (v.empty()) return false;
  for (unsigned char c : v) {
    if (!(c == '\t' || (c >= 0x20 && c < 0x7F))) return false;
  }
  return true;
}

std::string_view finish_name(ChatFinishReason r) {
  switch (r) {
    case ChatFinishReason::Missing: return "missing";
    case ChatFinishReason::Stop: return "stop";
    case ChatFinishReason::ToolCalls: return "tool_calls";
    case ChatFinishReason::Length: return "length";
    case ChatFinishReason::ContentFilter: return "content_filter";
    case ChatFinishReason::FunctionCall: return "function_call";
    case ChatFinishReason::Other: return "other";
  }
  return "other";
}

std::string_view termination_name(StreamTermination t) {
  switch (t) {
    case StreamTermination::Done: return "done";
    case StreamTermination::Eof: return "eof";
    case StreamTermination::ConsumerDropped: return "consumer_dropped";
    case StreamTermination::ConnectionError: return "connection_error";
  }
  return "eof";
}

}  // namespace

void OpenAiStreamDiagnostics::observe_response(std::uint16_t status,
                                               const std::vector<std::pair<std::string, std::string>>& headers) {
  http_status = status;
  const auto find = [&](std::string_view name) -> std::optional<std::string> {
    for (const auto& [k, v] : headers) {
      if (k.size() != name.size()) continue;
      bool eq = true;
      for (std::size_t i = 0; i < k.size() && eq; ++i) eq = std::tolower(static_cast<unsigned char>(k[i])) == name[i];
      if (eq) return usable_request_id(v) ? std::optional<std::string>(v) : std::nullopt;
    }
    return std::nullopt;
  };
  request_id = find("x-request-id");
  if (!request_id) request_id = find("request-id");
}

ChatChunkView ChatChunkView::of(const kalvex::json& chunk) {
  ChatChunkView v;
  if (!chunk.is_object()) return v;
  v.object = true;
  if (auto u = chunk.find("usage"); u != chunk.end()) v.usage = &*u;
  v.output = chunk.contains("output");
  v.output_text = chunk.contains("output_text");
  v.type = chunk.contains("type");
  v.delta_top = chunk.contains("delta");
  auto ch = chunk.find("choices");
  if (ch == chunk.end()) return v;
  v.choices = true;
  if (!ch->is_array()) return v;
  v.choices_array = true;
  v.choice_count = ch->size();
  if (ch->empty()) return v;
  const auto& first = (*ch)[0];
  if (!first.is_object()) return v;
  v.first_object = true;
  if (auto m = first.find("message"); m != first.end()) {
    v.message = true;
    v.message_content = m->is_object() && m->contains("content");
  }
  v.text = first.contains("text");
  if (auto fr = first.find("finish_reason"); fr != first.end()) {
    v.finish = true;
    if (fr->is_string()) v.finish_reason = fr->get<std::string>();
  }
  auto d = first.find("delta");
  if (d == first.end()) return v;
  v.delta = true;
  if (!d->is_object()) return v;
  v.delta_object = true;
  v.reasoning = d->contains("reasoning");
  v.thinking = d->contains("thinking");
  v.analysis = d->contains("analysis");
  v.delta_output_text = d->contains("output_text");
  if (auto c = d->find("content"); c != d->end()) {
    v.content = true;
    if (c->is_string()) v.content_text = c->get<std::string>();
  }
  if (auto r = d->find("reasoning_content"); r != d->end()) {
    v.reasoning_content = true;
    if (r->is_string()) v.reasoning_text = r->get<std::string>();
  }
  if (auto t = d->find("tool_calls"); t != d->end()) v.tool_calls = &*t;
  return v;
}

void OpenAiStreamDiagnostics::observe_chunk(const ChatChunkView& chunk) {
  bump(valid_json_frame_count);
  if (!chunk.object) return;
  usage_field_seen |= chunk.usage != nullptr;
  top_level_output_field_seen |= chunk.output;
  top_level_output_text_field_seen |= chunk.output_text;
  top_level_type_field_seen |= chunk.type;
  top_level_delta_field_seen |= chunk.delta_top;
  if (!chunk.choices) return;
  choices_field_seen = true;
  if (!chunk.choices_array) return;
  bump(choices_array_frame_count);
  if (chunk.choice_count == 0) {
    bump(empty_choices_frame_count);
    return;
  }
  if (!chunk.first_object) return;
  if (chunk.message) {
    choice_message_field_seen = true;
    if (chunk.message_content) choice_message_content_field_seen = true;
  }
  choice_text_field_seen |= chunk.text;
  if (chunk.finish) {
    finish_reason_field_seen = true;
    if (chunk.finish_reason) {
      const auto& s = *chunk.finish_reason;
      finish_reason = s == "stop"             ? ChatFinishReason::Stop
                      : s == "tool_calls"     ? ChatFinishReason::ToolCalls
                      : s == "length"         ? ChatFinishReason::Length
                      : s == "content_filter" ? ChatFinishReason::ContentFilter
                      : s == "function_call"  ? ChatFinishReason::FunctionCall
                                              : ChatFinishReason::Other;
    }
  }
  if (!chunk.delta) return;
  delta_field_seen = true;
  if (!chunk.delta_object) return;
  delta_reasoning_field_seen |= chunk.reasoning;
  delta_thinking_field_seen |= chunk.thinking;
  delta_analysis_field_seen |= chunk.analysis;
  delta_output_text_field_seen |= chunk.delta_output_text;
  if (chunk.content) {
    content_field_seen = true;
    if (chunk.content_text && !chunk.content_text->empty()) {
      const auto& s = *chunk.content_text;
      bump(content_delta_count);
      bump(content_bytes, s.size());
      if (!content_non_whitespace_seen && !kalvex::text::is_blank(s)) content_non_whitespace_seen = true;
    }
  }
  if (chunk.reasoning_content) {
    reasoning_content_field_seen = true;
    if (chunk.reasoning_text && !chunk.reasoning_text->empty()) {
      bump(reasoning_delta_count);
      bump(reasoning_bytes, chunk.reasoning_text->size());
    }
  }
  if (chunk.tool_calls) {
    tool_calls_field_seen = true;
    bump(tool_call_delta_count);
    if (chunk.tool_calls->is_array()) bump(tool_call_count, chunk.tool_calls->size());
  }
}

namespace {

// What makes a summary a warning.
struct SummaryVerdicts {
  bool empty_answer = false;
  bool incomplete = false;
  bool malformed = false;
  bool unexpected = false;
  bool any() const { return empty_answer || incomplete || malformed || unexpected; }
};

SummaryVerdicts summary_verdicts(const OpenAiStreamDiagnostics& d, StreamTermination termination) {
  if (termination == StreamTermination::ConsumerDropped) return {};
  SummaryVerdicts v;
  v.empty_answer = !d.content_non_whitespace_seen && d.parsed_tool_call_event_count == 0;
  v.incomplete = termination != StreamTermination::Done || !d.done_seen;
  v.malformed = d.invalid_json_frame_count > 0;
  v.unexpected = d.finish_reason == ChatFinishReason::Missing || d.finish_reason == ChatFinishReason::ContentFilter ||
                 d.finish_reason == ChatFinishReason::FunctionCall || d.finish_reason == ChatFinishReason::Other;
  return v;
}

}  // namespace

kalvex::json OpenAiStreamDiagnostics::summary_fields(StreamTermination termination, std::chrono::nanoseconds elapsed,
                                                     std::uint64_t input_tokens, std::uint64_t output_tokens) const {
  const auto ns = elapsed.count() < 0 ? 0ull : static_cast<std::uint64_t>(elapsed.count());
  const std::uint64_t duration_ms = ns / 1'000'000;
  const SummaryVerdicts verdicts = summary_verdicts(*this, termination);
  return kalvex::json{
      {"diagnostic_event", "provider_stream_summary"},
      {"protocol", "openai_sse"},
      {"http_status", http_status},
      {"request_id", request_id.value_or("none")},
      {"duration_ms", duration_ms},
      {"termination", termination_name(termination)},
      {"network_chunk_count", network_chunk_count},
      {"network_bytes", network_bytes},
      {"sse_frame_count", sse_frame_count},
      {"sse_data_frame_count", sse_data_frame_count},
      {"done_seen", done_seen},
      {"valid_json_frame_count", valid_json_frame_count},
      {"invalid_json_frame_count", invalid_json_frame_count},
      {"choices_field_seen", choices_field_seen},
      {"choices_array_frame_count", choices_array_frame_count},
      {"empty_choices_frame_count", empty_choices_frame_count},
      {"delta_field_seen", delta_field_seen},
      {"usage_field_seen", usage_field_seen},
      {"input_tokens", input_tokens},
      {"output_tokens", output_tokens},
      {"finish_reason_field_seen", finish_reason_field_seen},
      {"finish_reason", finish_name(finish_reason)},
      {"content_field_seen", content_field_seen},
      {"content_delta_count", content_delta_count},
      {"content_bytes", content_bytes},
      {"content_non_whitespace_seen", content_non_whitespace_seen},
      {"reasoning_content_field_seen", reasoning_content_field_seen},
      {"reasoning_delta_count", reasoning_delta_count},
      {"reasoning_bytes", reasoning_bytes},
      {"tool_calls_field_seen", tool_calls_field_seen},
      {"tool_call_delta_count", tool_call_delta_count},
      {"tool_call_count", tool_call_count},
      {"delta_reasoning_field_seen", delta_reasoning_field_seen},
      {"delta_thinking_field_seen", delta_thinking_field_seen},
      {"delta_analysis_field_seen", delta_analysis_field_seen},
      {"delta_output_text_field_seen", delta_output_text_field_seen},
      {"choice_message_field_seen", choice_message_field_seen},
      {"choice_message_content_field_seen", choice_message_content_field_seen},
      {"choice_text_field_seen", choice_text_field_seen},
      {"top_level_output_field_seen", top_level_output_field_seen},
      {"top_level_output_text_field_seen", top_level_output_text_field_seen},
      {"top_level_type_field_seen", top_level_type_field_seen},
      {"top_level_delta_field_seen", top_level_delta_field_seen},
      {"parsed_text_event_count", parsed_text_event_count},
      {"parsed_thinking_event_count", parsed_thinking_event_count},
      {"parsed_tool_call_event_count", parsed_tool_call_event_count},
      {"parsed_done_event_count", parsed_done_event_count},
      {"empty_answer", verdicts.empty_answer},
      {"incomplete_stream", verdicts.incomplete},
      {"malformed_json", verdicts.malformed},
      {"unexpected_finish_reason", verdicts.unexpected},
  };
}

void OpenAiStreamDiagnostics::emit_summary(StreamTermination termination, std::chrono::nanoseconds elapsed,
                                           std::uint64_t input_tokens, std::uint64_t output_tokens) const {
  const auto level =
      summary_verdicts(*this, termination).any() ? kalvex::log::Level::warn : kalvex::log::Level::debug;
  // A normal stream's summary is a debug record, which is mostly not kept:
  // its fifty fields are gathered only when it is.
  if (!kalvex::log::enabled(level, "kalvex_providers")) return;
  kalvex::log::write_object(level, "kalvex_providers", "provider stream response shape",
                            summary_fields(termination, elapsed, input_tokens, output_tokens));
}

}  // namespace kalvex_providers

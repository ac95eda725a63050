#pragma once
// What a chat completions stream carried, summarised in one log event when
// it ends, so that servers that stream in unusual shapes show up in the logs.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kalvexcore-common/json.hpp"

namespace kalvex_providers {

enum class ChatFinishReason { Missing, Stop, ToolCalls, Length, ContentFilter, FunctionCall, Other };
enum class StreamTermination { Done, Eof, ConsumerDropped, ConnectionError };

// What the chat parser and these diagnostics read of one chunk. The fields
// follow the chunk's nesting: each holds only when the one above it does.
struct ChatChunkView {
  bool object = false;  // the chunk is a JSON object
  bool output = false, output_text = false, type = false, delta_top = false;
  const kalvex::json* usage = nullptr;  // top-level "usage"
  bool choices = false, choices_array = false;
  std::size_t choice_count = 0;
  bool first_object = false;  // choices[0] is an object; the rest is about it
  bool message = false, message_content = false, text = false;
  bool finish = false;
  std::optional<std::string> finish_reason;  // when a string
  bool delta = false, delta_object = false;
  bool reasoning = false, thinking = false, analysis = false, delta_output_text = false;
  bool content = false, reasoning_content = false;
  std::optional<std::string> content_text, reasoning_text;  // when strings
  const kalvex::json* tool_calls = nullptr;

  // The view of a parsed chunk; it points into `chunk`.
  static ChatChunkView of(const kalvex::json& chunk);
};

struct OpenAiStreamDiagnostics {
  std::optional<std::string> request_id;
  std::uint64_t network_chunk_count = 0, network_bytes = 0, sse_frame_count = 0, sse_data_frame_count = 0;
  std::uint64_t valid_json_frame_count = 0, invalid_json_frame_count = 0, choices_array_frame_count = 0;
  std::uint64_t empty_choices_frame_count = 0, content_delta_count = 0, content_bytes = 0;
  std::uint64_t reasoning_delta_count = 0, reasoning_bytes = 0, tool_call_delta_count = 0, tool_call_count = 0;
  std::uint64_t parsed_text_event_count = 0, parsed_thinking_event_count = 0, parsed_tool_call_event_count = 0;
  std::uint64_t parsed_done_event_count = 0;
  std::uint16_t http_status = 0;
  bool done_seen = false;
  bool choices_field_seen = false, delta_field_seen = false, usage_field_seen = false, finish_reason_field_seen = false;
  bool content_field_seen = false, content_non_whitespace_seen = false, reasoning_content_field_seen = false;
  bool tool_calls_field_seen = false;
  bool delta_reasoning_field_seen = false, delta_thinking_field_seen = false, delta_analysis_field_seen = false;
  bool delta_output_text_field_seen = false;
  bool choice_message_field_seen = false, choice_message_content_field_seen = false, choice_text_field_seen = false;
  bool top_level_output_field_seen = false, top_level_output_text_field_seen = false;
  bool top_level_type_field_seen = false, top_level_delta_field_seen = false;
  ChatFinishReason finish_reason = ChatFinishReason::Missing;

  void observe_response(std::uint16_t status, const std::vector<std::pair<std::string, std::string>>& headers);
  void observe_json(const kalvex::json& chunk) { observe_chunk(ChatChunkView::of(chunk)); }
  void observe_chunk(const ChatChunkView& chunk);
  // The summary's fields, in their order (also what the log event carries).
  kalvex::json summary_fields(StreamTermination termination, std::chrono::nanoseconds elapsed,
                              std::uint64_t input_tokens, std::uint64_t output_tokens) const;
  void emit_summary(StreamTermination termination, std::chrono::nanoseconds elapsed, std::uint64_t input_tokens,
                    std::uint64_t output_tokens) const;
};

// Adds one, saturating.
inline void bump(std::uint64_t& n, std::uint64_t by = 1) { n = n > UINT64_MAX - by ? UINT64_MAX : n + by; }

}  // namespace kalvex_providers

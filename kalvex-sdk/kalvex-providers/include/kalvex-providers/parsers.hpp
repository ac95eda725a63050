#pragma once
// The three family parsers: each turns the data of one frame, with the state
// of its stream, into LlmEvents. Vendor data never makes them fail: what
// cannot be read is skipped.
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kalvex-providers/framing.hpp"
#include "kalvex-providers/llm.hpp"
#include "kalvex-providers/stream_diagnostics.hpp"

namespace kalvex_providers {

// Identifiers made from the clock ("call_", "toolu_" + 16 hex digits): two
// made by one source never coincide, even within one clock tick.
class ClockIdSource {
 public:
  std::string next(std::string_view prefix);

 private:
  std::uint64_t last_ns_ = 0;
  bool any_ = false;
};

// --- OpenAI chat completions ---------------------------------------------------

struct ToolCallAccumulator {
  std::string id;
  std::string name;
  std::string arguments;
  std::optional<json> extra;
  bool touched = false;
};

// The shape of the chunks of one stream. A vendor sends every chunk of an
// answer with the same id, model and fields, so most chunks are the last
// one read with other text in "content": the bytes before that text and
// after it are kept with what the scan read of them. A chunk that is those
// bytes around text with no quote, backslash, control character or invalid
// UTF-8 in it reads as the same chunk with that text, without being scanned
// again.
//
// A shape whose chunk says nothing but its content text (an object whose
// first choice has a delta object, no finish reason, reasoning, usage or tool
// calls) is `plain`: such a chunk only adds its text to the answer and to the
// stream's counts, and is read without its view.
struct ChatChunkShape {
  std::string before, after;  // up to and including the opening quote; from the closing quote on
  // How a line of a plain chunk of this shape starts and ends: "data: " and
  // `before`; `after` and the line feed.
  std::string line_before, line_after;
  ChatChunkView view;         // of the last chunk of that shape, its content text included
  bool known = false;
  bool plain = false;
};

struct ChatStreamState {
  std::vector<ToolCallAccumulator> tool_calls;
  ChatChunkShape shape;
  OpenAiStreamDiagnostics diagnostics;
  std::optional<LlmEvent> pending;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  ClockIdSource ids;
};

// Slots further than this past the last one are not filled in: a fragment
// that far out is dropped with a warning instead of allocating every slot.
inline constexpr std::uint64_t kMaxToolCallIndexGap = 1024;

// Appends the events of one chunk to `out`.
void parse_chat_chunk(std::string_view data, ChatStreamState& state, bool auto_tool_id, std::vector<LlmEvent>& out);
std::vector<LlmEvent> parse_chat_chunk(std::string_view data, ChatStreamState& state, bool auto_tool_id);

class OpenAiParser {
 public:
  explicit OpenAiParser(bool auto_tool_id) : auto_tool_id_(auto_tool_id) {}
  // Appends the events of one frame to `out`.
  void parse_frame(const LineFrame& frame, ChatStreamState& state, std::vector<LlmEvent>& out) const;

 private:
  bool auto_tool_id_;
};

// The lines at the front of `text` (handed to an SseLineFramer that is in no
// line) that are the data of a chunk of the stream's plain shape, or blank,
// read where they lie: what the framer and parse_chat_chunk would make of
// them, the frame counts of the diagnostics included, is done and appended to
// `out`. Stops before the first other line, before a line not yet ended and
// once `out` holds `max_events` events; returns how many bytes it read (none
// without a plain shape).
std::size_t read_plain_lines(std::string_view text, ChatStreamState& state, std::vector<LlmEvent>& out,
                             std::size_t max_events = SIZE_MAX);

// What the stream decoder does with the text of a chat completions body: the
// lines of its plain shape are read where they lie (nearly all of an
// answer), any other line is framed by `lines` and parsed, the frame counts
// of the diagnostics bumped. While the shape is plain, lines go to the
// framer one at a time, so that those after an odd one are read the quick
// way again; after a few odd ones in a row, the rest of the text goes to it
// at once. Once `out` holds `max_events` events or more it stops between
// two lines (or pieces given to the framer), so that a batch stays within
// what the event queue holds; the next call goes on with the rest, as if the
// text had come split there.
struct ChatTextRead {
  std::size_t used = 0;  // bytes of `text` read
  bool done = false;     // the "[DONE]" frame was read; the rest is not
};
ChatTextRead read_chat_text(std::string_view text, SseLineFramer& lines, const OpenAiParser& parser,
                            ChatStreamState& state, std::vector<LlmEvent>& out, std::size_t max_events = SIZE_MAX);

// --- Anthropic Messages (also Vertex AI and Bedrock) ------------------------------

struct AnthropicStreamState {
  std::string input_json;
  std::string tool_id;
  std::string tool_name;
  std::optional<std::string> block_type;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_creation_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
};

std::vector<LlmEvent> parse_sse_data(std::string_view event, std::string_view data, AnthropicStreamState& state);

// --- OpenAI Responses ---------------------------------------------------------------

struct ResponsesStreamState {
  std::set<std::string> seen_items;
  bool function_call_seen = false;
  bool terminal = false;
};

std::vector<LlmEvent> parse_responses_chunk(std::string_view data, ResponsesStreamState& state);
std::optional<LlmEvent> events_for_output_item(const json& item, ResponsesStreamState& state);

// Shared by the chat and Anthropic parsers.
void warn_empty_tool_name(const std::string& tool_call_id);

}  // namespace kalvex_providers

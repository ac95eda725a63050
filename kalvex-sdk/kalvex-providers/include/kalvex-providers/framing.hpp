#pragma once
// Cutting a vendor's response body into frames: server-sent events by line
// (chat completions, Responses) or by block (Anthropic Messages, Vertex AI),
// and the AWS event-stream messages of Bedrock. Pure code: any thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kalvex_providers {

struct Frame {
  std::string data;
  std::optional<std::string> event;
  bool is_done = false;
  friend bool operator==(const Frame&, const Frame&) = default;
};

// Body bytes to text. A character split between two chunks is carried over
// whole; invalid sequences become U+FFFD. The text is `bytes` itself when
// they are valid (the usual case), else the decoder's own copy: it lasts
// until the next call, as long as `bytes` does.
class Utf8Decoder {
 public:
  std::string_view push(std::string_view bytes);
  // What is left at the end of the body (an unfinished character: U+FFFD).
  std::string_view finish();

 private:
  std::string tail_;
  std::string joined_;  // the carried character and the bytes after it
  std::string out_;     // text with replacements
};

// The data of one "data: " line, viewed where the framer found it.
struct LineFrame {
  std::string_view data;
  bool is_done = false;
  friend bool operator==(const LineFrame&, const LineFrame&) = default;
};

// trim() keeps the end of `s` as it is: `s` ends in an ASCII byte that is no
// space (an ASCII byte is always a character of its own).
bool ends_untrimmed(std::string_view s);

// One frame per "data: " line; other lines are skipped. The frames view the
// text pushed and the framer's buffers: they last until the next push, as
// long as that text does.
class SseLineFramer {
 public:
  std::span<const LineFrame> push_text(std::string_view text, std::string_view done_marker);
  // A line was begun and not yet ended: the next text pushed continues it.
  bool in_line() const noexcept { return !partial_.empty(); }

 private:
  void take_line(std::string_view line, std::string_view done_marker);

  std::string partial_;  // a line begun and not yet ended
  std::string joined_;   // that line once its end came
  std::vector<LineFrame> frames_;
};

// One frame per "data: " line of each block ended by two line feeds; the
// event name lasts from block to block until the next "event: " line.
class SseBlockFramer {
 public:
  std::vector<Frame> push_text(std::string_view text);

 private:
  std::string buffer_;
  std::optional<std::string> event_;
};

// One AWS event-stream message at the front of a buffer.
struct AwsIncomplete {};
struct AwsMalformed {
  std::uint32_t total_length = 0;  // declared below the 16 bytes of prelude and checksum
};
struct AwsMessage {
  std::optional<std::vector<std::uint8_t>> payload;
  std::size_t size = 0;  // bytes the message occupies
};
using AwsParse = std::variant<AwsIncomplete, AwsMalformed, AwsMessage>;

AwsParse parse_aws_event(std::span<const std::uint8_t> buffer);

// The Anthropic event inside a Bedrock payload ({"bytes": base64 of JSON}).
std::optional<Frame> bedrock_payload_to_frame(std::span<const std::uint8_t> payload);

}  // namespace kalvex_providers

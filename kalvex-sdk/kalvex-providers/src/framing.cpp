#include "kalvex-providers/framing.hpp"

#include <cstring>

#include "kalvex-providers/llm.hpp"
#include "kalvexcore-common/base64.hpp"
#include "kalvexcore-common/json.hpp"
#include "kalvexcore-common/text.hpp"

namespace kalvex_providers {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid sequence starting at s[i]: 0 when invalid, -1 when the
// bytes end before it is complete (and nothing seen so far is invalid).
int utf8_sequence(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  int len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (int k = 1; k < len; ++k) {
    if (i + k >= s.size()) return -1;
    const unsigned char cc = b(i + k);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (cc < l || cc > h) return 0;
  }
  return len;
}

std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) |
         std::uint32_t(b[at + 3]);
}

}  // namespace

std::string_view Utf8Decoder::push(std::string_view bytes) {
  std::string_view s = bytes;
  if (!tail_.empty()) {
    joined_.assign(tail_);
    joined_.append(bytes);
    tail_.clear();
    s = joined_;
  }
  // Valid text is handed on as it is; only a chunk with an invalid sequence
  // is copied, to put the replacements in.
  std::size_t i = 0;
  for (;;) {
    i = kalvex::text::ascii_run_end(s, i);
    if (i == s.size()) return s;
    const int n = utf8_sequence(s, i);
    if (n == 0) break;
    if (n < 0) {
      tail_.assign(s.substr(i));
      return s.substr(0, i);
    }
    i += static_cast<std::size_t>(n);
  }
  out_.assign(s.substr(0, i));
  while (i < s.size()) {
    const std::size_t run = kalvex::text::ascii_run_end(s, i);
    if (run > i) {
      out_.append(s.substr(i, run - i));
      i = run;
      continue;
    }
    const int n = utf8_sequence(s, i);
    if (n > 0) {
      out_.append(s.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else if (n < 0) {
      tail_.assign(s.substr(i));
      break;
    } else {
      out_.append(kReplacement);
      ++i;
      // A broken sequence is replaced once, not once per continuation byte.
      while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    }
  }
  return out_;
}

std::string_view Utf8Decoder::finish() {
  if (tail_.empty()) return {};
  tail_.clear();
  return kReplacement;
}

bool ends_untrimmed(std::string_view s) {
  if (s.empty()) return false;
  const auto last = static_cast<unsigned char>(s.back());
  return last < 0x80 && !kalvex::text::is_ascii_space(last);
}

void SseLineFramer::take_line(std::string_view line, std::string_view done_marker) {
  // A data line as vendors send it has nothing to trim: it starts with "d"
  // and ends in an ASCII byte that is no space.
  if (line.empty() || line.front() != 'd' || !ends_untrimmed(line)) line = kalvex::text::trim(line);
  if (line.size() <= 5 || !line.starts_with("data: ")) return;
  const std::string_view rest = line.substr(6);
  frames_.push_back(LineFrame{rest, rest == done_marker});
}

std::span<const LineFrame> SseLineFramer::push_text(std::string_view text, std::string_view done_marker) {
  frames_.clear();
  const char* at = text.data();
  const char* const end = at + text.size();
  const auto next_line_end = [&] {
    return static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
  };
  // Lines are read where they lie; only a line split between two pushes is
  // put together in a buffer of its own.
  if (!partial_.empty()) {
    const char* nl = at == end ? nullptr : next_line_end();
    if (nl == nullptr) {
      partial_.append(text);
      return frames_;
    }
    joined_.assign(partial_);
    joined_.append(at, nl);
    partial_.clear();
    take_line(joined_, done_marker);
    at = nl + 1;
  }
  while (at != end) {
    // A blank line only ends an event: every other one is followed by it.
    if (*at == '\n') {
      ++at;
      continue;
    }
    const char* nl = next_line_end();
    if (nl == nullptr) {
      partial_.assign(at, end);
      break;
    }
    take_line(std::string_view(at, nl), done_marker);
    at = nl + 1;
  }
  return frames_;
}

std::vector<Frame> SseBlockFramer::push_text(std::string_view text) {
  buffer_.append(text);
  std::vector<Frame> frames;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = buffer_.find("\n\n", start);
    if (end == std::string::npos) break;
    std::string_view block = std::string_view(buffer_).substr(start, end - start);
    start = end + 2;
    while (!block.empty()) {
      const std::size_t nl = block.find('\n');
      std::string_view line = block.substr(0, nl);
      block = nl == std::string_view::npos ? std::string_view() : block.substr(nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.size() >= 7 && line.starts_with("event: ")) {
        event_ = std::string(line.substr(7));
      } else if (line.size() >= 6 && line.starts_with("data: ")) {
        frames.push_back(Frame{std::string(line.substr(6)), event_, false});
      }
    }
  }
  buffer_.erase(0, start);
  return frames;
}

AwsParse parse_aws_event(std::span<const std::uint8_t> buffer) {
  if (buffer.size() < 12) return AwsIncomplete{};
  const std::uint32_t total = be32(buffer, 0);
  const std::uint32_t headers = be32(buffer, 4);
  // Shorter than its own prelude and checksum: no length can be trusted, and
  // waiting for more bytes could never make it whole.
  if (total < 16) return AwsMalformed{total};
  if (buffer.size() < total) return AwsIncomplete{};
  AwsMessage m;
  m.size = total;
  const std::uint64_t from = 12ull + headers;
  const std::uint64_t to = total - 4ull;
  if (from < to) m.payload.emplace(buffer.begin() + static_cast<std::ptrdiff_t>(from), buffer.begin() + static_cast<std::ptrdiff_t>(to));
  return m;
}

std::optional<Frame> bedrock_payload_to_frame(std::span<const std::uint8_t> payload) {
  auto outer = parse_vendor_json(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  if (outer.is_discarded() || !outer.is_object()) return std::nullopt;
  auto it = outer.find("bytes");
  if (it == outer.end() || !it->is_string()) return std::nullopt;
  auto decoded = kalvex::base64::decode(it->get_ref<const std::string&>());
  if (!decoded) return std::nullopt;
  std::string text(decoded->begin(), decoded->end());
  if (kalvex::text::find_invalid_utf8(text)) return std::nullopt;
  auto inner = parse_vendor_json(text);
  if (inner.is_discarded()) return std::nullopt;
  Frame f;
  f.data = std::move(text);
  std::string type;
  if (inner.is_object()) {
    auto t = inner.find("type");
    if (t != inner.end() && t->is_string()) type = t->get<std::string>();
  }
  f.event = std::move(type);
  return f;
}

}  // namespace kalvex_providers

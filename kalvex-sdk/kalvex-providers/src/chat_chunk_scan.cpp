// The one unit that compiles Boost.JSON: its event parser reads a chunk
// without building a document, several times faster than the full parse.
#include <boost/json/src.hpp>

#include <boost/json/basic_parser_impl.hpp>

#include <cmath>
#include <cstring>
#include <string>

#include "chat_chunk_scan.hpp"
#include "kalvexcore-common/text.hpp"

namespace kalvex_providers {

namespace {

using boost::json::error_code;
using sv = boost::json::string_view;

// The keys the view reads, each a bit in the set of keys seen in its object.
enum Field : unsigned {
  kNone = 0,
  kChoices = 1u << 0,
  kOutput = 1u << 1,
  kOutputText = 1u << 2,
  kType = 1u << 3,
  kDeltaTop = 1u << 4,
  kDelta = 1u << 5,
  kFinish = 1u << 6,
  kText = 1u << 7,
  kContent = 1u << 8,
  kReasoningContent = 1u << 9,
  kReasoning = 1u << 10,
  kThinking = 1u << 11,
  kAnalysis = 1u << 12,
  kDeltaOutputText = 1u << 13,
  kFirstChoice = 1u << 14,  // the first element of "choices"
  kBail = 1u << 15,         // read whole: the full parse takes over
};

// The objects and arrays the view looks into; depth 0 is the chunk itself.
enum class Level { Root, Choices, Choice, Delta };

struct ScanHandler {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  ChatChunkView* view;  // default-made, filled in
  std::string_view input;  // the whole chunk, when one write hands it over
  // Where the content text lies in `input`, when it was read there whole
  // (no escape, not in parts).
  std::optional<std::size_t> content_at;
  bool bailed = false;
  bool started = false;
  // The levels entered so far (at most four) and the keys seen in each.
  Level levels[4] = {};
  unsigned seen[4] = {};
  int depth = -1;
  std::size_t skip_depth = 0;  // inside a value nothing reads
  Field want = kNone;          // what the value after the last key is
  // A key or string the parser hands over in parts, put together; one that
  // comes whole (nearly all) is read where it lies.
  std::string key;
  std::string text;

  explicit ScanHandler(ChatChunkView& into) : view(&into) {}

  bool bail() {
    bailed = true;
    return false;
  }

  // Lengths are compared before bytes (most keys differ in length from
  // every name they are checked against), then the bytes in one go.
  template <std::size_t N>
  static bool is(std::string_view key, const char (&name)[N]) {
    return key.size() == N - 1 && std::memcmp(key.data(), name, N - 1) == 0;
  }

  static Field field_of(Level at, std::string_view name) {
    switch (at) {
      case Level::Root:
        if (is(name, "choices")) return kChoices;
        if (is(name, "output")) return kOutput;
        if (is(name, "output_text")) return kOutputText;
        if (is(name, "type")) return kType;
        if (is(name, "delta")) return kDeltaTop;
        if (is(name, "usage")) return kBail;
        return kNone;
      case Level::Choice:
        if (is(name, "delta")) return kDelta;
        if (is(name, "finish_reason")) return kFinish;
        if (is(name, "text")) return kText;
        if (is(name, "message")) return kBail;
        return kNone;
      case Level::Delta:
        if (is(name, "content")) return kContent;
        if (is(name, "reasoning_content")) return kReasoningContent;
        if (is(name, "reasoning")) return kReasoning;
        if (is(name, "thinking")) return kThinking;
        if (is(name, "analysis")) return kAnalysis;
        if (is(name, "output_text")) return kDeltaOutputText;
        if (is(name, "tool_calls")) return kBail;
        return kNone;
      case Level::Choices:
        return kNone;
    }
    return kNone;
  }

  // What the next value is; an element of "choices" counts itself.
  Field take_want() {
    if (levels[depth] == Level::Choices) return view->choice_count++ == 0 ? kFirstChoice : kNone;
    const Field w = want;
    want = kNone;
    return w;
  }

  // Marks the presence of the key a value belongs to.
  void note(Field f) {
    switch (f) {
      case kChoices: view->choices = true; break;
      case kOutput: view->output = true; break;
      case kOutputText: view->output_text = true; break;
      case kType: view->type = true; break;
      case kDeltaTop: view->delta_top = true; break;
      case kDelta: view->delta = true; break;
      case kFinish: view->finish = true; break;
      case kText: view->text = true; break;
      case kContent: view->content = true; break;
      case kReasoningContent: view->reasoning_content = true; break;
      case kReasoning: view->reasoning = true; break;
      case kThinking: view->thinking = true; break;
      case kAnalysis: view->analysis = true; break;
      case kDeltaOutputText: view->delta_output_text = true; break;
      default: break;
    }
  }

  bool enter(Level l) {
    levels[++depth] = l;
    seen[depth] = 0;
    return true;
  }

  bool begin_container(bool object) {
    if (skip_depth > 0) {
      ++skip_depth;
      return true;
    }
    if (depth < 0) {
      if (!object || started) return bail();
      started = true;
      view->object = true;
      return enter(Level::Root);
    }
    const Field w = take_want();
    note(w);
    if (!object && w == kChoices) {
      view->choices_array = true;
      return enter(Level::Choices);
    }
    if (object && w == kFirstChoice) {
      view->first_object = true;
      return enter(Level::Choice);
    }
    if (object && w == kDelta) {
      view->delta_object = true;
      return enter(Level::Delta);
    }
    ++skip_depth;
    return true;
  }

  bool end_container() {
    if (skip_depth > 0) {
      --skip_depth;
    } else {
      --depth;
    }
    return true;
  }

  // A scalar: false when it stands where none may (the chunk itself), else
  // the field it is the value of in `w`, noted.
  bool scalar(Field& w) {
    if (depth < 0) return bail();
    w = take_want();
    note(w);
    return true;
  }
  bool scalar() {
    if (skip_depth > 0) return true;
    Field w;
    return scalar(w);
  }

  // Where the text of a string value is kept, if the view reads it.
  std::optional<std::string>* text_of(Field w) {
    switch (w) {
      case kFinish: return &view->finish_reason;
      case kContent: return &view->content_text;
      case kReasoningContent: return &view->reasoning_text;
      default: return nullptr;
    }
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return begin_container(true); }
  bool on_object_end(std::size_t, error_code&) { return end_container(); }
  bool on_array_begin(error_code&) { return begin_container(false); }
  bool on_array_end(std::size_t, error_code&) { return end_container(); }
  bool on_key_part(sv s, std::size_t, error_code&) {
    if (skip_depth == 0) key.append(s.data(), s.size());
    return true;
  }
  bool on_key(sv s, std::size_t, error_code&) {
    if (skip_depth > 0) return true;
    std::string_view whole(s.data(), s.size());
    if (!key.empty()) {
      key.append(whole);
      whole = key;
    }
    want = field_of(levels[depth], whole);
    key.clear();
    if (want == kBail) return bail();
    // A repeated key replaces the first value: the full parse does that.
    if (want != kNone && (seen[depth] & want) != 0) return bail();
    seen[depth] |= want;
    return true;
  }
  bool on_string_part(sv s, std::size_t, error_code&) {
    if (skip_depth == 0) text.append(s.data(), s.size());
    return true;
  }
  bool on_string(sv s, std::size_t, error_code&) {
    if (skip_depth > 0) return true;
    Field w;
    if (!scalar(w)) return false;
    if (auto* into = text_of(w)) {
      if (text.empty()) {
        into->emplace(s.data(), s.size());
        if (w == kContent && s.data() >= input.data() && s.data() + s.size() <= input.data() + input.size()) {
          content_at = static_cast<std::size_t>(s.data() - input.data());
        }
      } else {
        text.append(s.data(), s.size());
        *into = std::move(text);
      }
    }
    text.clear();
    return true;
  }
  bool on_number_part(sv, error_code&) { return true; }
  bool on_int64(std::int64_t, sv, error_code&) { return scalar(); }
  bool on_uint64(std::uint64_t, sv, error_code&) { return scalar(); }
  bool on_double(double d, sv, error_code&) {
    // The full parser refuses numbers beyond double's range: let it decide.
    if (!std::isfinite(d)) return bail();
    return scalar();
  }
  bool on_bool(bool, error_code&) { return scalar(); }
  bool on_null(error_code&) { return scalar(); }
  bool on_comment_part(sv, error_code&) { return bail(); }
  bool on_comment(sv, error_code&) { return bail(); }
};

}  // namespace

namespace {

// The scan; `content_at` gets where the content text lies in `data`, when it
// was read there.
bool scan(std::string_view data, ChatChunkView& view, std::optional<std::size_t>& content_at) {
  boost::json::basic_parser<ScanHandler> parser(boost::json::parse_options{}, view);
  parser.handler().input = data;
  error_code ec;
  const std::size_t used = parser.write_some(false, data.data(), data.size(), ec);
  if (ec || parser.handler().bailed || !parser.done()) return false;
  for (std::size_t i = used; i < data.size(); ++i) {
    const char c = data[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  content_at = parser.handler().content_at;
  return true;
}

}  // namespace

bool plain_string_bytes(std::string_view s) {
  // Eight bytes at a time while they are printable ASCII other than the two
  // (a delta is a few bytes of text); the rest one by one.
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  const auto has_zero = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
  while (s.size() >= 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data(), 8);
    // Below 0x20: subtracting 0x20 borrows into the high bit of an ASCII byte.
    if ((w & kHigh) != 0 || ((w - 0x20 * kOnes) & ~w & kHigh) != 0 || has_zero(w ^ ('"' * kOnes)) ||
        has_zero(w ^ ('\\' * kOnes))) {
      break;
    }
    s.remove_prefix(8);
  }
  bool ascii = true;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\' || c < 0x20) return false;
    ascii &= c < 0x80;
  }
  return ascii || kalvex::text::is_utf8(s);
}

bool scan_chat_chunk(std::string_view data, ChatChunkView& view) {
  std::optional<std::size_t> content_at;
  return scan(data, view, content_at);
}

std::optional<std::string_view> text_by_shape(std::string_view data, const ChatChunkShape& shape) {
  // The scanner reads the bytes around the text the same way whatever plain
  // text stands between the quotes, so the chunk reads as the shape's.
  if (!shape.known || data.size() < shape.before.size() + shape.after.size() || !data.starts_with(shape.before) ||
      !data.ends_with(shape.after)) {
    return std::nullopt;
  }
  const std::string_view text = data.substr(shape.before.size(), data.size() - shape.before.size() - shape.after.size());
  if (!plain_string_bytes(text)) return std::nullopt;
  return text;
}

ChatChunkView* read_by_shape(std::string_view data, ChatChunkShape& shape) {
  const auto text = text_by_shape(data, shape);
  if (!text) return nullptr;
  shape.view.content_text.emplace(*text);
  return &shape.view;
}

ChatChunkView* scan_chat_chunk(std::string_view data, ChatChunkView& scratch, ChatChunkShape& shape) {
  if (ChatChunkView* known = read_by_shape(data, shape)) return known;
  std::optional<std::size_t> at;
  if (!scan(data, scratch, at)) return nullptr;
  // A shape keeps no reasoning text: the caller may take the texts out of
  // the view it is handed, and only the content text is put back each time.
  if (at && scratch.content_text && !scratch.reasoning_text) {
    const std::size_t end = *at + scratch.content_text->size();
    // Read in place, the text stands between its quotes as it is.
    if (*at > 0 && end < data.size() && data[*at - 1] == '"' && data[end] == '"' &&
        plain_string_bytes(data.substr(*at, end - *at))) {
      shape.before.assign(data.substr(0, *at));
      shape.after.assign(data.substr(end));
      shape.line_before.assign("data: ").append(shape.before);
      shape.line_after.assign(shape.after).push_back('\n');
      shape.view = scratch;
      shape.known = true;
      shape.plain = scratch.object && scratch.choices_array && scratch.choice_count > 0 && scratch.first_object &&
                    scratch.delta_object && !scratch.finish_reason && scratch.usage == nullptr &&
                    scratch.tool_calls == nullptr && !scratch.reasoning_text;
    }
  }
  return &scratch;
}

}  // namespace kalvex_providers

// Recognising JSON text that the record writer would make again byte for
// byte, so that stored JSON in that form can be sent without a parse.
#include <cstddef>

#include "kalvexcore-common/json_text.hpp"
#include "kalvexcore-common/text.hpp"
#include "plain_bytes.hpp"

namespace kalvex {
namespace {

bool is_hex_lower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// A string as write_string() writes it, starting at the opening quote; on
// success `i` is past the closing quote. Only the escapes the writer makes
// are taken, so the text between the quotes is exactly what the writer would
// produce for the decoded string. `escaped` tells whether it has any.
bool written_string(std::string_view s, std::size_t& i, bool& escaped) {
  escaped = false;
  ++i;  // the opening quote
  while (i < s.size()) {
    i = plain_bytes::skip_plain(s, i);
    if (i >= s.size()) break;
    const auto ch = static_cast<unsigned char>(s[i]);
    if (ch == '"') {
      ++i;
      return true;
    }
    if (ch < 0x20) return false;
    if (ch >= 0x80) {
      const text::Utf8Step step = text::decode_utf8(s, i);
      if (!step.valid) return false;
      i += step.length;
      continue;
    }
    if (ch != '\\') {
      ++i;
      continue;
    }
    escaped = true;
    if (i + 1 >= s.size()) return false;
    switch (s[i + 1]) {
      case '"': case '\\': case 'b': case 'f': case 'n': case 'r': case 't':
        i += 2;
        continue;
      case 'u': {
        // Only control characters without a short form, in lower-case hex.
        if (i + 6 > s.size() || s[i + 2] != '0' || s[i + 3] != '0' || (s[i + 4] != '0' && s[i + 4] != '1') ||
            !is_hex_lower(s[i + 5])) {
          return false;
        }
        const char low = s[i + 5];
        if (s[i + 4] == '0' && (low == '8' || low == '9' || low == 'a' || low == 'c' || low == 'd')) return false;
        i += 6;
        continue;
      }
      default:
        return false;
    }
  }
  return false;
}

// An integer as write_signed()/write_unsigned() write it. At most 18 digits,
// so that it is an integer for the parser whatever its sign; "-0" is read as
// 0 and so is not in written form.
bool written_integer(std::string_view s, std::size_t& i) {
  const std::size_t start = i;
  if (s[i] == '-') ++i;
  const std::size_t digits = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  const std::size_t n = i - digits;
  if (n == 0 || n > 18) return false;
  if (s[digits] == '0' && (n > 1 || digits != start)) return false;
  // A fraction or an exponent makes it a floating-point number.
  return i >= s.size() || (s[i] != '.' && s[i] != 'e' && s[i] != 'E');
}

bool written_literal(std::string_view s, std::size_t& i, std::string_view word) {
  if (s.substr(i, word.size()) != word) return false;
  i += word.size();
  return true;
}

// Plain data, so that a stack of them is left unset until used.
struct WrittenLevel {
  bool object;
  bool first;
  // Objects: the previous key, for the order check.
  const char* last_key;
  std::size_t last_key_size;
  std::string_view previous_key() const { return {last_key, last_key_size}; }
};

// The open containers, at most kMaxJsonDepth: held in place, since a stored
// content is checked on every page that carries it.
class WrittenLevels {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  WrittenLevel& back() { return levels_[size_ - 1]; }
  void push_back(WrittenLevel level) { levels_[size_++] = level; }
  void pop_back() { --size_; }

 private:
  std::size_t size_ = 0;
  WrittenLevel levels_[kMaxJsonDepth];  // only [0, size_) is ever read
};

}  // namespace

bool is_written_json(std::string_view s) {
  WrittenLevels levels;
  std::size_t i = 0;
  // Each turn reads one value, then closes what it completes; `levels` holds
  // the open containers.
  while (true) {
    if (!levels.empty() && levels.back().object) {
      // A key first: strictly after the previous one in byte order (the
      // parsed object keeps its keys sorted, and a key given twice is folded).
      if (i >= s.size() || s[i] != '"') return false;
      const std::size_t key_start = i + 1;
      bool escaped = false;
      if (!written_string(s, i, escaped) || escaped) return false;  // escaped keys would sort decoded
      const std::string_view key = s.substr(key_start, i - 1 - key_start);
      WrittenLevel& level = levels.back();
      if (!level.first && !(level.previous_key() < key)) return false;
      level.last_key = key.data();
      level.last_key_size = key.size();
      if (i >= s.size() || s[i] != ':') return false;
      ++i;
    }
    if (i >= s.size()) return false;
    switch (s[i]) {
      case '{':
      case '[':
        if (levels.size() >= kMaxJsonDepth) return false;
        levels.push_back(WrittenLevel{s[i] == '{', true, nullptr, 0});
        ++i;
        if (i < s.size() && s[i] == (levels.back().object ? '}' : ']')) {
          ++i;
          levels.pop_back();
          break;
        }
        continue;  // the first member or element
      case '"': {
        bool escaped = false;
        if (!written_string(s, i, escaped)) return false;
        break;
      }
      case 't':
        if (!written_literal(s, i, "true")) return false;
        break;
      case 'f':
        if (!written_literal(s, i, "false")) return false;
        break;
      case 'n':
        if (!written_literal(s, i, "null")) return false;
        break;
      default:
        if (!written_integer(s, i)) return false;
        break;
    }
    // After a complete value: a separator, or the ends of containers.
    while (true) {
      if (levels.empty()) return i == s.size();
      if (i >= s.size()) return false;
      WrittenLevel& level = levels.back();
      if (s[i] == ',') {
        ++i;
        level.first = false;
        break;
      }
      if (s[i] != (level.object ? '}' : ']')) return false;
      ++i;
      levels.pop_back();
    }
  }
}

JsonText JsonText::of(const json& value) {
  JsonText out;
  out.text.clear();
  record::write_raw(value, out.text);
  return out;
}

namespace record {

bool Codec<JsonText>::read(const json& v, JsonText& out, ReadCtx&) {
  out = JsonText::of(v);
  return true;
}

void Codec<JsonText>::write(const JsonText& v, std::string& out) { out += v.text; }

void Codec<JsonText>::to_value(const JsonText& v, json& out) {
  out = json::parse(v.text, nullptr, false);
  if (out.is_discarded()) out = nullptr;  // never for text the writer made
}

}  // namespace record
}  // namespace kalvex

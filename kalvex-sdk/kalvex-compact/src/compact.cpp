#include "kalvex-compact/compact.hpp"

#include <optional>
#include <vector>

#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/text.hpp"

namespace kalvex_compact {

using kalvex::json;

namespace {

constexpr double kFoldThreshold = 0.5;
constexpr std::size_t kFoldMinGroup = 3;
constexpr std::size_t kJsonMultilineBytes = 80;

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_end_ws(std::string_view s) {
  // Walk forward and remember where the last non-space character ended.
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const char32_t c = kalvex::text::next_code_point(s, i);
    if (!is_unicode_space(c)) end = i;
  }
  return s.substr(0, end);
}

std::string_view trim_ws(std::string_view s) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    if (!is_unicode_space(kalvex::text::next_code_point(s, i))) {
      start = at;
      break;
    }
    start = i;
  }
  return trim_end_ws(s.substr(start));
}

std::vector<std::string_view> split_lf(std::string_view s) {
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  for (;;) {
    const auto nl = s.find('\n', pos);
    if (nl == std::string_view::npos) {
      pieces.push_back(s.substr(pos));
      return pieces;
    }
    pieces.push_back(s.substr(pos, nl - pos));
    pos = nl + 1;
  }
}

std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// Text nested deeper than kMaxJsonDepth is not treated as JSON, so
// formatting it can never exhaust the stack.
std::optional<json> parse_lenient(std::string_view s) {
  auto v = kalvex::from_json_text<json>(s);
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::size_t common_prefix_chars(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0, n = 0;
  while (i < a.size() && j < b.size()) {
    if (kalvex::text::next_code_point(a, i) != kalvex::text::next_code_point(b, j)) break;
    ++n;
  }
  return n;
}

bool similar(std::string_view first, std::string_view other) {
  const std::size_t shorter = std::min(first.size(), other.size());
  if (shorter == 0) return false;
  return static_cast<double>(common_prefix_chars(first, other)) / static_cast<double>(shorter) >= kFoldThreshold;
}

}  // namespace

std::string compact_output(std::string_view text, CompactLevel level) {
  switch (level) {
    case CompactLevel::Off:
      return std::string(text);
    case CompactLevel::Safe:
      return sanitize(text);
    case CompactLevel::Full:
      return compact_json(fold_repeated_lines(sanitize(text)));
  }
  return std::string(text);
}

std::string compact_output_toon(std::string_view text) { return try_toon_encode(text); }

std::string sanitize(std::string_view text) {
  return merge_blank_lines(trim_trailing_whitespace(collapse_cr_lines(strip_ansi(text))));
}

std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == ';')) ++j;
      if (j < text.size() && ((text[j] >= 'a' && text[j] <= 'z') || (text[j] >= 'A' && text[j] <= 'Z'))) {
        i = j + 1;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

std::string collapse_cr_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (auto piece : split_lf(text)) {
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    if (auto cr = piece.rfind('\r'); cr != std::string_view::npos) piece = piece.substr(cr + 1);
    if (out.empty() && piece.empty()) continue;
    if (!out.empty()) out += '\n';
    out += piece;
  }
  return out;
}

std::string trim_trailing_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool first = true;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!first) out += '\n';
    first = false;
    out += trim_end_ws(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

std::string merge_blank_lines(std::string_view text) {
  if (text.empty()) return std::string();
  std::string out;
  out.reserve(text.size());
  bool prev_blank = false;
  bool first = true;
  for (auto piece : split_lf(text)) {
    const bool blank = trim_ws(piece).empty();
    if (blank) {
      if (first) {
        out += '\n';
        prev_blank = true;
      } else if (!prev_blank) {
        out += "\n\n";
        prev_blank = true;
      }
    } else {
      if (!out.empty() && !prev_blank) out += '\n';
      out += trim_end_ws(piece);
      prev_blank = false;
    }
    first = false;
  }
  return out;
}

std::string fold_repeated_lines(std::string_view text) {
  if (text.empty()) return std::string();
  const auto pieces = split_lf(text);
  std::vector<std::string_view> written;
  std::vector<std::string> markers;  // owns the marker texts
  markers.reserve(pieces.size());
  for (std::size_t start = 0; start < pieces.size();) {
    std::size_t end = start + 1;
    if (!pieces[start].empty()) {
      while (end < pieces.size() && !pieces[end].empty() && similar(pieces[start], pieces[end])) ++end;
    }
    const std::size_t n = end - start;
    if (n < kFoldMinGroup) {
      for (std::size_t i = start; i < end; ++i) written.push_back(pieces[i]);
    } else {
      bool identical = true;
      for (std::size_t i = start + 1; i < end; ++i) identical = identical && pieces[i] == pieces[start];
      markers.push_back("[... " + std::to_string(n - 2) + (identical ? " identical lines]" : " similar lines]"));
      written.push_back(pieces[start]);
      written.push_back(markers.back());
      written.push_back(pieces[end - 1]);
    }
    start = end;
  }
  std::string out;
  for (std::size_t i = 0; i < written.size(); ++i) {
    if (i > 0) out += '\n';
    out += written[i];
  }
  return out;
}

std::string format_value(const json& value, std::size_t depth) {
  std::string compact = dump(value);
  if (compact.size() <= kJsonMultilineBytes || !(value.is_array() || value.is_object())) return compact;
  const std::string inner(2 * (depth + 1), ' ');
  std::string out = value.is_array() ? "[\n" : "{\n";
  bool first = true;
  if (value.is_array()) {
    for (const auto& item : value) {
      if (!first) out += ",\n";
      first = false;
      out += inner + format_value(item, depth + 1);
    }
  } else {
    for (const auto& [key, item] : value.items()) {
      if (!first) out += ",\n";
      first = false;
      out += inner + dump(json(key)) + ": " + format_value(item, depth + 1);
    }
  }
  out += "\n" + std::string(2 * depth, ' ') + (value.is_array() ? "]" : "}");
  return out;
}

std::string compact_json(std::string_view text) {
  if (text.empty()) return std::string();
  const std::string_view t = trim_ws(text);
  if (!t.empty() && (t.front() == '[' || t.front() == '{')) {
    if (auto v = parse_lenient(t)) {
      auto formatted = format_value(*v, 0);
      return formatted.size() < t.size() ? formatted : std::string(text);
    }
  }
  const auto bracket = t.find_first_of("[{");
  if (bracket == std::string_view::npos) return std::string(text);
  const auto rest = t.substr(bracket);
  auto v = parse_lenient(rest);
  if (!v) return std::string(text);
  auto formatted = format_value(*v, 0);
  if (formatted.size() >= rest.size()) return std::string(text);
  return std::string(t.substr(0, bracket)) + formatted;
}

std::string format_toon_value(const json& value) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (s.find_first_of(",\n\"") == std::string::npos) return s;
    std::string out = "\"";
    for (char ch : s) {
      if (ch == '"') out += '\\';
      out += ch;
    }
    out += '"';
    return out;
  }
  return dump(value);
}

std::optional<std::string> toon_encode_array(const json& array) {
  if (!array.is_array() || array.empty() || !array[0].is_object() || array[0].empty()) return std::nullopt;
  std::vector<std::string> fields;
  for (const auto& [key, _] : array[0].items()) fields.push_back(key);  // objects keep keys sorted
  for (const auto& item : array) {
    if (!item.is_object() || item.size() != fields.size()) return std::nullopt;
    for (const auto& f : fields) {
      auto it = item.find(f);
      if (it == item.end() || it->is_array() || it->is_object()) return std::nullopt;
    }
  }
  std::string out = "[" + std::to_string(array.size()) + "]{";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    out += fields[i];
  }
  out += "}:";
  for (const auto& item : array) {
    out += "\n  ";
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) out += ',';
      out += format_toon_value(item[fields[i]]);
    }
  }
  return out;
}

std::string try_toon_encode(std::string_view text) {
  if (text.empty()) return std::string();
  const std::string_view t = trim_ws(text);
  if (!t.empty() && t.front() == '[') {
    if (auto v = parse_lenient(t); v && v->is_array()) {
      if (auto table = toon_encode_array(*v)) return *table;
      return std::string(text);
    }
  }
  const auto open = t.find('[');
  if (open == std::string_view::npos) return std::string(text);
  std::size_t depth = 0;
  std::size_t close = std::string_view::npos;
  for (std::size_t i = open; i < t.size(); ++i) {
    if (t[i] == '[') {
      ++depth;
    } else if (t[i] == ']') {
      if (depth == 1) {
        close = i;
        break;
      }
      --depth;
    }
  }
  if (close == std::string_view::npos) return std::string(text);
  auto v = parse_lenient(t.substr(open, close - open + 1));
  if (!v || !v->is_array()) return std::string(text);
  auto table = toon_encode_array(*v);
  if (!table) return std::string(text);
  return std::string(t.substr(0, open)) + *table + std::string(t.substr(close + 1));
}

}  // namespace kalvex_compact

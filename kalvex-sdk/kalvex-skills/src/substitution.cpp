#include "kalvex-skills/substitution.hpp"

#include <cstdint>

#include "kalvexcore-common/text.hpp"
#include "unicode.hpp"

namespace kalvex_skills {

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  std::size_t pos = 0;
  bool changed = false;
  while (true) {
    const std::size_t at = text.find(from, pos);
    if (at == std::string::npos) break;
    out.append(text, pos, at - pos).append(to);
    pos = at + from.size();
    changed = true;
  }
  if (!changed) return;
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

// The end of the run of Unicode decimal digits starting at `pos`.
std::size_t digits_end(std::string_view s, std::size_t pos) {
  while (pos < s.size()) {
    const auto d = unicode::decode_at(s, pos);
    if (!unicode::is_digit(d.cp)) break;
    pos += d.len;
  }
  return pos;
}

// Word N, or the empty text when the digits are not an ASCII number that
// fits, or there is no such word.
std::string_view word_at(std::string_view digits, const std::vector<std::string>& words) {
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return {};
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return {};
    n = n * 10 + d;
  }
  if (n >= words.size()) return {};
  return words[static_cast<std::size_t>(n)];
}

constexpr char32_t kNoCharacter = 0xFFFFFFFF;

// The length of the character at `pos` when it ends a placeholder (neither
// a word character nor `also_refused`), 0 at the end of the text, or none.
std::optional<std::size_t> terminator_at(std::string_view s, std::size_t pos, char32_t also_refused) {
  if (pos >= s.size()) return 0;
  const auto d = unicode::decode_at(s, pos);
  if (d.cp == also_refused || unicode::is_word(d.cp)) return std::nullopt;
  return d.len;
}

// "$name" followed by a character that is neither "[" nor a word character,
// or by the end: the value, then that character.
std::string replace_named(std::string_view text, std::string_view name, std::string_view value) {
  std::string out;
  std::size_t pos = 0;
  std::size_t copied = 0;
  while (true) {
    const std::size_t at = text.find('$', pos);
    if (at == std::string_view::npos) break;
    if (text.substr(at + 1, name.size()) == name) {
      const std::size_t after = at + 1 + name.size();
      if (auto term = terminator_at(text, after, U'[')) {
        out.append(text.substr(copied, at - copied)).append(value).append(text.substr(after, *term));
        pos = copied = after + *term;
        continue;
      }
    }
    pos = at + 1;
  }
  out.append(text.substr(copied));
  return out;
}

std::string replace_indexed(std::string_view text, const std::vector<std::string>& words) {
  static constexpr std::string_view kPrefix = "$ARGUMENTS[";
  std::string out;
  std::size_t pos = 0;
  std::size_t copied = 0;
  while (true) {
    const std::size_t at = text.find(kPrefix, pos);
    if (at == std::string_view::npos) break;
    const std::size_t digits = at + kPrefix.size();
    const std::size_t end = digits_end(text, digits);
    if (end > digits && end < text.size() && text[end] == ']') {
      out.append(text.substr(copied, at - copied)).append(word_at(text.substr(digits, end - digits), words));
      pos = copied = end + 1;
      continue;
    }
    pos = at + 1;
  }
  out.append(text.substr(copied));
  return out;
}

std::string replace_positional(std::string_view text, const std::vector<std::string>& words) {
  std::string out;
  std::size_t pos = 0;
  std::size_t copied = 0;
  while (true) {
    const std::size_t at = text.find('$', pos);
    if (at == std::string_view::npos) break;
    const std::size_t end = digits_end(text, at + 1);
    if (end > at + 1) {
      // A longer run of digits is never shortened to find a terminator: a
      // digit is a word character itself.
      if (auto term = terminator_at(text, end, kNoCharacter)) {
        out.append(text.substr(copied, at - copied))
            .append(word_at(text.substr(at + 1, end - at - 1), words))
            .append(text.substr(end, *term));
        pos = copied = end + *term;
        continue;
      }
    }
    pos = at + 1;
  }
  out.append(text.substr(copied));
  return out;
}

bool only_ascii_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> parse_arguments(std::string_view args) {
  std::vector<std::string> words;
  if (kalvex::text::is_blank(args)) return words;
  bool in_single = false;
  bool in_double = false;
  std::string word;
  for (char c : args) {
    if ((c == ' ' || c == '\t') && !in_single && !in_double) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else if (c == '"' && !in_single) {
      in_double = !in_double;
    } else if (c == '\'' && !in_double) {
      in_single = !in_single;
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::string substitute_arguments(std::string_view content, const std::optional<std::string>& args,
                                 const std::vector<std::string>& argument_names,
                                 const std::optional<std::string>& skill_dir,
                                 const std::optional<std::string>& session_id) {
  std::string text(content);
  if (skill_dir) replace_all(text, "${KALVEX_SKILL_DIR}", *skill_dir);
  if (session_id) replace_all(text, "${KALVEX_SESSION_ID}", *session_id);
  if (!args) return text;
  const auto words = parse_arguments(*args);
  const std::string before = text;
  for (std::size_t i = 0; i < argument_names.size(); ++i) {
    const std::string& name = argument_names[i];
    if (name.empty() || only_ascii_digits(name)) continue;
    const std::string_view value = i < words.size() ? std::string_view(words[i]) : std::string_view();
    text = replace_named(text, name, value);
  }
  text = replace_indexed(text, words);
  text = replace_positional(text, words);
  replace_all(text, "$ARGUMENTS", *args);
  if (text == before && !args->empty()) text += "\n\nARGUMENTS: " + *args;
  return text;
}

}  // namespace kalvex_skills

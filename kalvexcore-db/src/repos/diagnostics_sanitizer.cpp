#include "kalvexcore-db/repos/diagnostics_sanitizer.hpp"

#include <algorithm>
#include <array>

#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/text.hpp"
#include "repos/diagnostics_text.hpp"

namespace kalvex::db::diagnostics_sanitizer {
namespace {

using diagnostics_text::ascii_lower;
using diagnostics_text::compact_key;
using diagnostics_text::contains;

// Searched in this order; the value after each one is a credential.
constexpr std::array<std::string_view, 15> kMarkers = {
    "--access-token=", "--api-key=",    "--api_key=",    "--token=",  "--secret=",
    "--password=",     "access_token=", "access-token=", "api_key=",  "apikey=",
    "authorization=",  "token=",        "secret=",       "password=", "bearer "};

// The published prefixes of OpenAI-style secret keys, Sentry user tokens and
// Google API keys; matched case-sensitively anywhere.
constexpr std::array<std::string_view, 3> kVendorPrefixes = {"sk-", "sntryu_", "AIza"};

bool is_terminator(char32_t c) {
  switch (c) {
    case U'"':
    case U'\'':
    case U'&':
    case U',':
    case U';':
    case U']':
    case U'}':
      return true;
    default:
      return text::is_white_space(c);
  }
}

// Position of the first terminator at or after `from`, or the text's end.
std::size_t value_end(std::string_view s, std::size_t from) {
  std::size_t i = from;
  while (i < s.size()) {
    const std::size_t at = i;
    if (is_terminator(text::next_code_point(s, i))) return at;
  }
  return s.size();
}

// The password of each "scheme://user:password@host" authority: the text
// between the first ':' of the userinfo and the authority's last '@'.
void collect_userinfo_passwords(std::string_view s, TextRanges& ranges) {
  std::size_t pos = 0;
  while ((pos = s.find("://", pos)) != std::string_view::npos) {
    const std::size_t begin = pos + 3;
    std::size_t end = begin;
    while (end < s.size()) {
      const char c = s[end];
      if (c == '/' || c == '?' || c == '#') break;
      std::size_t next = end;
      if (is_terminator(text::next_code_point(s, next))) break;
      end = next;
    }
    const std::string_view authority = s.substr(begin, end - begin);
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      const std::size_t colon = authority.substr(0, at).find(':');
      if (colon != std::string_view::npos && colon + 1 < at) ranges.emplace_back(begin + colon + 1, begin + at);
    }
    pos = std::max(end, begin);
  }
}

// One "<redacted>" per covered stretch. A range that starts inside the one
// just written extends it (only the userinfo ranges can end before a
// terminator, so the marker and prefix ranges never do this).
std::string assemble(std::string_view s, TextRanges& ranges) {
  std::ranges::sort(ranges);
  std::string out;
  out.reserve(s.size());
  std::size_t cursor = 0;
  bool written = false;
  for (const auto& [start, end] : ranges) {
    if (start >= end || end <= cursor) continue;
    if (written && start < cursor) {
      cursor = end;
      continue;
    }
    out.append(s.substr(cursor, std::max(cursor, start) - cursor));
    out.append(kRedacted);
    cursor = end;
    written = true;
  }
  out.append(s.substr(cursor));
  return out;
}

bool flag_names_secret(const json& element) {
  if (!element.is_string()) return false;
  std::string_view t = text::trim(element.get_ref<const std::string&>());
  if (t.size() < 2 || !t.starts_with("--") || contains(t, "=")) return false;
  while (t.starts_with("--")) t.remove_prefix(2);
  return is_sensitive_key(t);
}

json sanitize_arguments(const json& list) {
  json out = json::array();
  bool next_is_secret = false;
  for (const auto& element : list) {
    if (next_is_secret && element.is_string()) {
      const auto& s = element.get_ref<const std::string&>();
      out.push_back(text::is_blank(s) ? json(s) : json(kRedacted));
      next_is_secret = false;
      continue;
    }
    next_is_secret = flag_names_secret(element);
    out.push_back(sanitize_mcp_value(std::nullopt, element));
  }
  return out;
}

}  // namespace

bool is_sensitive_key(std::string_view key) {
  const std::string lower = ascii_lower(key);
  const std::string compact = compact_key(lower);
  for (std::string_view w : {"apikey", "accesskey", "accesstoken", "authorization", "credential"})
    if (contains(compact, w)) return true;
  for (std::string_view w : {"token", "secret", "password"})
    if (contains(lower, w)) return true;
  return false;
}

void collect_value_after_marker(std::string_view s, std::string_view marker, TextRanges& ranges) {
  const std::string lower = ascii_lower(s);
  std::size_t pos = 0;
  while (true) {
    const std::size_t at = lower.find(marker, pos);
    if (at == std::string::npos) return;
    const std::size_t start = at + marker.size();
    const std::size_t end = value_end(s, start);
    if (end > start) ranges.emplace_back(start, end);
    pos = std::max(end, start);
  }
}

std::string sanitize_credential_text(std::string_view s) {
  TextRanges ranges;
  for (std::string_view marker : kMarkers) collect_value_after_marker(s, marker, ranges);
  for (std::string_view prefix : kVendorPrefixes) {
    std::size_t pos = 0;
    std::size_t at;
    while ((at = s.find(prefix, pos)) != std::string_view::npos) {
      const std::size_t end = value_end(s, at);
      if (end > at) ranges.emplace_back(at, end);
      pos = std::max(at + prefix.size(), end);
    }
  }
  collect_userinfo_passwords(s, ranges);
  if (ranges.empty()) return std::string(s);
  return assemble(s, ranges);
}

json sanitize_mcp_value(std::optional<std::string_view> key, const json& value) {
  if (key && is_sensitive_key(*key)) {
    if (value.is_string() || value.is_array() || value.is_object()) return json(kRedacted);
    return value;
  }
  if (value.is_string()) return json(sanitize_credential_text(value.get_ref<const std::string&>()));
  if (value.is_object()) {
    json out = json::object();
    for (const auto& [k, v] : value.items()) out[k] = sanitize_mcp_value(std::string_view(k), v);
    return out;
  }
  if (value.is_array()) return sanitize_arguments(value);
  return value;
}

std::optional<std::string> sanitize_mcp_original_json(std::optional<std::string_view> stored) {
  if (!stored) return std::nullopt;
  auto parsed = from_json_text<json>(*stored);
  if (!parsed) return sanitize_credential_text(*stored);
  try {
    return sanitize_mcp_value(std::nullopt, *parsed).dump();
  } catch (const json::exception&) {
    return sanitize_credential_text(*stored);
  }
}

}  // namespace kalvex::db::diagnostics_sanitizer

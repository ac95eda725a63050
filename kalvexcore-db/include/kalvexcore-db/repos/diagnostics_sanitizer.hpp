#pragma once
// Masks credentials in MCP import documents and free text while keeping the
// connection structure readable: values after markers such as "--api-key=",
// "token=" or "bearer ", vendor key prefixes, the password of a URL's
// userinfo, values under sensitive keys, and the argument after a sensitive
// "--flag". Each is replaced by "<redacted>". Pure functions; any thread.
//
//   diagnostics_sanitizer::sanitize_credential_text("run --api-key=abc --model x");
//   // "run --api-key=<redacted> --model x"
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kalvexcore-common/json.hpp"

namespace kalvex::db::diagnostics_sanitizer {

inline constexpr std::string_view kRedacted = "<redacted>";

// "apikey", "accesskey", "accesstoken", "authorization", "credential" in the
// key lower-cased without '-' and '_'; "token", "secret", "password" in the
// lower-cased key as written. Distinct from the report's own key test.
bool is_sensitive_key(std::string_view key);

// Byte ranges [start, end) of the text to replace.
using TextRanges = std::vector<std::pair<std::size_t, std::size_t>>;

// Appends the value after each occurrence of `marker` (ASCII case ignored) up
// to the next terminator (White_Space, quotes, '&', ',', ';', ']', '}').
void collect_value_after_marker(std::string_view text, std::string_view marker, TextRanges& ranges);

std::string sanitize_credential_text(std::string_view text);
json sanitize_mcp_value(std::optional<std::string_view> key, const json& value);
// A stored import document: JSON comes back compact with sorted keys, other
// text through the text sanitizer.
std::optional<std::string> sanitize_mcp_original_json(std::optional<std::string_view> text);

}  // namespace kalvex::db::diagnostics_sanitizer

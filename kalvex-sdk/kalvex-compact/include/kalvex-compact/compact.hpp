#pragma once
// Shrinks a tool result before the model sees it: terminal noise removed
// (colour codes, carriage-return redraws, trailing blanks, runs of empty
// lines), runs of repeated or near-repeated lines folded, JSON rewritten in a
// shorter layout, and optionally the first JSON array of flat records turned
// into a TOON table. Pure functions; none fails.
//
//   text = compact_output(text, config.compact.compaction);
//   if (config.compact.toon) text = compact_output_toon(text);
#include <string>
#include <string_view>

#include "kalvex-config/tables.hpp"
#include "kalvexcore-common/json.hpp"

namespace kalvex_compact {

using kalvex_config::CompactLevel;

// Off: unchanged; Safe: sanitize; Full: sanitize, fold, compact JSON.
std::string compact_output(std::string_view text, CompactLevel level);
// The first JSON array of flat records as a TOON table, else the text.
std::string compact_output_toon(std::string_view text);

std::string sanitize(std::string_view text);
std::string strip_ansi(std::string_view text);
std::string collapse_cr_lines(std::string_view text);
std::string trim_trailing_whitespace(std::string_view text);
std::string merge_blank_lines(std::string_view text);
std::string fold_repeated_lines(std::string_view text);
std::string compact_json(std::string_view text);
std::string format_value(const kalvex::json& value, std::size_t depth);
std::string try_toon_encode(std::string_view text);
// None when the array is not a table of flat records.
std::optional<std::string> toon_encode_array(const kalvex::json& array);
std::string format_toon_value(const kalvex::json& value);

}  // namespace kalvex_compact

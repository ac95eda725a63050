#pragma once
// The JSON encodings of the list and map columns of the assistant tables:
// lists are arrays of strings, the i18n columns objects of locale to text,
// the localised prompts objects of locale to a list of texts.
//
//   auto skills = decode_str_list(row.default_skill_ids);     // "[]" or "" -> {}
//   params.default_skill_ids = *encode_str_list(skills);      // compact
//
// Decoding fails with Internal "decode list: …" / "decode map: …"; the empty
// text reads as empty, a text of blanks does not. Encoders write compact
// JSON with map keys in byte order and cannot fail.
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kalvexcore-assistant/error.hpp"

namespace kalvexcore_assistant {

using StrList = std::vector<std::string>;
using StrMap = std::map<std::string, std::string>;
using ListMap = std::map<std::string, std::vector<std::string>>;

std::expected<StrList, AssistantError> decode_str_list(const std::optional<std::string>& text);
std::expected<StrMap, AssistantError> decode_str_map(std::string_view text);
std::expected<ListMap, AssistantError> decode_list_map(std::string_view text);

std::optional<std::string> encode_str_list(const std::optional<StrList>& list);
std::optional<std::string> encode_str_map(const std::optional<StrMap>& map);
std::optional<std::string> encode_list_map(const std::optional<ListMap>& map);

// A stored list text in its canonical compact form; absent or empty gives
// "[]". `field` names the column for the caller's messages.
std::expected<std::string, AssistantError> normalize_json_array_string(const std::optional<std::string>& text,
                                                                       std::string_view field);

}  // namespace kalvexcore_assistant

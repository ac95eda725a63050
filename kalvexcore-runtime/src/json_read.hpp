#pragma once
// Reading JSON documents whose keys must not repeat: nlohmann keeps the last
// of two equal keys silently, so duplicates are caught while parsing.
#include <expected>
#include <string>
#include <string_view>

#include "kalvexcore-common/json.hpp"

namespace kalvexcore_runtime::detail {

// Parses text; a repeated key in any object is an error "duplicate field `k`".
std::expected<kalvex::json, std::string> parse_json_strict(std::string_view text);

// Short parser messages for use after a fixed prefix.
std::string json_error_text(const std::exception& e);

}  // namespace kalvexcore_runtime::detail

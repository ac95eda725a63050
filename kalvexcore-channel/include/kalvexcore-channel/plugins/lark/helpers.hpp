#pragma once
// Small pure helpers of the Lark plugin.
#include <cstdint>
#include <string>
#include <string_view>

namespace kalvex::channel::lark {

// The "service_id" query parameter of the stream address, or 0.
std::int32_t extract_service_id(std::string_view url);
// At most 4000 UTF-8 bytes: a longer text is cut at a character boundary to
// at most 3997 bytes and followed by "...".
std::string truncate_message(std::string_view text);

}  // namespace kalvex::channel::lark

#pragma once
// Standard Base64 (RFC 4648 alphabet with "+" and "/", "=" padding).
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kalvex::base64 {

std::string encode(std::span<const std::uint8_t> bytes);

// Strict: the length is a multiple of four, padding is present and only at
// the end, no white space or other characters, and the bits that padding
// leaves over in the last character are zero, so every byte string has
// exactly one accepted text. The error names the fault.
std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text);

// The URL-safe alphabet ("-" and "_") without padding, as tokens and
// cursors carry it.
std::string encode_url(std::span<const std::uint8_t> bytes);
std::string encode_url(std::string_view text);
// Canonical only: no "+", "/" or "=", no impossible length, and the leftover
// bits of the last character are zero.
std::expected<std::string, std::string> decode_url(std::string_view text);

}  // namespace kalvex::base64

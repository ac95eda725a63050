#pragma once
// Bytes straight from the kernel's random source, and the random identifiers
// made of them that peers expect (UUID version 4).
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace kalvex {

// Fills `out` completely, or returns the system's description of the failure.
std::expected<void, std::string> fill_os_random(std::span<std::uint8_t> out);

// A new random UUID version 4, hyphenated lower case; the failure of the
// random source.
std::expected<std::string, std::string> uuid_v4();

}  // namespace kalvex

#pragma once
// Private to this package: bytes straight from the kernel's random source.
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace kalvex::detail {

// Fills `out` completely, or returns the system's description of the failure.
std::expected<void, std::string> fill_os_random(std::span<std::uint8_t> out);

}  // namespace kalvex::detail

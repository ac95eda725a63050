#pragma once
// Secrets and one-time tokens come from the operating system's random source
// only; when it fails there is no weaker fallback, the caller gets the error.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace kalvex::auth {

// Fills `out` from the kernel's random source, or says why it could not:
// "OS entropy source unavailable: ...".
std::expected<void, std::string> os_random(std::span<std::uint8_t> out);

// `bytes` random bytes as 2 * bytes lowercase hexadecimal digits.
std::expected<std::string, std::string> random_hex(std::size_t bytes);

}  // namespace kalvex::auth

#pragma once
#include <cstdint>

namespace kalvex::timestamp {

// Wall-clock milliseconds since the Unix epoch: the one source of every time
// that the server stores or sends.
std::int64_t now_ms();

// now_ms() - start, saturating at the limits of a signed 64-bit integer.
std::int64_t elapsed_ms_since(std::int64_t start);

}  // namespace kalvex::timestamp

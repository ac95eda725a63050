#pragma once
#include <cstdint>

namespace kalvex::timestamp {

// Wall-clock milliseconds since the Unix epoch: the one source of every time
// that the server stores or sends.
std::int64_t now_ms();

}  // namespace kalvex::timestamp

#pragma once
#include <mutex>

namespace kalvex::app {

// Standard output carries both the console log lines and the listening
// announcement that the desktop application parses; every writer holds this
// lock for a whole line so that lines never interleave.
std::mutex& stdout_mutex();

}  // namespace kalvex::app

#pragma once
// The benchmark's reference: libcurl reading a whole SSE body.
#include <cstddef>
#include <string>
#include <utility>

namespace engine_stream_bench {

// POSTs a streamed chat request to `url` and reads the body to its end,
// counting its events. Returns the count and the milliseconds it took.
std::pair<std::size_t, double> curl_read(const std::string& url);

}  // namespace engine_stream_bench

#pragma once
// Command output and path components as text: every ill-formed UTF-8
// sequence becomes U+FFFD. The engine's libraries decode through this one
// function.
#include <string>
#include <string_view>

namespace kalvexcore_runtime::detail {
std::string lossy_utf8(std::string_view bytes);
}

namespace kalvex_process {
inline std::string lossy_text(std::string_view bytes) { return kalvexcore_runtime::detail::lossy_utf8(bytes); }
}  // namespace kalvex_process

#pragma once
// Small file helpers private to this package.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kalvexcore_ai_agent::detail {

// The whole file, or none when it cannot be opened or read.
std::optional<std::string> read_file_text(const std::filesystem::path& path);

// Writes all bytes to the descriptor, retrying interrupted writes; 0 or the
// errno of the failure. The descriptor stays open.
int write_all_fd(int fd, std::string_view bytes);

}  // namespace kalvexcore_ai_agent::detail

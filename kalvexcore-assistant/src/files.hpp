#pragma once
// Small file helpers private to this package.
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace kalvexcore_assistant::detail {

// The whole file, or the system's error (a directory fails with EISDIR).
// Blocking.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

}  // namespace kalvexcore_assistant::detail

#pragma once
// File-system removal that never follows symbolic links.
#include <filesystem>
#include <string_view>
#include <system_error>

namespace kalvex {

// Removes one entry of a directory without following symbolic links: a link
// is removed itself, a directory is emptied through descriptors opened with
// O_NOFOLLOW, so nothing outside `dir` is touched even when a link is swapped
// in while the removal runs. A missing entry (or directory) is no error.
// Blocking.
std::error_code remove_entry_no_follow(const std::filesystem::path& dir, std::string_view name);

// The same for a whole path: its parent is opened (following links above the
// entry, as any path lookup does) and the last component removed without
// following it. A path without a file name is refused (EINVAL).
std::error_code remove_path_no_follow(const std::filesystem::path& path);

}  // namespace kalvex

#pragma once
// File-system removal that never follows symbolic links, the one way to
// replace a file's contents without ever leaving it half written, and a
// whole-file read.
#include <expected>
#include <filesystem>
#include <string>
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

// Replaces the contents of `path` with `bytes` so that a reader, or the file
// after a crash, shows the old contents or the new ones, never a part: the
// bytes go to a new sibling of the resolved target (a symbolic link keeps
// pointing at the file it names), which takes the old file's permission bits
// (0666 less the umask for a new file), is flushed to disk and renamed over
// the target. A failure before the rename leaves the old file as it was and
// removes the sibling. The parent directory must exist. Blocking.
std::error_code replace_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// The whole contents of a file (links followed), or the error of opening or
// reading it. Blocking.
std::expected<std::string, std::error_code> read_file_bytes(const std::filesystem::path& path);

}  // namespace kalvex

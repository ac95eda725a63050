#pragma once
// Confinement of request paths to the allowed roots. Every check resolves the
// candidate and each root anew (nothing is cached), so a root made after
// start-up matches at once and a removed one stops matching at once.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kalvexcore-file/error.hpp"

namespace kalvexcore_file {

using Roots = std::vector<std::filesystem::path>;

namespace path_safety {

// The canonical form (absolute, links followed), or the system error. A text
// with a NUL byte never resolves (the system would read only its front).
std::expected<std::filesystem::path, std::error_code> canonical(std::string_view path);

// Component-wise: /a/b is inside /a/b and /a, /a/bc is not inside /a/b.
bool is_inside(const std::filesystem::path& path, const std::filesystem::path& root);

// The path exists and resolves inside a root: its canonical form.
FileResult<std::filesystem::path> validate_path(std::string_view path, const Roots& roots);
// The parent exists and resolves inside a root: the canonical parent joined
// with the final name (which is not resolved).
FileResult<std::filesystem::path> validate_path_for_write(std::string_view path, const Roots& roots);
// validate_path over the roots followed by the extra root.
FileResult<std::filesystem::path> validate_path_with_extra_root(std::string_view path, const Roots& roots,
                                                                const std::optional<std::string>& extra_root);
// A NUL byte or a ".." component: "path '{}' contains invalid traversal patterns".
std::optional<FileError> reject_traversal(std::string_view path);
// True for a NUL byte or a ".." component.
bool has_traversal(std::string_view path);

// Lexical parts as the checks read them: the parent (empty for a bare name,
// none for a root or an empty text) and the final name (none when the path
// ends in ".." or is a root). "." components and repeated separators drop out.
std::optional<std::string> lexical_parent(std::string_view path);
std::optional<std::string> lexical_file_name(std::string_view path);

// A lexical test that needs no existing file: the path made absolute (not
// cleaned) lies inside a canonical root or the extra root.
bool path_uses_allowed_root(const Roots& roots, std::string_view path, const std::optional<std::string>& extra_root);

// Path text for answers and events: invalid UTF-8 replaced by U+FFFD.
std::string text(const std::filesystem::path& path);

}  // namespace path_safety
}  // namespace kalvexcore_file

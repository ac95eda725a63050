#pragma once
// Confinement of request paths to the allowed roots. Every check resolves the
// candidate and each root anew (nothing is cached), so a root made after
// start-up matches at once and a removed one stops matching at once. What is
// written is opened below the root's descriptor (confine_for_write,
// open_for_write), never by a path checked before.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kalvexcore-common/fs.hpp"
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
// A path confined to the roots, to be opened below its root: found once by
// its names (links followed), then opened with kalvex::confined::open_beneath
// from the root's descriptor, so that a name swapped meanwhile for a link (to
// an outside file or folder) leads nowhere outside that root.
struct Beneath {
  kalvex::UniqueFd root;            // the canonical root, opened with no link in it
  std::filesystem::path root_path;  // its canonical form
  std::string relative;             // below it; empty for the root itself
};
// The first root whose canonical form holds `resolved` (a canonical path),
// opened; none when no root holds it, or the root cannot be opened.
std::optional<Beneath> beneath_roots(const std::filesystem::path& resolved, const Roots& roots);

// What a write or a copy writes: `path` is validate_path_for_write's answer
// (the canonical parent joined with the final name: the text of answers and
// events), `at` the file opened. A link standing at the final name is
// followed to its target, which must lie inside a root; with `make_parents`
// the parent need not exist yet (its nearest existing folder must lie
// inside a root).
struct WriteTarget {
  std::filesystem::path path;
  Beneath at;
};
// Errors as validate_path_for_write's (a link at the final name leading out
// of the roots, or to nothing, is outside them too).
FileResult<WriteTarget> confine_for_write(std::string_view path, const Roots& roots, bool make_parents = false);

// Opens the target to write, never waiting on what is there: a new regular
// file (made with O_EXCL, `new_mode` less the umask; `created` set) or the
// regular file there; folders missing are made first when asked. A name
// swapped meanwhile for a link out of the root fails (EXDEV or ELOOP); a
// pipe, device or socket fails with kalvex::FsErrc::not_regular_file.
// Blocking.
std::expected<kalvex::UniqueFd, std::error_code> open_for_write(const WriteTarget& target, bool make_parents,
                                                                bool& created, mode_t new_mode = 0666);
// Removes the file open as `fd` that open_for_write made at the target, as
// long as the name still names it. Blocking.
void remove_created(const WriteTarget& target, int fd);
// kalvex::open_for_reading of a path validate_path confined (canonical),
// opened below the root that holds it: a name swapped since the check
// cannot lead the read out (EXDEV). Blocking.
std::expected<kalvex::OpenedForReading, std::error_code> open_for_reading(const std::filesystem::path& resolved,
                                                                          const Roots& roots,
                                                                          kalvex::ReadTarget target = kalvex::ReadTarget::File);

// The folder of an entry confined to the roots (a canonical path, or a link
// confined by its canonical folder), opened below its root (O_PATH), and the
// entry's name in it: what remove and rename act on, so that a folder on the
// way swapped for a link leads them nowhere outside. A root itself is named
// in its parent, opened with no link in its path. Blocking.
struct EntryBeneath {
  kalvex::UniqueFd dir;
  std::string name;
};
std::expected<EntryBeneath, std::error_code> open_entry_folder(const std::filesystem::path& entry, const Roots& roots);

// Whether an open failed because a name led it out of its root.
bool left_the_root(const std::error_code& ec);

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

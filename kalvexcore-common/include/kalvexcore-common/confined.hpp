#pragma once
// Opening a path below a directory's descriptor so that nothing swapped into
// the names meanwhile can lead the open out of that directory: the one way
// to open what a route or tool keeps inside its roots. A path checked by its
// names and opened by them again may meet another file the second time (a
// name swapped for a link to an outside file or folder); a path resolved
// below the root's descriptor, component by component, cannot.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "kalvexcore-common/fs.hpp"

namespace kalvex::confined {

// Opens a directory named by its canonical form (absolute, no link in it)
// for the opens below it: every component is opened without following a
// link, so a link put into the path since it was made canonical fails the
// open (ELOOP or ENOTDIR) instead of leading elsewhere. Blocking.
std::expected<UniqueFd, std::error_code> open_root(const std::filesystem::path& canonical_root);

// Opens `relative` (its components below the directory open as `root`;
// empty or "." is the root itself) as open(2) would with `flags` and `mode`,
// but every component, a link's target included, is resolved below `root`:
// ".." above it, an absolute link or path, or a link that leads out fails
// with EXDEV. Links that stay below are followed, the final one unless
// `flags` holds O_NOFOLLOW; O_CREAT creates only the final name (with O_EXCL
// a link there is EEXIST, as open(2) has it). The kernel resolves it
// (openat2 with RESOLVE_BENEATH) where it can; elsewhere a walk of opens that
// follow no link, with links read and resolved by hand, does the same.
// Blocking.
std::expected<UniqueFd, std::error_code> open_beneath(int root, std::string_view relative, int flags,
                                                      mode_t mode = 0);

// The folders of `relative` that are missing are made one by one (0777 less
// the umask), each below `root` as open_beneath resolves it; the last one is
// answered open (O_PATH). Blocking.
std::expected<UniqueFd, std::error_code> make_directories_beneath(int root, std::string_view relative);

// kalvex::open_for_reading of what `relative` names below `root` (links
// followed while they stay below): resolved once to a descriptor, and that
// file itself (reopened through /proc/self/fd) is what is checked and read.
// Blocking.
std::expected<OpenedForReading, std::error_code> open_for_reading_beneath(int root, std::string_view relative,
                                                                         ReadTarget target = ReadTarget::File);

// Tests only: false makes every open take the walk, as on a kernel without
// openat2.
void use_kernel_resolution(bool allowed);

}  // namespace kalvex::confined

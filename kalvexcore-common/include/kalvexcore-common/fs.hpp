#pragma once
// File-system removal that never follows symbolic links, the one way to
// replace a file's contents without ever leaving it half written, the one way
// to open a path someone else named for reading, and whole-file reads.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace kalvex {

// Why a path was refused before anything was read from it.
enum class FsErrc {
  // A named pipe, socket or device: opening or reading it could wait for
  // ever, or never end.
  not_regular_file = 1,
  // More bytes than the reader's limit.
  too_large,
};
const std::error_category& fs_category();
std::error_code make_error_code(FsErrc e);

}  // namespace kalvex

template <>
struct std::is_error_code_enum<kalvex::FsErrc> : std::true_type {};

namespace kalvex {

// An open descriptor that closes itself.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// What a reader takes at a path.
enum class ReadTarget { File, FileOrDirectory, Directory };

struct OpenedForReading {
  UniqueFd fd;
  bool directory = false;
  std::uint64_t size = 0;  // as the opened descriptor reports it
};

// Opens a path that a user, an agent or a request named, for reading, so that
// whatever lies there cannot hold the thread: links are followed; what is not
// a regular file (or a directory, where `target` takes one) is refused with
// FsErrc::not_regular_file before it is opened (a directory where a file is
// wanted: EISDIR; a file where a directory is: ENOTDIR); the open itself does
// not block (a pipe swapped in meanwhile opens at once) and the descriptor
// opened is checked again the same way, then set back to blocking reads.
// Blocking in the sense of the pool: file-system calls only.
std::expected<OpenedForReading, std::error_code> open_for_reading(const std::filesystem::path& path,
                                                                  ReadTarget target = ReadTarget::File);

inline constexpr std::size_t kNoReadLimit = std::numeric_limits<std::size_t>::max() - 1;
// The most the server holds of one file a user or an agent names (the file
// routes, the engine's file tools, the files they pull in).
inline constexpr std::size_t kUserFileReadLimit = 268435456;  // 256 MiB

// Reads `fd` to its end, counting as it goes: never more than limit + 1 bytes
// are read, so a source longer than the limit (a file that grows, a file the
// kernel reports as empty) shows as limit + 1 bytes and costs no more memory.
std::expected<std::string, std::error_code> read_to_end(int fd, std::size_t limit = kNoReadLimit);

// Removes one entry of a directory without following symbolic links: a link
// is removed itself, a directory is emptied through descriptors opened with
// O_NOFOLLOW, so nothing outside `dir` is touched even when a link is swapped
// in while the removal runs. A missing entry (or directory) is no error.
// Blocking.
std::error_code remove_entry_no_follow(const std::filesystem::path& dir, std::string_view name);

// The same below the directory open as `dirfd` (O_PATH will do).
std::error_code remove_entry_no_follow(int dirfd, std::string_view name);

// The same for a whole path: its parent is opened (following links above the
// entry, as any path lookup does) and the last component removed without
// following it. A path without a file name is refused (EINVAL).
std::error_code remove_path_no_follow(const std::filesystem::path& path);

// How replace_file_atomically treats what it finds at the path.
struct ReplaceFileOptions {
  // A symbolic link at the path is followed to the file it names, which is
  // the one replaced; false: the link itself gives way to the new file, and
  // nothing outside the link's directory is written.
  bool follow_links = true;
  // The permission bits of a file that did not exist (or replaces a link
  // not followed); none: 0666 less the umask.
  std::optional<mode_t> new_file_mode;
  // Set when the new contents were whole beside the target and only the
  // rename over it was refused as one that cannot be done at that path (a
  // directory or a mount point there, another device, a sticky folder): a
  // caller may still write in place, knowing it is not atomic. Never set when
  // the rename failed for want of room or for an I/O error: a write in place
  // would then risk the old contents.
  bool* rename_refused = nullptr;
};

// Replaces the contents of `path` with `bytes` so that a reader, or the file
// after a crash, shows the old contents or the new ones, never a part: the
// bytes go to a new file in the directory of the resolved target, which takes
// the old file's permission bits less set-user-id and set-group-id (new
// contents never run with another's rights; else the new-file mode) and its
// owner and group, is flushed to disk, named only then, and renamed over the
// target at once. The new file has no name while it is written (where the
// file system allows): a writer killed then leaves nothing behind; only a kill
// between naming it and the rename leaves a sibling
// "<name>.kalvex-<id>.tmp" ("<name>" cut short at a character boundary where
// the whole would pass the longest file name). Elsewhere that sibling is named
// from the start. A failure before the rename leaves the old file as it was
// and no sibling. An owner or group this process may not give the new file
// (a file of another user, and no privilege) is kept by writing the file in
// place instead (rewrite_in_place, then flushed), not atomically. The parent
// directory must exist; the rename reaches the disk with it. Blocking.
std::error_code replace_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                        const ReplaceFileOptions& options = {});

// Rewrites the regular file open for writing as `fd` (not truncated) with
// `bytes`, in place: it keeps its inode, links, owner, mode and attributes,
// less set-user-id and set-group-id, which go before the first byte is
// written (new bytes never run with the owner's rights). A writer that may
// not change the mode (a file of another user) leaves them to the kernel,
// which clears on that first write what grants rights (set-user-id, and
// set-group-id with group execute): no failure once the bytes are written.
// What does not fit (a full disk, a quota, the file-size limit) leaves the old
// contents: the bytes past the old length are written first and, should they
// not fit, the file is cut back to its old length (cutting takes no room);
// only then are the old bytes overwritten and the file cut to the new length.
// Not atomic: a reader meanwhile or a crash may see a mix, and file systems
// that copy on every write (or a sparse old file) may still run out part
// way. Nothing is flushed. Blocking.
std::error_code rewrite_in_place(int fd, std::string_view bytes);
// The same with the first `size` bytes of the regular file open as `source`
// (read at their offsets, so it is not read in order): a copy over a file. A
// source found shorter fails with EIO. Blocking.
std::error_code rewrite_in_place_from(int fd, int source, std::size_t size);

// Whether a file name is that of a sibling replace_file_atomically writes
// before its rename ("<name>.kalvex-<id>.tmp"): what a writer killed first
// leaves, never a file of its own.
bool is_replace_leftover(std::string_view file_name);
// Removes those siblings from `dir` (not below it; links and folders are left
// alone); how many went. Run where no writer can be at work (at start-up).
// Blocking.
std::size_t remove_replace_leftovers(const std::filesystem::path& dir);

// The whole contents of a regular file (links followed, opened as
// open_for_reading does), or the error of opening or reading it;
// FsErrc::too_large past `limit` bytes. Blocking.
std::expected<std::string, std::error_code> read_file_bytes(const std::filesystem::path& path,
                                                            std::size_t limit = kNoReadLimit);

}  // namespace kalvex

#pragma once
// Unpacking downloaded archives without trusting them: nothing is ever
// written outside the destination. Entries with absolute names or ".."
// components, symbolic links whose target is absolute or leaves the
// destination, and entries that would be written through a symbolic link
// pointing out of the destination are refused (skipped and logged); setuid,
// setgid and sticky bits are dropped. Relative links that stay inside and the
// permission (including executable) bits are kept.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace kalvexcore_runtime::archive {

enum class Format { TarGz, Zip };

struct ExtractReport {
  std::vector<std::string> refused;  // "<entry>: <reason>"
};

// Errors: an open failure is the I/O error's text; a reader failure is
// prefixed "extract tar.gz failed: " (tar.gz) or "open zip failed: " /
// "read zip entry failed: " (zip); a write failure is the I/O error's text.
std::expected<ExtractReport, std::string> extract(const std::filesystem::path& archive_path,
                                                  const std::filesystem::path& destination, Format format);

// The strict zip mode, for archives a user or a hub hands over: the seekable
// reader (central-directory order; stored, deflate, bzip2, lzma, xz and zstd
// members as libarchive was built with), the same no-follow walk, and the
// first entry that would be refused ends the extraction with an error
// instead of a log line. Bytes are counted as they are written, so a member
// that declares less than it inflates to cannot pass the bound.
struct StrictOptions {
  bool allow_links = false;          // false: any symbolic-link entry fails
  std::uint64_t max_total_bytes = 0;  // 0: no bound
};

struct StrictError {
  enum class Kind {
    Io,           // opening or writing; `text` is the I/O error, `code` its number
    Open,         // not a zip (a pipe, device or folder too), or its directory cannot be read
    Reader,       // an entry cannot be read; `text` is libarchive's
    UnsafeName,   // empty, absolute, "\", ".." or a path through a link out
    LinkEntry,    // a symbolic link where none is allowed
    LinkEscapes,  // a link whose target (absolute, not UTF-8, or through a chain) leaves the destination
    TooLarge,     // `bytes` written would pass `max_total_bytes`
  };
  Kind kind = Kind::Io;
  std::string entry;  // the entry name, when one is at fault
  std::string text;
  std::uint64_t bytes = 0;
  std::string target;     // LinkEscapes: the link's target as stored
  std::error_code code;   // Io: the system's error
};

std::expected<void, StrictError> extract_zip_strict(const std::filesystem::path& archive_path,
                                                    const std::filesystem::path& destination,
                                                    const StrictOptions& options);

// The SHA-256 of a file as 64 lower-case hexadecimal digits, hashed in
// pieces (an archive never sits in memory whole). Blocking.
std::expected<std::string, std::error_code> file_sha256_hex(const std::filesystem::path& path);

}  // namespace kalvexcore_runtime::archive

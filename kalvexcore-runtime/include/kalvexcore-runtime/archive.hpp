#pragma once
// Unpacking downloaded archives without trusting them: nothing is ever
// written outside the destination. Entries with absolute names or ".."
// components, symbolic links whose target is absolute or leaves the
// destination, and entries that would be written through a symbolic link
// pointing out of the destination are refused (skipped and logged); setuid,
// setgid and sticky bits are dropped. Relative links that stay inside and the
// permission (including executable) bits are kept.
#include <expected>
#include <filesystem>
#include <string>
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

}  // namespace kalvexcore_runtime::archive

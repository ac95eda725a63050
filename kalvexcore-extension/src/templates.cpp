#include "kalvexcore-extension/templates.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "kalvex-process/runner.hpp"
#include "kalvexcore-common/text.hpp"

namespace kalvexcore_extension {

namespace fs = std::filesystem;

namespace detail {

bool lies_within(const fs::path& path, const fs::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (d->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

std::expected<std::string, ExtensionError> read_utf8_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ExtensionError::io(std::error_code(errno, std::generic_category())));
  std::string text;
  char buf[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(ExtensionError::io(std::error_code(err, std::generic_category())));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!kalvex::text::is_utf8(text)) {
    return std::unexpected(ExtensionError::io(std::make_error_code(std::errc::illegal_byte_sequence),
                                              "stream did not contain valid UTF-8"));
  }
  return text;
}

std::string path_text(const fs::path& path) { return kalvex::text::lossy_utf8(path.native()); }

}  // namespace detail

namespace {

// The value of a variable for a template: none when unset, when its value is
// not UTF-8 and for the server's own secrets, which no extension may read.
std::optional<std::string> template_variable(const std::string& name) {
  if (name.find('\0') != std::string::npos || name.find('=') != std::string::npos) return std::nullopt;
  if (kalvex_process::is_server_secret(name)) return std::nullopt;
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || !kalvex::text::is_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::expected<std::string, ExtensionError> resolve_env_templates(std::string_view text, bool strict) {
  // "$", "{" and "}" are ASCII, so byte steps see the same placeholders as
  // steps by character would.
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '$' || i + 1 >= text.size() || text[i + 1] != '{') {
      out += text[i++];
      continue;
    }
    const std::size_t start = i + 2;
    const std::size_t close = text.find('}', start);
    const std::size_t end = close == std::string_view::npos ? text.size() : close;
    const std::string name(text.substr(start, end - start));
    i = close == std::string_view::npos ? text.size() : close + 1;
    if (name.empty()) {
      out += "${}";
      continue;
    }
    if (auto value = template_variable(name)) {
      out += *value;
    } else if (strict) {
      return std::unexpected(ExtensionError::undefined_env_var(name));
    }
  }
  return out;
}

std::expected<std::string, ExtensionError> resolve_file_reference(std::string_view text,
                                                                  const fs::path& extension_dir) {
  constexpr std::string_view kPrefix = "@file:";
  if (!text.starts_with(kPrefix)) return std::string(text);
  const std::string_view path_text = text.substr(kPrefix.size());
  if (path_text.empty()) return std::unexpected(ExtensionError::file_reference_not_found("@file: with empty path"));
  const fs::path candidate = extension_dir / fs::path(std::string(path_text));
  struct stat st;
  if (::stat(candidate.c_str(), &st) != 0) {
    return std::unexpected(ExtensionError::file_reference_not_found(detail::path_text(candidate)));
  }
  std::error_code ec;
  const fs::path dir = fs::canonical(extension_dir, ec);
  if (ec) return std::unexpected(ExtensionError::io(ec));
  const fs::path file = fs::canonical(candidate, ec);
  if (ec) return std::unexpected(ExtensionError::io(ec));
  if (!detail::lies_within(file, dir)) return std::unexpected(ExtensionError::path_traversal(std::string(path_text)));
  return detail::read_utf8_file(file);
}

}  // namespace kalvexcore_extension

#include "util.hpp"

#include "kalvexcore-common/fs.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/process_umask.hpp"

namespace kalvexcore_runtime::detail {

namespace fs = std::filesystem;

std::string_view trim(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string io_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
  }
  return ec.message();
}

std::expected<std::string, std::error_code> read_file(const fs::path& p) { return kalvex::read_file_bytes(p); }

std::expected<void, std::error_code> write_file(const fs::path& p, std::string_view data) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::error_code ec(errno, std::system_category());
      ::close(fd);
      return std::unexpected(ec);
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  return {};
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

std::vector<std::string> components(const fs::path& p) {
  const std::string s = p.string();
  std::vector<std::string> out;
  if (!s.empty() && s.front() == '/') out.emplace_back("/");
  bool first = true;
  for (auto& part : split(s, '/')) {
    if (part.empty()) continue;
    if (part == "." && !(first && out.empty())) {
      first = false;
      continue;
    }
    first = false;
    out.push_back(std::move(part));
  }
  return out;
}

bool same_components(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

std::optional<std::string> getenv_str(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<fs::path> home_dir() {
  if (auto h = getenv_str("HOME"); h && !h->empty()) return fs::path(*h);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
  return std::nullopt;
}

std::optional<std::uint16_t> http_status_after(std::string_view m) {
  const auto pos = m.find("http ");
  if (pos == std::string_view::npos) return std::nullopt;
  size_t i = pos + 5;
  std::uint64_t value = 0;
  size_t digits = 0;
  while (i < m.size() && m[i] >= '0' && m[i] <= '9' && digits <= 6) {
    value = value * 10 + static_cast<std::uint64_t>(m[i] - '0');
    ++i;
    ++digits;
  }
  if (digits == 0 || digits > 5 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::error_code remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec == std::errc::no_such_file_or_directory) ec.clear();
  return ec;
}

namespace {

// Whether this thread has a file-system context (umask, working directory)
// of its own. Nothing in the server changes its working directory, so the
// copy never goes stale.
bool own_fs_context() {
  thread_local const bool own = [] {
    if (::unshare(CLONE_FS) == 0) return true;
    const int err = errno;
    static std::once_flag warned;
    std::call_once(warned, [err] {
      kalvex::log::warn("kalvexcore_runtime::spawn", "child processes keep the server's umask",
                        {{"error", io_text({err, std::system_category()})}});
    });
    return false;
  }();
  return own;
}

}  // namespace

UserUmaskForChild::UserUmaskForChild() {
  const auto user = kalvex::process_umask::user();
  if (!user || !own_fs_context()) return;
  previous_ = ::umask(*user);
  active_ = true;
}

UserUmaskForChild::~UserUmaskForChild() {
  if (active_) ::umask(static_cast<mode_t>(previous_));
}

}  // namespace kalvexcore_runtime::detail

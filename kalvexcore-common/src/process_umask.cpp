#include "kalvexcore-common/process_umask.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kalvex::process_umask {
namespace {

// -1 until restricted; then the user's umask.
std::atomic<int> g_user{-1};

}  // namespace

void restrict_to_owner() {
  const mode_t previous = ::umask(kOwnerOnly);
  // A second call must not record 077 as the user's.
  int expected = -1;
  g_user.compare_exchange_strong(expected, static_cast<int>(previous & 0777));
}

std::optional<mode_t> user() {
  const int v = g_user.load(std::memory_order_relaxed);
  if (v < 0) return std::nullopt;
  return static_cast<mode_t>(v);
}

mode_t current() {
  // The thread's own record: a thread that unshared its file-system context
  // (to start children under the user's mask) has a umask of its own.
  if (std::FILE* f = std::fopen("/proc/thread-self/status", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      if (std::strncmp(line, "Umask:", 6) != 0) continue;
      char* end = nullptr;
      const long v = std::strtol(line + 6, &end, 8);
      std::fclose(f);
      if (end != line + 6 && v >= 0 && v <= 0777) return static_cast<mode_t>(v);
      return kOwnerOnly;
    }
    std::fclose(f);
  }
  return kOwnerOnly;
}

mode_t masked(mode_t mode) { return user() ? (mode & ~kOwnerOnly) : mode; }

mode_t for_user(mode_t mode) {
  const auto u = user();
  return u ? (mode & ~*u) : mode;
}

std::error_code create_directories_for_user(const std::filesystem::path& dir) {
  std::error_code ec;
  std::vector<std::filesystem::path> missing;
  if (user()) {
    for (auto p = dir; !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
      missing.push_back(p);
      if (p == p.parent_path()) break;
    }
  }
  std::filesystem::create_directories(dir, ec);
  if (ec) return ec;
  for (const auto& p : missing) ::chmod(p.c_str(), for_user(0777));
  return {};
}

}  // namespace kalvex::process_umask

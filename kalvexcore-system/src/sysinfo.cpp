#include "kalvexcore-system/sysinfo.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "kalvexcore-common/text.hpp"
#include "kalvexcore-runtime/cache.hpp"
#include "kalvexcore-runtime/platform.hpp"

namespace kalvexcore_system::sysinfo {
namespace {

bool valid_utf8(std::string_view s) { return !kalvex::text::find_invalid_utf8(s); }

std::optional<std::string> env_dir(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v || !valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// HOME when set, else the password database's entry of the user.
std::optional<std::filesystem::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h);
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::string buf(16384, '\0');
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return std::filesystem::path(found->pw_dir);
  return std::nullopt;
}

std::string choose(const char* variable, const std::optional<std::filesystem::path>& home,
                   std::string_view relative) {
  if (auto v = env_dir(variable)) return *v;
  if (!home) return {};
  return kalvex::text::lossy_utf8((*home / relative).string());
}

std::string path_text(const std::optional<std::filesystem::path>& path) {
  return path ? kalvex::text::lossy_utf8(path->string()) : std::string();
}

}  // namespace

kalvex::api::SystemInfoResponse get_system_info(const FoldersInUse& in_use) {
  const auto home = home_dir();
  kalvex::api::SystemInfoResponse info;
  info.work_dir = choose("KALVEX_WORK_DIR", home, "Library/Application Support/kalvexcore");
#if defined(__APPLE__)
  (void)in_use;
  info.cache_dir = choose("KALVEX_CACHE_DIR", home, "Library/Caches/kalvexcore");
  info.log_dir = choose("KALVEX_LOG_DIR", home, "Library/Logs/kalvexcore");
#else
  // No "Library" here: nothing is ever written under those names, so the
  // folders the server does write to are what the application is shown.
  const auto cache = in_use.cache_dir ? in_use.cache_dir : kalvexcore_runtime::cache::runtime_root();
  info.cache_dir = env_dir("KALVEX_CACHE_DIR").value_or(path_text(cache));
  info.log_dir = env_dir("KALVEX_LOG_DIR").value_or(path_text(in_use.log_dir));
#endif
  info.platform = std::string(kalvexcore_runtime::platform::kNpmOs);
  info.arch = std::string(kalvexcore_runtime::platform::kNpmCpu);
  return info;
}

}  // namespace kalvexcore_system::sysinfo

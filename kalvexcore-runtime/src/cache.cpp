#include "kalvexcore-runtime/cache.hpp"

#include <pwd.h>
#include <unistd.h>

#include <mutex>

#include "kalvexcore-common/log.hpp"
#include "util.hpp"

namespace kalvexcore_runtime::cache {

namespace fs = std::filesystem;

namespace {
std::mutex g_mu;
std::optional<fs::path> g_override;

}  // namespace

std::optional<fs::path> user_cache_dir() {
#if defined(__APPLE__)
  if (auto h = detail::home_dir()) return *h / "Library" / "Caches";
  return std::nullopt;
#else
  if (auto x = detail::getenv_str("XDG_CACHE_HOME"); x && !x->empty() && fs::path(*x).is_absolute()) {
    return fs::path(*x);
  }
  if (auto h = detail::home_dir()) return *h / ".cache";
  return std::nullopt;
#endif
}

std::optional<fs::path> user_config_dir() {
#if defined(__APPLE__)
  if (auto h = detail::home_dir()) return *h / "Library" / "Application Support";
  return std::nullopt;
#else
  if (auto x = detail::getenv_str("XDG_CONFIG_HOME"); x && !x->empty() && fs::path(*x).is_absolute()) {
    return fs::path(*x);
  }
  if (auto h = detail::home_dir()) return *h / ".config";
  return std::nullopt;
#endif
}

std::optional<fs::path> home_dir() { return detail::home_dir(); }

void init(const fs::path& data_dir) {
  const fs::path requested = data_dir / "runtime";
  std::unique_lock lk(g_mu);
  if (!g_override) {
    g_override = requested;
    return;
  }
  if (detail::same_components(*g_override, requested)) return;
  const fs::path existing = *g_override;
  lk.unlock();
  kalvex::log::warn("kalvexcore_runtime::cache", "kalvexcore_runtime::init called twice with different paths; keeping first",
                    {{"attempted", requested.string()}, {"existing", existing.string()}});
}

std::optional<fs::path> runtime_root() {
  {
    std::lock_guard lk(g_mu);
    if (g_override) return *g_override;
  }
  if (auto c = user_cache_dir()) return *c / "kalvexcore" / "runtime";
  return std::nullopt;
}

std::optional<fs::path> node_runtime_root() {
  if (auto r = runtime_root()) return *r / "node";
  return std::nullopt;
}

std::optional<fs::path> managed_acp_tool_root() {
  if (auto r = runtime_root()) return *r / "managed-tools" / "acp";
  return std::nullopt;
}

}  // namespace kalvexcore_runtime::cache

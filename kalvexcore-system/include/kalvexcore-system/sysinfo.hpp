#pragma once
// Where the server keeps its cache, working files and logs, and the platform
// it runs on; computed on every call from the environment.
#include <filesystem>
#include <optional>

#include "api-types/system.hpp"

namespace kalvexcore_system::sysinfo {

// The folders the running server writes to. Where the platform has no
// standard folder that the desktop application looks at (everywhere but
// macOS), these are the ones reported.
struct FoldersInUse {
  // Where managed runtimes and tools are downloaded; none: the process's
  // runtime root (kalvexcore-runtime `cache::runtime_root`).
  std::optional<std::filesystem::path> cache_dir;
  // Where the log files are written (--log-dir, else <data-dir>/logs).
  std::optional<std::filesystem::path> log_dir;
};

// KALVEX_CACHE_DIR / KALVEX_WORK_DIR / KALVEX_LOG_DIR when set and not empty.
// Else on macOS the standard directories under the home directory; elsewhere
// the work directory there too, and the cache and log folders in use (the
// log folder "" when `in_use` names none). "" when no home directory is known.
kalvex::api::SystemInfoResponse get_system_info(const FoldersInUse& in_use = {});

}  // namespace kalvexcore_system::sysinfo

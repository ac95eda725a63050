#pragma once
// Where the server keeps its cache, working files and logs, and the platform
// it runs on; computed on every call from the environment.
#include "api-types/system.hpp"

namespace kalvexcore_system::sysinfo {

// KALVEX_CACHE_DIR / KALVEX_WORK_DIR / KALVEX_LOG_DIR when set and not empty,
// else the standard directories under the home directory, else "".
kalvex::api::SystemInfoResponse get_system_info();

}  // namespace kalvexcore_system::sysinfo

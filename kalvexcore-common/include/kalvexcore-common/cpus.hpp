#pragma once
// How many CPUs this process may run on: the count every pool and helper
// thread group that scales with cores is sized from. A server under an
// affinity mask (taskset, a launcher that limits it) or a cgroup CPU quota (a
// container) would otherwise start a thread per core of the machine, and
// pay for the hand-offs and allocator arenas those threads share.
#include <filesystem>

namespace kalvex {

// The smallest of: the CPUs in this thread's affinity mask, the cgroup CPU
// quota rounded up (cgroup v2 `cpu.max` of the process's group and its
// ancestors; v1 `cpu.cfs_quota_us` / `cpu.cfs_period_us`), and the machine's
// count. At least 1. Read once, on first use: pools are sized at start-up.
unsigned usable_cpus();

// The same, read now, with the cgroup files under `root` instead of "/"
// (`root`/proc/self/cgroup, `root`/proc/self/mountinfo, and the mount points
// that mountinfo names, taken under `root`). For tests.
unsigned usable_cpus_at(const std::filesystem::path& root);

}  // namespace kalvex

#pragma once
// The library's own runtime: an io_context run by threads of its own,
// started on first use and stopped when the process ends. Nothing of the
// host application's threads is borrowed.
#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <string_view>

namespace relaylink::proxy {

// Any thread; the first call starts the threads (as many as the CPUs the
// process may use, from 2 to 4).
boost::asio::any_io_executor runtime_executor();

// The CPUs this process may use: those of its affinity mask, fewer when a
// CPU quota of its cgroup (v2 `cpu.max` or v1 `cpu.cfs_quota_us`, on its own
// group or an ancestor) allows fewer, rounded up; at least 1. `cgroup_root` is
// where the cgroup file systems are mounted, `self_cgroup` the process's
// `/proc/self/cgroup`.
unsigned usable_cpus(const std::filesystem::path& cgroup_root = "/sys/fs/cgroup",
                     const std::filesystem::path& self_cgroup = "/proc/self/cgroup");

// The CPUs a quota allows, rounded up; 0 for no quota or text that is not one.
// `cpu_max` is cgroup v2's "<quota> <period>" ("max 100000": none).
unsigned cpus_of_cpu_max(std::string_view cpu_max);
// cgroup v1's two files ("-1": none).
unsigned cpus_of_cfs(std::string_view quota_us, std::string_view period_us);

}  // namespace relaylink::proxy

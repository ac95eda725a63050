#include "kalvexcore-common/cpus.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace kalvex {
namespace {

namespace fs = std::filesystem;

unsigned machine_cpus() {
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1u;
}

// The CPUs of this thread's affinity mask; nullopt when it cannot be read.
// The mask is sized up until the kernel takes it (machines past 1,024 CPUs).
std::optional<unsigned> affinity_cpus() {
  for (int n = 1024; n <= (1 << 20); n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (set == nullptr) return std::nullopt;
    const std::size_t size = CPU_ALLOC_SIZE(n);
    CPU_ZERO_S(size, set);
    if (::sched_getaffinity(0, size, set) == 0) {
      const int count = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      return count > 0 ? std::optional<unsigned>(static_cast<unsigned>(count)) : std::nullopt;
    }
    const int error = errno;
    CPU_FREE(set);
    if (error != EINVAL) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> first_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

std::optional<std::int64_t> to_i64(std::string_view text) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// ceil(quota / period), at least 1; nullopt for no limit or an unreadable one.
std::optional<unsigned> quota_cpus(std::optional<std::int64_t> quota, std::optional<std::int64_t> period) {
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  const std::int64_t cpus = (*quota + *period - 1) / *period;
  return static_cast<unsigned>(std::clamp<std::int64_t>(cpus, 1, 1 << 20));
}

// cgroup v2: "max 100000" or "<quota> <period>".
std::optional<unsigned> v2_limit(const fs::path& group) {
  const auto line = first_line(group / "cpu.max");
  if (!line) return std::nullopt;
  const auto blank = line->find(' ');
  if (blank == std::string::npos) return std::nullopt;
  const std::string_view text(*line);
  return quota_cpus(to_i64(text.substr(0, blank)), to_i64(text.substr(blank + 1)));
}

// cgroup v1: cpu.cfs_quota_us (-1 for none) over cpu.cfs_period_us.
std::optional<unsigned> v1_limit(const fs::path& group) {
  const auto quota = first_line(group / "cpu.cfs_quota_us");
  const auto period = first_line(group / "cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  return quota_cpus(to_i64(*quota), to_i64(*period));
}

struct Mount {
  std::string root;   // the mount's root within the cgroup hierarchy
  fs::path point;     // where it is mounted, under the caller's root
};

bool has_item(std::string_view list, std::string_view item) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    if (list.substr(0, comma) == item) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The cgroup2 mount (v2 = true) or the v1 mount holding the cpu controller,
// from mountinfo: "<id> <parent> <dev> <root> <point> <options> [tags] - <type> <source> <super options>".
std::optional<Mount> find_mount(const fs::path& root, bool v2) {
  std::ifstream in(root / "proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    const auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream head(line.substr(0, dash));
    std::istringstream tail(line.substr(dash + 3));
    std::string id, parent, dev, mount_root, point, type, source, super_options;
    if (!(head >> id >> parent >> dev >> mount_root >> point) || !(tail >> type >> source >> super_options)) continue;
    const bool wanted = v2 ? type == "cgroup2" : type == "cgroup" && has_item(super_options, "cpu");
    if (wanted) return Mount{mount_root, root / fs::path(point).relative_path()};
  }
  return std::nullopt;
}

// The smallest limit of the group at `path` (as /proc/self/cgroup names it)
// and of its ancestors up to the mount's top.
template <class Limit>
std::optional<unsigned> limit_along(const Mount& mount, std::string path, Limit limit) {
  // Within a cgroup namespace or a container the mount's root is a prefix of
  // the path (or the path is already relative to it).
  if (mount.root != "/" && path.rfind(mount.root, 0) == 0) path.erase(0, mount.root.size());
  const fs::path below = fs::path(path).relative_path();
  fs::path group = below.empty() ? mount.point : mount.point / below;
  std::optional<unsigned> least;
  for (int depth = 0; depth < 64; ++depth) {
    if (const auto here = limit(group); here && (!least || *here < *least)) least = here;
    if (group == mount.point || !group.has_parent_path() || group.parent_path() == group) break;
    group = group.parent_path();
  }
  return least;
}

// The CPU quota of the process's cgroup (v2 and v1 both looked at: a hybrid
// system keeps the cpu controller in either).
std::optional<unsigned> cgroup_cpus(const fs::path& root) {
  std::ifstream in(root / "proc/self/cgroup");
  std::string line;
  std::optional<std::string> v2_path, v1_path;
  while (std::getline(in, line)) {
    const auto first = line.find(':');
    const auto second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      v2_path = std::move(path);
    } else if (has_item(controllers, "cpu")) {
      v1_path = std::move(path);
    }
  }
  std::optional<unsigned> least;
  const auto take = [&least](std::optional<unsigned> v) {
    if (v && (!least || *v < *least)) least = v;
  };
  if (v2_path) {
    if (const auto mount = find_mount(root, true)) take(limit_along(*mount, *v2_path, v2_limit));
  }
  if (v1_path) {
    if (const auto mount = find_mount(root, false)) take(limit_along(*mount, *v1_path, v1_limit));
  }
  return least;
}

}  // namespace

unsigned usable_cpus_at(const fs::path& root) {
  unsigned n = machine_cpus();
  if (const auto mask = affinity_cpus()) n = std::min(n, *mask);
  if (const auto quota = cgroup_cpus(root)) n = std::min(n, *quota);
  return std::max(1u, n);
}

unsigned usable_cpus() {
  static const unsigned n = usable_cpus_at("/");
  return n;
}

}  // namespace kalvex

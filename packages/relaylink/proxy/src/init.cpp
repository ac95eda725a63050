#include "relaylink/proxy/init.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace relaylink::proxy {
namespace {

namespace fs = std::filesystem;

struct Runtime {
  boost::asio::io_context ctx;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{ctx.get_executor()};
  std::vector<std::thread> threads;
  Runtime() {
    const unsigned n = std::clamp(usable_cpus(), 2u, 4u);
    for (unsigned i = 0; i < n; ++i) threads.emplace_back([this] { ctx.run(); });
  }
  ~Runtime() {
    guard.reset();
    ctx.stop();
    for (auto& t : threads) t.join();
  }
};

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// A whole decimal number above 0, else nothing.
std::optional<std::uint64_t> positive(std::string_view s) {
  s = trimmed(s);
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v == 0) return std::nullopt;
  return v;
}

unsigned quota_cpus(std::uint64_t quota, std::uint64_t period) {
  const std::uint64_t n = (quota + period - 1) / period;
  return static_cast<unsigned>(std::clamp<std::uint64_t>(n, 1, 1u << 16));
}

// The first line of a small file ("" when it cannot be read).
std::string first_line(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}

unsigned affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// The smallest quota on `dir` and its ancestors up to `root` (0: none).
template <class Read>
unsigned smallest_quota(const fs::path& root, fs::path dir, Read read) {
  unsigned least = 0;
  for (;;) {
    if (const unsigned n = read(dir); n != 0 && (least == 0 || n < least)) least = n;
    if (dir == root || !dir.has_parent_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  return least;
}

}  // namespace

boost::asio::any_io_executor runtime_executor() {
  static Runtime runtime;
  return runtime.ctx.get_executor();
}

unsigned cpus_of_cpu_max(std::string_view cpu_max) {
  cpu_max = trimmed(cpu_max);
  const auto space = cpu_max.find(' ');
  if (space == std::string_view::npos) return 0;
  const auto quota = positive(cpu_max.substr(0, space));
  const auto period = positive(cpu_max.substr(space + 1));
  return quota && period ? quota_cpus(*quota, *period) : 0;
}

unsigned cpus_of_cfs(std::string_view quota_us, std::string_view period_us) {
  const auto quota = positive(quota_us);
  const auto period = positive(period_us);
  return quota && period ? quota_cpus(*quota, *period) : 0;
}

unsigned usable_cpus(const fs::path& cgroup_root, const fs::path& self_cgroup) {
  unsigned n = affinity_cpus();
  std::ifstream in(self_cgroup);
  for (std::string line; std::getline(in, line);) {
    // "<id>:<controllers>:<path>"; v2 has id 0 and no controllers.
    const auto first = line.find(':');
    const auto second = line.find(':', first == std::string::npos ? first : first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const fs::path relative = fs::path(line.substr(second + 1)).relative_path();
    unsigned quota = 0;
    if (line.starts_with("0::")) {
      quota = smallest_quota(cgroup_root, cgroup_root / relative,
                             [](const fs::path& d) { return cpus_of_cpu_max(first_line(d / "cpu.max")); });
    } else {
      std::stringstream list(controllers);
      bool cpu = false;
      for (std::string c; std::getline(list, c, ',');) cpu = cpu || c == "cpu";
      if (!cpu) continue;
      for (const auto* mount : {"cpu", "cpu,cpuacct", "cpuacct,cpu"}) {
        const fs::path base = cgroup_root / mount;
        std::error_code ec;
        if (!fs::is_directory(base, ec)) continue;
        quota = smallest_quota(base, base / relative, [](const fs::path& d) {
          return cpus_of_cfs(first_line(d / "cpu.cfs_quota_us"), first_line(d / "cpu.cfs_period_us"));
        });
        break;
      }
    }
    if (quota != 0) n = std::min(n, quota);
  }
  return std::max(1u, n);
}

}  // namespace relaylink::proxy

#include "kalvexcore-common/cpus.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "kalvex-testing/fixtures.hpp"

namespace {

unsigned machine() { return static_cast<unsigned>(::sysconf(_SC_NPROCESSORS_ONLN)); }

unsigned mask_of_this_thread() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return static_cast<unsigned>(CPU_COUNT(&set));
}


const std::string kV2Mount = "30 25 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
const std::string kV1Mounts =
    "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "37 36 0:33 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
    "38 36 0:34 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n";

}  // namespace

// Runs on a thread of its own: the affinity mask is per thread, so the
// test's other threads keep theirs.
TEST(UsableCpus, FollowsTheAffinityMaskOfAChildThread) {
  const unsigned all = mask_of_this_thread();
  ASSERT_GT(all, 0u);
  kalvex::testkit::TempDir empty;  // no cgroup files: only the mask counts
  for (const unsigned want : {1u, 2u}) {
    if (want > all) continue;
    unsigned seen = 0;
    int set_result = -1;
    std::thread child([&] {
      cpu_set_t current;
      CPU_ZERO(&current);
      ::sched_getaffinity(0, sizeof current, &current);
      cpu_set_t narrow;
      CPU_ZERO(&narrow);
      unsigned taken = 0;
      for (int cpu = 0; cpu < CPU_SETSIZE && taken < want; ++cpu) {
        if (CPU_ISSET(cpu, &current)) {
          CPU_SET(cpu, &narrow);
          ++taken;
        }
      }
      set_result = ::sched_setaffinity(0, sizeof narrow, &narrow);
      seen = kalvex::usable_cpus_at(empty.path());
    });
    child.join();
    ASSERT_EQ(set_result, 0);
    EXPECT_EQ(seen, want);
  }
  EXPECT_EQ(kalvex::usable_cpus_at(empty.path()), std::min(all, machine()));
}

TEST(UsableCpus, TakesTheCgroupQuotaRoundedUpAndNeverMoreThanTheMask) {
  const unsigned mask = std::min(mask_of_this_thread(), machine());
  struct Case {
    const char* name;
    std::string cgroup;
    std::string mountinfo;
    std::vector<std::pair<std::string, std::string>> files;
    unsigned want;  // before the mask's bound
  };
  const std::vector<Case> cases = {
      {"v2 quota of 2.5 CPUs", "0::/app.slice/server\n", kV2Mount,
       {{"sys/fs/cgroup/app.slice/server/cpu.max", "250000 100000\n"}}, 3},
      {"v2 no limit", "0::/app.slice/server\n", kV2Mount, {{"sys/fs/cgroup/app.slice/server/cpu.max", "max 100000\n"}},
       mask},
      {"v2 parent's limit is lower", "0::/app.slice/server\n", kV2Mount,
       {{"sys/fs/cgroup/app.slice/server/cpu.max", "400000 100000\n"},
        {"sys/fs/cgroup/app.slice/cpu.max", "100000 100000\n"}},
       1},
      {"v2 quota under one CPU counts one", "0::/x\n", kV2Mount, {{"sys/fs/cgroup/x/cpu.max", "5000 100000\n"}}, 1},
      {"v2 container: the mount's root is the group", "0::/docker/abc\n",
       "30 25 0:26 /docker/abc /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n", {{"sys/fs/cgroup/cpu.max", "200000 100000\n"}},
       2},
      {"v1 cfs quota", "4:memory:/m\n2:cpu,cpuacct:/user/job\n0::/\n", kV1Mounts,
       {{"sys/fs/cgroup/cpu,cpuacct/user/job/cpu.cfs_quota_us", "300000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/user/job/cpu.cfs_period_us", "100000\n"}},
       3},
      {"v1 quota -1 is no limit", "2:cpu,cpuacct:/user/job\n", kV1Mounts,
       {{"sys/fs/cgroup/cpu,cpuacct/user/job/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu,cpuacct/user/job/cpu.cfs_period_us", "100000\n"}},
       mask},
      {"hybrid: v2 without cpu.max, v1 quota", "2:cpu,cpuacct:/j\n0::/j\n",
       kV1Mounts + "46 36 0:42 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n",
       {{"sys/fs/cgroup/cpu,cpuacct/j/cpu.cfs_quota_us", "100000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/j/cpu.cfs_period_us", "100000\n"}},
       1},
      {"unreadable quota is ignored", "0::/x\n", kV2Mount, {{"sys/fs/cgroup/x/cpu.max", "lots\n"}}, mask},
      {"no cgroup mount", "0::/x\n", "", {}, mask},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kalvex::testkit::TempDir root;
    root.write("proc/self/cgroup", c.cgroup);
    root.write("proc/self/mountinfo", c.mountinfo);
    for (const auto& [file, text] : c.files) root.write(file, text);
    EXPECT_EQ(kalvex::usable_cpus_at(root.path()), std::min(c.want, mask));
  }
}

TEST(UsableCpus, TheProcessCountIsStableAndWithinTheMachine) {
  const unsigned n = kalvex::usable_cpus();
  EXPECT_GE(n, 1u);
  EXPECT_LE(n, machine());
  EXPECT_EQ(kalvex::usable_cpus(), n);
}

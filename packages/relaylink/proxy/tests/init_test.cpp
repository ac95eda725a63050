// The runtime's thread count follows the CPUs the process may use: its
// affinity mask and the CPU quota of its cgroup (v2 and v1), read here from
// cgroup trees made in a scratch folder.
#include <gtest/gtest.h>

#include <sched.h>

#include <fstream>

#include "kalvex-testing/fixtures.hpp"
#include "relaylink/proxy/init.hpp"

namespace {

namespace fs = std::filesystem;
using namespace relaylink::proxy;
using kalvex::testkit::TempDir;

unsigned own_affinity() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  return static_cast<unsigned>(CPU_COUNT(&set));
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(RuntimeCpus, QuotaTextsGiveTheCpusRoundedUp) {
  const struct {
    std::string text;
    unsigned cpus;
  } v2[] = {{"max 100000\n", 0}, {"150000 100000\n", 2}, {"100000 100000", 1}, {"50000 100000", 1},
            {"400000 100000", 4}, {"", 0},             {"abc", 0},           {"100000", 0},
            {"-1 100000", 0},     {"100000 0", 0}};
  for (const auto& c : v2) EXPECT_EQ(cpus_of_cpu_max(c.text), c.cpus) << c.text;
  EXPECT_EQ(cpus_of_cfs("-1\n", "100000\n"), 0u);
  EXPECT_EQ(cpus_of_cfs("250000\n", "100000\n"), 3u);
  EXPECT_EQ(cpus_of_cfs("", "100000"), 0u);
}

TEST(RuntimeCpus, TheSmallestQuotaOnTheGroupOrAnAncestorLimitsTheAffinity) {
  const unsigned all = own_affinity();
  ASSERT_GT(all, 0u);
  struct Case {
    std::string name, self;
    std::vector<std::pair<std::string, std::string>> files;
    unsigned expected;
  };
  const std::vector<Case> cases{
      {"no cgroup file", "", {}, all},
      {"v2 without a quota", "0::/a/b\n", {{"a/b/cpu.max", "max 100000\n"}, {"a/cpu.max", "max 100000\n"}}, all},
      {"v2 quota on an ancestor", "0::/a/b\n", {{"a/b/cpu.max", "max 100000\n"}, {"a/cpu.max", "100000 100000\n"}}, 1},
      {"v2 quota on the group", "0::/a\n", {{"a/cpu.max", "150000 100000\n"}}, std::min(all, 2u)},
      {"v1 cfs quota", "4:memory:/m\n3:cpu,cpuacct:/g\n",
       {{"cpu,cpuacct/g/cpu.cfs_quota_us", "100000\n"}, {"cpu,cpuacct/g/cpu.cfs_period_us", "100000\n"}}, 1},
      {"v1 without a quota", "3:cpu,cpuacct:/g\n",
       {{"cpu,cpuacct/g/cpu.cfs_quota_us", "-1\n"}, {"cpu,cpuacct/g/cpu.cfs_period_us", "100000\n"}}, all},
      {"a quota of another controller", "4:memory:/m\n", {{"memory/m/cpu.cfs_quota_us", "100000\n"}}, all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto root = dir.path() / "cgroup";
    fs::create_directories(root);
    for (const auto& [file, text] : c.files) write(root / file, text);
    const auto self = dir.path() / "self-cgroup";
    if (!c.self.empty()) write(self, c.self);
    EXPECT_EQ(usable_cpus(root, self), c.expected);
  }
}

TEST(RuntimeCpus, TheAffinityMaskCountsAndNeverLessThanOne) {
  cpu_set_t before;
  CPU_ZERO(&before);
  ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  int first = -1;
  for (int i = 0; i < CPU_SETSIZE && first < 0; ++i)
    if (CPU_ISSET(i, &before)) first = i;
  ASSERT_GE(first, 0);
  // This thread alone, on one CPU.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const unsigned n = usable_cpus("/nonexistent-cgroup-root", "/nonexistent-self-cgroup");
  ASSERT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(usable_cpus("/nonexistent-cgroup-root", "/nonexistent-self-cgroup"), own_affinity());
}

}  // namespace

#pragma once
// The process table as the tests see it: this test process adopts orphans
// (child subreaper), so any process a test left behind shows up as one of
// its descendants.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace kalvex_test {

struct ProcInfo {
  pid_t pid;
  pid_t ppid;
  pid_t pgid;
  char state;
  std::string comm;
};

std::vector<ProcInfo> descendants(pid_t root);
std::vector<ProcInfo> live_descendants();  // of this process, zombies excluded
bool process_gone(pid_t pid);              // absent or a zombie
pid_t process_group_of(pid_t pid);
void become_subreaper();
// Waits until no descendant is left (reaping adopted zombies); answers what
// is still there when the limit passes.
std::vector<ProcInfo> settle_descendants(std::chrono::milliseconds limit = std::chrono::seconds(5));
std::string describe(const std::vector<ProcInfo>& procs);

}  // namespace kalvex_test

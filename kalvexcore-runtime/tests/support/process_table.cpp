#include "support/process_table.hpp"

#include <dirent.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "kalvexcore-runtime/spawn.hpp"

namespace kalvex_test {

namespace {
std::vector<ProcInfo> all_processes() {
  std::vector<ProcInfo> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream f("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    ProcInfo p{};
    p.pid = pid;
    p.comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    rest >> p.state >> p.ppid >> p.pgid;
    out.push_back(p);
  }
  ::closedir(d);
  return out;
}
}  // namespace

std::vector<ProcInfo> descendants(pid_t root) {
  const auto all = all_processes();
  std::multimap<pid_t, ProcInfo> by_parent;
  for (const auto& p : all) by_parent.emplace(p.ppid, p);
  std::vector<ProcInfo> out;
  std::vector<pid_t> queue{root};
  for (size_t i = 0; i < queue.size(); ++i) {
    auto [lo, hi] = by_parent.equal_range(queue[i]);
    for (auto it = lo; it != hi; ++it) {
      out.push_back(it->second);
      queue.push_back(it->second.pid);
    }
  }
  return out;
}

std::vector<ProcInfo> live_descendants() {
  std::vector<ProcInfo> out;
  for (const auto& p : descendants(::getpid())) {
    if (p.state != 'Z') out.push_back(p);
  }
  return out;
}

bool process_gone(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

pid_t process_group_of(pid_t pid) {
  for (const auto& p : all_processes()) {
    if (p.pid == pid) return p.pgid;
  }
  return -1;
}

void become_subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

std::vector<ProcInfo> settle_descendants(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Adopted orphans that died are ours to reap; children the runtime still
    // tracks are reaped by its own reaper, so only wait once it is idle.
    auto left = descendants(::getpid());
    if (kalvexcore_runtime::spawn::pending_background_reaps() == 0) {
      for (const auto& p : left) {
        if (p.state == 'Z' && p.ppid == ::getpid()) ::waitpid(p.pid, nullptr, WNOHANG);
      }
      left = descendants(::getpid());
    }
    if (left.empty() || std::chrono::steady_clock::now() > deadline) return left;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string describe(const std::vector<ProcInfo>& procs) {
  std::string s;
  for (const auto& p : procs) {
    s += std::to_string(p.pid) + "(" + p.comm + "," + p.state + ",ppid=" + std::to_string(p.ppid) + ") ";
  }
  return s;
}

}  // namespace kalvex_test

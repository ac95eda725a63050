#include "util/process_table.hpp"

#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <string_view>

namespace kalvexcore_ai_agent::detail {

namespace {

// State and process group from /proc/<pid>/stat: "pid (comm) S ppid pgrp ...".
bool read_stat(const char* pid_dir, char& state, long& pgrp) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%s/stat", pid_dir);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  const std::string_view line(buf, static_cast<std::size_t>(n));
  const auto close = line.rfind(')');
  if (close == std::string_view::npos || close + 2 >= line.size()) return false;
  std::string_view rest = line.substr(close + 2);
  state = rest[0];
  // skip state and ppid
  for (int field = 0; field < 2; ++field) {
    const auto sp = rest.find(' ');
    if (sp == std::string_view::npos) return false;
    rest.remove_prefix(sp + 1);
  }
  const auto r = std::from_chars(rest.data(), rest.data() + rest.size(), pgrp);
  return r.ec == std::errc();
}

}  // namespace

bool process_group_has_live_members(pid_t pgid) {
  DIR* dir = ::opendir("/proc");
  if (!dir) return true;  // cannot tell: assume something still runs
  bool alive = false;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    char state = 0;
    long pgrp = 0;
    if (!read_stat(e->d_name, state, pgrp)) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') {
      alive = true;
      break;
    }
  }
  ::closedir(dir);
  return alive;
}

}  // namespace kalvexcore_ai_agent::detail

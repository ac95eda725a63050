#include "kalvexcore-runtime/shell_env.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "kalvexcore-common/text.hpp"
#include "kalvexcore-common/log.hpp"
#include "util.hpp"

extern char** environ;

namespace kalvexcore_runtime::shell_env {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "kalvexcore_runtime::shell_env";


// Every live descendant of pid (children before their own children).
std::vector<pid_t> descendants_of(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  DIR* d = ::opendir("/proc");
  if (!d) return {};
  while (dirent* e = ::readdir(d)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream f("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 4 >= line.size()) continue;
    const pid_t ppid = static_cast<pid_t>(std::atoi(line.c_str() + close + 4));
    children.emplace(ppid, pid);
  }
  ::closedir(d);
  std::vector<pid_t> out;
  std::vector<pid_t> queue{root};
  for (size_t i = 0; i < queue.size(); ++i) {
    auto [lo, hi] = children.equal_range(queue[i]);
    for (auto it = lo; it != hi; ++it) {
      out.push_back(it->second);
      queue.push_back(it->second);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> probe_login_shell_path(std::chrono::milliseconds limit) {
  const auto shell = detail::getenv_str("SHELL");
  if (!shell || !kalvex::text::is_utf8(*shell)) return std::nullopt;
  if (shell->empty() || shell->front() != '/') {
    kalvex::log::debug(kTarget, "SHELL is not absolute, skipping login shell probe", {{"shell", *shell}});
    return std::nullopt;
  }
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    kalvex::log::debug(kTarget, "login shell spawn failed", {{"shell", *shell}, {"error", detail::io_text({errno, std::system_category()})}});
    return std::nullopt;
  }
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t at;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawnattr_init(&at);
  ::posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  ::posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  sigset_t mask, defaults;
  sigemptyset(&mask);
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  // It stays in our process group: an interactive shell started from a
  // terminal in a group of its own would stop itself waiting for the terminal.
  ::posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  ::posix_spawnattr_setsigmask(&at, &mask);
  ::posix_spawnattr_setsigdefault(&at, &defaults);
  std::string a0 = *shell, a1 = "-l", a2 = "-i", a3 = "-c", a4 = "printf %s \"$PATH\"";
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
  pid_t pid = -1;
  int rc = 0;
  {
    const detail::UserUmaskForChild user_umask;
    rc = ::posix_spawn(&pid, shell->c_str(), &fa, &at, argv, environ);
  }
  ::posix_spawn_file_actions_destroy(&fa);
  ::posix_spawnattr_destroy(&at);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    kalvex::log::debug(kTarget, "login shell spawn failed", {{"shell", *shell}, {"error", detail::io_text({rc, std::system_category()})}});
    return std::nullopt;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto remaining_ms = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<long long>(0, left.count()));
  };
  std::string text;
  bool read_failed = false;
  bool timed_out = false;
  while (true) {
    pollfd p{out[0], POLLIN, 0};
    const int n = ::poll(&p, 1, remaining_ms());
    if (n == 0) {
      timed_out = true;
      break;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      read_failed = true;
      break;
    }
    char buf[4096];
    const ssize_t r = ::read(out[0], buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      read_failed = true;
      break;
    }
    if (r == 0) break;
    text.append(buf, static_cast<size_t>(r));
  }
  ::close(out[0]);
  int status = 0;
  bool exited = false;
  while (!timed_out) {
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      exited = true;
      break;
    }
    if (w < 0 && errno != EINTR) {
      kalvex::log::debug(kTarget, "login shell wait_timeout errored", {{"error", detail::io_text({errno, std::system_category()})}});
      return std::nullopt;
    }
    if (remaining_ms() == 0) {
      timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (timed_out && !exited) {
    // What the start-up files started goes too; the shell is not reaped yet,
    // so its children still name it as their parent.
    auto rest = descendants_of(pid);
    for (auto it = rest.rbegin(); it != rest.rend(); ++it) ::kill(*it, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    kalvex::log::warn(kTarget, "login shell PATH probe timed out after 3s");
    return std::nullopt;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    const std::string st = WIFEXITED(status) ? "exit status: " + std::to_string(WEXITSTATUS(status))
                                             : "signal: " + std::to_string(WTERMSIG(status));
    kalvex::log::debug(kTarget, "login shell exited non-zero", {{"status", st}});
    return std::nullopt;
  }
  if (read_failed || !kalvex::text::is_utf8(text)) return std::nullopt;
  const std::string trimmed(detail::trim(text));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::vector<std::string> extra_bin_dirs(const std::optional<fs::path>& home) {
  std::vector<std::string> out;
  if (!home) return out;
  for (const char* rel : {".cargo/bin", "go/bin", ".deno/bin", ".local/bin", ".volta/bin"}) {
    const fs::path p = *home / rel;
    if (detail::is_dir(p)) out.push_back(p.string());
  }
  std::vector<std::string> nvm;
  std::error_code ec;
  for (fs::directory_iterator it(*home / ".nvm" / "versions" / "node", ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path bin = it->path() / "bin";
    if (detail::is_dir(bin)) nvm.push_back(bin.string());
  }
  std::sort(nvm.begin(), nvm.end(), [](const std::string& a, const std::string& b) { return a > b; });
  out.insert(out.end(), nvm.begin(), nvm.end());
  return out;
}

std::string merge_path(const std::optional<std::string>& login, std::string_view inherited,
                       const std::vector<std::string>& extra) {
  std::vector<std::string> merged;
  std::set<std::string> seen;
  const auto take = [&](const std::string& e) {
    if (e.empty() || seen.count(e)) return;
    seen.insert(e);
    merged.push_back(e);
  };
  if (login) {
    for (const auto& e : detail::split(*login, ':')) take(e);
  }
  for (const auto& e : detail::split(inherited, ':')) take(e);
  // A directory whose name holds ":" cannot be one PATH entry; it is left out.
  for (const auto& e : extra) {
    if (e.find(':') == std::string::npos) take(e);
  }
  return detail::join(merged, ":");
}

std::string enhance_process_path_with(std::chrono::milliseconds probe_limit) {
  std::string inherited;
  if (auto p = detail::getenv_str("PATH"); p && kalvex::text::is_utf8(*p)) inherited = *p;
  const auto login = probe_login_shell_path(probe_limit);
  const auto extra = extra_bin_dirs(detail::home_dir());
  std::string merged = merge_path(login, inherited, extra);
  if (merged.empty()) merged = inherited;  // never replace PATH by nothing
  if (merged != inherited) {
    kalvex::log::info(kTarget, "PATH enhanced at startup",
                      {{"login", login.has_value()},
                       {"extra_bin_count", extra.size()},
                       {"original_len", inherited.size()},
                       {"merged_len", merged.size()}});
  } else {
    kalvex::log::warn(kTarget, "PATH enhancement produced no changes; continuing with inherited PATH");
  }
  ::setenv("PATH", merged.c_str(), 1);
  return merged;
}

std::string enhance_process_path() { return enhance_process_path_with(std::chrono::seconds(3)); }

}  // namespace kalvexcore_runtime::shell_env

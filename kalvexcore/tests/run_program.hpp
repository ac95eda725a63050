#pragma once
// Runs the built kalvexcore binary as a child process and captures what it
// writes, for black-box tests.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "kalvex-testing/environment.hpp"
#include "kalvex-testing/fixtures.hpp"

extern char** environ;

namespace kalvex::app::testing {

struct ProgramResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

inline std::filesystem::path program_path() {
  const char* dir = std::getenv("KALVEX_BINARY_DIR");
  std::filesystem::path base = dir != nullptr && *dir != '\0' ? dir : KALVEX_BINARY_DIR;
  return base / "kalvexcore" / "kalvexcore";
}

// This process's environment with the given variables set (a nullopt value
// removes the variable), as "NAME=value" strings. SHELL is left out unless a
// test sets it: the program probes the login shell at start, and a run must
// not depend on the machine's shell profile (which may take seconds).
inline std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& env) {
  auto changes = env;
  changes.try_emplace("SHELL", std::nullopt);
  return kalvex::testkit::environment_with(changes);
}

// Where the child's standard output goes.
enum class StdoutMode {
  captured,  // a pipe read into ProgramResult::out
  unread,    // a pipe that nobody reads (writes fail with EPIPE)
  dev_full,  // /dev/full (writes fail with ENOSPC)
  closed,    // no descriptor 1 at all
};

struct RunOptions {
  std::map<std::string, std::optional<std::string>> env;  // a nullopt value removes the variable
  bool clear_environment = false;                         // start from an empty environment, as `env -i`
  std::filesystem::path cwd;
  // Only ends a run that hangs. A short command takes well under a second
  // alone, but a whole suite at four tests per core beside other work has
  // stalled single runs past 30 s.
  std::chrono::seconds timeout = std::chrono::seconds(120);
  StdoutMode stdout_mode = StdoutMode::captured;
  std::optional<std::string> stdin_text;  // else standard input is /dev/null
};

// "NAME=value" for each set entry of `env`, and nothing else.
inline std::vector<std::string> environment_of(const std::map<std::string, std::optional<std::string>>& env) {
  std::vector<std::string> out;
  for (const auto& [k, v] : env) {
    if (v) out.push_back(k + "=" + *v);
  }
  return out;
}

// The null-ended array a spawn takes, over `strings` (which must outlive it).
inline std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The program's path, then `args`.
inline std::vector<std::string> program_argv(const std::vector<std::string>& args) {
  std::vector<std::string> out{program_path().string()};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

inline ProgramResult run_program_with(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> env_strings =
      options.clear_environment ? environment_of(options.env) : environment_with(options.env);
  std::vector<char*> envp = c_strings(env_strings);
  std::vector<std::string> argv_strings = program_argv(args);
  const std::string& exe = argv_strings.front();
  std::vector<char*> argv = c_strings(argv_strings);

  // A child that exits without reading its input must not end this process.
  if (options.stdin_text) ::signal(SIGPIPE, SIG_IGN);
  int out_pipe[2] = {-1, -1}, err_pipe[2], in_pipe[2] = {-1, -1};
  const bool out_is_pipe = options.stdout_mode == StdoutMode::captured || options.stdout_mode == StdoutMode::unread;
  if ((out_is_pipe && ::pipe2(out_pipe, O_CLOEXEC) != 0) || ::pipe2(err_pipe, O_CLOEXEC) != 0 ||
      (options.stdin_text && ::pipe2(in_pipe, O_CLOEXEC) != 0)) {
    throw std::runtime_error("pipe");
  }
  if (options.stdout_mode == StdoutMode::unread) {
    ::close(out_pipe[0]);
    out_pipe[0] = -1;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (options.stdin_text) {
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  switch (options.stdout_mode) {
    case StdoutMode::captured:
    case StdoutMode::unread:
      posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
      break;
    case StdoutMode::dev_full:
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/full", O_WRONLY, 0);
      break;
    case StdoutMode::closed:
      posix_spawn_file_actions_addclose(&fa, 1);
      break;
  }
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.cwd.c_str());
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (out_pipe[1] >= 0) ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (in_pipe[0] >= 0) ::close(in_pipe[0]);
  if (rc != 0) {
    if (out_pipe[0] >= 0) ::close(out_pipe[0]);
    if (in_pipe[1] >= 0) ::close(in_pipe[1]);
    ::close(err_pipe[0]);
    throw std::runtime_error("cannot start " + exe);
  }

  ProgramResult result;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  // Standard input is fed from the same loop, so a child that writes before it
  // has read everything cannot deadlock against us.
  pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {in_pipe[1], POLLOUT, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  std::size_t in_sent = 0;
  if (fds[2].fd >= 0 && options.stdin_text->empty()) {
    ::close(fds[2].fd);
    fds[2].fd = -1;
  }
  int open_fds = (out_pipe[0] >= 0 ? 1 : 0) + 1;
  bool killed = false;
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (::poll(fds, 3, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
    if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLHUP | POLLERR)) != 0) {
      const std::string& text = *options.stdin_text;
      const ssize_t n = ::write(fds[2].fd, text.data() + in_sent, text.size() - in_sent);
      if (n > 0) in_sent += static_cast<std::size_t>(n);
      if ((n < 0 && errno != EINTR && errno != EAGAIN) || in_sent == text.size()) {
        ::close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (killed) throw std::runtime_error("kalvexcore did not finish in time");
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return result;
}

// env: variables to set (a nullopt value removes the variable). With
// stdout_unread, standard output is a pipe that nobody reads (writes fail
// with EPIPE, or raise SIGPIPE where it is not ignored).
inline ProgramResult run_program(const std::vector<std::string>& args,
                                 const std::map<std::string, std::optional<std::string>>& env = {},
                                 const std::filesystem::path& cwd = {},
                                 std::chrono::seconds timeout = RunOptions{}.timeout, bool stdout_unread = false) {
  RunOptions options;
  options.env = env;
  options.cwd = cwd;
  options.timeout = timeout;
  options.stdout_mode = stdout_unread ? StdoutMode::unread : StdoutMode::captured;
  return run_program_with(args, options);
}

using TempDir = kalvex::testkit::TempDir;

}  // namespace kalvex::app::testing

#include "helper_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "kalvex-testing/environment.hpp"

namespace keepawake_test {
namespace {

std::vector<std::string> environment_with(std::map<std::string, std::optional<std::string>> changes) {
  // A test's machine is the one it sets up, never one left in the environment.
  changes.try_emplace("VELNOR_KEEPAWAKE_SIM_DIR", std::nullopt);
  return kalvex::testkit::environment_with(changes);
}

pid_t spawn(const std::vector<std::string>& argv_in, const std::map<std::string, std::optional<std::string>>& env,
            const fs::path& out, const fs::path& err, bool own_group) {
  auto env_strings = environment_with(env);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings = argv_in;
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (own_group) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("cannot start " + argv_in.front());
  return pid;
}

std::optional<int> reap(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int ws = 0;
    if (::waitpid(pid, &ws, WNOHANG) == pid) return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

SimMachine::SimMachine() = default;

void SimMachine::set(const std::string& name, const std::string& value) const {
  // Whole files appear at once: the helper may read at any moment.
  const auto tmp = dir_.path() / (name + ".new");
  std::ofstream(tmp, std::ios::binary) << value << "\n";
  fs::rename(tmp, dir_.path() / name);
}

void SimMachine::remove(const std::string& name) const { fs::remove(dir_.path() / name); }

std::vector<std::string> SimMachine::calls() const { return lines_of(read_file(dir_.path() / "calls.log")); }

std::map<std::string, std::optional<std::string>> SimMachine::env() const {
  return {{"VELNOR_KEEPAWAKE_SIM_DIR", dir_.path().string()}};
}

RunResult run_helper(const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& env,
                     std::chrono::milliseconds limit) {
  TempDir out;
  std::vector<std::string> argv{KEEPAWAKE_HELPER};
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t pid = spawn(argv, env, out / "out", out / "err", false);
  auto status = reap(pid, limit);
  if (!status) {
    ::kill(pid, SIGKILL);
    status = reap(pid, std::chrono::seconds(10));
  }
  return {status.value_or(-1), read_file(out / "out"), read_file(out / "err")};
}

HelperProcess::HelperProcess(const std::vector<std::string>& args,
                             const std::map<std::string, std::optional<std::string>>& env, const fs::path& output_dir,
                             bool own_group, const std::string& program) {
  static int serial = 0;
  const auto tag = std::to_string(++serial);
  out_ = output_dir / ("helper-" + tag + ".out");
  err_ = output_dir / ("helper-" + tag + ".err");
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = spawn(argv, env, out_, err_, own_group);
}

HelperProcess::~HelperProcess() {
  if (status_) return;
  ::kill(pid_, SIGCONT);
  ::kill(pid_, SIGKILL);
  reap(pid_, std::chrono::seconds(10));
}

void HelperProcess::signal(int sig) const { ::kill(pid_, sig); }

std::optional<int> HelperProcess::wait_exit(std::chrono::milliseconds limit) {
  if (!status_) status_ = reap(pid_, limit);
  return status_;
}

Sleeper::Sleeper() {
  pid_ = spawn({"/bin/sleep", "60"}, {}, "/dev/null", "/dev/null", false);
}

Sleeper::~Sleeper() {
  ::kill(pid_, SIGKILL);
  reap(pid_, std::chrono::seconds(10));
}

bool running(pid_t pid) {
  const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

std::uint64_t dead_pid() {
  std::uint64_t max = 0;
  std::ifstream("/proc/sys/kernel/pid_max") >> max;
  return max + 1;
}

std::string pidfile_json(std::uint64_t pid, std::uint64_t deadline, const std::string& saved) {
  return "{\n  \"pid\": " + std::to_string(pid) + ",\n  \"state\": \"system-display\",\n  \"lidClosedAwake\": true,\n" +
         "  \"startedAt\": 1,\n  \"deadline\": " + std::to_string(deadline) + ",\n  \"savedBrightness\": " + saved +
         ",\n  \"updatedAt\": 1\n}\n";
}

}  // namespace keepawake_test

#pragma once
// The built velnor-keepawake as the tests run it: to completion with its
// output captured, or as a running session whose standard output and error
// go to files (read at any time) and whose exit the test reaps. A simulated
// machine (SimMachine) is a directory of files the helper reads on every
// call and a calls.log of what it did.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kalvex-testing/fixtures.hpp"

namespace keepawake_test {

namespace fs = std::filesystem;
using kalvex::testkit::TempDir;

std::string read_file(const fs::path& p);
std::vector<std::string> lines_of(const std::string& text);

// The simulated machine in its own scratch directory.
class SimMachine {
 public:
  SimMachine();
  const fs::path& dir() const { return dir_.path(); }
  fs::path pidfile() const { return dir_.path() / "keepawake.session.json"; }
  // Writes one of the machine's files ("power", "lid", "brightness", ...).
  void set(const std::string& name, const std::string& value) const;
  void remove(const std::string& name) const;
  std::vector<std::string> calls() const;
  // The environment that points the helper here.
  std::map<std::string, std::optional<std::string>> env() const;

 private:
  TempDir dir_;
};

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs the helper to its end (killed after `limit`, which fails the run).
RunResult run_helper(const std::vector<std::string>& args,
                     const std::map<std::string, std::optional<std::string>>& env = {},
                     std::chrono::milliseconds limit = std::chrono::seconds(20));

class HelperProcess {
 public:
  // `own_group`: the process leads a group of its own. `program` may be a
  // shell that starts the helper in its own way.
  HelperProcess(const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& env,
                const fs::path& output_dir, bool own_group = false, const std::string& program = KEEPAWAKE_HELPER);
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // The exit status (128 + signal), nullopt when it did not end in time.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }

 private:
  pid_t pid_ = -1;
  fs::path out_, err_;
  std::optional<int> status_;
};

// A process that is not a helper (`sleep 60`), killed and reaped at the end.
class Sleeper {
 public:
  Sleeper();
  ~Sleeper();
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Not a zombie, not gone.
bool running(pid_t pid);
// The pid_max of this machine plus one: a usable id that no process has.
std::uint64_t dead_pid();
std::string pidfile_json(std::uint64_t pid, std::uint64_t deadline, const std::string& saved = "null");

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

}  // namespace keepawake_test

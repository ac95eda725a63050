#pragma once
// The recording stand-in of the server's API that the agent-facing command
// lines are tested against (kalvexcore-system/tests/fixtures/vendor_fake.py):
// routes from a JSON file, every request appended to a JSON-lines log.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kalvexcore-common/json.hpp"
#include "program_support.hpp"

extern char** environ;

namespace kalvex::app::testing {

// The recording stand-in, one per test.
class ApiStub {
 public:
  ApiStub() {
    set_routes(json::object());
    const std::string script = std::string(KALVEX_SOURCE_DIR) + "/kalvexcore-system/tests/fixtures/vendor_fake.py";
    std::vector<std::string> args{"python3", script, routes_.string(), log_.string(), port_file_.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ) != 0) throw std::runtime_error("python3");
    posix_spawn_file_actions_destroy(&fa);
    // The port file is renamed into place once written. The wait only ends a
    // stand-in that never starts: Python's start-up alone can take seconds on
    // a loaded machine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!std::filesystem::exists(port_file_)) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("the API stand-in exited before it announced its port");
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        stop();
        throw std::runtime_error("the API stand-in did not announce its port");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    std::ifstream(port_file_) >> port_;
  }
  ~ApiStub() { stop(); }

  void set_routes(const json& routes) {
    std::ofstream(routes_.string() + ".tmp") << routes.dump();
    std::filesystem::rename(routes_.string() + ".tmp", routes_);
    std::filesystem::remove(log_);
  }
  void clear_log() { std::filesystem::remove(log_); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<json> requests() const {
    std::vector<json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }

 private:
  void stop() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  TempDir dir_;
  std::filesystem::path routes_ = dir_.path() / "routes.json";
  std::filesystem::path log_ = dir_.path() / "requests.jsonl";
  std::filesystem::path port_file_ = dir_.path() / "port";
  pid_t pid_ = -1;
  int port_ = 0;
};

// "config providers list" -> {"config", "providers", "list"}.
inline std::vector<std::string> words_of(std::string_view label) {
  std::vector<std::string> out;
  std::string word;
  for (const char c : label) {
    if (c == ' ') {
      out.push_back(word);
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  out.push_back(word);
  return out;
}

}  // namespace kalvex::app::testing

#pragma once
// What the tests of the MCP helper commands share: the scripted framed-TCP
// team tool server (tests/fixtures/framed_tool_fake.py) and the built program
// run as a child whose standard input stays open while the test reads its
// output (or is a terminal).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kalvexcore-common/json.hpp"
#include "kalvex-testing/ports.hpp"
#include "run_program.hpp"
#include "server_process.hpp"

namespace kalvex::app::testing {

// The scripted team tool server, one per test.
class FramedFake {
 public:
  explicit FramedFake(const json& script = json::object()) {
    set_script(script);
    const std::string fake = std::string(KALVEX_SOURCE_DIR) + "/kalvexcore/tests/fixtures/framed_tool_fake.py";
    std::vector<std::string> args{"python3", fake, script_.string(), log_.string(), port_file_.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Its standard input is a pipe only this process holds: the fake ends
    // with it, so a test that dies leaves no server holding ctest's output.
    int life[2];
    if (::pipe2(life, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, life[0], 0);
    const int rc = posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(life[0]);
    life_fd_ = life[1];
    if (rc != 0) throw std::runtime_error("python3");
    for (int i = 0; i < 400 && !std::filesystem::exists(port_file_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    std::ifstream(port_file_) >> port_;
    if (port_ == 0) throw std::runtime_error("the framed fake did not start");
  }
  ~FramedFake() {
    ::close(life_fd_);
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  FramedFake(const FramedFake&) = delete;
  FramedFake& operator=(const FramedFake&) = delete;

  void set_script(const json& script) {
    std::ofstream(script_.string() + ".tmp") << script.dump();
    std::filesystem::rename(script_.string() + ".tmp", script_);
  }
  int port() const { return port_; }
  // Every frame received, in order: {"conn": n, "payload": text}.
  std::vector<json> frames() const {
    std::vector<json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  // The frames once there are at least n (or what came within the limit).
  std::vector<json> wait_frames(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto got = frames();
    while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      got = frames();
    }
    return got;
  }

 private:
  TempDir dir_;
  std::filesystem::path script_ = dir_.path() / "script.json";
  std::filesystem::path log_ = dir_.path() / "frames.jsonl";
  std::filesystem::path port_file_ = dir_.path() / "port";
  pid_t pid_ = -1;
  int life_fd_ = -1;
  int port_ = 0;
};

// The built program with its standard streams held by the test. Every wait
// has a limit; the destructor kills and reaps a child still running.
class InteractiveProgram {
 public:
  struct Options {
    std::map<std::string, std::optional<std::string>> env;  // on an empty environment
    bool stdin_terminal = false;                             // a pseudo-terminal instead of a pipe
    bool stdout_full = false;                                // /dev/full: every write fails
  };

  InteractiveProgram(const std::vector<std::string>& args, const Options& options) {
    std::vector<std::string> env_strings = environment_of(options.env);
    std::vector<char*> envp = c_strings(env_strings);
    std::vector<std::string> argv_strings = program_argv(args);
    const std::string& exe = argv_strings.front();
    std::vector<char*> argv = c_strings(argv_strings);

    ::signal(SIGPIPE, SIG_IGN);
    int in_pipe[2] = {-1, -1}, out_pipe[2], err_pipe[2];
    int child_in = -1;
    if (options.stdin_terminal) {
      in_fd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (in_fd_ < 0 || ::grantpt(in_fd_) != 0 || ::unlockpt(in_fd_) != 0) throw std::runtime_error("pty");
      child_in = ::open(::ptsname(in_fd_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    } else {
      if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
      in_fd_ = in_pipe[1];
      child_in = in_pipe[0];
    }
    if (child_in < 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe");
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, child_in, 0);
    if (options.stdout_full) {
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/full", O_WRONLY, 0);
    } else {
      posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    }
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    const int rc = posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(child_in);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
    if (rc != 0) throw std::runtime_error("cannot start " + exe);
  }
  ~InteractiveProgram() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    for (int fd : {in_fd_, out_fd_, err_fd_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  InteractiveProgram(const InteractiveProgram&) = delete;
  InteractiveProgram& operator=(const InteractiveProgram&) = delete;

  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(in_fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the child stopped reading
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void close_stdin() {
    if (in_fd_ >= 0) ::close(in_fd_);
    in_fd_ = -1;
  }

  // Reads until `done(out)` holds; false when the limit passed or both
  // streams ended first.
  bool read_until(const std::function<bool(const std::string&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done(out_)) {
      if (!pump(deadline)) return done(out_);
    }
    return true;
  }
  bool read_bytes(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return read_until([n](const std::string& s) { return s.size() >= n; }, limit);
  }

  // The exit status (128 + signal); -1 when the child did not end in time
  // (it is then killed). Collects the rest of both streams.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pump(deadline)) {
    }
    for (;;) {
      int status = 0;
      const pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // True when the child has not ended after `quiet` (it is still serving).
  bool still_running(std::chrono::milliseconds quiet) {
    std::this_thread::sleep_for(quiet);
    int status = 0;
    return ::waitpid(pid_, &status, WNOHANG) == 0;
  }

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  void consume_out(std::size_t n) { out_.erase(0, n); }

 private:
  // One poll of both streams; false once both ended or the deadline passed.
  bool pump(std::chrono::steady_clock::time_point deadline) {
    if (out_fd_ < 0 && err_fd_ < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) return true;
    int* fd_of[2] = {&out_fd_, &err_fd_};
    std::string* sink[2] = {&out_, &err_};
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[65536];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sink[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(*fd_of[i]);
        *fd_of[i] = -1;
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
};

// Runs a Node.js script of the tests with its config in a file ("@path") and
// returns the one JSON object it printed; throws when it failed.
inline json run_node_script(const std::string& script, const json& config, const std::string& node_path = {}) {
  TempDir dir;
  const auto path = dir.path() / "config.json";
  std::ofstream(path) << config.dump();
  std::string cmd = "timeout 60 node '" + script + "' '@" + path.string() + "'";
  if (!node_path.empty()) cmd = "NODE_PATH='" + node_path + "' " + cmd;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot start node");
  std::string text;
  char buf[65536];
  while (const std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) text.append(buf, n);
  if (::pclose(pipe) != 0) throw std::runtime_error(script + " failed: " + text);
  return json::parse(text);
}

// The environment of a helper command aimed at `port`.
inline std::map<std::string, std::optional<std::string>> team_mcp_env(int port, std::string token = "tok-1",
                                                                     std::string slot = "slot-1") {
  return {{"TEAM_MCP_PORT", std::to_string(port)}, {"TEAM_MCP_TOKEN", std::move(token)},
          {"TEAM_AGENT_SLOT_ID", std::move(slot)}};
}

// The server under test with a client on its standard streams.
class StdioSession {
 public:
  explicit StdioSession(int port, std::string token = "tok-1", std::string slot = "slot-1")
      : program_({"mcp-team-stdio"}, options(port, std::move(token), std::move(slot))) {}

  InteractiveProgram& program() { return program_; }

  void send(const json& message) { program_.write(message.dump() + "\n"); }
  json request(std::string method, json params = nullptr) {
    json m{{"jsonrpc", "2.0"}, {"id", next_id_}, {"method", std::move(method)}};
    if (!params.is_null()) m["params"] = std::move(params);
    send(m);
    return await_answer(next_id_++);
  }
  void initialize(std::string version = "2025-06-18") {
    const json answer = request("initialize", json{{"protocolVersion", version},
                                                   {"capabilities", json::object()},
                                                   {"clientInfo", {{"name", "test"}, {"version", "1"}}}});
    EXPECT_EQ(answer["result"]["protocolVersion"], version);
    send(json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  }
  // The answer with that id (answers to other ids are kept).
  json await_answer(const json& id) {
    for (;;) {
      for (auto it = answers_.begin(); it != answers_.end(); ++it) {
        if ((*it)["id"] == id) {
          json found = *it;
          answers_.erase(it);
          return found;
        }
      }
      if (!next_line()) return nullptr;
    }
  }
  // The next answer line in arrival order.
  json next_answer() {
    if (answers_.empty() && !next_line()) return nullptr;
    json first = answers_.front();
    answers_.erase(answers_.begin());
    return first;
  }
  json call(const std::string& tool, json arguments) {
    return request("tools/call", json{{"name", tool}, {"arguments", std::move(arguments)}});
  }

 private:
  static InteractiveProgram::Options options(int port, std::string token, std::string slot) {
    InteractiveProgram::Options o;
    o.env = team_mcp_env(port, std::move(token), std::move(slot));
    return o;
  }
  bool next_line() {
    if (!program_.read_until([](const std::string& s) { return s.find('\n') != std::string::npos; })) return false;
    const auto end = program_.out().find('\n');
    answers_.push_back(json::parse(program_.out().substr(0, end)));
    program_.consume_out(end + 1);
    return true;
  }

  InteractiveProgram program_;
  std::vector<json> answers_;
  int next_id_ = 1;
};

}  // namespace kalvex::app::testing

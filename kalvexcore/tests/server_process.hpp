#pragma once
// The built server running as a child process: its output is collected by a
// reader thread, so tests can wait for a line, signal the process and wait
// for its exit status.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "run_program.hpp"

namespace kalvex::app::testing {

// Variables every test server gets: no colour, and a Node.js download
// source that refuses at once, so the background preparation of the managed
// runtime fails fast instead of fetching from the internet.
inline std::map<std::string, std::optional<std::string>> quiet_server_env(
    std::map<std::string, std::optional<std::string>> extra = {}) {
  std::map<std::string, std::optional<std::string>> env = {{"NO_COLOR", "1"},
                                                           {"KALVEX_NODE_DIST_MIRROR", "http://127.0.0.1:9"}};
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}

// A server start (the built server with options only) watches this test
// process with --parent-pid, unless it names a parent itself: a test that is
// aborted or killed then leaves no server behind.
inline std::vector<std::string> watching_this_process(std::vector<std::string> argv) {
  if (argv.empty() || std::filesystem::path(argv[0]) != program_path()) return argv;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] == "--parent-pid") return argv;
  }
  if (argv.size() > 1 && !argv[1].starts_with("--")) return argv;  // a subcommand
  argv.insert(argv.begin() + 1, {"--parent-pid", std::to_string(::getpid())});
  return argv;
}

class ServerProcess {
 public:
  // argv[0] is the program to start (the server itself unless a test puts
  // an intermediate process in front of it).
  ServerProcess(std::vector<std::string> argv_in, const std::map<std::string, std::optional<std::string>>& env,
                bool read_stdout = true) {
    std::vector<std::string> argv = watching_this_process(std::move(argv_in));
    auto env_strings = environment_with(env);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (auto& s : argv) args.push_back(s.data());
    args.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    const int rc = posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (rc != 0) {
      ::close(out_pipe[0]);
      ::close(err_pipe[0]);
      throw std::runtime_error("cannot start " + argv[0]);
    }
    if (!read_stdout) {
      ::close(out_pipe[0]);
      out_pipe[0] = -1;
    }
    reader_ = std::thread([this, out = out_pipe[0], err = err_pipe[0]] { read_loop(out, err); });
  }

  ~ServerProcess() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      wait_exit(std::chrono::seconds(10));
    }
    stop_ = true;  // a process that inherited the pipes must not hold the reader
    if (reader_.joinable()) reader_.join();
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Waits until standard output holds a whole line starting with prefix;
  // returns that line without its newline.
  std::optional<std::string> wait_for_line(std::string_view prefix,
                                           std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lock, limit, [&] {
      found = find_line(prefix);
      return found.has_value() || out_closed_;
    });
    if (!found) found = find_line(prefix);
    return found;
  }

  // The port of the KALVEXCORE_LISTENING line.
  std::optional<std::uint16_t> wait_for_port() {
    auto line = wait_for_line("KALVEXCORE_LISTENING ");
    if (!line) return std::nullopt;
    const auto at = line->find("\"port\":");
    if (at == std::string::npos) return std::nullopt;
    return static_cast<std::uint16_t>(std::stoul(line->substr(at + 7)));
  }

  void signal(int sig) { ::kill(pid_, sig); }

  // While paused, standard output is left unread, as by a reader that stopped
  // draining it: once the pipe is full the server's writes to it block.
  void pause_stdout(bool paused) { stdout_paused_ = paused; }

  // The exit status (128 + signal when killed), or nullopt when the process
  // did not end within the limit. Reaped here; only for a direct child.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int ws = 0;
      const pid_t r = ::waitpid(pid_, &ws, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
        return status_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Everything read so far (complete once the process has exited and the
  // reader has seen both pipes close).
  std::string out() {
    finish_reading();
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string err() {
    finish_reading();
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  std::optional<std::string> find_line(std::string_view prefix) const {
    std::size_t start = 0;
    for (;;) {
      const auto nl = out_.find('\n', start);
      if (nl == std::string::npos) return std::nullopt;
      const std::string_view line(out_.data() + start, nl - start);
      if (line.starts_with(prefix)) return std::string(line);
      start = nl + 1;
    }
  }

  // Once the process has exited, waits (briefly) for the reader to see the
  // pipes close.
  void finish_reading() {
    if (!status_) return;
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return reader_done_; });
  }

  void read_loop(int out, int err) {
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    int open_fds = (out >= 0) + 1;
    while (open_fds > 0 && !stop_) {
      fds[0].events = stdout_paused_ ? 0 : POLLIN;
      if (::poll(fds, 2, 200) < 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        if (i == 0 && stdout_paused_) continue;
        char buf[4096];
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        std::lock_guard lock(mu_);
        if (n > 0) {
          (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open_fds;
          if (i == 0) out_closed_ = true;
        }
      }
      cv_.notify_all();
    }
    for (auto& f : fds) {
      if (f.fd >= 0) ::close(f.fd);
    }
    std::lock_guard lock(mu_);
    out_closed_ = true;
    reader_done_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool out_closed_ = false;
  bool reader_done_ = false;
  std::atomic<bool> stdout_paused_{false};
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// A port that was free a moment ago. Taken below the range the kernel hands
// out for outgoing connections: the many clients of tests running alongside
// would otherwise grab it before the server binds it.
inline std::uint16_t free_port() {
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  const int first = 20000;
  std::minstd_rand pick(static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(std::random_device{}()));
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = low > first + 100 ? first + static_cast<int>(pick() % static_cast<unsigned>(low - first)) : 0;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    if (bound) return ntohs(addr.sin_port);
  }
  return 0;
}

// A TCP client on loopback.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  // How long one read may wait for data (10 s unless set).
  void set_receive_limit(std::chrono::seconds limit) {
    timeval tv{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // Closes this side, as a client does once a WebSocket closing handshake
  // is over (the server waits for that before tearing down).
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool send(std::string_view data) {
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  // Reads until the text holds `until` or the peer closes.
  std::string read_until(std::string_view until) {
    std::string got;
    char buf[4096];
    while (got.find(until) == std::string::npos) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  // Upgrades the connection to a WebSocket at path; true on "101".
  bool websocket_upgrade(std::uint16_t port, std::string_view path) {
    const std::string req = "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!send(req)) return false;
    const auto head = read_until("\r\n\r\n");
    pending_ = head.substr(std::min(head.size(), head.find("\r\n\r\n") + 4));
    return head.rfind("HTTP/1.1 101", 0) == 0;
  }
  // The upgrade, then one round trip through the connection's receive loop.
  // (The client is registered before its 101; the round trip shows its
  // session runs.) Events broadcast once this returns reach the client.
  bool websocket_subscribed(std::uint16_t port, std::string_view path) {
    if (!websocket_upgrade(port, path)) return false;
    if (!send_text(R"({"name":"subscribe-show-open","data":{"id":"subscribed"}})")) return false;
    while (auto frame = read_text_frame()) {
      if (frame->find("show-open-request") != std::string::npos) return true;
    }
    return false;
  }
  // A masked text frame, as a client must send it.
  bool send_text(std::string_view text) {
    const unsigned char mask[4] = {7, 3, 5, 1};
    std::string frame = {static_cast<char>(0x81)};
    if (text.size() < 126) {
      frame.push_back(static_cast<char>(0x80 | text.size()));
    } else {
      frame.push_back(static_cast<char>(0x80 | 126));
      frame.push_back(static_cast<char>((text.size() >> 8) & 0xff));
      frame.push_back(static_cast<char>(text.size() & 0xff));
    }
    frame.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < text.size(); ++i) frame.push_back(static_cast<char>(text[i] ^ mask[i % 4]));
    return send(frame);
  }
  // Reads server frames until a close frame; its status code (0 when the
  // connection ended without one).
  int read_close_code() {
    int opcode = 0;
    std::string payload;
    while (next_frame(opcode, payload)) {
      if (opcode == 8) {
        return payload.size() >= 2
                   ? (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1])
                   : 1005;
      }
    }
    return 0;
  }
  // The next text frame's payload; none once the connection closes or the
  // receive limit passes.
  std::optional<std::string> read_text_frame() {
    int opcode = 0;
    std::string payload;
    while (next_frame(opcode, payload)) {
      if (opcode == 1) return payload;
      if (opcode == 8) return std::nullopt;
    }
    return std::nullopt;
  }
  // Answers a close as a client must: a masked close frame echoing the code.
  bool send_close(int code) {
    const unsigned char mask[4] = {1, 2, 3, 4};
    std::string frame = {static_cast<char>(0x88), static_cast<char>(0x82)};
    frame.append(reinterpret_cast<const char*>(mask), 4);
    frame.push_back(static_cast<char>(((code >> 8) & 0xff) ^ mask[0]));
    frame.push_back(static_cast<char>((code & 0xff) ^ mask[1]));
    return send(frame);
  }

  // True when the peer closed the connection (EOF or reset) within the
  // receive limit; data still arriving is read and dropped.
  bool closed_by_peer() {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }

 private:
  // One whole unmasked server frame (no fragments: the server sends none).
  bool next_frame(int& opcode, std::string& payload) {
    if (!fill(2)) return false;
    opcode = pending_[0] & 0x0f;
    std::size_t len = static_cast<unsigned char>(pending_[1]) & 0x7f;
    std::size_t head = 2;
    if (len == 126) {
      if (!fill(4)) return false;
      len = (static_cast<unsigned char>(pending_[2]) << 8) | static_cast<unsigned char>(pending_[3]);
      head = 4;
    } else if (len == 127) {
      if (!fill(10)) return false;
      len = 0;
      for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<unsigned char>(pending_[static_cast<std::size_t>(i)]);
      head = 10;
    }
    if (!fill(head + len)) return false;
    payload = pending_.substr(head, len);
    pending_.erase(0, head + len);
    return true;
  }
  bool fill(std::size_t n) {
    char buf[4096];
    while (pending_.size() < n) {
      const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
      if (got <= 0) return false;
      pending_.append(buf, static_cast<std::size_t>(got));
    }
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;  // bytes read past a response head
};

}  // namespace kalvex::app::testing

#pragma once
// The built server as a child of a benchmark (local mode, its output in a
// file, stopped and reaped by the destructor) and one HTTP request to it on a
// fresh connection.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "loopback_peers.hpp"

namespace kalvex::bench {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Server {
 public:
  // `env`: "NAME=value" entries set on top of this process's environment.
  explicit Server(std::string binary, const std::filesystem::path& data, std::vector<std::string> env = {})
      : log_(data.parent_path() / "server.out") {
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string kv(*e);
      if (kv.rfind("KALVEX_NODE_DIST_MIRROR=", 0) == 0) continue;
      bool replaced = false;
      for (const auto& extra : env) replaced = replaced || kv.substr(0, kv.find('=') + 1) == extra.substr(0, extra.find('=') + 1);
      if (!replaced) env_strings.push_back(kv);
    }
    // Managed runtime preparation fails at once instead of downloading.
    env_strings.push_back("KALVEX_NODE_DIST_MIRROR=http://127.0.0.1:9");
    for (auto& extra : env) env_strings.push_back(std::move(extra));
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args{std::move(binary), "--local", "--port", "0", "--data-dir", data.string()};
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string out = read_file(log_);
      if (const auto at = out.find("KALVEXCORE_LISTENING "); at != std::string::npos) {
        const auto p = out.find("\"port\":", at);
        if (p != std::string::npos && out.find('\n', at) != std::string::npos) {
          port_ = static_cast<std::uint16_t>(std::stoul(out.substr(p + 7)));
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("the server did not announce its port");
  }
  ~Server() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

struct Answer {
  int status = -1;
  double seconds = 0;  // from connecting to the whole answer
  std::string body;
};

// One request on a fresh connection ("Connection: close").
inline Answer call(std::uint16_t port, const std::string& method, const std::string& path, const std::string& body = {}) {
  const auto start = std::chrono::steady_clock::now();
  const int fd = connect_loopback(port);
  if (fd < 0) return {};
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (method != "GET") req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  Answer out;
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  out.status = answer.size() > 12 ? std::atoi(answer.c_str() + 9) : -1;
  if (const auto at = answer.find("\r\n\r\n"); at != std::string::npos) out.body = answer.substr(at + 4);
  return out;
}

}  // namespace kalvex::bench

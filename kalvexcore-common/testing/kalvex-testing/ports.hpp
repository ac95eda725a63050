#pragma once
// Ports for tests that run beside many others. A port picked as free and
// used later is a race: while a child starts, or while a test expects
// refusals, another test's bind can take it. So a "closed" port stays held,
// and a child binds a port of its own choosing, which is then read back.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace kalvex::testkit {

// A loopback TCP port that refuses connections for as long as this lives: a
// socket is bound to it but never listens. Without SO_REUSEADDR on it no
// other socket can bind the port meanwhile, so nothing can start answering
// there, which a port closed again after picking it cannot promise.
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port_ = ntohs(addr.sin_port);
  }
  ~ClosedPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

namespace ports_detail {

// The inodes of the sockets process `pid` holds open.
inline std::set<std::string> socket_inodes(pid_t pid) {
  std::set<std::string> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    char target[64];
    const std::string link = dir + "/" + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string t(target, static_cast<std::size_t>(n));
    if (t.starts_with("socket:[") && t.ends_with("]")) out.insert(t.substr(8, t.size() - 9));
  }
  ::closedir(d);
  return out;
}

// The port of a listening socket in /proc/<pid>/net/<table> whose inode is
// one of `inodes`.
inline std::optional<std::uint16_t> listening_in(pid_t pid, const char* table, const std::set<std::string>& inodes) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (state != "0A" || !inodes.contains(inode)) continue;  // 0A: LISTEN
    const auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    return static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16));
  }
  return std::nullopt;
}

// Whether `pid` still runs (not ended, not a zombie waiting to be reaped).
inline bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

}  // namespace ports_detail

// The TCP port process `pid` (a child started with port 0) listens on, once
// it does; none when it ends first or `limit` passes.
inline std::optional<std::uint16_t> listening_port_of(pid_t pid,
                                                      std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto inodes = ports_detail::socket_inodes(pid);
    if (!inodes.empty()) {
      if (auto port = ports_detail::listening_in(pid, "tcp", inodes)) return port;
      if (auto port = ports_detail::listening_in(pid, "tcp6", inodes)) return port;
    }
    if (!ports_detail::running(pid)) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

}  // namespace kalvex::testkit

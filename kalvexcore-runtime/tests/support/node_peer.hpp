#pragma once
// A peer process a test talks to over 127.0.0.1 (a Node script): started
// with its arguments, it prints "PORT <n>" on its first line; dropping the
// handle stops and reaps it.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kalvex_test {

class NodePeer {
 public:
  // Fails the test (throws) when the script does not announce a port.
  NodePeer(const std::filesystem::path& script, std::vector<std::string> args = {},
           std::vector<std::string> env = {});
  ~NodePeer();
  NodePeer(const NodePeer&) = delete;
  NodePeer& operator=(const NodePeer&) = delete;

  int port() const { return port_; }
  std::string base(const std::string& scheme = "http") const;

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int port_ = 0;
};

// Writes a CA and a server certificate for 127.0.0.1 signed by it into `dir`
// (ca.pem, cert.pem, key.pem) with the openssl command.
void make_test_certificates(const std::filesystem::path& dir);

}  // namespace kalvex_test

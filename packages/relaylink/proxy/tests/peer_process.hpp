#pragma once
// A second process the tests talk to (yamux-js under node, openssl, the test
// peer): started through the spawn builder with its output piped, read line
// by line within a limit, killed with its group and reaped when dropped.
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/streambuf.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kalvexcore-runtime/spawn.hpp"

namespace relaylink::testing {

class PeerProcess {
 public:
  PeerProcess(const std::string& program, const std::vector<std::string>& args,
              const std::vector<std::pair<std::string, std::string>>& env = {}, bool with_stdin = false);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // The next line of standard output (standard error is merged into it), or
  // none when the output ended or `limit` passed.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Reads lines until one starts with `prefix`; returns it (none: not seen).
  std::optional<std::string> wait_for(const std::string& prefix,
                                      std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Everything read so far.
  const std::string& transcript() const { return transcript_; }
  // Writes to its standard input (started with_stdin).
  void write_stdin(const std::string& text);
  // Waits for the exit within the limit; the exit code (-1: killed or late).
  int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  boost::asio::io_context ctx_;
  std::optional<kalvexcore_runtime::spawn::Child> child_;
  std::optional<boost::asio::posix::stream_descriptor> out_;
  std::optional<boost::asio::posix::stream_descriptor> in_;
  boost::asio::streambuf buf_;
  std::string transcript_;
  bool exited_ = false;
};

// Node with the packages of tests/node (installed on first use).
std::vector<std::pair<std::string, std::string>> node_env();
// Installs tests/node's packages into the build tree; false on failure.
bool ensure_node_packages();

// Test certificates made with the openssl command in `dir`:
//   ca.pem/ca.key        the private CA
//   relay.pem/relay.key  SAN localhost and 127.0.0.1, serverAuth
//   client.pem/client.key (PKCS#8) and client-rsa.key (PKCS#1), clientAuth only
//   wrongname.pem/.key   from the CA, SAN elsewhere.invalid only, serverAuth
//   foreign-ca.pem, foreign.pem/.key  another CA and a certificate from it
void make_certificates(const std::filesystem::path& dir);
std::string read_file(const std::filesystem::path& path);

}  // namespace relaylink::testing

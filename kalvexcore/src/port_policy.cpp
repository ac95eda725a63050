#include "kalvexcore/port_policy.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>

#include "kalvexcore-common/json.hpp"
#include "kalvexcore/logging.hpp"
#include "kalvexcore/stdout.hpp"

namespace kalvex::app {
namespace {

constexpr std::array<std::uint16_t, 80> kFetchForbiddenPorts = {
    1,    7,    9,    11,   13,   15,   17,   19,   20,   21,   22,   23,   25,   37,   42,   43,
    53,   69,   77,   79,   87,   95,   101,  102,  103,  104,  109,  110,  111,  113,  115,  117,
    119,  123,  135,  137,  139,  143,  161,  179,  389,  427,  465,  512,  513,  514,  515,  526,
    530,  531,  532,  540,  548,  554,  556,  563,  587,  601,  636,  989,  990,  993,  995,  1719,
    1720, 1723, 2049, 3659, 4045, 5060, 5061, 6000, 6566, 6665, 6666, 6667, 6668, 6669, 6697, 10080,
};

}  // namespace

std::mutex& stdout_mutex() {
  static std::mutex m;
  return m;
}

bool is_fetch_forbidden_backend_port(std::uint16_t port) {
  return std::binary_search(kFetchForbiddenPorts.begin(), kFetchForbiddenPorts.end(), port);
}

std::expected<void, BootstrapError> check_configured_port(std::uint16_t port) {
  if (port != 0 && is_fetch_forbidden_backend_port(port)) {
    return std::unexpected(BootstrapError(BootstrapCode::config_invalid, "config.port", "invalid startup configuration")
                               .with_field("port", std::to_string(port)));
  }
  return {};
}

std::expected<std::uint16_t, CliBoundaryError> parse_required_port(std::string_view subcommand,
                                                                   std::string_view env_name,
                                                                   std::string_view raw) {
  auto invalid = [&] {
    return std::unexpected(
        CliBoundaryError(CliErrorKind::mcp_env_invalid_port, std::string(subcommand), "invalid MCP helper port")
            .with_field("env", std::string(env_name)));
  };
  std::string_view digits = raw;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return invalid();
  unsigned long value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return invalid();
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return invalid();
  }
  return static_cast<std::uint16_t>(value);
}

std::string listening_line(const boost::asio::ip::address& ip, std::uint16_t port) {
  // Built by hand so that "host" precedes "port" as the reader expects; both
  // values come from json so the host text is escaped the standard way.
  std::string line(kListeningPrefix);
  line += " {\"host\":";
  line += json(ip.to_string()).dump();
  line += ",\"port\":";
  line += std::to_string(port);
  line += "}\n";
  return line;
}

bool write_all(int fd, std::string_view text) {
  std::size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<std::size_t>(n);
  }
  return true;
}

void emit_listening_event(const boost::asio::ip::tcp::endpoint& local) {
  const std::string line = listening_line(local.address(), local.port());
  logging::flush_console();
  std::lock_guard lock(stdout_mutex());
  std::fflush(stdout);
  // The line bypasses stdio so that it leaves the process at once, in one
  // piece; a failed write (standard output closed) is not worth failing
  // start-up for, since the reader is gone.
  (void)write_all(STDOUT_FILENO, line);
}

}  // namespace kalvex::app

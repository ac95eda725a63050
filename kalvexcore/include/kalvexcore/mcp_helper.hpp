#pragma once
// What the two MCP helper commands (`mcp-bridge`, `mcp-team-stdio`) share:
// the team tool server's address and credentials from the environment, a
// buffered reader of standard input for the blocking pool, standard output
// and standard error written off the I/O threads, and the loopback
// connection to the team tool server.
//
//   auto env = read_team_mcp_env("mcp-bridge");          // or its CliBoundaryError
//   FdReader in(STDIN_FILENO);                           // used inside kalvex::blocking only
//   auto socket = co_await connect_team_tool_server(env->port, "mcp-bridge");
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "kalvexcore/failure.hpp"

namespace kalvex::app::mcp_helper {

// TEAM_MCP_PORT, TEAM_MCP_TOKEN and TEAM_AGENT_SLOT_ID, read in this order;
// token and slot id unchanged (an empty value passes).
struct TeamMcpEnv {
  std::uint16_t port = 0;
  std::string token;  // a secret of the team session: never printed
  std::string slot_id;
};

// The first variable unset or not UTF-8 fails with MCP_ENV_MISSING (field
// env); only when all three are there is the port parsed (MCP_ENV_INVALID_PORT).
std::expected<TeamMcpEnv, CliBoundaryError> read_team_mcp_env(std::string_view subcommand);

// Blocking, buffered reads of one descriptor. Not thread-safe: one caller at
// a time, on the blocking pool.
class FdReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}

  enum class LineStatus : std::uint8_t {
    line,      // `out` holds a line with its line feed
    end,       // the input ended; `out` holds what came before the end (maybe nothing)
    too_long,  // more than `limit` bytes without a line feed
    error,     // a read failed
  };
  // The next line up to and including its line feed, at most `limit` bytes.
  LineStatus read_line(std::string& out, std::size_t limit = SIZE_MAX);
  // Exactly `n` bytes appended to `out`; false when the input ended first or
  // a read failed.
  bool read_exact(std::size_t n, std::string& out);

 private:
  bool fill();  // false at the end of input or on an error (error_ set)

  int fd_;
  std::string buffer_;
  std::size_t pos_ = 0;
  bool error_ = false;
};

// Writes the whole text to standard output under the standard-output lock,
// on the blocking pool (a reader that stops reading must not hold an I/O
// thread). False when the write failed.
boost::asio::awaitable<bool> write_stdout(std::string text);
// The same for one line on standard error.
boost::asio::awaitable<void> write_stderr(std::string text);

// A connection to 127.0.0.1 at `port` with no-delay on (a failure to set it
// is ignored), or MCP_TCP_CONNECT_FAILED with the fields host and port.
boost::asio::awaitable<std::expected<boost::asio::ip::tcp::socket, CliBoundaryError>> connect_team_tool_server(
    std::uint16_t port, std::string_view subcommand);

CliBoundaryError tcp_connect_error(std::uint16_t port, std::string_view subcommand);

}  // namespace kalvex::app::mcp_helper

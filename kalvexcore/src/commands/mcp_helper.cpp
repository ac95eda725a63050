#include "kalvexcore/mcp_helper.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore/port_policy.hpp"
#include "kalvexcore/stdout.hpp"

namespace kalvex::app::mcp_helper {

namespace asio = boost::asio;

std::expected<TeamMcpEnv, CliBoundaryError> read_team_mcp_env(std::string_view subcommand) {
  const char* names[] = {"TEAM_MCP_PORT", "TEAM_MCP_TOKEN", "TEAM_AGENT_SLOT_ID"};
  std::string values[3];
  for (std::size_t i = 0; i < 3; ++i) {
    const char* raw = std::getenv(names[i]);
    if (raw == nullptr || !text::is_utf8(raw)) {
      return std::unexpected(CliBoundaryError(CliErrorKind::mcp_env_missing, std::string(subcommand),
                                              "missing required environment variable")
                                 .with_field("env", names[i]));
    }
    values[i] = raw;
  }
  auto port = parse_required_port(subcommand, "TEAM_MCP_PORT", values[0]);
  if (!port) return std::unexpected(std::move(port.error()));
  return TeamMcpEnv{*port, std::move(values[1]), std::move(values[2])};
}

// ---------------------------------------------------------------- reading

bool FdReader::fill() {
  if (pos_ > 0) {
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    error_ = true;
    return false;
  }
}

FdReader::LineStatus FdReader::read_line(std::string& out, std::size_t limit) {
  out.clear();
  std::size_t scanned = 0;  // bytes of the buffer after pos_ known to hold no line feed
  for (;;) {
    const std::size_t available = buffer_.size() - pos_;
    const std::size_t window = std::min(available, limit);
    const void* found = window > scanned ? std::memchr(buffer_.data() + pos_ + scanned, '\n', window - scanned) : nullptr;
    if (found != nullptr) {
      const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(found) - buffer_.data()) + 1;
      out.assign(buffer_, pos_, end - pos_);
      pos_ = end;
      return LineStatus::line;
    }
    scanned = window;
    if (available >= limit) return LineStatus::too_long;
    if (!fill()) {
      out.assign(buffer_, pos_, std::string::npos);
      pos_ = buffer_.size();
      return error_ ? LineStatus::error : LineStatus::end;
    }
  }
}

bool FdReader::read_exact(std::size_t n, std::string& out) {
  const std::size_t buffered = std::min(n, buffer_.size() - pos_);
  out.append(buffer_, pos_, buffered);
  pos_ += buffered;
  std::size_t left = n - buffered;
  if (left == 0) return true;
  // A large body goes straight into its place rather than through the buffer.
  const std::size_t start = out.size();
  out.resize(start + left);
  std::size_t at = start;
  while (left > 0) {
    const ssize_t got = ::read(fd_, out.data() + at, left);
    if (got > 0) {
      at += static_cast<std::size_t>(got);
      left -= static_cast<std::size_t>(got);
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      out.resize(at);
      if (got < 0) error_ = true;
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------- writing

asio::awaitable<bool> write_stdout(std::string text) {
  auto write = [text = std::move(text)] {
    std::lock_guard lock(stdout_mutex());
    return write_all(STDOUT_FILENO, text);
  };
  co_return co_await kalvex::blocking(std::move(write));
}

asio::awaitable<void> write_stderr(std::string text) {
  auto write = [text = std::move(text)] { (void)write_all(STDERR_FILENO, text); };
  co_await kalvex::blocking(std::move(write));
}

// ---------------------------------------------------------------- connecting

CliBoundaryError tcp_connect_error(std::uint16_t port, std::string_view subcommand) {
  return CliBoundaryError(CliErrorKind::mcp_tcp_connect_failed, std::string(subcommand),
                          "failed to connect to local MCP TCP listener")
      .with_field("host", "127.0.0.1")
      .with_field("port", std::to_string(port));
}

asio::awaitable<std::expected<asio::ip::tcp::socket, CliBoundaryError>> connect_team_tool_server(
    std::uint16_t port, std::string_view subcommand) {
  const std::string name(subcommand);  // the caller's text may not outlive the wait
  const auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  const asio::ip::tcp::endpoint target(asio::ip::make_address_v4("127.0.0.1"), port);
  auto [ec] = co_await socket.async_connect(target, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(tcp_connect_error(port, name));
  boost::system::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  co_return std::move(socket);
}

}  // namespace kalvex::app::mcp_helper

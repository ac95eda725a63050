// The stdio-to-TCP relay of `mcp-bridge`.
#include "kalvexcore/cmd_mcp_bridge.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>
#include <mutex>

#include <exception>
#include <memory>
#include <utility>

#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/oneshot.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-team/mcp/protocol.hpp"
#include "kalvexcore/port_policy.hpp"
#include "kalvexcore/stdout.hpp"

namespace kalvex::app::cmd_mcp_bridge {
namespace {

namespace asio = boost::asio;
using Outcome = std::expected<void, CliBoundaryError>;
using mcp_helper::FdReader;

CliBoundaryError bridge_error(CliErrorKind kind, std::string_view message) {
  return CliBoundaryError(kind, std::string(kSubcommand), std::string(message));
}

CliBoundaryError frame_invalid() { return bridge_error(CliErrorKind::mcp_stdin_frame_invalid, "invalid MCP stdio frame"); }
CliBoundaryError stdin_read_failed() {
  return bridge_error(CliErrorKind::mcp_stdin_read_failed, "failed to read MCP stdio frame from stdin");
}

// An unsigned decimal number with at most one leading "+"; nothing else.
std::optional<std::size_t> parse_content_length(std::string_view digits) {
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::size_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::size_t>(c - '0');
    if (value > (SIZE_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Each direction is one blocking loop on the blocking pool, straight from
// descriptor to descriptor: a message then wakes one thread per hop instead of
// travelling between the pool and the I/O threads (measured: a quarter of the
// direct round-trip rate that way, against most of it like this). The socket
// is taken out of the I/O object and made blocking; its two directions are
// used from the two loops, which the kernel allows.
struct StdinSide {
  FdReader reader{STDIN_FILENO};
  int socket = -1;
  std::string token;
  std::string slot_id;
};

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;  // an error, or a write that took nothing
    }
  }
  return true;
}

enum class Received : std::uint8_t { all, ended, failed };

// What the server sent and the relay has not passed on yet. A receive takes
// whatever the socket holds, so a frame (length and body) usually arrives in
// one system call, and frames that come together are cut from one buffer.
class ReceivedBytes {
 public:
  explicit ReceivedBytes(int fd) : fd_(fd), buffer_(kChunk) {}

  // At least n bytes from data(); `ended` when the peer closed (or reset) first.
  Received hold(std::size_t n) {
    if (end_ - begin_ >= n) return Received::all;
    if (buffer_.size() - begin_ < n) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
      if (buffer_.size() < n) buffer_.resize(n);
    }
    while (end_ - begin_ < n) {
      const ssize_t got = ::recv(fd_, buffer_.data() + end_, buffer_.size() - end_, 0);
      if (got > 0) {
        end_ += static_cast<std::size_t>(got);
      } else if (got == 0) {
        return Received::ended;
      } else if (errno != EINTR) {
        return errno == ECONNRESET ? Received::ended : Received::failed;
      }
    }
    return Received::all;
  }
  const char* data() const { return buffer_.data() + begin_; }
  void consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }

 private:
  static constexpr std::size_t kChunk = 65536;
  int fd_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

Outcome relay_stdin_to_tcp(StdinSide& side) {
  for (;;) {
    auto message = read_mcp_stdio_message(side.reader);
    if (!message) return std::unexpected(std::move(message.error()));
    if (!*message) return Outcome{};
    auto value = kalvex::from_json_text<json>(**message);
    if (!value) return std::unexpected(bridge_error(CliErrorKind::mcp_stdin_json_invalid, "stdin MCP frame body is not valid JSON"));
    if (value->is_object()) {
      const auto method = value->find("method");
      if (method != value->end() && method->is_string() && method->get_ref<const std::string&>() == "initialize") {
        inject_auth(*value, side.token, side.slot_id);
      }
    }
    // Objects hold their members in byte order, so the text goes out sorted.
    if (!send_all(side.socket, kalvexcore_team::mcp::encode_frame(kalvex::dump_json(*value)))) {
      return std::unexpected(bridge_error(CliErrorKind::mcp_tcp_write_failed, "failed to write MCP frame to TCP listener"));
    }
  }
}

Outcome relay_tcp_to_stdout(int socket) {
  const auto read_failed = [] {
    return std::unexpected(bridge_error(CliErrorKind::mcp_tcp_read_failed, "failed to read MCP frame from TCP listener"));
  };
  ReceivedBytes in(socket);
  std::string frame;
  for (;;) {
    // The server ending the connection, even inside a frame, ends the run cleanly.
    const Received head = in.hold(4);
    if (head == Received::ended) return Outcome{};
    if (head == Received::failed) return read_failed();
    const auto* prefix = reinterpret_cast<const unsigned char*>(in.data());
    const std::uint32_t length = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                                 (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
    if (length > kalvexcore_team::mcp::kMaxFrameBytes) return read_failed();
    const Received body = in.hold(4 + std::size_t{length});
    if (body == Received::ended) return Outcome{};
    if (body == Received::failed) return read_failed();
    frame = "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    frame.append(in.data() + 4, length);
    in.consume(4 + std::size_t{length});
    bool written = false;
    {
      std::lock_guard lock(stdout_mutex());
      written = write_all(STDOUT_FILENO, frame);
    }
    if (!written) {
      return std::unexpected(bridge_error(CliErrorKind::mcp_stdout_write_failed, "failed to write MCP stdio frame to stdout"));
    }
  }
}

}  // namespace

std::expected<BridgeEnv, CliBoundaryError> bridge_env_from_env() { return mcp_helper::read_team_mcp_env(kSubcommand); }

std::expected<std::optional<std::string>, CliBoundaryError> read_mcp_stdio_message(FdReader& in) {
  std::optional<std::size_t> length;
  std::size_t header_bytes = 0;
  std::size_t header_lines = 0;
  std::string line;
  for (;;) {
    switch (in.read_line(line, kMaxHeaderLineBytes)) {
      case FdReader::LineStatus::too_long:
        return std::unexpected(frame_invalid());
      case FdReader::LineStatus::error:
        return std::unexpected(stdin_read_failed());
      case FdReader::LineStatus::end:
        if (line.empty()) {
          if (header_bytes == 0) return std::nullopt;
          return std::unexpected(frame_invalid());
        }
        break;  // the last line of the input, without its line feed
      case FdReader::LineStatus::line:
        break;
    }
    header_bytes += line.size();
    if (header_bytes > kMaxHeaderBytes || !text::is_utf8(line)) return std::unexpected(frame_invalid());
    const std::string_view trimmed = text::trim(line);
    if (trimmed.empty()) break;
    if (++header_lines > kMaxHeaderLines) return std::unexpected(frame_invalid());
    constexpr std::string_view kName = "Content-Length:";
    if (trimmed.size() >= kName.size() && trimmed.starts_with(kName)) {
      length = parse_content_length(text::trim(trimmed.substr(kName.size())));
      if (!length) return std::unexpected(frame_invalid());
    }
  }
  if (!length) return std::unexpected(frame_invalid());
  if (*length > kMaxBodyBytes) {
    return std::unexpected(bridge_error(CliErrorKind::mcp_frame_too_large, "MCP stdio frame exceeds configured size limit")
                               .with_field("limitBytes", std::to_string(kMaxBodyBytes)));
  }
  std::string body;
  if (!in.read_exact(*length, body)) return std::unexpected(stdin_read_failed());
  return body;
}

void inject_auth(json& message, std::string_view token, std::string_view slot_id) {
  if (!message.is_object()) return;
  auto params = message.find("params");
  if (params == message.end()) params = message.emplace("params", json::object()).first;
  if (!params->is_object()) return;
  (*params)["auth_token"] = std::string(token);
  (*params)["slot_id"] = std::string(slot_id);
}

std::string stdio_frame(std::string_view body) {
  std::string out = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out.append(body);
  return out;
}

asio::awaitable<std::expected<void, CliBoundaryError>> run() {
  auto env = bridge_env_from_env();
  if (!env) co_return std::unexpected(std::move(env.error()));
  auto connected = co_await mcp_helper::connect_team_tool_server(env->port, kSubcommand);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  auto& socket = *connected;
  // After the connection, so that with nothing listening the failure names the connection.
  if (::isatty(STDIN_FILENO) == 1) {
    co_return std::unexpected(bridge_error(CliErrorKind::mcp_stdin_tty, "stdin must be provided by an MCP-capable agent CLI"));
  }
  // Owned by the two loops from here until the process ends (the one still
  // blocked when the other decides is abandoned with it).
  boost::system::error_code released;
  const int fd = socket.release(released);
  if (released || fd < 0) {
    co_return std::unexpected(bridge_error(CliErrorKind::mcp_tcp_read_failed, "failed to read MCP frame from TCP listener"));
  }
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

  auto side = std::make_shared<StdinSide>();
  side->socket = fd;
  side->token = std::move(env->token);
  side->slot_id = std::move(env->slot_id);

  // The first outcome decides; the later one finds the slot taken and is dropped.
  auto [tx, rx] = kalvex::OneShot<Outcome>::make();
  auto first = std::make_shared<kalvex::OneShot<Outcome>::Sender>(std::move(tx));
  const auto report = [first](std::exception_ptr failed, Outcome outcome) {
    if (failed) outcome = std::unexpected(bridge_error(CliErrorKind::mcp_task_join_panic, "MCP bridge worker task failed"));
    (void)first->send(std::move(outcome));
  };
  const auto executor = co_await asio::this_coro::executor;
  auto inbound = [side] { return relay_stdin_to_tcp(*side); };
  auto outbound = [fd] { return relay_tcp_to_stdout(fd); };
  asio::co_spawn(executor, kalvex::blocking(std::move(inbound)), report);
  asio::co_spawn(executor, kalvex::blocking(std::move(outbound)), report);
  first.reset();

  auto outcome = co_await rx.async_recv();
  if (!outcome) {
    co_return std::unexpected(bridge_error(CliErrorKind::mcp_task_join_panic, "MCP bridge worker task failed"));
  }
  co_return std::move(*outcome);
}

}  // namespace kalvex::app::cmd_mcp_bridge

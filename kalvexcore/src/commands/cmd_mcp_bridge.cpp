// The stdio-to-TCP relay of `mcp-bridge`.
#include "kalvexcore/cmd_mcp_bridge.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <unistd.h>

#include <exception>
#include <memory>
#include <utility>

#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/oneshot.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-team/mcp/protocol.hpp"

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

// The relay task's state, shared by nobody: each task owns its own.
struct StdinSide {
  FdReader reader{STDIN_FILENO};
  std::string token;
  std::string slot_id;
};

asio::awaitable<Outcome> forward_stdin_to_tcp(std::shared_ptr<StdinSide> side,
                                               std::shared_ptr<asio::ip::tcp::socket> socket) {
  for (;;) {
    auto read = [side] { return read_mcp_stdio_message(side->reader); };
    auto message = co_await kalvex::blocking(std::move(read));
    if (!message) co_return std::unexpected(std::move(message.error()));
    if (!*message) co_return Outcome{};
    auto value = kalvex::from_json_text<json>(**message);
    if (!value) {
      co_return std::unexpected(bridge_error(CliErrorKind::mcp_stdin_json_invalid, "stdin MCP frame body is not valid JSON"));
    }
    if (value->is_object()) {
      const auto method = value->find("method");
      if (method != value->end() && method->is_string() && method->get_ref<const std::string&>() == "initialize") {
        inject_auth(*value, side->token, side->slot_id);
      }
    }
    // Objects hold their members in byte order, so the text goes out sorted.
    const std::string encoded = kalvex::dump_json(*value);
    auto written = co_await kalvexcore_team::mcp::write_frame(*socket, encoded);
    if (!written) {
      co_return std::unexpected(bridge_error(CliErrorKind::mcp_tcp_write_failed, "failed to write MCP frame to TCP listener"));
    }
  }
}

asio::awaitable<Outcome> forward_tcp_to_stdout(std::shared_ptr<asio::ip::tcp::socket> socket) {
  using Kind = kalvexcore_team::mcp::FrameError::Kind;
  for (;;) {
    auto frame = co_await kalvexcore_team::mcp::read_frame(*socket);
    if (!frame) {
      // The server ending the connection, even inside a frame, ends the run cleanly.
      if (frame.error().kind == Kind::UnexpectedEof) co_return Outcome{};
      co_return std::unexpected(bridge_error(CliErrorKind::mcp_tcp_read_failed, "failed to read MCP frame from TCP listener"));
    }
    const bool written = co_await mcp_helper::write_stdout(stdio_frame(*frame));
    if (!written) {
      co_return std::unexpected(
          bridge_error(CliErrorKind::mcp_stdout_write_failed, "failed to write MCP stdio frame to stdout"));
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
  auto socket = std::make_shared<asio::ip::tcp::socket>(std::move(*connected));
  // After the connection, so that with nothing listening the failure names the connection.
  if (::isatty(STDIN_FILENO) == 1) {
    co_return std::unexpected(bridge_error(CliErrorKind::mcp_stdin_tty, "stdin must be provided by an MCP-capable agent CLI"));
  }

  auto side = std::make_shared<StdinSide>();
  side->token = std::move(env->token);
  side->slot_id = std::move(env->slot_id);

  // The first outcome decides; the later one finds the slot taken and is dropped.
  auto [tx, rx] = kalvex::OneShot<Outcome>::make();
  auto first = std::make_shared<kalvex::OneShot<Outcome>::Sender>(std::move(tx));
  const auto report = [first](std::exception_ptr failed, Outcome outcome) {
    if (failed) outcome = std::unexpected(bridge_error(CliErrorKind::mcp_task_join_panic, "MCP bridge worker task failed"));
    (void)first->send(std::move(outcome));
  };
  // Both directions on one strand: the socket then never sees its reads and
  // writes started from two threads at once.
  const auto executor = co_await asio::this_coro::executor;
  const auto strand = asio::make_strand(executor);
  asio::co_spawn(strand, forward_stdin_to_tcp(side, socket), report);
  asio::co_spawn(strand, forward_tcp_to_stdout(socket), report);
  first.reset();

  auto outcome = co_await rx.async_recv();
  if (!outcome) {
    co_return std::unexpected(bridge_error(CliErrorKind::mcp_task_join_panic, "MCP bridge worker task failed"));
  }
  co_return std::move(*outcome);
}

}  // namespace kalvex::app::cmd_mcp_bridge

#pragma once
// How the engine's MCP client reaches one server, whatever carries the
// messages (a child's standard streams, an SSE stream with POSTed messages,
// streamable HTTP), and the client's one error type.
//
//   auto answer = co_await transport->request(JsonRpcRequest::make(2, "tools/list"));
//   if (!answer) log(answer.error().display());   // "Transport error: ..."
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

#include "kalvex-mcp/protocol.hpp"

namespace kalvex_mcp {

class McpError {
 public:
  enum class Kind { Transport, JsonRpc, ServerNotFound, ToolNotFound, InitializationFailed, Io };

  static McpError transport(std::string message) { return {Kind::Transport, std::move(message)}; }
  static McpError json_rpc(std::int64_t code, std::string message) {
    McpError e{Kind::JsonRpc, std::move(message)};
    e.code_ = code;
    return e;
  }
  static McpError server_not_found(std::string server) { return {Kind::ServerNotFound, std::move(server)}; }
  static McpError tool_not_found(std::string server, std::string tool) {
    McpError e{Kind::ToolNotFound, std::move(server)};
    e.tool_ = std::move(tool);
    return e;
  }
  static McpError initialization_failed(std::string message) {
    return {Kind::InitializationFailed, std::move(message)};
  }
  static McpError io(std::error_code ec) { return {Kind::Io, ec.message()}; }

  Kind kind() const { return kind_; }
  // The message text; the server name for ServerNotFound and ToolNotFound.
  const std::string& message() const { return message_; }
  std::int64_t code() const { return code_; }
  const std::string& tool() const { return tool_; }
  // "Transport error: ...", "JSON-RPC error -32601: Method not found", ...
  std::string display() const;

 private:
  McpError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
  std::int64_t code_ = 0;
  std::string tool_;
};

template <class T>
using McpResult = std::expected<T, McpError>;

// The transports hand answers carrying an "error" member over as JsonRpc
// errors, so callers never see one. Operations may run from several tasks at
// once; each transport does its own locking.
class McpTransport {
 public:
  virtual ~McpTransport() = default;
  // The answer whose id is the request's; messages the server starts are
  // skipped.
  virtual boost::asio::awaitable<McpResult<JsonRpcResponse>> request(JsonRpcRequest message) = 0;
  virtual boost::asio::awaitable<McpResult<void>> notify(JsonRpcRequest message) = 0;
  virtual boost::asio::awaitable<McpResult<void>> close() = 0;
};

// An answer with an "error" member becomes the JsonRpc error.
McpResult<JsonRpcResponse> error_answer_to_error(JsonRpcResponse answer);

}  // namespace kalvex_mcp

#include "kalvex-mcp/transport.hpp"

namespace kalvex_mcp {

std::string McpError::display() const {
  switch (kind_) {
    case Kind::Transport:
      return "Transport error: " + message_;
    case Kind::JsonRpc:
      return "JSON-RPC error " + std::to_string(code_) + ": " + message_;
    case Kind::ServerNotFound:
      return "Server not found: " + message_;
    case Kind::ToolNotFound:
      return "Tool not found: " + message_ + "/" + tool_;
    case Kind::InitializationFailed:
      return "Initialization failed: " + message_;
    case Kind::Io:
      return "IO error: " + message_;
  }
  return message_;
}

McpResult<JsonRpcResponse> error_answer_to_error(JsonRpcResponse answer) {
  if (answer.error) return std::unexpected(McpError::json_rpc(answer.error->code, std::move(answer.error->message)));
  return answer;
}

}  // namespace kalvex_mcp

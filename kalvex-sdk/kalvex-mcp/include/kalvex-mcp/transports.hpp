#pragma once
// The three ways the engine reaches an MCP server.
//
// Every transport answers a request with the message whose id is the
// request's and that is not a message the server started: a server may send
// notifications (a tools list change, a log line) or requests of its own
// before its answer, and those are skipped, never taken as the answer.
#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kalvex-mcp/transport.hpp"
#include "kalvexcore-runtime/async_http.hpp"

namespace kalvex_mcp {

using HeaderList = kalvexcore_runtime::http_client::HeaderList;

// A server started as a child process (a group of its own, killed with its
// descendants when the transport goes), messages as JSON lines on its
// standard streams; its standard error is the engine's.
class StdioTransport final : public McpTransport {
 public:
  // Errors: "Failed to spawn '{}': {}", "Failed to capture child stdin|stdout".
  static McpResult<std::shared_ptr<StdioTransport>> spawn(const boost::asio::any_io_executor& ex,
                                                          const std::string& command,
                                                          const std::vector<std::string>& args,
                                                          const std::map<std::string, std::string>& env);
  ~StdioTransport() override;

  boost::asio::awaitable<McpResult<JsonRpcResponse>> request(JsonRpcRequest message) override;
  boost::asio::awaitable<McpResult<void>> notify(JsonRpcRequest message) override;
  // Kills the server and waits for it; always succeeds.
  boost::asio::awaitable<McpResult<void>> close() override;

  struct State;

 private:
  explicit StdioTransport(std::unique_ptr<State> st);
  boost::asio::awaitable<McpResult<void>> send(const JsonRpcRequest& message);
  std::unique_ptr<State> st_;
};

// MCP over SSE: one long GET whose "endpoint" event names the URL messages
// are POSTed to; answers arrive as events and go to the waiter of their id.
// The stream's reader ends with the transport (or `close`); when the stream
// ends, every waiting request fails with "Response channel closed
// unexpectedly".
class SseTransport final : public McpTransport {
 public:
  static boost::asio::awaitable<McpResult<std::shared_ptr<SseTransport>>> connect(std::string url, HeaderList headers);
  ~SseTransport() override;

  boost::asio::awaitable<McpResult<JsonRpcResponse>> request(JsonRpcRequest message) override;
  boost::asio::awaitable<McpResult<void>> notify(JsonRpcRequest message) override;
  boost::asio::awaitable<McpResult<void>> close() override;

  const std::string& message_url() const;

  struct State;

 private:
  explicit SseTransport(std::shared_ptr<State> st);
  std::shared_ptr<State> st_;
};

// MCP over streamable HTTP: every message is POSTed to one URL; an answer is
// the JSON body or an event of the response's event stream. The session id a
// server hands out is sent with every later message.
class StreamableHttpTransport final : public McpTransport {
 public:
  StreamableHttpTransport(std::string url, HeaderList headers);
  ~StreamableHttpTransport() override;

  boost::asio::awaitable<McpResult<JsonRpcResponse>> request(JsonRpcRequest message) override;
  boost::asio::awaitable<McpResult<void>> notify(JsonRpcRequest message) override;
  // Sends nothing; the session stays.
  boost::asio::awaitable<McpResult<void>> close() override;

  std::optional<std::string> session_id() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

// One event block: its "event:" name (last one wins, trimmed) and its
// "data:" lines (trimmed) joined by "\n".
struct SseEvent {
  std::string event;
  std::string data;
};
SseEvent parse_sse_event(std::string_view block);

// "scheme://authority" of a URL (the whole text without "://" or without a
// "/" after the authority).
std::string extract_base_url(std::string_view url);

// The first message of an event stream received so far whose id is
// `want_id` and that the server did not start; none yet.
std::optional<JsonRpcResponse> extract_jsonrpc_from_sse_buffer(std::string_view buffer, std::uint64_t want_id);

// Reason phrase of an HTTP status: "404 Not Found".
std::string status_text(int status);

// Decodes a byte stream that arrives in parts: a character split between two
// parts is decoded whole; invalid bytes become U+FFFD.
class StreamingUtf8 {
 public:
  std::string feed(std::string_view bytes);
  std::string finish();

 private:
  std::string carry_;
};

}  // namespace kalvex_mcp

#pragma once
// The wire of the team tool server, shared with the member-side bridge
// commands: frames of a 4-byte big-endian length followed by that many bytes
// of one JSON document (at most 10485760), and the JSON-RPC records they
// carry. The functions keep no state; the caller holds the stream and
// alternates reads and writes on it.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kalvexcore-common/record.hpp"

namespace kalvexcore_team::mcp {

inline constexpr std::uint32_t kMaxFrameBytes = 10485760;

struct FrameError {
  enum class Kind : std::uint8_t {
    UnexpectedEof,  // the stream ended before or inside a frame: the peer closed
    InvalidData,    // "frame too large (>10MB)"
    Other,          // a payload that is no request, a response that cannot be written
    Io,             // any other transport failure
  };
  Kind kind = Kind::Other;
  std::string message;
};

// A request as the server reads it: from an object, or from an array of the
// four values in this order. The id is an unsigned integer or absent; any
// other id makes the whole request unreadable.
struct JsonRpcRequest {
  std::string jsonrpc;  // read, never compared
  std::optional<std::uint64_t> id;
  std::string method;
  std::optional<kalvex::json> params;  // absent or null: none
  friend bool operator==(const JsonRpcRequest&, const JsonRpcRequest&) = default;
};
KALVEX_RECORD(JsonRpcRequest);

struct JsonRpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<kalvex::json> data;  // never set by the tool server
  friend bool operator==(const JsonRpcError&, const JsonRpcError&) = default;
};
KALVEX_RECORD(JsonRpcError);

// Written jsonrpc, id (null when absent), then result or error.
struct JsonRpcResponse {
  std::string jsonrpc = "2.0";
  std::optional<std::uint64_t> id;
  std::optional<kalvex::json> result;
  std::optional<JsonRpcError> error;

  static JsonRpcResponse success(std::optional<std::uint64_t> id, kalvex::json result);
  static JsonRpcResponse failure(std::optional<std::uint64_t> id, std::int64_t code, std::string message);
  friend bool operator==(const JsonRpcResponse&, const JsonRpcResponse&) = default;
};
KALVEX_RECORD(JsonRpcResponse);

// The four bytes of the length and the payload, as one buffer.
std::string encode_frame(std::string_view payload);

// One JSON document holding a request, nothing but white space around it; a
// key given twice in the request fails, inside "params" the last one counts.
std::expected<JsonRpcRequest, kalvex::JsonReadError> parse_request(std::string_view payload);

// The payload of the next frame (empty for a zero length, without a read).
boost::asio::awaitable<std::expected<std::string, FrameError>> read_frame(boost::asio::ip::tcp::socket& stream);
// One frame; the writer does not check the limit.
boost::asio::awaitable<std::expected<void, FrameError>> write_frame(boost::asio::ip::tcp::socket& stream,
                                                                    std::string_view payload);
// read_frame, then parse_request; a payload that is no request is Other
// with the reader's message.
boost::asio::awaitable<std::expected<JsonRpcRequest, FrameError>> read_request(boost::asio::ip::tcp::socket& stream);
// The response as compact JSON in one frame.
boost::asio::awaitable<std::expected<void, FrameError>> write_response(boost::asio::ip::tcp::socket& stream,
                                                                       const JsonRpcResponse& response);

}  // namespace kalvexcore_team::mcp

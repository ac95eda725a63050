#include "kalvexcore-team/mcp/protocol.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>

#include "kalvexcore-common/record_sequence.hpp"

namespace kalvexcore_team::mcp {

namespace asio = boost::asio;
using kalvex::json;

KALVEX_RECORD_FIELDS(JsonRpcRequest) {
  f.field(&R::jsonrpc, "jsonrpc");
  f.field(&R::id, "id");
  f.field(&R::method, "method");
  // Tool arguments are any JSON: a key repeated in them keeps its last value.
  f.field(&R::params, "params").last_key_wins();
}

KALVEX_RECORD_FIELDS(JsonRpcError) {
  f.field(&R::code, "code");
  f.field(&R::message, "message");
  f.field(&R::data, "data");
}

KALVEX_RECORD_FIELDS(JsonRpcResponse) {
  f.field(&R::jsonrpc, "jsonrpc");
  f.field(&R::id, "id").null_when_absent();
  f.field(&R::result, "result");
  f.field(&R::error, "error");
}

JsonRpcResponse JsonRpcResponse::success(std::optional<std::uint64_t> id, json result) {
  JsonRpcResponse r;
  r.id = id;
  r.result = std::move(result);
  return r;
}

JsonRpcResponse JsonRpcResponse::failure(std::optional<std::uint64_t> id, std::int64_t code, std::string message) {
  JsonRpcResponse r;
  r.id = id;
  r.error = JsonRpcError{code, std::move(message), std::nullopt};
  return r;
}

namespace {

FrameError frame_error(FrameError::Kind kind, std::string message) { return FrameError{kind, std::move(message)}; }

FrameError from_io(const boost::system::error_code& ec) {
  if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe) {
    return frame_error(FrameError::Kind::UnexpectedEof, "unexpected end of stream");
  }
  return frame_error(FrameError::Kind::Io, ec.message());
}

}  // namespace

std::string encode_frame(std::string_view payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string out;
  out.reserve(4 + payload.size());
  out += static_cast<char>((n >> 24) & 0xff);
  out += static_cast<char>((n >> 16) & 0xff);
  out += static_cast<char>((n >> 8) & 0xff);
  out += static_cast<char>(n & 0xff);
  out.append(payload);
  return out;
}

std::expected<JsonRpcRequest, kalvex::JsonReadError> parse_request(std::string_view payload) {
  auto request = kalvex::from_json_text_object_or_sequence<JsonRpcRequest>(payload);
  if (!request) return request;
  // The positional form gives all four values (null for a missing id or params).
  const auto first = payload.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || payload[first] != '[') return request;
  auto value = kalvex::from_json_text<json>(payload);
  if (value && value->is_array() && value->size() != 4) {
    kalvex::JsonReadError e;
    e.kind = kalvex::JsonReadError::Kind::InvalidValue;
    e.message = "invalid length " + std::to_string(value->size()) + ", expected struct JsonRpcRequest with 4 elements";
    return std::unexpected(std::move(e));
  }
  return request;
}

asio::awaitable<std::expected<std::string, FrameError>> read_frame(asio::ip::tcp::socket& stream) {
  std::array<unsigned char, 4> prefix{};
  auto [ec, n] = co_await asio::async_read(stream, asio::buffer(prefix), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(from_io(ec));
  const std::uint32_t length = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                               (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
  if (length > kMaxFrameBytes) {
    co_return std::unexpected(frame_error(FrameError::Kind::InvalidData, "frame too large (>10MB)"));
  }
  std::string payload(length, '\0');
  if (length == 0) co_return payload;
  auto [rec, got] = co_await asio::async_read(stream, asio::buffer(payload), asio::as_tuple(asio::use_awaitable));
  if (rec) co_return std::unexpected(from_io(rec));
  co_return payload;
}

asio::awaitable<std::expected<void, FrameError>> write_frame(asio::ip::tcp::socket& stream, std::string_view payload) {
  const std::string frame = encode_frame(payload);
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(frame_error(FrameError::Kind::Io, ec.message()));
  co_return std::expected<void, FrameError>{};
}

asio::awaitable<std::expected<JsonRpcRequest, FrameError>> read_request(asio::ip::tcp::socket& stream) {
  auto payload = co_await read_frame(stream);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  auto request = parse_request(*payload);
  if (!request) co_return std::unexpected(frame_error(FrameError::Kind::Other, request.error().message));
  co_return std::move(*request);
}

asio::awaitable<std::expected<void, FrameError>> write_response(asio::ip::tcp::socket& stream,
                                                                const JsonRpcResponse& response) {
  std::string body;
  body.reserve(128);
  kalvex::append_json_text(response, body);
  co_return co_await write_frame(stream, body);
}

}  // namespace kalvexcore_team::mcp

#pragma once
// Framed messages on a stream connection: a little-endian signed 32-bit
// body length, then the body, the JSON envelope of msg.hpp.
//
//   co_await write_msg(*stream, Auth{id, id}, kIoTimeout);
//   auto reply = co_await read_msg(*stream, kIoTimeout);           // a new record of the named type
//   Message resp = AuthResp{}; co_await read_msg_into(*stream, resp, kIoTimeout);  // whatever "Type" says
//
// A time limit of zero or less sets no deadline; a positive one sets the
// connection's read (or write) deadline to now plus the limit, and that
// deadline stays set after the call. A read takes exactly 4 + N bytes from
// the connection, never more: bytes after a frame belong to whoever reads
// next (the piped connection after a StartProxy).
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "relaylink/proxy/conn.hpp"
#include "relaylink/proxy/error.hpp"
#include "relaylink/proxy/msg.hpp"

namespace relaylink::proxy {

// `ioTimeout`: the limit every caller in the tunnel passes.
inline constexpr std::chrono::milliseconds kIoTimeout{std::chrono::seconds(60)};

// The largest body accepted. The prefix would allow 2147483647 bytes; no
// message of the tunnel comes near 16 MiB, and a larger announced length is
// refused before anything is allocated.
inline constexpr std::int32_t kMaxFrameBody = 16 * 1024 * 1024;

// The body bytes of `message` (compact JSON, fields in declaration order).
std::string pack(const Message& message);

// Decodes a body: a new record of the type the envelope names
// ("unsupported message type %s" for a name outside the table).
Result<Message> unpack(std::string_view body);
// Decodes the payload into `record`, whatever type the envelope names;
// members absent from the payload keep their values.
Result<void> unpack_into(std::string_view body, Message& record);

boost::asio::awaitable<Result<void>> write_msg(Conn& conn, const Message& message, std::chrono::milliseconds limit);
boost::asio::awaitable<Result<Message>> read_msg(Conn& conn, std::chrono::milliseconds limit);
boost::asio::awaitable<Result<void>> read_msg_into(Conn& conn, Message& record, std::chrono::milliseconds limit);

// One frame's body, with no deadline handling.
boost::asio::awaitable<Result<std::string>> read_msg_shared(Conn& conn);

}  // namespace relaylink::proxy

#pragma once
// `mcp-bridge`: an agent CLI that speaks MCP to a child over its standard
// streams, framed by Content-Length headers, reaches its team's tool server
// (4-byte big-endian length frames on loopback TCP) through this relay. One
// TCP connection for the whole run; the agent's own "initialize" request gets
// the member's token and slot id, everything else passes through unchanged
// (messages to the server re-encoded compactly with sorted keys, frames from
// the server copied byte for byte). The first direction that ends decides the
// outcome; the other is abandoned with the process. Prints nothing on
// success, logs nothing.
//
//   auto ran = co_await cmd_mcp_bridge::run();   // or its CliBoundaryError
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kalvexcore-common/json.hpp"
#include "kalvexcore/failure.hpp"
#include "kalvexcore/mcp_helper.hpp"

namespace kalvex::app::cmd_mcp_bridge {

inline constexpr std::string_view kSubcommand = "mcp-bridge";
inline constexpr std::size_t kMaxBodyBytes = 10485760;
inline constexpr std::size_t kMaxHeaderLineBytes = 8192;
inline constexpr std::size_t kMaxHeaderBytes = 16384;
inline constexpr std::size_t kMaxHeaderLines = 64;

using BridgeEnv = mcp_helper::TeamMcpEnv;
std::expected<BridgeEnv, CliBoundaryError> bridge_env_from_env();

// The body of the next Content-Length frame, or none at the clean end of the
// input (nothing of a next frame read). Blocking: call on the blocking pool.
std::expected<std::optional<std::string>, CliBoundaryError> read_mcp_stdio_message(mcp_helper::FdReader& in);

// Sets params.auth_token and params.slot_id (creating an absent "params");
// a message that is not an object, or whose "params" is not an object, stays
// as it is.
void inject_auth(json& message, std::string_view token, std::string_view slot_id);

// "Content-Length: <n>\r\n\r\n" and the body.
std::string stdio_frame(std::string_view body);

// The whole run.
boost::asio::awaitable<std::expected<void, CliBoundaryError>> run();

}  // namespace kalvex::app::cmd_mcp_bridge

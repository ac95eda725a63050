#pragma once
// Shared between the two units that hold Beast: the HTTP connection hands an
// upgraded socket to the WebSocket unit through these few functions.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "kalvexcore-http/response.hpp"
#include "kalvexcore-http/websocket.hpp"

namespace kalvex::http::detail {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;
using BeastRequest = boost::beast::http::request<boost::beast::http::string_body>;

struct Upgrade {
  WebSocketHandler handler;
  std::size_t max_message = 64u * 1024 * 1024;
  bool own_thread = false;  // WebSocketUpgrade::own_thread
  std::chrono::milliseconds write_limit{0};  // WebSocketUpgrade::write_limit; 0: none
};

// Takes the connection's stream over, with what the connection has read past
// the request (`leftover`, emptied: the client's first frames); call on the
// connection's strand.
std::shared_ptr<WsSession> make_ws_session(boost::beast::tcp_stream&& stream, boost::beast::flat_buffer& leftover,
                                           Strand strand, Endpoint remote, const Upgrade& upgrade);

// Completes the handshake with the headers of `res` (the 101 as it left the
// layers), runs the session function and closes the connection. A failed
// handshake ends quietly without running it.
boost::asio::awaitable<void> run_ws_session(std::shared_ptr<WsSession> session, const BeastRequest& req,
                                            const Response& res);

// Server shutdown, both called on the connection's strand (the session may
// run on a thread of its own): the polite form sends close 1001; the hard form
// closes the socket and cancels the session function.
void ws_soft_stop(WsSession& session);
void ws_hard_stop(WsSession& session);

}  // namespace kalvex::http::detail

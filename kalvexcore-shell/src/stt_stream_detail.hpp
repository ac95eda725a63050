#pragma once
// What both speech services' live streams share: opening the connection with
// one Authorization header and turning its failures into the service's texts.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "kalvexcore-http/ws_client.hpp"
#include "kalvexcore-shell/error.hpp"

namespace kalvexcore_shell::stt_stream_detail {

// The texts of one service: "{who} WS handshake returned ...", "{who} WS
// connect error: ...", "invalid {who} WS URL ...", "invalid {key_owner} API
// key for Authorization header: ...".
struct ServiceTexts {
  std::string_view who;        // "OpenAI realtime", "Deepgram"
  std::string_view key_owner;  // "OpenAI", "Deepgram"
};

SttError handshake_error(const ServiceTexts& texts, const kalvex::http::WsHandshakeError& e);

// The URL as error texts show it: no userinfo, no query (where a token could
// travel).
std::string url_for_message(std::string_view url);

// Checks the URL and the header, builds the TLS configuration, connects;
// every write on the connection is bounded by `write_limit`.
boost::asio::awaitable<std::expected<kalvex::http::WsClientConnection, SttError>> open_service(
    const ServiceTexts& texts, std::string url, std::string authorization, std::chrono::milliseconds write_limit);

}  // namespace kalvexcore_shell::stt_stream_detail

#pragma once
// What a handler answers: a status, headers and either a complete body or a
// producer that streams the body (server-sent events, long downloads).
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kalvexcore-common/http_response.hpp"
#include "kalvexcore-http/extensions.hpp"
#include "kalvexcore-http/headers.hpp"

namespace kalvex::http {

// Handed to a body producer. Each write goes out at once as one chunk.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  // False once the client is gone or the server is stopping; the producer
  // should then return.
  virtual boost::asio::awaitable<bool> write(std::string_view data) = 0;
  // The server is shutting down: finish soon.
  virtual bool stopping() const = 0;
};

// Produces a streamed body; the response ends when it returns. It runs on the
// connection's executor; cancelled when the server stops or the client leaves.
using BodyProducer = std::function<boost::asio::awaitable<void>(BodyWriter&)>;

namespace detail {
struct Upgrade;
}

struct Response {
  std::uint16_t status = 200;
  Headers headers;
  std::string body;
  // When not empty, the body is these parts in order and `body` is unused:
  // a relayed body goes out as it arrived, in one gathered write.
  std::vector<std::string> body_parts;
  BodyProducer stream;  // when set, the body is streamed and `body` is unused
  Extensions extensions;
  std::shared_ptr<detail::Upgrade> upgrade;  // set by WebSocketUpgrade::on_upgrade

  static Response empty(std::uint16_t status);
  // text/plain; charset=utf-8
  static Response text(std::uint16_t status, std::string body);
  // application/json; the body must already be JSON text.
  static Response json_text(std::uint16_t status, std::string body);
  static Response streaming(std::uint16_t status, std::string content_type, BodyProducer producer);
  // 200 text/event-stream, no caching; write events made with sse_event().
  static Response sse(BodyProducer producer);
  // An answer made by the shared types (ApiError::into_response(),
  // ApiResponse::into_response()): status, headers and body, with the error
  // context for the access log kept as an extension.
  static Response from(HttpResponse response);

  bool is_streaming() const { return static_cast<bool>(stream); }
};

// One server-sent event: optional "event:" and "id:" lines, the data split
// into "data:" lines, and the blank line that ends the event.
std::string sse_event(std::string_view event, std::string_view data, std::string_view id = {});

}  // namespace kalvex::http

#pragma once
// The HTTP client of the server's large downloads (the managed Node.js
// archive, hub extension archives), on libcurl. Requests block their thread:
// run them on the blocking pool.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kalvexcore_runtime::http_client {

struct HttpError {
  enum class Kind { Timeout, Status, Connect, Stalled, Aborted, Other };
  Kind kind = Kind::Other;
  int status = 0;     // with Kind::Status
  std::string text;   // the library's description
};

// Receives a streamed response body.
struct BodySink {
  // Once the response head has arrived (status below 400): the content
  // length when the server sent one.
  std::function<void(std::optional<std::uint64_t> content_length)> on_start;
  // Each part of the body as it arrives; returning false aborts the transfer
  // with Kind::Aborted.
  std::function<bool(std::string_view part)> on_part;
};

class HttpClient {
 public:
  HttpClient(std::chrono::milliseconds connect_timeout, std::chrono::milliseconds overall_timeout);

  // GET with the body streamed to the sink. An error status (4xx, 5xx) ends
  // with Kind::Status before any body is delivered. When stall_limit is given,
  // a body that sends nothing for that long ends with Kind::Stalled.
  std::expected<void, HttpError> get_streaming(const std::string& url, BodySink& sink,
                                               std::optional<std::chrono::milliseconds> stall_limit) const;

  std::chrono::milliseconds connect_timeout() const { return connect_; }
  std::chrono::milliseconds overall_timeout() const { return overall_; }

 private:
  std::chrono::milliseconds connect_;
  std::chrono::milliseconds overall_;
};

// "kalvexcore/<version of this build>".
std::string user_agent();

// A client with the default User-Agent and the two limits, or "build http
// client: {}" with the library's message.
std::expected<HttpClient, std::string> build_http_client(std::chrono::milliseconds connect_timeout,
                                                         std::chrono::milliseconds overall_timeout);

}  // namespace kalvexcore_runtime::http_client

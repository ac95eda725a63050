#pragma once
// From an accepted HTTP response to events on the queue: the decoder of one
// response body, the retries around the first request, and the background
// task that decodes and re-sends a stream that failed before any content.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kalvex-providers/llm.hpp"
#include "kalvexcore-runtime/async_http.hpp"

namespace kalvex_providers {

using kalvexcore_runtime::http_client::Response;

enum class DecoderKind { OpenAiChat, OpenAiResponses, Anthropic, Bedrock };

struct StreamDecoder {
  DecoderKind kind = DecoderKind::OpenAiChat;
  bool auto_tool_id = false;  // OpenAiChat only
  // Credentials of the call, masked in every error the stream reports.
  std::shared_ptr<const std::vector<std::string>> secrets;
};

struct DecodeOutcome {
  enum class Kind { Completed, FailedBeforeContent, FailedAfterContent };
  Kind kind = Kind::Completed;
  std::optional<ProviderError> error;  // the two failures: always Connection
};

// Decodes the body of `response` onto `tx` until the body ends, the stream
// fails or the receiver goes away (then the connection is closed at once,
// even while the vendor sends nothing).
boost::asio::awaitable<DecodeOutcome> process_stream(StreamDecoder decoder, Response response, EventSender tx);

struct StreamRetryPolicy {
  std::uint32_t max_stream_retries = 0;
  bool retry_connect = false;
  bool retry_empty_stream = false;
  bool retry_server_errors = false;
  friend bool operator==(const StreamRetryPolicy&, const StreamRetryPolicy&) = default;
};

using AttemptResult = std::expected<Response, ProviderError>;
// Starts one new request each time it is called.
using Attempt = std::function<boost::asio::awaitable<AttemptResult>()>;
// Waits; tests hand in one that records the delays instead.
using Sleeper = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

// A steady-timer wait on the caller's executor.
Sleeper timer_sleeper();

boost::asio::awaitable<AttemptResult> with_initial_http_5xx_retry(const Attempt& attempt, const Sleeper& sleep);
boost::asio::awaitable<AttemptResult> with_initial_connect_retry(const Attempt& attempt, const Sleeper& sleep);

// The first request with its retries, then the detached stream task; the
// result is the receiving end of a new queue of 64 events.
boost::asio::awaitable<std::expected<EventReceiver, ProviderError>> run_stream(Attempt attempt, StreamDecoder decoder,
                                                                              StreamRetryPolicy policy, Sleeper sleep);

}  // namespace kalvex_providers

#pragma once
// Live speech recognition over GET /api/stt/stream: the client announces its
// audio in a start message, streams 16-bit PCM in binary frames and gets
// running and final transcripts back; the server relays the audio to a speech
// service's WebSocket (an OpenAI-compatible realtime endpoint or Deepgram's
// live listen endpoint) and the transcripts back. Each connection runs a
// reader task, a writer task and the session, joined by two queues of 32; the
// session alone owns the service's connection.
//
//   auto [frames_tx, frames] = kalvex::Mpsc<ClientFrame>::make(32);
//   auto [out, out_rx] = kalvex::Mpsc<kalvex::api::SttStreamServerMessage>::make(32);
//   co_await run_stream_session(config, ProviderUpstreamFactory{}, frames, out);
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api-types/shell.hpp"
#include "kalvexcore-common/json.hpp"
#include "kalvexcore-common/mpsc.hpp"
#include "kalvexcore-http/websocket.hpp"
#include "kalvexcore-http/ws_client.hpp"
#include "kalvexcore-shell/error.hpp"
#include "kalvexcore-shell/state.hpp"

namespace kalvexcore_shell {

// What the reader task hands the session for each client frame.
struct ClientFrame {
  enum class Kind { Text, Binary, Closed };
  Kind kind = Kind::Closed;
  std::string data;
};

// What a speech service reports.
struct UpstreamEvent {
  enum class Kind { Partial, Final, Closed };
  Kind kind = Kind::Closed;
  std::string text;
  static UpstreamEvent partial(std::string t) { return {Kind::Partial, std::move(t)}; }
  static UpstreamEvent final_text(std::string t) { return {Kind::Final, std::move(t)}; }
  static UpstreamEvent closed() { return {Kind::Closed, {}}; }
  friend bool operator==(const UpstreamEvent&, const UpstreamEvent&) = default;
};
using UpstreamResult = std::expected<UpstreamEvent, SttError>;
using SttDone = std::expected<void, SttError>;

// An open recognition stream, driven by one task; dropping it drops the
// connection. The end of the service's side is always UpstreamEvent::Closed.
class UpstreamStream {
 public:
  virtual ~UpstreamStream() = default;
  // One audio frame, written and flushed.
  virtual boost::asio::awaitable<SttDone> send_audio(std::string bytes) = 0;
  // No more audio follows.
  virtual boost::asio::awaitable<SttDone> finish() = 0;
  // Completes once poll_event() has work (a message arrived, the connection
  // ended, or a step of the stream's own is due). It takes nothing, so a
  // relay that races it against its client may abandon it.
  virtual boost::asio::awaitable<void> wait_ready() = 0;
  // Handles what has arrived without waiting for more: the next event or
  // error, or nullopt when nothing of it is for the caller yet.
  virtual boost::asio::awaitable<std::optional<UpstreamResult>> poll_event() = 0;
  // The next event or error, waiting as long as it takes.
  boost::asio::awaitable<UpstreamResult> next_event();
};

// A speech service. Holds only settings; usable from any task.
class UpstreamFactory {
 public:
  virtual ~UpstreamFactory() = default;
  virtual boost::asio::awaitable<std::expected<std::unique_ptr<UpstreamStream>, SttError>> connect(
      const kalvex::api::SpeechToTextConfig& config, std::uint32_t sample_rate,
      std::optional<std::string> language) const = 0;
};

// The bound of a service's name lookup, TCP, TLS and opening handshake
// together, from the speech client settings (speech_client_settings()).
std::chrono::milliseconds speech_connect_limit();

// The bound of each write of the live relay, to its client and to the
// service, unless the environment says otherwise (StreamLimits::write).
inline constexpr std::chrono::milliseconds kDefaultStreamWriteLimit{30000};

namespace stt_stream_tls {
// The connection settings of every outgoing speech WebSocket: the client's TLS
// (system roots, TLS 1.2+, the host name checked and sent) with ALPN
// "http/1.1", the connect limit, and `write_limit` on every write to the
// service (the live relay's StreamLimits::write, as for its client). The
// client's TLS context is built once for the process, so nothing here can fail
// any more.
kalvex::http::WsClientOptions build_ws_connector(std::chrono::milliseconds write_limit);
}  // namespace stt_stream_tls

namespace stt_stream_openai {
// "{base}/v1/realtime?intent=transcription", http(s) turned into ws(s).
std::string build_ws_url(const std::optional<std::string>& base_url);
// The relay's language, else the configured one (both trimmed, empty = none),
// cut before its first "-".
std::optional<std::string> resolve_language(const std::optional<std::string>& relay_language,
                                            const std::optional<std::string>& configured);
std::string session_update_payload(std::string_view model, std::uint32_t sample_rate,
                                   const std::optional<std::string>& language, const std::optional<std::string>& prompt);
SttError connect_error(const kalvex::http::WsHandshakeError& e);
}  // namespace stt_stream_openai

namespace stt_stream_deepgram {
std::string build_ws_url(const kalvex::api::DeepgramSpeechToTextConfig& config, std::uint32_t sample_rate,
                         const std::optional<std::string>& language);
// Letters, digits and "-._~" as they are; every other byte %XX (upper case).
std::string encode_query_value(std::string_view text);
// A text frame as JSON, or the reader's error.
std::expected<kalvex::json, std::string> parse_text_frame(std::string_view text);
SttError connect_error(const kalvex::http::WsHandshakeError& e);
}  // namespace stt_stream_deepgram

class OpenAIRealtimeUpstreamFactory final : public UpstreamFactory {
 public:
  // `write_limit`: see build_ws_connector.
  explicit OpenAIRealtimeUpstreamFactory(std::chrono::milliseconds write_limit = kDefaultStreamWriteLimit)
      : write_limit_(write_limit) {}
  boost::asio::awaitable<std::expected<std::unique_ptr<UpstreamStream>, SttError>> connect(
      const kalvex::api::SpeechToTextConfig& config, std::uint32_t sample_rate,
      std::optional<std::string> language) const override;

 private:
  std::chrono::milliseconds write_limit_;
};

class DeepgramUpstreamFactory final : public UpstreamFactory {
 public:
  // `write_limit`: see build_ws_connector.
  explicit DeepgramUpstreamFactory(std::chrono::milliseconds write_limit = kDefaultStreamWriteLimit)
      : write_limit_(write_limit) {}
  boost::asio::awaitable<std::expected<std::unique_ptr<UpstreamStream>, SttError>> connect(
      const kalvex::api::SpeechToTextConfig& config, std::uint32_t sample_rate,
      std::optional<std::string> language) const override;

 private:
  std::chrono::milliseconds write_limit_;
};

// Deepgram when the settings name it, else the OpenAI-compatible service.
class ProviderUpstreamFactory final : public UpstreamFactory {
 public:
  explicit ProviderUpstreamFactory(std::chrono::milliseconds write_limit = kDefaultStreamWriteLimit)
      : write_limit_(write_limit) {}
  boost::asio::awaitable<std::expected<std::unique_ptr<UpstreamStream>, SttError>> connect(
      const kalvex::api::SpeechToTextConfig& config, std::uint32_t sample_rate,
      std::optional<std::string> language) const override;

 private:
  std::chrono::milliseconds write_limit_;
};

struct StreamParams {
  std::uint32_t sample_rate = 0;
  std::optional<std::string> language_hint;
};
// The first frame read as a start message: its parameters, nullopt when the
// client went away, or StreamProtocol.
std::expected<std::optional<StreamParams>, SttError> parse_start_frame(const ClientFrame& frame);
// The error that forbids streaming with these settings, if any.
std::optional<SttError> validate_config(const kalvex::api::SpeechToTextConfig& config);
// The chosen provider's configured "language", trimmed; nullopt when empty.
std::optional<std::string> config_language(const kalvex::api::SpeechToTextConfig& config);
kalvex::api::SttStreamServerMessage error_frame(const SttError& e);

// The bounds of live sessions, read from the environment once, when the route
// group is built (a value that is not a positive decimal keeps the default):
// each session holds a thread of its own and a few descriptors.
struct StreamLimits {
  // KALVEX_STT_STREAM_MAX_SESSIONS: live sessions at a time; the upgrade past
  // them is refused with 429 "STT_STREAM_BUSY" before any thread is made.
  std::size_t max_sessions = 16;
  // KALVEX_STT_STREAM_IDLE_MS: how long a client may send no frame before its
  // "stop"; then the session ends with "STT_STREAM_PROTOCOL" "no frame from
  // the client for {n} ms".
  std::chrono::milliseconds idle{60000};
  // KALVEX_STT_STREAM_FINISH_MS: how long after "stop" the service may take to
  // deliver its last transcripts and close; then the session ends with
  // "STT_REQUEST_FAILED" "no final answer from the service within {n} ms of
  // stop". A service answers in a second or two.
  std::chrono::milliseconds finish{30000};
  // KALVEX_STT_STREAM_WRITE_MS: how long one write to the client may wait for
  // room (a client that stopped reading); then its connection is dropped and
  // the session ends as if the client had left. Each write to the service has
  // the same bound (one that stops reading would hold the relay in the write,
  // where neither the other limits nor the client's leaving are seen); then
  // the session ends with the send's error.
  std::chrono::milliseconds write = kDefaultStreamWriteLimit;
  static StreamLimits from_env();
};

// One session: the start message, the checks, the service's connection and the
// relay loop, until "done", an error message, the client's departure (also
// after its "stop"), its silence for `limits.idle` or a service that has not
// finished `limits.finish` after "stop".
boost::asio::awaitable<void> run_stream_session(kalvex::api::SpeechToTextConfig config, const UpstreamFactory& factory,
                                                kalvex::MpscReceiver<ClientFrame>& frames,
                                                kalvex::MpscSender<kalvex::api::SttStreamServerMessage>& out,
                                                StreamLimits limits = {});

// The whole connection after the upgrade: settings, the reader and writer
// tasks, the session, then what is queued and a close frame without status.
boost::asio::awaitable<void> speech_to_text_stream_socket(std::shared_ptr<ShellRouterState> state,
                                                          kalvex::http::WebSocket ws,
                                                          std::shared_ptr<const UpstreamFactory> factory,
                                                          StreamLimits limits = {});

}  // namespace kalvexcore_shell

// The OpenAI-compatible realtime transcription stream: a session update at
// the start, each audio frame as one Base64 append, a commit on finish, and a
// close of our own once every committed utterance has been transcribed.
#include <map>
#include <set>

#include "kalvexcore-common/base64.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-shell/stt.hpp"
#include "kalvexcore-shell/stt_stream.hpp"
#include "stt_stream_detail.hpp"

namespace kalvexcore_shell {
namespace {

using kalvex::json;
constexpr std::string_view kOpenAiStreamTarget = "kalvexcore_shell::stt_stream_openai";
constexpr std::uint32_t kOpenAiStandardRate = 24000;
constexpr stt_stream_detail::ServiceTexts kOpenAiTexts{"OpenAI realtime", "OpenAI"};

// A key's text, empty when it is missing or no text.
std::string text_at(const json& v, std::string_view key) {
  if (!v.is_object()) return {};
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

const json& object_at(const json& v, std::string_view key) {
  static const json kNull;
  if (!v.is_object()) return kNull;
  auto it = v.find(key);
  return it == v.end() ? kNull : *it;
}

class OpenAIRealtimeStream final : public UpstreamStream {
 public:
  explicit OpenAIRealtimeStream(kalvex::http::WsClientConnection conn) : conn_(std::move(conn)) {}
  ~OpenAIRealtimeStream() override { conn_.abort(); }

  boost::asio::awaitable<SttDone> send_audio(std::string bytes) override {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    // Base64 needs no escaping, and the keys stand in alphabetical order.
    std::string message = R"({"audio":")" + kalvex::base64::encode({data, bytes.size()}) +
                          R"(","type":"input_audio_buffer.append"})";
    const bool sent = co_await conn_.send_text(std::move(message));
    SttDone done;
    if (!sent) done = std::unexpected(SttError::request_failed("OpenAI audio send failed: the connection is closed"));
    co_return done;
  }

  boost::asio::awaitable<SttDone> finish() override {
    commit_requested_ = true;
    const bool sent = co_await conn_.send_text(R"({"type":"input_audio_buffer.commit"})");
    SttDone done;
    if (!sent) done = std::unexpected(SttError::request_failed("OpenAI commit send failed: the connection is closed"));
    co_return done;
  }

  boost::asio::awaitable<void> wait_ready() override {
    if (ended_ || close_due()) co_return;
    (void)co_await conn_.wait_ready();
  }

  boost::asio::awaitable<std::optional<UpstreamResult>> poll_event() override {
    for (;;) {
      if (ended_) co_return UpstreamResult(UpstreamEvent::closed());
      if (close_due()) {
        close_initiated_ = true;
        const bool closed = co_await conn_.close_without_status();
        if (!closed) {
          kalvex::log::debug(kOpenAiStreamTarget, "stt openai stream: close handshake send failed",
                             {{"error", "the connection is closed"}});
          ended_ = true;
          co_return UpstreamResult(UpstreamEvent::closed());
        }
      }
      auto m = conn_.try_receive();
      if (!m) co_return std::nullopt;
      using Kind = kalvex::http::WsMessage::Kind;
      if (m->kind == Kind::close) {
        ended_ = true;
        co_return UpstreamResult(UpstreamEvent::closed());
      }
      if (m->kind == Kind::error) {
        ended_ = true;
        // An empty text: the stream just ended, without a close frame.
        if (m->data.empty()) co_return UpstreamResult(UpstreamEvent::closed());
        if (close_initiated_) {
          kalvex::log::debug(kOpenAiStreamTarget, "stt openai stream: error after close initiated", {{"error", m->data}});
          co_return UpstreamResult(UpstreamEvent::closed());
        }
        co_return UpstreamResult(std::unexpected(SttError::request_failed("OpenAI realtime stream error: " + m->data)));
      }
      if (m->kind == Kind::binary) continue;
      auto frame = kalvex::from_json_text<json>(m->data);
      if (!frame) {
        kalvex::log::debug(kOpenAiStreamTarget, "stt openai stream: ignoring unparseable text frame",
                           {{"error", frame.error().to_string()}});
        continue;
      }
      if (auto out = handle(*frame)) co_return std::move(*out);
    }
  }

 private:
  bool close_due() const { return commit_requested_ && commit_acknowledged_ && pending_.empty() && !close_initiated_; }

  std::optional<UpstreamResult> handle(const json& frame) {
    const std::string type = text_at(frame, "type");
    if (type == "conversation.item.input_audio_transcription.delta") {
      const std::string item = text_at(frame, "item_id");
      pending_.insert(item);
      const std::string delta = text_at(frame, "delta");
      if (delta.empty()) return std::nullopt;
      std::string& running = running_[item];
      running += delta;
      return UpstreamResult(UpstreamEvent::partial(running));
    }
    if (type == "conversation.item.input_audio_transcription.completed") {
      const std::string item = text_at(frame, "item_id");
      pending_.erase(item);
      running_.erase(item);
      std::string transcript = text_at(frame, "transcript");
      if (kalvex::text::is_blank(transcript)) return std::nullopt;
      return UpstreamResult(UpstreamEvent::final_text(std::move(transcript)));
    }
    if (type == "conversation.item.input_audio_transcription.failed") {
      const std::string item = text_at(frame, "item_id");
      pending_.erase(item);
      running_.erase(item);
      std::string message = text_at(object_at(frame, "error"), "message");
      if (message.empty()) message = "unknown error";
      return UpstreamResult(std::unexpected(SttError::request_failed("OpenAI transcription failed: " + message)));
    }
    if (type == "input_audio_buffer.committed") {
      pending_.insert(text_at(frame, "item_id"));
      if (commit_requested_) commit_acknowledged_ = true;
      return std::nullopt;
    }
    if (type == "error") {
      const json& error = object_at(frame, "error");
      const std::string code = text_at(error, "code");
      if (code == "input_audio_buffer_commit_empty") {
        if (commit_requested_) commit_acknowledged_ = true;
        return std::nullopt;
      }
      std::string message = text_at(error, "message");
      if (message.empty()) message = "unknown error";
      return UpstreamResult(
          std::unexpected(SttError::request_failed("OpenAI realtime error (" + code + "): " + message)));
    }
    kalvex::log::debug(kOpenAiStreamTarget, "stt openai stream: ignoring lifecycle/unknown frame", {{"frame_type", type}});
    return std::nullopt;
  }

  kalvex::http::WsClientConnection conn_;
  std::map<std::string, std::string> running_;
  std::set<std::string> pending_;
  bool commit_requested_ = false;
  bool commit_acknowledged_ = false;
  bool close_initiated_ = false;
  bool ended_ = false;
};

}  // namespace

namespace stt_stream_openai {

std::string build_ws_url(const std::optional<std::string>& base_url) {
  std::string base = stt_openai::resolve_base_url(base_url);
  if (base.starts_with("https://")) {
    base.replace(0, 8, "wss://");
  } else if (base.starts_with("http://")) {
    base.replace(0, 7, "ws://");
  }
  return base + "/v1/realtime?intent=transcription";
}

std::optional<std::string> resolve_language(const std::optional<std::string>& relay_language,
                                            const std::optional<std::string>& configured) {
  std::string chosen;
  if (relay_language) chosen = std::string(kalvex::text::trim(*relay_language));
  if (chosen.empty() && configured) chosen = std::string(kalvex::text::trim(*configured));
  if (chosen.empty()) return std::nullopt;
  return chosen.substr(0, chosen.find('-'));
}

std::string session_update_payload(std::string_view model, std::uint32_t sample_rate,
                                   const std::optional<std::string>& language, const std::optional<std::string>& prompt) {
  json transcription = {{"model", model}};
  if (language) transcription["language"] = *language;
  if (prompt) {
    std::string trimmed(kalvex::text::trim(*prompt));
    if (!trimmed.empty()) transcription["prompt"] = std::move(trimmed);
  }
  json input = {{"format", {{"type", "audio/pcm"}, {"rate", sample_rate}}}, {"transcription", std::move(transcription)}};
  json session = {{"type", "transcription"}, {"audio", {{"input", std::move(input)}}}};
  json update = {{"type", "session.update"}, {"session", std::move(session)}};
  return update.dump();
}

SttError connect_error(const kalvex::http::WsHandshakeError& e) {
  return stt_stream_detail::handshake_error(kOpenAiTexts, e);
}

}  // namespace stt_stream_openai

boost::asio::awaitable<std::expected<std::unique_ptr<UpstreamStream>, SttError>> OpenAIRealtimeUpstreamFactory::connect(
    const kalvex::api::SpeechToTextConfig& config, std::uint32_t sample_rate,
    std::optional<std::string> language) const {
  if (!config.openai || config.openai->api_key.empty()) co_return std::unexpected(SttError::openai_not_configured());
  const auto& openai = *config.openai;
  std::string url = stt_stream_openai::build_ws_url(openai.base_url);
  auto conn = co_await stt_stream_detail::open_service(kOpenAiTexts, std::move(url), "Bearer " + openai.api_key, write_limit_);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  if (sample_rate != kOpenAiStandardRate) {
    kalvex::log::warn(kOpenAiStreamTarget, "stt openai stream: non-standard sample rate for audio/pcm input",
                      {{"sample_rate", sample_rate}, {"expected", kOpenAiStandardRate}});
  }
  const auto resolved = stt_stream_openai::resolve_language(language, openai.language);
  std::string update = stt_stream_openai::session_update_payload(openai.model, sample_rate, resolved, openai.prompt);
  const bool updated = co_await conn->send_text(std::move(update));
  if (!updated) {
    conn->abort();
    co_return std::unexpected(SttError::request_failed("OpenAI session.update send failed: the connection is closed"));
  }
  std::unique_ptr<UpstreamStream> stream = std::make_unique<OpenAIRealtimeStream>(std::move(*conn));
  co_return stream;
}

}  // namespace kalvexcore_shell

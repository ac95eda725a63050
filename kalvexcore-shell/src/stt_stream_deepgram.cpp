// Deepgram's live listen stream: the audio as binary frames, CloseStream on
// finish, "Results" frames as running and final transcripts.
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-shell/stt.hpp"
#include "kalvexcore-shell/stt_stream.hpp"
#include "stt_stream_detail.hpp"

namespace kalvexcore_shell {
namespace {

using kalvex::json;
constexpr std::string_view kDeepgramStreamTarget = "kalvexcore_shell::stt_stream_deepgram";
constexpr stt_stream_detail::ServiceTexts kDeepgramTexts{"Deepgram", "Deepgram"};

// channel.alternatives[0].transcript, empty when any step is missing or of
// another type.
std::string results_transcript(const json& frame) {
  auto channel = frame.find("channel");
  if (channel == frame.end() || !channel->is_object()) return {};
  auto alternatives = channel->find("alternatives");
  if (alternatives == channel->end() || !alternatives->is_array() || alternatives->empty()) return {};
  const json& first = alternatives->front();
  if (!first.is_object()) return {};
  auto transcript = first.find("transcript");
  if (transcript == first.end() || !transcript->is_string()) return {};
  return transcript->get<std::string>();
}

class DeepgramStream final : public UpstreamStream {
 public:
  explicit DeepgramStream(kalvex::http::WsClientConnection conn) : conn_(std::move(conn)) {}
  ~DeepgramStream() override { conn_.abort(); }

  boost::asio::awaitable<SttDone> send_audio(std::string bytes) override {
    const bool sent = co_await conn_.send_binary(std::move(bytes));
    SttDone done;
    if (!sent) done = std::unexpected(SttError::request_failed("Deepgram audio send failed: the connection is closed"));
    co_return done;
  }

  boost::asio::awaitable<SttDone> finish() override {
    const bool sent = co_await conn_.send_text(R"({"type":"CloseStream"})");
    SttDone done;
    if (!sent) done = std::unexpected(SttError::request_failed("Deepgram CloseStream send failed: the connection is closed"));
    co_return done;
  }

  boost::asio::awaitable<void> wait_ready() override {
    if (ended_) co_return;
    (void)co_await conn_.wait_ready();
  }

  boost::asio::awaitable<std::optional<UpstreamResult>> poll_event() override {
    for (;;) {
      if (ended_) co_return UpstreamResult(UpstreamEvent::closed());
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
        co_return UpstreamResult(std::unexpected(SttError::request_failed("Deepgram stream error: " + m->data)));
      }
      if (m->kind == Kind::binary) continue;
      if (auto out = handle(m->data)) co_return std::move(*out);
    }
  }

 private:
  std::optional<UpstreamResult> handle(const std::string& text) {
    auto frame = stt_stream_deepgram::parse_text_frame(text);
    if (!frame) {
      kalvex::log::debug(kDeepgramStreamTarget, "stt deepgram stream: ignoring unparseable text frame",
                         {{"error", frame.error()}});
      return std::nullopt;
    }
    const json* type = frame->is_object() && frame->contains("type") ? &(*frame)["type"] : nullptr;
    const std::string type_text = type && type->is_string() ? type->get<std::string>() : std::string();
    if (type_text == "Results") {
      std::string transcript = results_transcript(*frame);
      if (kalvex::text::is_blank(transcript)) return std::nullopt;
      auto is_final = frame->find("is_final");
      if (is_final != frame->end() && is_final->is_boolean() && is_final->get<bool>())
        return UpstreamResult(UpstreamEvent::final_text(std::move(transcript)));
      return UpstreamResult(UpstreamEvent::partial(std::move(transcript)));
    }
    if (type_text == "Metadata" || type_text == "UtteranceEnd" || type_text == "SpeechStarted") return std::nullopt;
    kalvex::log::debug(kDeepgramStreamTarget, "stt deepgram stream: ignoring unknown frame type",
                       {{"frame_type", type_text}});
    return std::nullopt;
  }

  kalvex::http::WsClientConnection conn_;
  bool ended_ = false;
};

}  // namespace

namespace stt_stream_deepgram {

std::expected<json, std::string> parse_text_frame(std::string_view text) {
  auto parsed = kalvex::from_json_text<json>(text);
  if (!parsed) return std::unexpected(parsed.error().to_string());
  return std::move(*parsed);
}

std::string encode_query_value(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string build_ws_url(const kalvex::api::DeepgramSpeechToTextConfig& config, std::uint32_t sample_rate,
                         const std::optional<std::string>& language) {
  std::string base = config.base_url ? std::string(kalvex::text::trim(*config.base_url)) : std::string();
  if (base.empty()) base = kDeepgramDefaultBase;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.starts_with("https://")) {
    base.replace(0, 8, "wss://");
  } else if (base.starts_with("http://")) {
    base.replace(0, 7, "ws://");
  }
  std::vector<std::pair<std::string_view, std::string>> items{{"encoding", "linear16"},
                                                              {"sample_rate", std::to_string(sample_rate)},
                                                              {"channels", "1"},
                                                              {"interim_results", "true"},
                                                              {"model", config.model}};
  const std::string chosen = language ? *language : config.language.value_or("");
  if (!chosen.empty()) {
    items.emplace_back("language", chosen);
  } else {
    items.emplace_back("language", "multi");
    items.emplace_back("endpointing", "100");
  }
  if (config.punctuate.value_or(false)) items.emplace_back("punctuate", "true");
  if (config.smart_format.value_or(false)) items.emplace_back("smart_format", "true");
  std::string query;
  for (const auto& [key, value] : items) {
    if (!query.empty()) query += '&';
    query += std::string(key) + "=" + encode_query_value(value);
  }
  return base + "/v1/listen?" + query;
}

SttError connect_error(const kalvex::http::WsHandshakeError& e) {
  return stt_stream_detail::handshake_error(kDeepgramTexts, e);
}

}  // namespace stt_stream_deepgram

boost::asio::awaitable<std::expected<std::unique_ptr<UpstreamStream>, SttError>> DeepgramUpstreamFactory::connect(
    const kalvex::api::SpeechToTextConfig& config, std::uint32_t sample_rate,
    std::optional<std::string> language) const {
  if (!config.deepgram || config.deepgram->api_key.empty())
    co_return std::unexpected(SttError::deepgram_not_configured());
  std::string url = stt_stream_deepgram::build_ws_url(*config.deepgram, sample_rate, language);
  auto conn = co_await stt_stream_detail::open_service(kDeepgramTexts, std::move(url), "Token " + config.deepgram->api_key,
                                                  write_limit_);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  std::unique_ptr<UpstreamStream> stream = std::make_unique<DeepgramStream>(std::move(*conn));
  co_return stream;
}

}  // namespace kalvexcore_shell

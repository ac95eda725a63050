#include "kalvexcore-common/text.hpp"
#include "kalvexcore-shell/stt.hpp"
#include "kalvexcore-shell/stt_stream.hpp"
#include "kalvexcore-system/model_fetcher.hpp"
#include "stt_stream_detail.hpp"

namespace kalvexcore_shell {

std::chrono::milliseconds speech_connect_limit() {
  return speech_client_settings().connect_timeout.value_or(std::chrono::seconds(30));
}

namespace stt_stream_tls {
kalvex::http::WsClientOptions build_ws_connector(std::chrono::milliseconds write_limit) {
  kalvex::http::WsClientOptions options;
  options.alpn = {"http/1.1"};
  options.connect_limit = speech_connect_limit();
  options.write_limit = write_limit;
  return options;
}
}  // namespace stt_stream_tls

namespace stt_stream_detail {

SttError handshake_error(const ServiceTexts& texts, const kalvex::http::WsHandshakeError& e) {
  if (e.status != 0) {
    return SttError::request_failed(std::string(texts.who) + " WS handshake returned " +
                                    kalvexcore_system::model_fetcher::status_text(static_cast<int>(e.status)) + ": " +
                                    kalvex::text::lossy_utf8(std::string(e.body)));
  }
  const std::string why = e.timed_out ? "no answer within " + std::to_string(speech_connect_limit().count() / 1000) + " s"
                                      : e.text;
  return SttError::request_failed(std::string(texts.who) + " WS connect error: " + why);
}

std::string url_for_message(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto authority_start = scheme_end + 3;
  const auto authority_end = std::min(url.find('/', authority_start), url.size());
  const auto at = url.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < authority_start) return std::string(url);
  return std::string(url.substr(0, authority_start)) + std::string(url.substr(at + 1));
}

boost::asio::awaitable<std::expected<kalvex::http::WsClientConnection, SttError>> open_service(const ServiceTexts& texts,
                                                                                     std::string url,
                                                                                     std::string authorization,
                                                                                     std::chrono::milliseconds write_limit) {
  if (auto parsed = kalvex::http::parse_ws_url(url); !parsed) {
    co_return std::unexpected(SttError::request_failed("invalid " + std::string(texts.who) + " WS URL " +
                                                       url_for_message(url) + ": " + parsed.error()));
  }
  if (!is_header_value(authorization)) {
    co_return std::unexpected(SttError::request_failed("invalid " + std::string(texts.key_owner) +
                                                       " API key for Authorization header: the value holds a control character"));
  }
  kalvex::http::WsClientOptions options = stt_stream_tls::build_ws_connector(write_limit);
  options.headers = {{"Authorization", std::move(authorization)}};
  auto client = co_await kalvex::http::WsClientConnection::connect(std::move(url), std::move(options));
  if (!client) co_return std::unexpected(handshake_error(texts, client.error()));
  co_return std::move(*client);
}

}  // namespace stt_stream_detail

boost::asio::awaitable<std::expected<std::unique_ptr<UpstreamStream>, SttError>> ProviderUpstreamFactory::connect(
    const kalvex::api::SpeechToTextConfig& config, std::uint32_t sample_rate,
    std::optional<std::string> language) const {
  if (config.provider == kalvex::api::SpeechToTextProvider::Deepgram) {
    const DeepgramUpstreamFactory deepgram(write_limit_);
    co_return co_await deepgram.connect(config, sample_rate, std::move(language));
  }
  const OpenAIRealtimeUpstreamFactory openai(write_limit_);
  co_return co_await openai.connect(config, sample_rate, std::move(language));
}

}  // namespace kalvexcore_shell

#pragma once
// One-shot speech recognition: the settings the desktop client stores as a
// preference, the uploaded clip read from a multipart form, and one request
// to an OpenAI-compatible transcription endpoint or Deepgram's listen
// endpoint. Nothing is stored.
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>

#include "api-types/shell.hpp"
#include "kalvexcore-common/error.hpp"
#include "kalvexcore-http/request.hpp"
#include "kalvexcore-shell/error.hpp"
#include "kalvexcore-shell/state.hpp"

namespace kalvexcore_shell {

inline constexpr std::string_view kOpenAiDefaultBase = "https://api.openai.com";
inline constexpr std::string_view kDeepgramDefaultBase = "https://api.deepgram.com";

// "tools.speechToText", else "speechToText", else the default (disabled); a
// malformed record is logged and read as the default.
boost::asio::awaitable<std::expected<kalvex::api::SpeechToTextConfig, kalvex::ApiError>> load_stt_config(
    const ShellRouterState& state);
// The record read from one stored value (the rule above, without the lookup).
kalvex::api::SpeechToTextConfig stt_config_from_value(const kalvex::json& value);

struct SttUpload {
  std::string audio;
  std::string file_name;
  std::string mime_type;
  std::optional<std::string> language_hint;
};
std::expected<SttUpload, kalvex::ApiError> extract_stt_multipart(const kalvex::http::Request& req);

namespace stt_openai {
// Trimmed, trailing "/" and every trailing "/v1" removed; the public endpoint when empty.
std::string resolve_base_url(const std::optional<std::string>& base_url);
boost::asio::awaitable<std::expected<kalvex::api::SpeechToTextResult, SttError>> transcribe(
    const kalvexcore_runtime::http_client::AsyncHttpClient& http, const kalvex::api::OpenAISpeechToTextConfig& config,
    const SttUpload& upload);
}  // namespace stt_openai

namespace stt_deepgram {
std::optional<std::string> extract_model_name(const kalvex::json& answer);
boost::asio::awaitable<std::expected<kalvex::api::SpeechToTextResult, SttError>> transcribe(
    const kalvexcore_runtime::http_client::AsyncHttpClient& http, const kalvex::api::DeepgramSpeechToTextConfig& config,
    const SttUpload& upload);
}  // namespace stt_deepgram

class SttService {
 public:
  explicit SttService(kalvexcore_runtime::http_client::AsyncHttpClient http) : http_(std::move(http)) {}
  boost::asio::awaitable<std::expected<kalvex::api::SpeechToTextResult, SttError>> transcribe(
      kalvex::api::SpeechToTextConfig config, SttUpload upload) const;

 private:
  kalvexcore_runtime::http_client::AsyncHttpClient http_;
};

// The shortest decimal form of a temperature (0.5, 1, 0).
std::string format_temperature(double value);
// A text that may stand as an HTTP header value (no control character but tab).
bool is_header_value(std::string_view value);

}  // namespace kalvexcore_shell

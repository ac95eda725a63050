#include "kalvexcore-shell/stt.hpp"

#include <charconv>
#include <random>

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-http/multipart.hpp"
#include "kalvexcore-system/model_fetcher.hpp"

namespace kalvexcore_shell {
namespace {

namespace hc = kalvexcore_runtime::http_client;
using kalvex::ApiError;
using kalvex::json;
using kalvex::api::SpeechToTextResult;
using Transcribed = std::expected<SpeechToTextResult, SttError>;

constexpr std::string_view kSttTarget = "kalvexcore_shell::stt";
// An answer larger than this is no transcript.
constexpr std::size_t kAnswerLimit = 16 * 1024 * 1024;

std::string trim_copy(std::string_view s) { return std::string(kalvex::text::trim(s)); }

// Every trailing "/" of a base URL removed.
std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// type "/" subtype, both tokens.
bool is_mime_type(std::string_view s) {
  const auto slash = s.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == s.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (i != slash && !is_tchar(s[i])) return false;
  return true;
}

// A file name inside a quoted Content-Disposition parameter, as browsers
// write it: quotes and line breaks percent-encoded.
std::string disposition_quoted(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

// The outgoing transcription form, parts in the order they are added.
class FormBody {
 public:
  FormBody() {
    std::random_device rd;
    static constexpr char kHex[] = "0123456789abcdef";
    boundary_ = "----kalvexcore-form-";
    for (int i = 0; i < 24; ++i) boundary_ += kHex[rd() % 16];
  }
  void text(std::string_view name, std::string_view value) {
    body_ += "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n";
    body_.append(value);
    body_ += "\r\n";
  }
  void file(std::string_view name, std::string_view file_name, std::string_view mime, std::string_view data) {
    body_ += "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"; filename=\"" +
             disposition_quoted(file_name) + "\"\r\nContent-Type: " + std::string(mime) + "\r\n\r\n";
    body_.append(data);
    body_ += "\r\n";
  }
  std::string content_type() const { return "multipart/form-data; boundary=" + boundary_; }
  std::string finish() && {
    body_ += "--" + boundary_ + "--\r\n";
    return std::move(body_);
  }

 private:
  std::string boundary_;
  std::string body_;
};

// The answer of a 2xx exchange as JSON, or the RequestFailed text of the
// vendor named `who`.
boost::asio::awaitable<std::expected<json, SttError>> exchange(const hc::AsyncHttpClient& http, hc::Request request,
                                                               std::string_view who) {
  auto response = co_await http.send(std::move(request));
  if (!response)
    co_return std::unexpected(SttError::request_failed(std::string(who) + " request error: " + response.error().text));
  auto body = co_await response->read_to_end(kAnswerLimit);
  if (response->status() < 200 || response->status() > 299) {
    const std::string text = body ? kalvex::text::lossy_utf8(std::move(*body)) : std::string("<unreadable>");
    co_return std::unexpected(
        SttError::request_failed(std::string(who) + " API returned " +
                                 kalvexcore_system::model_fetcher::status_text(response->status()) + ": " + text));
  }
  if (!body)
    co_return std::unexpected(
        SttError::request_failed("failed to parse " + std::string(who) + " response: " + body.error().text));
  auto parsed = kalvex::from_json_text<json>(*body);
  if (!parsed) {
    co_return std::unexpected(
        SttError::request_failed("failed to parse " + std::string(who) + " response: " + parsed.error().to_string()));
  }
  co_return std::move(*parsed);
}

const json* at_path(const json& v, std::initializer_list<std::string_view> keys) {
  const json* at = &v;
  for (std::string_view k : keys) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(k);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

const json* first_element(const json* v) {
  if (!v || !v->is_array() || v->empty()) return nullptr;
  return &v->front();
}

}  // namespace

kalvexcore_runtime::http_client::ClientSettings speech_client_settings() {
  hc::ClientSettings s;
  s.connect_timeout = std::chrono::seconds(30);
  s.idle_timeout = std::chrono::seconds(120);
  return s;
}

std::string format_temperature(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc()) return std::to_string(value);
  return std::string(buf, end);
}

bool is_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

kalvex::api::SpeechToTextConfig stt_config_from_value(const json& value) {
  json copy = value;
  auto config = kalvex::from_json<kalvex::api::SpeechToTextConfig>(std::move(copy));
  if (!config) {
    const std::string why = config.error().to_string();
    kalvex::log::warn(kSttTarget, "ignoring malformed speechToText config: " + why, {{"error", why}});
    return {};
  }
  return std::move(*config);
}

boost::asio::awaitable<std::expected<kalvex::api::SpeechToTextConfig, ApiError>> load_stt_config(
    const ShellRouterState& state) {
  std::vector<std::string> keys{"speechToText", "tools.speechToText"};
  auto prefs = co_await state.client_prefs.get_preferences(std::move(keys));
  // The service's error already reads "Failed to get preferences: {}".
  if (!prefs) co_return std::unexpected(ApiError::internal(prefs.error().message()));
  if (auto it = prefs->find("tools.speechToText"); it != prefs->end()) co_return stt_config_from_value(it->second);
  if (auto it = prefs->find("speechToText"); it != prefs->end()) co_return stt_config_from_value(it->second);
  co_return kalvex::api::SpeechToTextConfig{};
}

std::expected<SttUpload, ApiError> extract_stt_multipart(const kalvex::http::Request& req) {
  auto boundary = kalvex::http::multipart_boundary(req.headers.first("content-type").value_or(""));
  if (!boundary) return std::unexpected(ApiError::bad_request("multipart error: no multipart boundary"));
  kalvex::http::MultipartReader form(req.body, std::move(*boundary));
  std::optional<std::string> audio, file_name, mime_type, hint;
  bool explicit_name = false, explicit_mime = false;
  while (true) {
    auto field = form.next_field();
    if (!field) return std::unexpected(ApiError::bad_request("multipart error: " + field.error()));
    if (!*field) break;
    const auto& f = **field;
    const auto read_text = [&](std::string_view what) -> std::expected<std::string, ApiError> {
      auto t = form.text();
      if (!t) return std::unexpected(ApiError::bad_request("failed to read " + std::string(what) + ": " + t.error()));
      return std::move(*t);
    };
    if (f.name == "file" || f.name == "audio") {
      auto data = form.bytes();
      if (!data) return std::unexpected(ApiError::bad_request("failed to read file: " + data.error()));
      audio = std::string(*data);
      if (!explicit_name && !file_name && f.file_name && !f.file_name->empty())
        file_name = kalvex::text::lossy_utf8(*f.file_name);
      if (!explicit_mime && !mime_type && f.content_type && !f.content_type->empty()) mime_type = *f.content_type;
    } else if (f.name == "fileName") {
      auto t = read_text("fileName");
      if (!t) return std::unexpected(std::move(t.error()));
      file_name = std::move(*t);
      explicit_name = true;
    } else if (f.name == "mimeType") {
      auto t = read_text("mimeType");
      if (!t) return std::unexpected(std::move(t.error()));
      mime_type = std::move(*t);
      explicit_mime = true;
    } else if (f.name == "languageHint") {
      auto t = read_text("languageHint");
      if (!t) return std::unexpected(std::move(t.error()));
      if (!t->empty()) hint = std::move(*t);
    }
  }
  if (!audio) return std::unexpected(ApiError::bad_request("missing 'file' field"));
  if (!file_name) return std::unexpected(ApiError::bad_request("missing 'fileName' field"));
  if (!mime_type) return std::unexpected(ApiError::bad_request("missing 'mimeType' field"));
  return SttUpload{std::move(*audio), std::move(*file_name), std::move(*mime_type), std::move(hint)};
}

namespace stt_openai {

std::string resolve_base_url(const std::optional<std::string>& base_url) {
  std::string base = base_url ? trim_copy(*base_url) : std::string();
  if (base.empty()) base = kOpenAiDefaultBase;
  base = without_trailing_slashes(std::move(base));
  while (base.ends_with("/v1")) base.resize(base.size() - 3);
  return base;
}

boost::asio::awaitable<Transcribed> transcribe(const hc::AsyncHttpClient& http,
                                               const kalvex::api::OpenAISpeechToTextConfig& config,
                                               const SttUpload& upload) {
  if (config.api_key.empty()) co_return std::unexpected(SttError::openai_not_configured());
  const std::string url = resolve_base_url(config.base_url) + "/v1/audio/transcriptions";
  const std::string mime = trim_copy(std::string_view(upload.mime_type).substr(0, upload.mime_type.find(';')));
  if (!is_mime_type(mime)) co_return std::unexpected(SttError::unknown("invalid MIME type: " + mime));
  std::optional<std::string> language;
  if (config.language && !config.language->empty()) {
    language = config.language;
  } else if (upload.language_hint) {
    language = upload.language_hint;
  }
  if (language) language = language->substr(0, language->find('-'));

  const std::string authorization = "Bearer " + config.api_key;
  if (!is_header_value(authorization))
    co_return std::unexpected(SttError::request_failed("OpenAI request error: the API key is no valid header value"));
  FormBody form;
  form.file("file", upload.file_name, mime, upload.audio);
  form.text("model", config.model);
  if (language) form.text("language", *language);
  if (config.prompt && !config.prompt->empty()) form.text("prompt", *config.prompt);
  if (config.temperature) form.text("temperature", format_temperature(*config.temperature));
  hc::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Authorization", authorization}, {"Content-Type", form.content_type()}};
  request.body = std::move(form).finish();
  auto answer = co_await exchange(http, std::move(request), "OpenAI");
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  SpeechToTextResult out;
  if (const json* text = at_path(*answer, {"text"}); text && text->is_string()) out.text = text->get<std::string>();
  out.model = config.model;
  out.provider = kalvex::api::SpeechToTextProvider::OpenAi;
  out.language = std::move(language);
  co_return out;
}

}  // namespace stt_openai

namespace stt_deepgram {

std::optional<std::string> extract_model_name(const json& answer) {
  const json* info = at_path(answer, {"metadata", "model_info"});
  if (!info || !info->is_object() || info->empty()) return std::nullopt;
  const json& first = info->begin().value();
  const json* name = at_path(first, {"name"});
  if (!name || !name->is_string()) return std::nullopt;
  return name->get<std::string>();
}

boost::asio::awaitable<Transcribed> transcribe(const hc::AsyncHttpClient& http,
                                               const kalvex::api::DeepgramSpeechToTextConfig& config,
                                               const SttUpload& upload) {
  if (config.api_key.empty()) co_return std::unexpected(SttError::deepgram_not_configured());
  std::string base = config.base_url ? trim_copy(*config.base_url) : std::string();
  if (base.empty()) base = kDeepgramDefaultBase;
  base = without_trailing_slashes(std::move(base));
  std::optional<std::string> language;
  if (upload.language_hint) {
    language = upload.language_hint;
  } else if (config.language && !config.language->empty()) {
    language = config.language;
  }
  std::string query = "model=" + kalvex::http::percent_encode(config.model, true);
  if (language) {
    query += "&language=" + kalvex::http::percent_encode(*language, true);
  } else if (config.detect_language.value_or(false)) {
    query += "&detect_language=true";
  }
  if (config.punctuate.value_or(false)) query += "&punctuate=true";
  if (config.smart_format.value_or(false)) query += "&smart_format=true";

  const std::string authorization = "Token " + config.api_key;
  if (!is_header_value(authorization) || !is_header_value(upload.mime_type)) {
    co_return std::unexpected(
        SttError::request_failed("Deepgram request error: the API key or MIME type is no valid header value"));
  }
  hc::Request request;
  request.method = "POST";
  request.url = base + "/v1/listen?" + query;
  request.headers = {{"Authorization", authorization}, {"Content-Type", upload.mime_type}};
  request.body = upload.audio;
  auto answer = co_await exchange(http, std::move(request), "Deepgram");
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  SpeechToTextResult out;
  const json* channel = first_element(at_path(*answer, {"results", "channels"}));
  if (channel) {
    const json* alternative = first_element(at_path(*channel, {"alternatives"}));
    if (const json* t = alternative ? at_path(*alternative, {"transcript"}) : nullptr; t && t->is_string())
      out.text = t->get<std::string>();
    if (const json* d = at_path(*channel, {"detected_language"}); d && d->is_string()) language = d->get<std::string>();
  }
  out.model = extract_model_name(*answer).value_or(config.model);
  out.provider = kalvex::api::SpeechToTextProvider::Deepgram;
  out.language = std::move(language);
  co_return out;
}

}  // namespace stt_deepgram

boost::asio::awaitable<Transcribed> SttService::transcribe(kalvex::api::SpeechToTextConfig config,
                                                           SttUpload upload) const {
  if (!config.enabled) co_return std::unexpected(SttError::disabled());
  if (config.provider == kalvex::api::SpeechToTextProvider::OpenAi) {
    if (!config.openai) co_return std::unexpected(SttError::openai_not_configured());
    co_return co_await stt_openai::transcribe(http_, *config.openai, upload);
  }
  if (!config.deepgram) co_return std::unexpected(SttError::deepgram_not_configured());
  co_return co_await stt_deepgram::transcribe(http_, *config.deepgram, upload);
}

}  // namespace kalvexcore_shell

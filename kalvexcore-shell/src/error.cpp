#include "kalvexcore-shell/error.hpp"

#include "kalvexcore-common/record.hpp"

namespace kalvexcore_shell {

std::string SttError::message() const {
  switch (kind_) {
    case Kind::Disabled:
      return "STT is not enabled";
    case Kind::OpenAINotConfigured:
      return "OpenAI STT is not configured: missing API key";
    case Kind::DeepgramNotConfigured:
      return "Deepgram STT is not configured: missing API key";
    case Kind::RequestFailed:
      return "STT request failed: " + text_;
    case Kind::Unknown:
      return "STT unknown error: " + text_;
    case Kind::StreamUnsupported:
      return "STT streaming is not supported for this model or endpoint";
    case Kind::StreamProtocol:
      return "STT stream protocol error: " + text_;
  }
  return text_;
}

std::string_view SttError::code() const {
  switch (kind_) {
    case Kind::Disabled:
      return "STT_DISABLED";
    case Kind::OpenAINotConfigured:
      return "STT_OPENAI_NOT_CONFIGURED";
    case Kind::DeepgramNotConfigured:
      return "STT_DEEPGRAM_NOT_CONFIGURED";
    case Kind::RequestFailed:
      return "STT_REQUEST_FAILED";
    case Kind::Unknown:
      return "STT_UNKNOWN";
    case Kind::StreamUnsupported:
      return "STT_STREAM_UNSUPPORTED";
    case Kind::StreamProtocol:
      return "STT_STREAM_PROTOCOL";
  }
  return "STT_UNKNOWN";
}

std::uint16_t SttError::status() const {
  switch (kind_) {
    case Kind::RequestFailed:
      return 502;
    case Kind::Unknown:
      return 500;
    default:
      return 400;
  }
}

namespace {
kalvex::http::Response speech_error_body(std::uint16_t status, std::string error, std::string_view code) {
  return kalvex::http::Response::json_text(
      status, kalvex::to_json_text(kalvex::ErrorBody::create(std::move(error), std::string(code))));
}
}  // namespace

kalvex::http::Response stt_error_response(const SttError& e) {
  return speech_error_body(e.status(), e.message(), e.code());
}

kalvex::http::Response stt_api_error_response(const kalvex::ApiError& e) {
  return speech_error_body(e.status(), e.to_string(), e.code());
}

std::string ShellError::message() const {
  switch (kind_) {
    case Kind::FileNotFound:
      return "file not found: " + text_;
    case Kind::DirectoryNotFound:
      return "directory not found: " + text_;
    case Kind::InvalidUrl:
      return "invalid URL: " + text_;
    case Kind::ToolNotInstalled:
      return "tool not installed: " + text_;
    case Kind::CommandFailed:
      return "command failed: " + text_;
    case Kind::Io:
      return "IO error: " + text_;
  }
  return text_;
}

kalvex::ApiError ShellError::to_api_error() const {
  switch (kind_) {
    case Kind::CommandFailed:
    case Kind::Io:
      return kalvex::ApiError::internal(message());
    default:
      return kalvex::ApiError::bad_request(message());
  }
}

}  // namespace kalvexcore_shell

#pragma once
// The errors of the speech routes and of the desktop opener. Speech failures
// answer with their own body {"success": false, "error", "code"} (no
// "details"); opener failures become an ApiError and its envelope.
#include <string>
#include <string_view>

#include "kalvexcore-common/error.hpp"
#include "kalvexcore-http/response.hpp"

namespace kalvexcore_shell {

class SttError {
 public:
  enum class Kind {
    Disabled,
    OpenAINotConfigured,
    DeepgramNotConfigured,
    RequestFailed,  // a speech service could not be reached, sent to or understood
    Unknown,        // a request the server cannot build
    StreamUnsupported,
    StreamProtocol,
  };
  static SttError disabled() { return {Kind::Disabled, {}}; }
  static SttError openai_not_configured() { return {Kind::OpenAINotConfigured, {}}; }
  static SttError deepgram_not_configured() { return {Kind::DeepgramNotConfigured, {}}; }
  static SttError request_failed(std::string text) { return {Kind::RequestFailed, std::move(text)}; }
  static SttError unknown(std::string text) { return {Kind::Unknown, std::move(text)}; }
  static SttError stream_unsupported() { return {Kind::StreamUnsupported, {}}; }
  static SttError stream_protocol(std::string text) { return {Kind::StreamProtocol, std::move(text)}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // "STT request failed: {text}" and the like.
  std::string message() const;
  std::string_view code() const;
  std::uint16_t status() const;

 private:
  SttError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// The status of the variant and {"success": false, "error": message, "code"}.
kalvex::http::Response stt_error_response(const SttError& e);
// An ApiError in the speech routes' body form: its log form as "error".
kalvex::http::Response stt_api_error_response(const kalvex::ApiError& e);

class ShellError {
 public:
  enum class Kind { FileNotFound, DirectoryNotFound, InvalidUrl, ToolNotInstalled, CommandFailed, Io };
  ShellError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // "file not found: {text}" and the like.
  std::string message() const;
  // 400 for the first four, 500 for the others.
  kalvex::ApiError to_api_error() const;
  friend bool operator==(const ShellError&, const ShellError&) = default;

 private:
  Kind kind_;
  std::string text_;
};

}  // namespace kalvexcore_shell

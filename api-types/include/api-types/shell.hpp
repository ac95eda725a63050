#pragma once
// Records of the shell opener routes under /api/shell/ and of speech-to-text:
// the user's speech settings, the one-shot answer of /api/stt and the messages
// of the streaming WebSocket /api/stt/stream.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "kalvexcore-common/record.hpp"

namespace kalvex::api {

// A desktop tool.
enum class ToolType { Vscode, Terminal, Explorer };
KALVEX_ENUM(ToolType, "vscode", "terminal", "explorer");

// The speech service.
enum class SpeechToTextProvider { OpenAi, Deepgram };
KALVEX_ENUM(SpeechToTextProvider, "openai", "deepgram");

// Shell request bodies

struct OpenFileRequest {
  std::string file_path;
  friend bool operator==(const OpenFileRequest&, const OpenFileRequest&) = default;
};
KALVEX_RECORD(OpenFileRequest);

struct ShowItemInFolderRequest {
  std::string file_path;
  friend bool operator==(const ShowItemInFolderRequest&, const ShowItemInFolderRequest&) = default;
};
KALVEX_RECORD(ShowItemInFolderRequest);

struct OpenExternalRequest {
  std::string url;
  friend bool operator==(const OpenExternalRequest&, const OpenExternalRequest&) = default;
};
KALVEX_RECORD(OpenExternalRequest);

struct CheckToolInstalledRequest {
  ToolType tool = ToolType::Vscode;
  friend bool operator==(const CheckToolInstalledRequest&, const CheckToolInstalledRequest&) = default;
};
KALVEX_RECORD(CheckToolInstalledRequest);

struct CheckToolInstalledResponse {
  bool installed = false;
  friend bool operator==(const CheckToolInstalledResponse&, const CheckToolInstalledResponse&) = default;
};
KALVEX_RECORD(CheckToolInstalledResponse);

struct OpenFolderWithRequest {
  std::string folder_path;
  ToolType tool = ToolType::Vscode;
  friend bool operator==(const OpenFolderWithRequest&, const OpenFolderWithRequest&) = default;
};
KALVEX_RECORD(OpenFolderWithRequest);

// Speech settings, read from the client preference that holds them.

// An OpenAI-compatible transcription service.
struct OpenAISpeechToTextConfig {
  std::string api_key;
  std::optional<std::string> base_url;
  std::string model;
  std::optional<std::string> language;
  std::optional<std::string> prompt;
  std::optional<double> temperature;
  friend bool operator==(const OpenAISpeechToTextConfig&, const OpenAISpeechToTextConfig&) = default;
};
KALVEX_RECORD(OpenAISpeechToTextConfig);

struct DeepgramSpeechToTextConfig {
  std::string api_key;
  std::optional<std::string> base_url;
  std::string model;
  std::optional<std::string> language;
  std::optional<bool> detect_language;
  std::optional<bool> punctuate;
  std::optional<bool> smart_format;
  friend bool operator==(const DeepgramSpeechToTextConfig&, const DeepgramSpeechToTextConfig&) = default;
};
KALVEX_RECORD(DeepgramSpeechToTextConfig);

struct SpeechToTextConfig {
  bool enabled = false;
  SpeechToTextProvider provider = SpeechToTextProvider::OpenAi;
  std::optional<bool> auto_send;
  std::optional<OpenAISpeechToTextConfig> openai;
  std::optional<DeepgramSpeechToTextConfig> deepgram;
  friend bool operator==(const SpeechToTextConfig&, const SpeechToTextConfig&) = default;
};
KALVEX_RECORD(SpeechToTextConfig);

// The answer of /api/stt: one recording transcribed at once.
struct SpeechToTextResult {
  std::string text;
  std::string model;
  SpeechToTextProvider provider = SpeechToTextProvider::OpenAi;
  std::optional<std::string> language;  // the detected language, when known
  friend bool operator==(const SpeechToTextResult&, const SpeechToTextResult&) = default;
};
KALVEX_RECORD(SpeechToTextResult);

// Messages the client sends on the stream, tagged by "type".

struct SttStartMessage {
  std::string format;
  std::uint32_t sample_rate = 0;  // "sampleRate"
  std::uint32_t channels = 0;
  std::optional<std::string> language_hint;  // "languageHint"
  friend bool operator==(const SttStartMessage&, const SttStartMessage&) = default;
};
KALVEX_RECORD(SttStartMessage);

struct SttStopMessage {
  friend bool operator==(const SttStopMessage&, const SttStopMessage&) = default;
};
KALVEX_RECORD(SttStopMessage);

using SttStreamClientMessage = std::variant<SttStartMessage, SttStopMessage>;
KALVEX_UNION(SttStreamClientMessage, "type", "start", "stop");

// Messages the server sends on the stream, tagged by "type".

struct SttReadyMessage {
  friend bool operator==(const SttReadyMessage&, const SttReadyMessage&) = default;
};
KALVEX_RECORD(SttReadyMessage);

struct SttPartialMessage {
  std::string text;
  friend bool operator==(const SttPartialMessage&, const SttPartialMessage&) = default;
};
KALVEX_RECORD(SttPartialMessage);

struct SttFinalMessage {
  std::string text;
  friend bool operator==(const SttFinalMessage&, const SttFinalMessage&) = default;
};
KALVEX_RECORD(SttFinalMessage);

struct SttDoneMessage {
  friend bool operator==(const SttDoneMessage&, const SttDoneMessage&) = default;
};
KALVEX_RECORD(SttDoneMessage);

struct SttErrorMessage {
  std::string code;
  std::string msg;
  friend bool operator==(const SttErrorMessage&, const SttErrorMessage&) = default;
};
KALVEX_RECORD(SttErrorMessage);

using SttStreamServerMessage =
    std::variant<SttReadyMessage, SttPartialMessage, SttFinalMessage, SttDoneMessage, SttErrorMessage>;
KALVEX_UNION(SttStreamServerMessage, "type", "ready", "partial", "final", "done", "error");

}  // namespace kalvex::api

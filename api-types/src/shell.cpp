#include "api-types/shell.hpp"

namespace kalvex::api {

KALVEX_RECORD_FIELDS(OpenFileRequest) { f.field(&R::file_path, "file_path"); }

KALVEX_RECORD_FIELDS(ShowItemInFolderRequest) { f.field(&R::file_path, "file_path"); }

KALVEX_RECORD_FIELDS(OpenExternalRequest) { f.field(&R::url, "url"); }

KALVEX_RECORD_FIELDS(CheckToolInstalledRequest) { f.field(&R::tool, "tool"); }

KALVEX_RECORD_FIELDS(CheckToolInstalledResponse) { f.field(&R::installed, "installed"); }

KALVEX_RECORD_FIELDS(OpenFolderWithRequest) {
  f.field(&R::folder_path, "folder_path");
  f.field(&R::tool, "tool");
}

KALVEX_RECORD_FIELDS(OpenAISpeechToTextConfig) {
  f.field(&R::api_key, "api_key");
  f.field(&R::base_url, "base_url");
  f.field(&R::model, "model");
  f.field(&R::language, "language");
  f.field(&R::prompt, "prompt");
  f.field(&R::temperature, "temperature");
}

KALVEX_RECORD_FIELDS(DeepgramSpeechToTextConfig) {
  f.field(&R::api_key, "api_key");
  f.field(&R::base_url, "base_url");
  f.field(&R::model, "model");
  f.field(&R::language, "language");
  f.field(&R::detect_language, "detect_language");
  f.field(&R::punctuate, "punctuate");
  f.field(&R::smart_format, "smart_format");
}

KALVEX_RECORD_FIELDS(SpeechToTextConfig) {
  f.field(&R::enabled, "enabled");
  f.field(&R::provider, "provider");
  f.field(&R::auto_send, "auto_send");
  f.field(&R::openai, "openai");
  f.field(&R::deepgram, "deepgram");
}

KALVEX_RECORD_FIELDS(SpeechToTextResult) {
  f.field(&R::text, "text");
  f.field(&R::model, "model");
  f.field(&R::provider, "provider");
  f.field(&R::language, "language");
}

KALVEX_RECORD_FIELDS(SttStartMessage) {
  f.field(&R::format, "format");
  f.field(&R::sample_rate, "sampleRate");
  f.field(&R::channels, "channels");
  f.field(&R::language_hint, "languageHint");
}

KALVEX_RECORD_FIELDS(SttStopMessage) {}

KALVEX_RECORD_FIELDS(SttReadyMessage) {}

KALVEX_RECORD_FIELDS(SttPartialMessage) { f.field(&R::text, "text"); }

KALVEX_RECORD_FIELDS(SttFinalMessage) { f.field(&R::text, "text"); }

KALVEX_RECORD_FIELDS(SttDoneMessage) {}

KALVEX_RECORD_FIELDS(SttErrorMessage) {
  f.field(&R::code, "code");
  f.field(&R::msg, "msg");
}

}  // namespace kalvex::api

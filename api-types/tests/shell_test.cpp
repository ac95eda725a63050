#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "api-types/shell.hpp"
#include "record_checks.hpp"

namespace kalvex::api::shell_test {

using Kind = JsonReadError::Kind;
using record_checks::read_failure;

TEST(ShellRecords, ShellRequests) {
  for (auto [text, tool] : {std::pair{"vscode", ToolType::Vscode}, std::pair{"terminal", ToolType::Terminal},
                            std::pair{"explorer", ToolType::Explorer}}) {
    auto r = from_json_text<OpenFolderWithRequest>(std::string(R"({"folder_path":"/w","tool":")") + text + "\"}");
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(r->tool, tool);
    EXPECT_EQ(enum_text(tool), text);
  }
  EXPECT_EQ(read_failure<CheckToolInstalledRequest>(R"({"tool":"VSCode"})").kind, Kind::InvalidValue);
  EXPECT_EQ(read_failure<CheckToolInstalledRequest>(R"({"tool":null})").kind, Kind::WrongType);
  EXPECT_EQ(read_failure<OpenFolderWithRequest>(R"({"tool":"terminal"})").path, "$.folder_path");
  EXPECT_EQ(read_failure<OpenExternalRequest>("{}").path, "$.url");
  EXPECT_TRUE(from_json_text<OpenFileRequest>(R"({"file_path":"/a"})"));
  EXPECT_TRUE(from_json_text<ShowItemInFolderRequest>(R"({"file_path":"/a"})"));
}

TEST(ShellRecords, SpeechSettings) {
  auto bare = from_json<SpeechToTextConfig>(json::parse(R"({"enabled":true,"provider":"deepgram"})"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->provider, SpeechToTextProvider::Deepgram);
  EXPECT_EQ(bare->openai, std::nullopt);
  EXPECT_EQ(bare->deepgram, std::nullopt);

  auto full = from_json<SpeechToTextConfig>(json::parse(R"({
      "enabled": false, "provider": "openai", "auto_send": true,
      "openai": {"api_key": "k", "model": "whisper-1", "temperature": 0.2, "prompt": null},
      "deepgram": {"api_key": "d", "model": "nova", "smart_format": false}})"));
  ASSERT_TRUE(full) << full.error().to_string();
  ASSERT_TRUE(full->openai);
  EXPECT_EQ(full->openai->temperature, 0.2);
  EXPECT_EQ(full->openai->prompt, std::nullopt);
  ASSERT_TRUE(full->deepgram);
  EXPECT_EQ(full->deepgram->smart_format, false);
  EXPECT_EQ(full->deepgram->punctuate, std::nullopt);

  struct Case {
    const char* text;
    const char* path;
  };
  for (const Case& c : {Case{R"({"provider":"openai"})", "$.enabled"},
                        Case{R"({"enabled":true,"provider":"OpenAI"})", "$.provider"},
                        Case{R"({"enabled":true,"provider":"openai","openai":{"api_key":"k"}})", "$.openai.model"},
                        Case{R"({"enabled":true,"provider":"openai","openai":{"api_key":"k","model":"m",)"
                             R"("temperature":"0.2"}})",
                             "$.openai.temperature"},
                        Case{R"({"enabled":true,"provider":"deepgram","deepgram":{"model":"m"}})",
                             "$.deepgram.api_key"}}) {
    EXPECT_EQ(read_failure<SpeechToTextConfig>(c.text).path, c.path) << c.text;
  }
  EXPECT_EQ(to_json_text(SpeechToTextResult{"hello", "whisper-1", SpeechToTextProvider::OpenAi, std::nullopt}),
            R"({"text":"hello","model":"whisper-1","provider":"openai"})");
  EXPECT_EQ(to_json_text(SpeechToTextResult{"hallo", "nova", SpeechToTextProvider::Deepgram, "de"}),
            R"({"text":"hallo","model":"nova","provider":"deepgram","language":"de"})");
}

TEST(ShellRecords, StreamClientMessages) {
  auto start = from_json_text<SttStreamClientMessage>(
      R"({"format":"pcm16","sampleRate":16000,"channels":1,"type":"start","extra":true})");
  ASSERT_TRUE(start) << start.error().to_string();
  ASSERT_TRUE(std::holds_alternative<SttStartMessage>(*start));
  EXPECT_EQ(std::get<SttStartMessage>(*start), (SttStartMessage{"pcm16", 16000, 1, std::nullopt}));

  auto hinted = from_json_text<SttStreamClientMessage>(
      R"({"type":"start","format":"webm","sampleRate":4294967295,"channels":2,"languageHint":"en"})");
  ASSERT_TRUE(hinted);
  EXPECT_EQ(std::get<SttStartMessage>(*hinted).language_hint, "en");

  for (const char* text : {R"({"type":"stop"})", R"({"format":1,"type":"stop","sampleRate":-1})"}) {
    auto stop = from_json_text<SttStreamClientMessage>(text);
    ASSERT_TRUE(stop) << text;
    EXPECT_TRUE(std::holds_alternative<SttStopMessage>(*stop)) << text;
  }

  struct Case {
    const char* text;
    Kind kind;
    const char* path;
  };
  for (const Case& c : {
           Case{R"({"type":"start","format":"pcm16","sampleRate":16000})", Kind::MissingField, "$.channels"},
           Case{R"({"type":"start","format":"pcm16","sampleRate":4294967296,"channels":1})", Kind::InvalidValue,
                "$.sampleRate"},
           Case{R"({"type":"start","format":"pcm16","sampleRate":-1,"channels":1})", Kind::InvalidValue,
                "$.sampleRate"},
           Case{R"({"type":"start","format":"pcm16","sampleRate":16000.5,"channels":1})", Kind::WrongType,
                "$.sampleRate"},
           Case{R"({"type":"start","format":"a","sampleRate":1,"channels":1,"channels":2})", Kind::DuplicateKey,
                "$.channels"},
           Case{R"({"format":"pcm16","sampleRate":16000,"channels":1})", Kind::MissingField, "$.type"},
           Case{R"({"type":"pause"})", Kind::InvalidValue, "$.type"},
           Case{R"({"type":"Stop"})", Kind::InvalidValue, "$.type"},
       }) {
    const auto e = read_failure<SttStreamClientMessage>(c.text);
    EXPECT_EQ(e.kind, c.kind) << c.text;
    EXPECT_EQ(e.path, c.path) << c.text;
  }
}

TEST(ShellRecords, StreamServerMessagesPutTheTagFirst) {
  EXPECT_EQ(to_json_text(SttStreamServerMessage{SttReadyMessage{}}), R"({"type":"ready"})");
  EXPECT_EQ(to_json_text(SttStreamServerMessage{SttPartialMessage{"hel"}}), R"({"type":"partial","text":"hel"})");
  EXPECT_EQ(to_json_text(SttStreamServerMessage{SttFinalMessage{"hello"}}), R"({"type":"final","text":"hello"})");
  EXPECT_EQ(to_json_text(SttStreamServerMessage{SttDoneMessage{}}), R"({"type":"done"})");
  EXPECT_EQ(to_json_text(SttStreamServerMessage{SttErrorMessage{"UPSTREAM", "closed"}}),
            R"({"type":"error","code":"UPSTREAM","msg":"closed"})");
}

}  // namespace kalvex::api::shell_test

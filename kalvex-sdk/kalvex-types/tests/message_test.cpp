// The engine's message model as a file format: exact JSON out, strict reading
// back, the data-URI rules for images and the small text helpers.
#include <gtest/gtest.h>

#include "kalvex-types/message.hpp"

namespace kalvex_types {
namespace {

using kalvex::from_json_text;
using kalvex::to_json_text;

TEST(MessageJson, EveryBlockKindRoundTripsWithExactText) {
  struct Case {
    ContentBlock block;
    std::string text;
  };
  const std::vector<Case> cases = {
      {TextBlock{"hi"}, R"({"type":"text","text":"hi"})"},
      {ImageBlock{ImageUrl{"data:image/png;base64,AAAA"}},
       R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}})"},
      {ToolUseBlock{"t1", "Read", json{{"path", "a"}}, std::nullopt},
       R"({"type":"tool_use","id":"t1","name":"Read","input":{"path":"a"}})"},
      {ToolUseBlock{"t2", "Grep", json::object(), json{{"k", 1}}},
       R"({"type":"tool_use","id":"t2","name":"Grep","input":{},"extra":{"k":1}})"},
      {ToolResultBlock{"t1", "out", true}, R"({"type":"tool_result","tool_use_id":"t1","content":"out","is_error":true})"},
      {ThinkingBlock{"hmm", std::nullopt}, R"({"type":"thinking","thinking":"hmm"})"},
      {ThinkingBlock{"hmm", "sig"}, R"({"type":"thinking","thinking":"hmm","signature":"sig"})"},
      {ProviderItemBlock{"openai", json{{"id", "rs_1"}}}, R"({"type":"provider_item","provider":"openai","item":{"id":"rs_1"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(to_json_text(c.block), c.text);
    auto back = from_json_text<ContentBlock>(c.text);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, c.block);
  }
}

TEST(MessageJson, ReadingFindsTheTagAnywhereAndRefusesUnknownOrMissingTags) {
  auto b = from_json_text<ContentBlock>(R"({"text":"x","type":"text"})");
  ASSERT_TRUE(b);
  EXPECT_EQ(std::get<TextBlock>(*b).text, "x");
  auto r = from_json_text<ContentBlock>(R"({"tool_use_id":"a","content":"c","is_error":false,"other":1,"type":"tool_result"})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(from_json_text<ContentBlock>(R"({"type":"audio","data":"x"})"));
  EXPECT_FALSE(from_json_text<ContentBlock>(R"({"text":"x"})"));
  auto bad_role = from_json_text<Message>(R"({"role":"robot","content":[]})");
  ASSERT_FALSE(bad_role);
  EXPECT_NE(bad_role.error().to_string().find("robot"), std::string::npos);
}

TEST(MessageJson, TimestampIsOptionalAndWrittenInUtcWithTheShortestExactFraction) {
  auto m = from_json_text<Message>(R"({"role":"assistant","content":[{"type":"text","text":"a"}]})");
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_FALSE(m->timestamp);
  EXPECT_EQ(to_json_text(*m), R"({"role":"assistant","content":[{"type":"text","text":"a"}]})");

  const std::vector<std::pair<std::string, std::string>> stamps = {
      {"2025-03-01T10:20:30Z", "2025-03-01T10:20:30Z"},
      {"2025-03-01T10:20:30.5Z", "2025-03-01T10:20:30.500Z"},
      {"2025-03-01T10:20:30.123456Z", "2025-03-01T10:20:30.123456Z"},
      {"2025-03-01T10:20:30.123456789Z", "2025-03-01T10:20:30.123456789Z"},
      {"2025-03-01T12:20:30+02:00", "2025-03-01T10:20:30Z"},
      {"2024-12-31T23:30:00-01:00", "2025-01-01T00:30:00Z"},
  };
  for (const auto& [in, out] : stamps) {
    SCOPED_TRACE(in);
    auto msg = from_json_text<Message>(R"({"role":"user","content":[],"timestamp":")" + in + "\"}");
    ASSERT_TRUE(msg) << msg.error().to_string();
    EXPECT_EQ(to_json_text(*msg), R"({"role":"user","content":[],"timestamp":")" + out + "\"}");
  }
  for (const char* bad : {"2025-02-30T00:00:00Z", "2025-03-01 10:20:30Z", "2025-03-01T10:20:30", "yesterday"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(from_json_text<Message>(std::string(R"({"role":"user","content":[],"timestamp":")") + bad + "\"}"));
  }
  const auto now = Message::now(Role::User, {TextBlock{"x"}});
  ASSERT_TRUE(now.timestamp);
  auto again = from_json_text<Message>(to_json_text(now));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, now);
}

TEST(MessageJson, TokenUsageDefaultsTheCacheCountsAndAlwaysWritesAllFour) {
  auto u = from_json_text<TokenUsage>(R"({"input_tokens":5,"output_tokens":7})");
  ASSERT_TRUE(u);
  EXPECT_EQ(to_json_text(*u), R"({"input_tokens":5,"output_tokens":7,"cache_creation_tokens":0,"cache_read_tokens":0})");
  EXPECT_FALSE(from_json_text<TokenUsage>(R"({"input_tokens":5})"));
  EXPECT_FALSE(from_json_text<TokenUsage>(R"({"input_tokens":-1,"output_tokens":0})"));
}

TEST(ImageUrlValidate, ReportsTheFirstBrokenRule) {
  struct Case {
    std::string url;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"data:image/png;base64,iVBORw0KGgo=", std::nullopt},
      {"data:image/webp;base64,", std::nullopt},
      {"data:image/png;base64,iVBORw0KGgo", "image base64 payload is invalid"},
      {"data:image/png;base64,@@@@", "image base64 payload is invalid"},
      {"data:image/svg+xml;base64,PHN2Zz4=", "unsupported image media type: image/svg+xml"},
      {"data:IMAGE/PNG;base64,AAAA", "unsupported image media type: IMAGE/PNG"},
      {"data:;base64,AAAA", "unsupported image media type: "},
      {"data:image/png,AAAA", "image URL is not a data URI with base64 payload"},
      {"data:image/png;base64", "image URL is not a data URI with base64 payload"},
      {"https://example.com/a.png", "image URL is not a data URI with base64 payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = ImageUrl::validate(c.url);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), *c.error);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->url, c.url);
    }
  }
  EXPECT_EQ(ImageUrl{"data:image/svg+xml;base64,AA=="}.validate().error().media_type(), "image/svg+xml");
}

TEST(ImageUrlValidate, DecodedSizeCountsPaddingAndNeedsADataUrl) {
  EXPECT_EQ(ImageUrl{"data:image/png;base64,AAAA"}.decoded_byte_size(), 3u);
  EXPECT_EQ(ImageUrl{"data:image/png;base64,AA=="}.decoded_byte_size(), 3u);
  EXPECT_EQ(ImageUrl{"data:x,AAAAA"}.decoded_byte_size(), 6u);
  EXPECT_EQ(ImageUrl{"data:image/png;base64,"}.decoded_byte_size(), 0u);
  EXPECT_EQ(ImageUrl{"data:no-comma"}.decoded_byte_size(), std::nullopt);
  EXPECT_EQ(ImageUrl{"http://x,y"}.decoded_byte_size(), std::nullopt);
}

TEST(SmallHelpers, ExtensionsEffortsAndDeferredDescriptions) {
  EXPECT_EQ(extension_to_image_media_type("JPG"), "image/jpeg");
  EXPECT_EQ(extension_to_image_media_type(".jpeg"), "image/jpeg");
  EXPECT_EQ(extension_to_image_media_type("..Png"), "image/png");
  EXPECT_EQ(extension_to_image_media_type("gif"), "image/gif");
  EXPECT_EQ(extension_to_image_media_type("webp"), "image/webp");
  EXPECT_EQ(extension_to_image_media_type("tiff"), std::nullopt);
  EXPECT_EQ(extension_to_image_media_type(""), std::nullopt);
  EXPECT_EQ(effort_to_string(Effort::Max), "max");
  EXPECT_EQ(effort_to_string(Effort::Low), "low");

  const std::string para40(40, 'a');
  const std::string with_blank = para40 + "\n\n" + std::string(108, 'b');
  ASSERT_EQ(with_blank.size(), 150u);
  EXPECT_EQ(truncate_deferred_description(with_blank), para40 + "\xE2\x80\xA6");
  const std::string plain150(150, 'c');
  EXPECT_EQ(truncate_deferred_description(plain150), plain150);
  const std::string long300(300, 'd');
  EXPECT_EQ(truncate_deferred_description(long300), std::string(200, 'd') + "\xE2\x80\xA6");
  // A three-byte character that starts at byte 199 is kept whole.
  const std::string straddling = std::string(199, 'e') + "\xE4\xB8\xAD" + std::string(50, 'f');
  EXPECT_EQ(truncate_deferred_description(straddling), std::string(199, 'e') + "\xE4\xB8\xAD\xE2\x80\xA6");
}

}  // namespace
}  // namespace kalvex_types

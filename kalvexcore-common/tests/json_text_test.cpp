#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kalvexcore-common/json_text.hpp"

namespace kalvex {
namespace {

// What the record writer makes of the text's parse, or nothing when the
// JSON library refuses the text.
std::optional<std::string> rewritten(const std::string& text) {
  const json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  std::string out;
  record::write_raw(value, out);
  return out;
}

TEST(WrittenJson, AcceptsExactlyTheWritersOwnForm) {
  struct Case {
    std::string text;
    bool written;
  };
  const std::vector<Case> cases{
      {R"({"content":"hi"})", true},
      {R"({"a":1,"b":[true,false,null,-5,0,"x"],"c":{}})", true},
      {R"([])", true},
      {R"("\"\\\b\f\n\r\t\u0001\u001f")", true},
      {"\"\x7f é 漢字 😀\"", true},
      {"123456789012345678", true},
      {"-123456789012345678", true},
      {R"({"B":1,"a":2,"é":3})", true},  // byte order: upper case first, then UTF-8
      // Not the written form, though valid JSON:
      {R"({"b":1,"a":2})", false},  // keys out of order
      {R"({"a":1,"a":2})", false},  // a key twice
      {R"({"a": 1})", false},       // white space
      {" 1", false},
      {"1 ", false},
      {"-0", false},
      {"01", false},
      {"1.5", false},
      {"1e3", false},
      {"1234567890123456789", false},  // may leave the integer range
      {R"("\/")", false},
      {R"("\u0041")", false},
      {R"("\u000a")", false},  // has a short form
      {R"("\u001F")", false},  // upper-case hex
      {R"({"\n":1})", false},  // escaped keys are refused
      // Not JSON at all:
      {"", false},
      {"{", false},
      {"[1,]", false},
      {R"({"a"})", false},
      {"\"\x01\"", false},
      {"\"\xc3\"", false},
      {"\"\xed\xa0\x80\"", false},  // a surrogate
      {"tru", false},
      {"nul", false},
      {"[1]]", false},
      {"{}{}", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_written_json(c.text), c.written) << c.text;
    if (c.written) {
      EXPECT_EQ(rewritten(c.text), c.text) << c.text;
    }
  }
  EXPECT_FALSE(is_written_json(std::string(300, '[') + std::string(300, ']')));
}

// Random texts built from JSON pieces: whenever the text is taken, the
// parse-and-write round trip gives it back unchanged.
// Long strings are scanned a block at a time: a byte that needs a look of its
// own must be seen at every offset within a block and near the end.
TEST(WrittenJson, EverySpecialByteCountsWhereverItFallsInALongString) {
  struct Insert {
    std::string bytes;
    bool written;
  };
  const std::vector<Insert> inserts{
      {"\\n", true},    {"\\\"", true},  {"\\u001f", true}, {"\x7f", true},  {"\xc3\xa9", true},
      {"\xf0\x9f\x98\x80", true},          {"\\/", false},     {"\\u0041", false}, {"\x01", false},
      {"\x1f", false},   {"\t", false},     {"\xff", false},     {"\x80", false}, {"\xc3", false},
      {"\"\"", false},
  };
  for (std::size_t total : {std::size_t{9}, std::size_t{16}, std::size_t{23}, std::size_t{33}, std::size_t{47}}) {
    for (std::size_t at = 0; at <= total; ++at) {
      for (const auto& insert : inserts) {
        const std::string body = std::string(at, 'a') + insert.bytes + std::string(total - at, 'b');
        const std::string text = "{\"k\":\"" + body + "\"}";
        EXPECT_EQ(is_written_json(text), insert.written) << "at " << at << " of " << total << ": " << text;
      }
    }
  }
}

TEST(WrittenJson, AcceptedTextSurvivesTheRoundTripUnchanged) {
  const std::vector<std::string> pieces{"{", "}", "[", "]", ",", ":", "\"a\"", "\"b\"", "\"B\"", "\"\\n\"",
                                        "\"\\u0000\"", "\"\\u00e9\"", "\"\xc3\xa9\"", "0", "-1", "42", "true",
                                        "null", "1.0", " "};
  std::mt19937 rng(20);
  int accepted = 0;
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    const int len = 1 + static_cast<int>(rng() % 12);
    for (int k = 0; k < len; ++k) text += pieces[rng() % pieces.size()];
    if (!is_written_json(text)) continue;
    ++accepted;
    EXPECT_EQ(rewritten(text), text) << text;
  }
  EXPECT_GT(accepted, 100);
}

TEST(JsonText, WritesItsTextAndReadsAnyValue) {
  const JsonText written = JsonText::of(json::parse(R"({"z":[1,"\u00e9"],"a":null})"));
  EXPECT_EQ(written.text, "{\"a\":null,\"z\":[1,\"\xc3\xa9\"]}");
  std::string out;
  record::Codec<JsonText>::write(written, out);
  EXPECT_EQ(out, written.text);
  json value;
  record::Codec<JsonText>::to_value(written, value);
  EXPECT_EQ(value, json::parse(written.text));
}

}  // namespace
}  // namespace kalvex

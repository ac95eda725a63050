#include "kalvexcore-common/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

TEST(TextTest, FindInvalidUtf8) {
  struct Case {
    std::string in;
    std::optional<std::size_t> bad;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"plain", std::nullopt},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", std::nullopt},  // é € 😀
      {"ab\xff", 2},
      {"a\xc3", 1},                    // truncated
      {"\xc0\xaf", 0},                 // overlong '/'
      {"\xe0\x80\xaf", 0},             // overlong
      {"x\xed\xa0\x80", 1},            // surrogate
      {"\xf4\x90\x80\x80", 0},         // above U+10FFFF
      {"\x80", 0},                     // stray continuation
      {"\xe2\x82" "a", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(kalvex::text::find_invalid_utf8(c.in), c.bad) << testing::PrintToString(c.in);
}

// The fast path passes ASCII a block of 8 or 16 bytes at a time; a fault
// must be found wherever it falls relative to such a run.
TEST(TextTest, FindInvalidUtf8AtEveryOffsetAfterAsciiRuns) {
  for (std::size_t prefix = 0; prefix < 40; ++prefix) {
    SCOPED_TRACE(prefix);
    const std::string ascii(prefix, 'a');
    const std::string tail(11, 'z');
    EXPECT_TRUE(kalvex::text::is_utf8(ascii + "\xC3\xA9" + tail));
    EXPECT_TRUE(kalvex::text::is_utf8(ascii + "\xF0\x9F\xA4\x96" + tail));
    EXPECT_TRUE(kalvex::text::is_utf8(ascii + "\xF4\x8F\xBF\xBF" + tail));  // U+10FFFF
    for (const std::string bad : {"\xFF", "\xC0\xAF", "\xED\xA0\x80", "\xED\xBF\xBF", "\xF4\x90\x80\x80", "\x80", "\xE6\x9C"}) {
      EXPECT_EQ(kalvex::text::find_invalid_utf8(ascii + bad + tail), prefix) << testing::PrintToString(bad);
    }
    EXPECT_EQ(kalvex::text::find_invalid_utf8(ascii + "\xE6\x9C"), prefix);  // cut off at the end
  }
}

// Each maximal subpart of an ill-formed sequence becomes one U+FFFD.
TEST(TextTest, LossyUtf8SubstitutesMaximalSubparts) {
  const std::string r = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},  // 2-, 3- and 4-byte characters
      {"\xEF\xBF\xBD", r},                         // U+FFFD itself is well-formed
      {"a\x80" "b", "a" + r + "b"},                // lone continuation byte
      {"\x80\xBF", r + r},                         // two of them
      {"a\xC3", "a" + r},                          // 2-byte sequence cut at the end
      {"\xC3" "A", r + "A"},                       // ... and in the middle
      {"\xE2\x82", r},                             // 3-byte sequence cut at the end
      {"\xE2\x82" "A", r + "A"},                   // ... and in the middle
      {"\xE2", r},
      {"\xF0\x9F\x98", r},                         // 4-byte sequence cut at the end
      {"\xF0\x9F\x98" "A", r + "A"},               // ... and in the middle
      {"\xF0\x9F" "A", r + "A"},
      {"\xC0\xAF", r + r},                         // overlong: C0 and C1 start nothing
      {"\xC1\xBF", r + r},
      {"\xE0\x80\xAF", r + r + r},                 // overlong 3-byte form: E0 then 80..9F
      {"\xF0\x80\x80\xAF", r + r + r + r},         // overlong 4-byte form: F0 then 80..8F
      {"\xED\xA0\x80", r + r + r},                 // surrogate
      {"\xED\xBF\xBF", r + r + r},
      {"\xED\x9F\xBF", "\xED\x9F\xBF"},            // U+D7FF, just below the surrogates
      {"\xF4\x90\x80\x80", r + r + r + r},         // above U+10FFFF
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},    // U+10FFFF
      {"\xF5\x80", r + r},                         // F5..FF start nothing
      {"\xFF", r},
      {"\xFE\xFF", r + r},
      {"a\xF1\x80\x80\xE1\x80\xC2" "b\x80", "a" + r + r + r + "b" + r},  // mixed run
      {"\xE2\x82\xE2\x82\xAC", r + "\xE2\x82\xAC"},                      // a cut sequence, then a whole one
      {std::string("\0\xFF", 2), std::string("\0", 1) + r},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(kalvex::text::lossy_utf8(std::string_view(in)), out) << testing::PrintToString(in);
    EXPECT_EQ(kalvex::text::lossy_utf8(std::string(in)), out) << testing::PrintToString(in);
    EXPECT_TRUE(kalvex::text::is_utf8(kalvex::text::lossy_utf8(std::string_view(in))));
  }
}

TEST(TextTest, LossyUtf8HandsAValidStringBackWithoutACopy) {
  std::string text(1000, 'x');
  text += "\xC3\xA9";
  const char* storage = text.data();
  const std::string out = kalvex::text::lossy_utf8(std::move(text));
  EXPECT_EQ(out.data(), storage);
  EXPECT_EQ(out.size(), 1002u);
}

TEST(TextTest, CodePointsStepOverMaximalSubparts) {
  const std::string s = "a\xE2\x82" "b\xF0\x9F\x98\x80\xED\xA0";
  std::vector<char32_t> got;
  for (std::size_t i = 0; i < s.size();) got.push_back(kalvex::text::next_code_point(s, i));
  EXPECT_EQ(got, (std::vector<char32_t>{U'a', 0xFFFD, U'b', 0x1F600, 0xFFFD, 0xFFFD}));
}

TEST(TextTest, TrimUsesUnicodeWhiteSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},               // NBSP, ideographic space
      {"\xe2\x80\x83" "x\xe2\x80\xa8", "x"},        // em space, line separator
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},           // zero-width space is not White_Space
      {"\xc2\x85", ""},                             // NEL
      {" \xff ", "\xff"},                           // invalid bytes are kept as content
      {" \xc2\xa0 x y \xe3\x80\x80 ", "x y"},         // ASCII and Unicode blanks mixed at both ends
      {"x \xe2\x80\x83 \t", "x"},
      {" \t ", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(kalvex::text::trim(in), out) << testing::PrintToString(in);
  EXPECT_TRUE(kalvex::text::is_blank(" \xe2\x80\x83\t"));
  EXPECT_FALSE(kalvex::text::is_blank(" . "));
}

}  // namespace

#include "kalvexcore-common/text.hpp"

#include <gtest/gtest.h>

#include <string>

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
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(kalvex::text::trim(in), out) << testing::PrintToString(in);
  EXPECT_TRUE(kalvex::text::is_blank(" \xe2\x80\x83\t"));
  EXPECT_FALSE(kalvex::text::is_blank(" . "));
}

}  // namespace

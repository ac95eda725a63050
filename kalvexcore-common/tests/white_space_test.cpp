#include <gtest/gtest.h>

#include "kalvexcore-common/text.hpp"

namespace kalvex::text {
namespace {

TEST(WhiteSpace, TrimsTheUnicodeSetFromBothEnds) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"  id  ", "id"},
      {"\t\n\v\f\r id \r\n", "id"},
      {"\xc2\x85id\xc2\xa0", "id"},                          // U+0085, U+00A0
      {"\xe3\x80\x80id\xe2\x80\x8a", "id"},                  // U+3000, U+200A
      {"\xe2\x80\xa8\xe2\x80\xa9id\xe2\x80\xaf\xe2\x81\x9f", "id"},  // U+2028, U+2029, U+202F, U+205F
      {"\xe1\x9a\x80id", "id"},                              // U+1680
      {"a b", "a b"},                                        // inner blanks stay
      {"\xe2\x80\x8bid", "\xe2\x80\x8bid"},                  // U+200B is not White_Space
      {"\xef\xbb\xbfid", "\xef\xbb\xbfid"},                  // nor is the byte order mark
      {"\xff id \xff", "\xff id \xff"},                      // stray bytes are not blanks
      {" \xe3\x80", "\xe3\x80"},                             // a cut sequence stays
      {"", ""},
      {" \xe3\x80\x80 ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(WhiteSpace, BlankMeansNothingLeft) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\xc2\xa0"));
  EXPECT_FALSE(is_blank(" x "));
  EXPECT_FALSE(is_blank("\xe2\x80\x8b"));
}

}  // namespace
}  // namespace kalvex::text

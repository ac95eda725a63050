#include <gtest/gtest.h>

#include <string>

#include "kalvexcore-common/record.hpp"

namespace kalvex {
namespace {

using Kind = JsonReadError::Kind;

struct ParseCase {
  const char* name;
  std::string text;
  Kind kind;
  const char* path;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseFailure : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseFailure, IsRefusedWithKindAndPath) {
  const auto& tc = GetParam();
  auto r = parse_json(tc.text);
  ASSERT_FALSE(r.has_value()) << tc.text;
  EXPECT_EQ(r.error().kind, tc.kind) << r.error().to_string();
  if (*tc.path) {
    EXPECT_EQ(r.error().path, tc.path) << r.error().to_string();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Strict, ParseFailure,
    ::testing::Values(
        ParseCase{"TopLevelDuplicate", R"({"a":1,"a":1})", Kind::DuplicateKey, "$.a"},
        ParseCase{"DuplicateWithOtherValue", R"({"a":1,"b":2,"a":"x"})", Kind::DuplicateKey, "$.a"},
        ParseCase{"NestedDuplicate", R"({"x":[{"b":1},{"b":1,"b":2}]})", Kind::DuplicateKey, "$.x[1].b"},
        ParseCase{"DeepDuplicate", R"({"a":{"b":{"c":[0,{"d":1,"d":null}]}}})", Kind::DuplicateKey,
                  "$.a.b.c[1].d"},
        ParseCase{"DuplicateOddKey", R"({"a b":1,"a b":2})", Kind::DuplicateKey, R"($["a b"])"},
        ParseCase{"TrailingComma", R"({"a":1,})", Kind::Syntax, "$"},
        ParseCase{"TrailingCommaInArray", R"({"a":[1,2,]})", Kind::Syntax, "$.a"},
        ParseCase{"Empty", "", Kind::Syntax, "$"},
        ParseCase{"TrailingText", "{} x", Kind::Syntax, "$"},
        ParseCase{"TwoValues", "1 2", Kind::Syntax, "$"},
        ParseCase{"BadUtf8", "\"\xff\"", Kind::Syntax, "$"},
        ParseCase{"SingleQuotes", "{'a':1}", Kind::Syntax, "$"},
        ParseCase{"Comment", "{\"a\":1 /* c */}", Kind::Syntax, "$"},
        ParseCase{"TooDeep", std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']'),
                  Kind::TooDeep, ""},
        ParseCase{"HugelyDeep", std::string(200000, '['), Kind::TooDeep, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseJson, TooDeepPathIsTheDeepestOpenContainer) {
  auto r = parse_json(std::string(kMaxJsonDepth + 1, '['));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::TooDeep);
  EXPECT_TRUE(r.error().path.starts_with("$[0][0]"));
}

TEST(ParseJson, AcceptsTheDeepestAllowedNesting) {
  auto r = parse_json(std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']'));
  EXPECT_TRUE(r.has_value());
}

TEST(ParseJson, SameKeyInDifferentObjectsIsFine) {
  auto r = parse_json(R"({"a":{"a":1},"b":{"a":2},"c":[{"a":1},{"a":2}]})");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ((*r)["c"][1]["a"], 2);
}

TEST(ParseJson, KeepsNumberKinds) {
  auto r = parse_json(R"([3.0, -1, 18446744073709551615, 20, "20", 1e2])");
  ASSERT_TRUE(r);
  const json& v = *r;
  EXPECT_TRUE(v[0].is_number_float());
  EXPECT_TRUE(v[1].is_number_integer() && !v[1].is_number_unsigned());
  EXPECT_TRUE(v[2].is_number_unsigned());
  EXPECT_EQ(v[2].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_TRUE(v[3].is_number_unsigned());
  EXPECT_TRUE(v[4].is_string());
  EXPECT_TRUE(v[5].is_number_float());
}

TEST(ParseJson, SyntaxErrorCarriesOffsetAndReason) {
  auto r = parse_json(R"({"a":1,})");
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().offset.has_value());
  EXPECT_EQ(*r.error().offset, 7u);
  EXPECT_NE(r.error().message.find("syntax error"), std::string::npos) << r.error().message;
  EXPECT_EQ(r.error().message.find("[json.exception"), std::string::npos);
  EXPECT_NE(r.error().to_string().find("at byte 7"), std::string::npos);
}

TEST(ParseJson, EscapedKeysAreComparedAfterDecoding) {
  // "\u0061" is "a": the same key given twice under two spellings of the text.
  auto r = parse_json(R"({"a":1,"\u0061":2})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::DuplicateKey);
}

TEST(DumpJson, NeverThrowsOnBytesThatAreNotUtf8) {
  json v = std::string("ok\xff");
  EXPECT_EQ(dump_json(v), "\"ok\xEF\xBF\xBD\"");
  EXPECT_EQ(dump_json(json::parse(R"({"b":1,"a":[true]})"), 2), "{\n  \"a\": [\n    true\n  ],\n  \"b\": 1\n}");
}

}  // namespace
}  // namespace kalvex

#include <gtest/gtest.h>

#include <string>

#include "record_fixtures.hpp"

namespace kalvex::fixtures {
namespace {

using Kind = JsonReadError::Kind;

TEST(QueryRead, ReadsTextValuesIntoTypedFields) {
  const QueryParams q = {{"limit", "20"},     {"cursor", ""},     {"pinned", "true"},
                         {"keyword", "a b"}, {"color", "dark-blue"}, {"since", "-5"}};
  auto r = from_query<ListQuery>(q);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->keyword, "a b");
  EXPECT_EQ(r->limit, 20u);
  EXPECT_EQ(r->cursor, "");
  EXPECT_EQ(r->pinned, true);
  EXPECT_EQ(r->color, Color::DarkBlue);
  EXPECT_EQ(r->since, -5);
  EXPECT_FALSE(r->archived);
}

TEST(QueryRead, IntegersMayCarryOneLeadingPlusSign) {
  auto r = from_query<ListQuery>(QueryParams{{"keyword", "k"}, {"limit", "+5"}, {"since", "+0"}});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->limit, 5u);
  EXPECT_EQ(r->since, 0);
}

TEST(QueryRead, MissingParametersAreAbsentOrDefault) {
  auto r = from_query<ListQuery>(QueryParams{{"keyword", "k"}, {"archived", "true"}});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->limit);
  EXPECT_FALSE(r->cursor);
  EXPECT_FALSE(r->pinned);
  EXPECT_TRUE(r->archived);
}

TEST(QueryRead, UnknownParametersAreSkippedEvenWhenRepeated) {
  auto r = from_query<ListQuery>(QueryParams{{"keyword", "k"}, {"x", "1"}, {"x", "2"}, {"Keyword", "K"}});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->keyword, "k");
}

struct QueryRefusal {
  const char* name;
  QueryParams params;
  Kind kind;
  const char* path;
};

void PrintTo(const QueryRefusal& c, std::ostream* os) { *os << c.name; }

class QueryFailure : public ::testing::TestWithParam<QueryRefusal> {};

TEST_P(QueryFailure, Fails) {
  const auto& tc = GetParam();
  auto r = from_query<ListQuery>(tc.params);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, tc.kind) << r.error().to_string();
  EXPECT_EQ(r.error().path, tc.path) << r.error().to_string();
}

INSTANTIATE_TEST_SUITE_P(
    Rules, QueryFailure,
    ::testing::Values(
        QueryRefusal{"MissingRequired", {{"limit", "1"}}, Kind::MissingField, "$.keyword"},
        QueryRefusal{"GivenTwice", {{"keyword", "a"}, {"keyword", "a"}}, Kind::DuplicateKey, "$.keyword"},
        QueryRefusal{"OptionalGivenTwice", {{"keyword", "a"}, {"limit", "1"}, {"limit", "2"}}, Kind::DuplicateKey,
                     "$.limit"},
        QueryRefusal{"NegativeUnsigned", {{"keyword", "a"}, {"limit", "-1"}}, Kind::InvalidValue, "$.limit"},
        QueryRefusal{"FractionUnsigned", {{"keyword", "a"}, {"limit", "3.0"}}, Kind::InvalidValue, "$.limit"},
        QueryRefusal{"LonePlusSign", {{"keyword", "a"}, {"limit", "+"}}, Kind::InvalidValue, "$.limit"},
        QueryRefusal{"PlusThenMinus", {{"keyword", "a"}, {"since", "+-5"}}, Kind::InvalidValue, "$.since"},
        QueryRefusal{"TwoPlusSigns", {{"keyword", "a"}, {"limit", "++5"}}, Kind::InvalidValue, "$.limit"},
        QueryRefusal{"NegativeZeroUnsigned", {{"keyword", "a"}, {"limit", "-0"}}, Kind::InvalidValue, "$.limit"},
        QueryRefusal{"Blank", {{"keyword", "a"}, {"limit", " 5"}}, Kind::InvalidValue, "$.limit"},
        QueryRefusal{"EmptyInteger", {{"keyword", "a"}, {"limit", ""}}, Kind::InvalidValue, "$.limit"},
        QueryRefusal{"Overflow", {{"keyword", "a"}, {"limit", "4294967296"}}, Kind::InvalidValue, "$.limit"},
        QueryRefusal{"HexInteger", {{"keyword", "a"}, {"since", "0x10"}}, Kind::InvalidValue, "$.since"},
        QueryRefusal{"BoolOtherCase", {{"keyword", "a"}, {"pinned", "True"}}, Kind::WrongType, "$.pinned"},
        QueryRefusal{"BoolAsNumber", {{"keyword", "a"}, {"pinned", "1"}}, Kind::WrongType, "$.pinned"},
        QueryRefusal{"EnumOtherCase", {{"keyword", "a"}, {"color", "Red"}}, Kind::InvalidValue, "$.color"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(QueryRead, FieldsWithoutATextFormFail) {
  auto r = from_query<Server>(QueryParams{{"id", "s"}, {"transport", "stdio"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().path, "$.transport");
}

}  // namespace
}  // namespace kalvex::fixtures

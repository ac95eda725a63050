// AssistantError's display and its conversion from the data layer, and the
// encodings of the list and map columns.
#include <gtest/gtest.h>

#include "kalvexcore-assistant/error.hpp"
#include "kalvexcore-assistant/service/codecs.hpp"

namespace kalvexcore_assistant {
namespace {

using kalvex::db::DbError;

TEST(AssistantErrors, DisplayTheirKindAndTakeDatabaseFailuresIn) {
  struct Case {
    AssistantError error;
    std::string display;
  };
  const std::vector<Case> cases = {
      {AssistantError::not_found("a"), "Not found: a"},
      {AssistantError::bad_request("b"), "Bad request: b"},
      {AssistantError::forbidden("c"), "Forbidden: c"},
      {AssistantError::conflict("d"), "Conflict: d"},
      {AssistantError::internal("e"), "Internal error: e"},
      // The data layer's record texts come without its own prefix ...
      {AssistantError::from_db(DbError::not_found("Assistant 'x' not found")), "Not found: Assistant 'x' not found"},
      {AssistantError::from_db(DbError::conflict("Assistant with id 'x' already exists")),
       "Conflict: Assistant with id 'x' already exists"},
      // ... every other failure keeps its whole display text.
      {AssistantError::from_db(DbError::query("disk I/O error")), "Internal error: Database query failed: disk I/O error"},
      {AssistantError::from_db(DbError::init("locked")), "Internal error: Database initialization failed: locked"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.display);
  EXPECT_EQ(AssistantError::from_db(DbError::query("x")).kind(), AssistantError::Kind::Internal);
  EXPECT_EQ(AssistantError::from_db(DbError::conflict("x")).kind(), AssistantError::Kind::Conflict);
}

TEST(ColumnCodecs, DecodeStoredTextsAndFailOnAnythingElse) {
  EXPECT_EQ(decode_str_list(std::nullopt), StrList{});
  EXPECT_EQ(decode_str_list(std::string()), StrList{});
  EXPECT_EQ(decode_str_list(std::string(R"([ "a" , "b" ])")), (StrList{"a", "b"}));
  EXPECT_EQ(decode_str_map(""), StrMap{});
  EXPECT_EQ(decode_str_map("{}"), StrMap{});
  EXPECT_EQ(decode_str_map(R"({"en-US": "Hi", "ru-RU": "Привет"})"), (StrMap{{"en-US", "Hi"}, {"ru-RU", "Привет"}}));
  EXPECT_EQ(decode_list_map(R"({"zh-CN": ["一", "二"]})"), (ListMap{{"zh-CN", {"一", "二"}}}));

  struct Bad {
    std::string name;
    std::expected<bool, AssistantError> result;
    std::string prefix;
  };
  auto ok = [](const auto& r) -> std::expected<bool, AssistantError> {
    if (!r) return std::unexpected(r.error());
    return true;
  };
  const std::vector<Bad> bad = {
      {"blank list text", ok(decode_str_list(std::string("  "))), "decode list: "},
      {"list of numbers", ok(decode_str_list(std::string("[1]"))), "decode list: "},
      {"object as list", ok(decode_str_list(std::string("{}"))), "decode list: "},
      {"array as map", ok(decode_str_map("[]")), "decode map: "},
      {"map of lists as map", ok(decode_str_map(R"({"a": ["x"]})")), "decode map: "},
      {"blank map text", ok(decode_list_map(" ")), "decode map: "},
      {"map of texts as list map", ok(decode_list_map(R"({"a": "x"})")), "decode map: "},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    ASSERT_FALSE(b.result);
    EXPECT_EQ(b.result.error().kind(), AssistantError::Kind::Internal);
    EXPECT_TRUE(b.result.error().message().starts_with(b.prefix)) << b.result.error().message();
  }
}

TEST(ColumnCodecs, EncodeCompactlyAndKeepAbsentAbsent) {
  EXPECT_EQ(encode_str_list(StrList{}), "[]");
  EXPECT_EQ(encode_str_list(StrList{"a", "b \"c\""}), R"(["a","b \"c\""])");
  EXPECT_EQ(encode_str_list(std::nullopt), std::nullopt);
  EXPECT_EQ(encode_str_map(StrMap{{"zh-CN", "中"}, {"en-US", "E"}}), R"({"en-US":"E","zh-CN":"中"})");
  EXPECT_EQ(encode_str_map(std::nullopt), std::nullopt);
  EXPECT_EQ(encode_list_map(ListMap{{"en-US", {"p"}}}), R"({"en-US":["p"]})");
  EXPECT_EQ(encode_list_map(std::nullopt), std::nullopt);

  EXPECT_EQ(normalize_json_array_string(std::string("[ \"a\",\n \"b\" ]"), "prompts"), R"(["a","b"])");
  EXPECT_EQ(normalize_json_array_string(std::nullopt, "prompts"), "[]");
  EXPECT_EQ(normalize_json_array_string(std::string(), "prompts"), "[]");
  const auto refused = normalize_json_array_string(std::string(R"({"a": 1})"), "enabled_skills");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("decode list: "));
}

}  // namespace
}  // namespace kalvexcore_assistant

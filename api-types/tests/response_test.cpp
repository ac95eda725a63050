#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api-types/response.hpp"

namespace kalvex::api {
namespace {

struct Team {
  std::string id;
  std::string name;
  friend bool operator==(const Team&, const Team&) = default;
};
KALVEX_RECORD(Team);
KALVEX_RECORD_FIELDS(Team) {
  f.field(&R::id, "id");
  f.field(&R::name, "name");
}

TEST(ApiResponse, DataResponseHasSuccessAndData) {
  const auto r = ApiResponse<Team>::ok({"t1", "Alpha"});
  EXPECT_EQ(to_json_text(r), R"({"success":true,"data":{"id":"t1","name":"Alpha"}})");
  EXPECT_EQ(dump_json(to_json_value(r)), R"({"data":{"id":"t1","name":"Alpha"},"success":true})");
}

TEST(ApiResponse, MessageOnlyHasExactlySuccessAndMessage) {
  const auto r = ApiResponse<>::message_only("Team deleted");
  EXPECT_EQ(to_json_text(r), R"({"success":true,"message":"Team deleted"})");
  const json v = to_json_value(r);
  EXPECT_EQ(v.size(), 2u);
  EXPECT_FALSE(v.contains("data"));
}

TEST(ApiResponse, EmptyDataTypeIsWrittenAsNull) {
  EXPECT_EQ(to_json_text(ApiResponse<>::ok(Empty{})), R"({"success":true,"data":null})");
}

TEST(ApiResponse, EmptySlotAndEmptyValueInASlotDiffer) {
  ApiResponse<std::optional<Team>> empty_slot;
  EXPECT_EQ(to_json_text(empty_slot), R"({"success":true})");
  const auto filled_with_nothing = ApiResponse<std::optional<Team>>::ok(std::nullopt);
  EXPECT_EQ(to_json_text(filled_with_nothing), R"({"success":true,"data":null})");
  EXPECT_EQ(dump_json(to_json_value(filled_with_nothing)), R"({"data":null,"success":true})");
}

TEST(ApiResponse, ListsAndAnswers) {
  const auto r = ApiResponse<std::vector<Team>>::ok({{"a", "A"}, {"b", "B"}});
  const HttpResponse http = r.into_response();
  EXPECT_EQ(http.status, 200);
  EXPECT_EQ(http.header("content-type"), "application/json");
  EXPECT_EQ(http.body, R"({"success":true,"data":[{"id":"a","name":"A"},{"id":"b","name":"B"}]})");
  EXPECT_FALSE(http.api_error);
  EXPECT_EQ(ApiResponse<>::message_only("x").into_response(201).status, 201);
}

TEST(ApiResponse, ReadsBackFromAnAnswer) {
  auto r = from_json_text<ApiResponse<Team>>(R"({"data":{"name":"Alpha","id":"t1"},"success":true})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, ApiResponse<Team>::ok({"t1", "Alpha"}));
  auto bad = from_json_text<ApiResponse<Team>>(R"({"success":true,"data":{"id":"t1"}})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().path, "$.data.name");
}

TEST(ErrorResponse, MatchesTheBodyOfAnApiError) {
  EXPECT_EQ(to_json_text(ErrorResponse::create("Not found", "NOT_FOUND")),
            to_json_text(ApiError::not_found("Not found").body()));
  EXPECT_EQ(to_json_text(ErrorResponse::create("Connection failed", "MCP_CONNECTION_FAILED")),
            R"({"success":false,"error":"Connection failed","code":"MCP_CONNECTION_FAILED"})");
  EXPECT_EQ(to_json_text(ErrorResponse::create_with_details("e", "C", json::parse(R"({"z":1,"a":2})"))),
            R"({"success":false,"error":"e","code":"C","details":{"a":2,"z":1}})");
}

}  // namespace
}  // namespace kalvex::api

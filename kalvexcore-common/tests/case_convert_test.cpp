#include "kalvexcore-common/case_convert.hpp"

#include <gtest/gtest.h>

namespace {

using kalvex::json;

TEST(CaseConvertTest, CamelToSnakeExamples) {
  const std::pair<const char*, const char*> cases[] = {
      {"workspacePath", "workspace_path"},
      {"HTTPServer", "http_server"},
      {"userID", "user_id"},
      {"file2Name", "file2_name"},
      {"XMLHttpRequest", "xml_http_request"},
      {"IDs", "i_ds"},
      {"foo_Bar", "foo_bar"},
      {"already_snake", "already_snake"},
      {"v2", "v2"},
      {"Name", "name"},
      {"", ""},
      {"A", "a"},
      {"ABC", "abc"},
      {"aB", "a_b"},
      {"kebab-Case", "kebab-case"},
      {"two Words", "two words"},
      {"\xc3\x89t\xc3\xa9", "\xc3\x89t\xc3\xa9"},      // É stays, no underscore
      {"caf\xc3\xa9" "Bar", "caf\xc3\xa9" "bar"},         // after a non-ASCII letter: no underscore
      {"foo\xc3\x89" "Bar", "foo\xc3\x89" "bar"},
      {"ABc", "a_bc"},
      {"A1B", "a1_b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(kalvex::case_convert::camel_to_snake(in), out) << in;
}

TEST(CaseConvertTest, NormalizeKeysRecursesButLeavesMetaAlone) {
  json v = json::parse(R"({"toolCallId": 7, "_meta": {"innerKey": 1}, "rawInput": {"filePath": "/a", "list": [{"deepKey": true}]}})");
  kalvex::case_convert::normalize_keys_to_snake_case(v);
  EXPECT_EQ(v.dump(), R"({"_meta":{"innerKey":1},"raw_input":{"file_path":"/a","list":[{"deep_key":true}]},"tool_call_id":7})");
}

TEST(CaseConvertTest, NormalizeKeysCollisionsKeepTheLaterOriginalKey) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {R"({"userId": 1, "user_id": 2})", R"({"user_id":2})"},
      {R"({"user_id": 2, "userId": 1})", R"({"user_id":2})"},
      {R"({"UserId": 1, "userId": 2})", R"({"user_id":2})"},
      {R"({"_Meta": {"aB": 1}, "_meta": {"cD": 2}})", R"({"_meta":{"cD":2}})"},
      {R"([{"aB": 1}, 3, "xY", null])", R"([{"a_b":1},3,"xY",null])"},
      {R"("plainString")", R"("plainString")"},
      {R"({})", R"({})"},
      // Already snake case outside: nested keys still change, _meta still not.
      {R"({"data": {"toolCallId": 1}, "_meta": {"aB": 1}, "list": [{"xY": 2}]})",
       R"({"_meta":{"aB":1},"data":{"tool_call_id":1},"list":[{"x_y":2}]})"},
      {R"({"content": "Hi", "type": "content"})", R"({"content":"Hi","type":"content"})"},
  };
  for (const auto& c : cases) {
    json v = json::parse(c.in);
    kalvex::case_convert::normalize_keys_to_snake_case(v);
    EXPECT_EQ(v.dump(), c.out) << c.in;
  }
}

}  // namespace

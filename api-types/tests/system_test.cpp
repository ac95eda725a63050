#include <gtest/gtest.h>

#include <string>

#include "api-types/system.hpp"

namespace kalvex::api::system_test {

TEST(SystemRecords, SettingsDefaultsAndPartialChange) {
  EXPECT_EQ(to_json_text(SystemSettingsResponse{}),
            R"({"language":"en-US","notification_enabled":true,"cron_notification_enabled":false,)"
            R"("command_queue_enabled":false,"save_upload_to_workspace":false})");
  auto change = from_json_text<UpdateSettingsRequest>(R"({"language":null,"command_queue_enabled":true})");
  ASSERT_TRUE(change);
  UpdateSettingsRequest expected;
  expected.command_queue_enabled = true;
  EXPECT_EQ(*change, expected);
  EXPECT_FALSE(from_json_text<UpdateSettingsRequest>(R"({"notification_enabled":"yes"})"));
  EXPECT_EQ(to_json_text(SystemInfoResponse{"/c", "/w", "/l", "linux", "x86_64"}),
            R"({"cache_dir":"/c","work_dir":"/w","log_dir":"/l","platform":"linux","arch":"x86_64"})");
}

TEST(SystemRecords, DiagnosticsQueryFromQueryString) {
  const QueryParams params{{"profiles", "basic,mcp"}, {"conversation_id", "c1"}, {"unknown", "x"}};
  auto q = from_query<FeedbackDiagnosticsQuery>(params);
  ASSERT_TRUE(q) << q.error().to_string();
  EXPECT_EQ(q->profiles, "basic,mcp");
  EXPECT_EQ(q->conversation_id, "c1");
  EXPECT_EQ(q->route_at_open, std::nullopt);
  auto empty = from_query<FeedbackDiagnosticsQuery>(QueryParams{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, FeedbackDiagnosticsQuery{});
  const QueryParams twice{{"team_id", "a"}, {"team_id", "b"}};
  auto dup = from_query<FeedbackDiagnosticsQuery>(twice);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind, JsonReadError::Kind::DuplicateKey);
}

TEST(SystemRecords, DiagnosticsReportWritesNullContext) {
  FeedbackDiagnosticsResponse r;
  r.schema_version = "1";
  r.context.route_at_open = "/chat";
  r.context.selected_profiles = {"basic"};
  r.profiles = {{"basic", "summary", json::parse(R"({"b":1,"a":null})"), {}}};
  r.privacy = {"strict", false, false};
  EXPECT_EQ(to_json_text(r),
            R"({"schema_version":"1","context":{"route_at_open":"/chat","route_at_submit":null,)"
            R"("selected_module":null,"conversation_id":null,"provider_id":null,"agent_id":null,"team_id":null,)"
            R"("mcp_server_id":null,"selected_profiles":["basic"]},"profiles":[{"name":"basic","mode":"summary",)"
            R"("data":{"a":null,"b":1},"warnings":[]}],"privacy":{"redaction":"strict","raw_content_included":false,)"
            R"("api_keys_included":false}})");
}

}  // namespace kalvex::api::system_test

// The HTTP side of the conversation errors, the message cursor and the
// message and search mappings.
#include <gtest/gtest.h>

#include "kalvexcore-common/base64.hpp"
#include "kalvexcore-common/error.hpp"
#include "kalvexcore-conversation/convert.hpp"
#include "kalvexcore-conversation/error.hpp"
#include "kalvexcore-conversation/message_cursor.hpp"

namespace kalvexcore_conversation {
namespace {

using kalvex::json;

json envelope(const ConversationError& e, int& status) {
  auto response = e.to_api_error().into_response();
  status = response.status;
  return json::parse(response.body);
}

TEST(ConversationApiError, EveryKindAnswersItsStatusCodeAndPublicText) {
  struct Case {
    ConversationError error;
    int status;
    std::string code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {ConversationError::not_found("abc"), 404, "NOT_FOUND", "Conversation abc not found"},
      {ConversationError::message_not_found("m"), 404, "NOT_FOUND", "Message m not found"},
      {ConversationError::artifact_not_found("a"), 404, "NOT_FOUND", "Artifact a not found"},
      {ConversationError::active_agent_not_found("c"), 404, "NOT_FOUND", "No active agent for this conversation"},
      {ConversationError::archived("", "gone for good"), 410, "CONVERSATION_ARCHIVED", "gone for good"},
      {ConversationError::bad_request("nope"), 400, "BAD_REQUEST", "nope"},
      {ConversationError::busy("running"), 409, "CONFLICT", "running"},
      {ConversationError::forbidden("secret"), 403, "FORBIDDEN", "Forbidden."},
      {ConversationError::not_found_reason("Message 'x' not found"), 404, "NOT_FOUND", "Message 'x' not found"},
      {ConversationError::unauthorized("who"), 401, "UNAUTHORIZED", "who"},
      {ConversationError::rate_limited(), 429, "RATE_LIMITED", "Rate limited"},
      {ConversationError::bad_gateway("upstream said no"), 502, "BAD_GATEWAY", "Upstream service unavailable."},
      {ConversationError::timeout("slow"), 504, "GATEWAY_TIMEOUT", "Request timed out."},
      {ConversationError::unprocessable("odd"), 422, "UNPROCESSABLE_ENTITY", "odd"},
      {ConversationError::internal("Database error: disk"), 500, "INTERNAL_ERROR", "Internal server error."},
      {ConversationError::workspace_path_unavailable("/w"), 400, "WORKSPACE_PATH_UNAVAILABLE",
       "Workspace path is unavailable."},
      {ConversationError::workspace_path_runtime_unavailable("/w"), 400, "WORKSPACE_PATH_RUNTIME_UNAVAILABLE",
       "Workspace path is unavailable at runtime."},
  };
  for (const auto& c : cases) {
    int status = 0;
    const json body = envelope(c.error, status);
    EXPECT_EQ(status, c.status) << c.error.to_string();
    EXPECT_EQ(body["code"], c.code) << c.error.to_string();
    EXPECT_EQ(body["error"], c.text) << c.error.to_string();
    EXPECT_EQ(body["success"], false);
  }
}

TEST(ConversationApiError, CustomKindsCarrySortedDetails) {
  int status = 0;
  auto timeout = envelope(ConversationError::config_confirmation_timeout("c1", "mode", "plan", std::nullopt), status);
  EXPECT_EQ(status, 504);
  EXPECT_EQ(timeout["code"], "confirmation_timeout");
  EXPECT_EQ(timeout["details"],
            json::parse(R"({"conversation_id":"c1","last_observed":null,"option_id":"mode","requested":"plan"})"));
  auto busy = envelope(ConversationError::config_update_in_progress("c1", "mode", "plan"), status);
  EXPECT_EQ(status, 409);
  EXPECT_EQ(busy["error"], "ACP config update is already in progress");
  auto team = envelope(ConversationError::team_runtime_required("c1", "t1"), status);
  EXPECT_EQ(status, 409);
  EXPECT_EQ(team["details"], json::parse(R"({"conversation_id":"c1","team_id":"t1"})"));
  auto gateway = envelope(ConversationError::openclaw_gateway_unreachable("refused"), status);
  EXPECT_EQ(status, 502);
  EXPECT_EQ(gateway["code"], "USER_AGENT_OPENCLAW_GATEWAY_UNREACHABLE");
  EXPECT_EQ(gateway["details"], json::parse(R"({"backend":"openclaw","detail":"refused",
                                               "error_kind":"openclaw_gateway_unreachable","port":18789})"));
  const std::string text = gateway["details"].dump();
  EXPECT_LT(text.find("backend"), text.find("port"));
}

TEST(MessageCursor, EncodesTheExactTextAndRoundTrips) {
  auto text = message_cursor::encode_message_cursor({"m1", 5});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "v1." + kalvex::base64::encode_url(std::string(R"({"created_at":5,"id":"m1"})")));
  for (const auto& c : std::vector<kalvex::db::MessagePageCursor>{
           {"q\"uo\\te", 0}, {"ünï", -42}, {"x", std::numeric_limits<std::int64_t>::min()}}) {
    auto encoded = message_cursor::encode_message_cursor(c);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(encoded->find_first_of("+/="), std::string::npos);
    auto decoded = message_cursor::decode_message_cursor(*encoded);
    ASSERT_TRUE(decoded) << *encoded;
    EXPECT_EQ(*decoded, c);
  }
  auto extra_member = message_cursor::decode_message_cursor(
      "v1." + kalvex::base64::encode_url(std::string(R"({"created_at":1,"id":"a","x":true})")));
  ASSERT_TRUE(extra_member);
  EXPECT_EQ(extra_member->id, "a");
  auto array_form =
      message_cursor::decode_message_cursor("v1." + kalvex::base64::encode_url(std::string(R"([7,"b"])")));
  ASSERT_TRUE(array_form);
  EXPECT_EQ(*array_form, (kalvex::db::MessagePageCursor{"b", 7}));
}

TEST(MessageCursor, RefusesEveryMalformedTextAlike) {
  auto body = [](std::string json_text) { return "v1." + kalvex::base64::encode_url(json_text); };
  // "???" encodes to "Pz8/" in the standard alphabet.
  const std::string raw = R"({"created_at":1,"id":"???"})";
  const std::string standard =
      "v1." + kalvex::base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
  ASSERT_NE(standard.find('/'), std::string::npos);
  for (const std::string& text : {std::string(), std::string("v1."), std::string("v1"), std::string("V1.abc"),
                                  std::string("v2.") + body(R"({"created_at":1,"id":"a"})").substr(3),
                                  body(R"({"created_at":1})"), body(R"({"created_at":1,"id":""})"),
                                  body(R"({"created_at":"1","id":"a"})"), body(R"({"created_at":1,"id":"a","id":"b"})"),
                                  body(R"({"created_at":1,"id":"a"} x)"), body("not json"), standard,
                                  std::string("v1.eyJ9=")}) {
    auto decoded = message_cursor::decode_message_cursor(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error(), ConversationError::bad_request("invalid message cursor")) << text;
  }
}

kalvex::db::MessageRow message(std::string type, std::string content) {
  kalvex::db::MessageRow row;
  row.id = "m";
  row.conversation_id = "c";
  row.type = std::move(type);
  row.content = std::move(content);
  return row;
}

TEST(MessageMapping, ReadsStoredTextsAndRefusesUnknownOnes) {
  auto ok = convert::row_to_message_response(message("tool_call", R"({"a":1})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->type, kalvex::MessageType::ToolCall);
  EXPECT_FALSE(ok->msg_id);
  auto bad_type = convert::row_to_message_response(message("Text", "{}"));
  ASSERT_FALSE(bad_type);
  EXPECT_EQ(bad_type.error().kind(), ConversationError::Kind::Internal);
  EXPECT_TRUE(bad_type.error().message().starts_with("Invalid enum value 'Text': ")) << bad_type.error().message();
  auto bad_content = convert::row_to_message_response(message("text", "{"));
  ASSERT_FALSE(bad_content);
  EXPECT_TRUE(bad_content.error().message().starts_with("Invalid message content JSON: "));
}

TEST(MessageMapping, TruncationCountsCharactersNotBytes) {
  json multibyte = std::string();
  for (int i = 0; i < 4096; ++i) multibyte.get_ref<std::string&>() += "é";
  bool truncated = false;
  convert::truncate_large_strings(multibyte, truncated);
  EXPECT_FALSE(truncated);
  json longer = json::array({std::string(4097, 'x'), 3, json::object({{"k", std::string(10, 'y')}})});
  convert::truncate_large_strings(longer, truncated);
  EXPECT_TRUE(truncated);
  EXPECT_EQ(longer[0], std::string(4096, 'x') + "\n...[truncated]");
  EXPECT_EQ(longer[2]["k"], std::string(10, 'y'));
}

TEST(SearchMapping, PreviewWalksTextsInKeyOrderAndFallsBackToTheRawText) {
  struct Case {
    std::string content, preview;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"b":" world ","a":["hello","",3]})", "hello world"},
           {"  two\n\n  words ", "two words"},
           {R"({"n": 1,  "m": 2})", R"({"n": 1, "m": 2})"},
       }) {
    EXPECT_EQ(convert::extract_preview_text(c.content), c.preview) << c.content;
  }
}

TEST(CronJobAlias, BothKeysEndUpEqualWithTheSnakeCaseWinning) {
  struct Case {
    std::string before, after;
    bool changed;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"cronJobId":"j"})", R"({"cronJobId":"j","cron_job_id":"j"})", true},
           {R"({"cron_job_id":"a","cronJobId":"b"})", R"({"cronJobId":"a","cron_job_id":"a"})", true},
           {R"({"cron_job_id":"a","cronJobId":"a"})", R"({"cronJobId":"a","cron_job_id":"a"})", false},
           {R"({"cronJobId":5})", R"({"cronJobId":5})", false},
           {R"({})", R"({})", false},
           {R"([1])", R"([1])", false},
       }) {
    json extra = json::parse(c.before);
    EXPECT_EQ(backfill_cron_job_id_alias(extra), c.changed) << c.before;
    EXPECT_EQ(extra, json::parse(c.after)) << c.before;
  }
}

}  // namespace
}  // namespace kalvexcore_conversation

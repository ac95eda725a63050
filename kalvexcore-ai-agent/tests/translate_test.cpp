// Session updates and permission requests turned into stream events.
#include <gtest/gtest.h>

#include "kalvexcore-ai-agent/protocol/translate.hpp"
#include "kalvexcore-common/record.hpp"

namespace {

using namespace kalvexcore_ai_agent::protocol;
namespace acp = kalvexcore_ai_agent::acp;
using kalvex::json;
using K = AgentStreamEventKind;

std::vector<AgentStreamEvent> translate(std::string_view update_json) {
  json n = json::object();
  n["sessionId"] = "s1";
  n["update"] = json::parse(update_json);
  auto parsed = kalvex::from_json<acp::SessionNotification>(n);
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().to_string());
  return parsed ? session_notification_to_events(*parsed) : std::vector<AgentStreamEvent>{};
}

json data_of(const AgentStreamEvent& e) { return e.to_json()["data"]; }

TEST(SessionUpdateTranslation, ChunksAndThoughts) {
  EXPECT_TRUE(translate(R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"q"}})").empty());
  EXPECT_TRUE(translate(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"x","mimeType":"image/png"}})").empty());
  auto text = translate(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":" "}})");
  ASSERT_EQ(text.size(), 1u);
  EXPECT_EQ(data_of(text[0]), json::parse(R"({"content":" "})"));
  auto thought = translate(R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hm"}})");
  ASSERT_EQ(thought.size(), 1u);
  EXPECT_EQ(thought[0].kind(), K::Thinking);
  EXPECT_EQ(data_of(thought[0]), json::parse(R"({"content":"hm","subject":null,"duration":null,"status":"in_progress"})"));
  EXPECT_TRUE(translate(R"({"sessionUpdate":"some_future_kind","x":1})").empty());
}

TEST(SessionUpdateTranslation, RespondToolBecomesAnswerText) {
  auto events = translate(R"({"sessionUpdate":"tool_call","toolCallId":"t","title":"r","status":"completed",
      "rawInput":{"tool":"respond","operation":"complete","text":"  done \n"}})");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(data_of(events[0]), json::parse(R"({"content":"done"})"));
  EXPECT_EQ(events[1].kind(), K::AcpToolCall);
  EXPECT_EQ(translate(R"({"sessionUpdate":"tool_call","toolCallId":"t","title":"r","status":"completed",
      "rawInput":{"tool":"respond","operation":"complete","text":"   "}})").size(), 1u);
  EXPECT_EQ(translate(R"({"sessionUpdate":"tool_call","toolCallId":"t","title":"r","status":"completed",
      "rawInput":{"tool":"respond","operation":"draft","text":"x"}})").size(), 1u);
}

TEST(SessionUpdateTranslation, ToolKindsFoldOntoThree) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"read", "read"},       {"search", "read"},       {"edit", "edit"},      {"delete", "edit"},
      {"move", "edit"},       {"execute", "execute"},   {"think", "execute"},  {"fetch", "execute"},
      {"switch_mode", "execute"}, {"other", "execute"},
  };
  for (const auto& [kind, folded] : cases) {
    auto events = translate(R"({"sessionUpdate":"tool_call","toolCallId":"t","title":"x","kind":")" + kind + R"("})");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(data_of(events[0])["update"]["kind"], folded) << kind;
  }
}

TEST(SessionUpdateTranslation, NewToolCallShape) {
  auto events = translate(R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"","rawInput":{"a":1},
      "rawOutput":{"r":2},"content":[{"type":"terminal","terminalId":"x"}],"_meta":{"m":true}})");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(data_of(events[0]), json::parse(R"({"session_id":"s1","_meta":{"m":true},"update":{
      "sessionUpdate":"tool_call","tool_call_id":"t1","status":"pending","title":"","kind":"execute","rawInput":{"a":1}}})"));
}

TEST(SessionUpdateTranslation, ToolCallUpdateImageOutputs) {
  // A saved image path completes the call; the path keeps its letter case.
  auto events = translate(R"({"sessionUpdate":"tool_call_update","toolCallId":"t","status":"in_progress",
      "rawOutput":{"saved_path":"/tmp/Out.PNG"}})");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(data_of(events[0])["update"], json::parse(R"({"sessionUpdate":"tool_call_update","tool_call_id":"t",
      "status":"completed","rawOutput":{"saved_path":"/tmp/Out.PNG","status":"completed",
      "image":{"path":"/tmp/Out.PNG","mime_type":"image/png","source":"codex_image_generation"}}})"));

  auto text_file = translate(R"({"sessionUpdate":"tool_call_update","toolCallId":"t","status":"in_progress",
      "rawOutput":{"saved_path":"/tmp/notes.txt"}})");
  EXPECT_EQ(data_of(text_file[0])["update"]["status"], "in_progress");
  EXPECT_EQ(data_of(text_file[0])["update"]["rawOutput"], json::parse(R"({"saved_path":"/tmp/notes.txt"})"));

  auto failed = translate(R"({"sessionUpdate":"tool_call_update","toolCallId":"t","status":"failed",
      "rawOutput":{"image":{"path":"/a.png"}}})");
  EXPECT_EQ(data_of(failed[0])["update"]["status"], "failed");

  auto none = translate(R"({"sessionUpdate":"tool_call_update","toolCallId":"t"})");
  EXPECT_FALSE(data_of(none[0])["update"].contains("status"));

  auto kept = translate(R"({"sessionUpdate":"tool_call_update","toolCallId":"t",
      "rawOutput":{"image":{"path":""},"saved_path":"/x.png"}})");
  EXPECT_EQ(data_of(kept[0])["update"]["rawOutput"], json::parse(R"({"image":{"path":""},"saved_path":"/x.png"})"));
}

TEST(SessionUpdateTranslation, LargeBase64ResultsAreOmittedAboveSixtyFourKiB) {
  for (std::size_t size : {std::size_t{65536}, std::size_t{65537}}) {
    const std::string payload = "iVBORw0KGgo" + std::string(size - 11, 'A');
    json update = json::parse(R"({"sessionUpdate":"tool_call_update","toolCallId":"t","status":"completed"})");
    update["rawOutput"] = json::object({{"result", payload}, {"saved_path", "/img/a.jpeg"}});
    auto events = translate(update.dump());
    const json raw = data_of(events[0])["update"]["rawOutput"];
    if (size == 65536) {
      EXPECT_EQ(raw["result"], payload);
      EXPECT_EQ(raw["image"]["mime_type"], "image/jpeg");  // from the saved path alone
    } else {
      EXPECT_FALSE(raw.contains("result"));
      EXPECT_EQ(raw["result_omitted"], true);
      EXPECT_EQ(raw["result_omitted_reason"], "image_base64");
      EXPECT_EQ(raw["result_bytes"], 65537);
      EXPECT_EQ(raw["image"]["path"], "/img/a.jpeg");
    }
  }
}

TEST(SessionUpdateTranslation, PlanCommandsAndValueKinds) {
  auto plan = translate(R"({"sessionUpdate":"plan","entries":[{"content":"a","priority":"high","status":"pending"}]})");
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(data_of(plan[0]), json::parse(R"({"session_id":"s1","entries":[{"content":"a","priority":"high","status":"pending"}]})"));

  auto commands = translate(R"({"sessionUpdate":"available_commands_update","availableCommands":[
      {"name":"review","description":"d","input":{"hint":"h"}},{"name":"x","description":"y"}]})");
  EXPECT_EQ(data_of(commands[0]), json::parse(R"({"commands":[{"name":"review","description":"d","input":{"hint":"h"}},
      {"name":"x","description":"y"}]})"));

  EXPECT_EQ(data_of(translate(R"({"sessionUpdate":"current_mode_update","currentModeId":"code"})")[0]),
            json::parse(R"({"currentModeId":"code"})"));
  auto config = translate(R"({"sessionUpdate":"config_option_update","configOptions":[{"id":"e","type":"boolean"}]})");
  EXPECT_EQ(config[0].kind(), K::AcpConfigOption);
  EXPECT_EQ(data_of(config[0]), json::parse(R"({"configOptions":[{"id":"e","type":"boolean"}]})"));
  EXPECT_EQ(data_of(translate(R"({"sessionUpdate":"session_info_update","title":null,"updatedAt":"2025"})")[0]),
            json::parse(R"({"title":null,"updatedAt":"2025"})"));
  EXPECT_EQ(data_of(translate(R"({"sessionUpdate":"usage_update","used":5,"size":9})")[0]),
            json::parse(R"({"used":5,"size":9})"));
}

TEST(SessionUpdateTranslation, UnreadableMembersOfANewerAgentAreDroppedNotTheUpdate) {
  auto events = translate(R"({"sessionUpdate":"tool_call_update","toolCallId":"t","kind":"browse",
      "status":"queued","content":[{"type":"diff","path":"/a","oldText":"o","newText":"n"},{"type":"hologram"},42]})");
  ASSERT_EQ(events.size(), 1u);
  const json u = data_of(events[0])["update"];
  EXPECT_FALSE(u.contains("kind"));
  EXPECT_FALSE(u.contains("status"));
  EXPECT_EQ(u["content"], json::parse(R"([{"type":"diff","path":"/a","old_text":"o","new_text":"n"}])"));
}

acp::RequestPermissionRequest permission(std::string_view tool_call) {
  json r = json::object();
  r["sessionId"] = "s1";
  r["toolCall"] = json::parse(tool_call);
  r["options"] = json::parse(R"([{"optionId":"a","name":"Allow","kind":"allow_once"},
                                 {"optionId":"n","name":"Never","kind":"reject_always"}])");
  auto parsed = kalvex::from_json<acp::RequestPermissionRequest>(r);
  EXPECT_TRUE(parsed);
  return *parsed;
}

TEST(PermissionTranslation, EventDataAndConfirmation) {
  const auto bare = permission_request_to_event_data(permission(R"({"toolCallId":"t"})"));
  EXPECT_EQ(kalvex::to_json_value(bare.tool_call), json::parse(R"({"tool_call_id":"t"})"));
  auto c = bare.to_confirmation();
  EXPECT_EQ(kalvex::to_json_value(c), json::parse(R"({"id":"t","call_id":"t","title":null,"action":null,"description":"",
      "command_type":null,"options":[{"label":"Allow","value":"a","params":null},{"label":"Never","value":"n","params":null}]})"));

  const std::vector<std::tuple<std::string, std::string, std::string>> kinds = {
      {"search", "read", "read"}, {"delete", "edit", "edit"}, {"fetch", "execute", "execute"}};
  for (const auto& [kind, folded, command] : kinds) {
    auto d = permission_request_to_event_data(permission(R"({"toolCallId":"t","kind":")" + kind + R"("})"));
    EXPECT_EQ(kalvex::enum_text(*d.tool_call.kind), folded);
    EXPECT_EQ(d.to_confirmation().command_type, command);
  }

  EXPECT_EQ(permission_request_to_event_data(permission(R"({"toolCallId":"t","rawInput":{"description":""}})"))
                .to_confirmation().description, "");
  EXPECT_EQ(permission_request_to_event_data(permission(R"({"toolCallId":"t","rawInput":{"b":1,"a":[1,2]}})"))
                .to_confirmation().description, R"({"a":[1,2],"b":1})");

  // No status is inferred here, and raw output is passed on unchanged.
  auto done = permission_request_to_event_data(
      permission(R"({"toolCallId":"t","status":"in_progress","rawOutput":{"saved_path":"/a.png"}})"));
  EXPECT_EQ(*done.tool_call.status, AcpToolCallStatus::InProgress);
  EXPECT_EQ(*done.tool_call.raw_output, json::parse(R"({"saved_path":"/a.png"})"));
}

}  // namespace

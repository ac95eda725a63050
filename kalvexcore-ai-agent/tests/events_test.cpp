// The JSON form of stream events: {"type","data"}, members in key order in
// the written text, null versus left out.
#include <gtest/gtest.h>

#include "kalvexcore-ai-agent/protocol/events.hpp"
#include "kalvexcore-common/record.hpp"

namespace {

using namespace kalvexcore_ai_agent::protocol;
using kalvex::json;
using K = AgentStreamEventKind;

std::string text_of(const AgentStreamEvent& e) { return kalvex::to_json_text(e); }

TEST(StreamEventJson, NullVersusLeftOut) {
  struct Case {
    AgentStreamEvent event;
    std::string text;
  };
  const std::vector<Case> cases = {
      {AgentStreamEvent::make<K::Start>(StartEventData{}), R"({"data":{"session_id":null},"type":"start"})"},
      {AgentStreamEvent::make<K::Finish>(FinishEventData{"s1"}), R"({"data":{"session_id":"s1"},"type":"finish"})"},
      {AgentStreamEvent::make<K::Tips>(TipsEventData{"hi", TipType::Warning, {}, {}}),
       R"({"data":{"content":"hi","type":"warning"},"type":"tips"})"},
      {AgentStreamEvent::make<K::ToolCall>(ToolCallEventData{"c1", "read", json::object(), ToolCallStatus::Running, {}, {}, {}}),
       R"({"data":{"args":{},"call_id":"c1","name":"read","status":"running"},"type":"tool_call"})"},
      {AgentStreamEvent::make<K::AcpModelInfo>(json(nullptr)), R"({"data":null,"type":"acp_model_info"})"},
      {AgentStreamEvent::make<K::Thinking>(ThinkingEventData{"t", {}, {}, "in_progress"}),
       R"({"data":{"content":"t","duration":null,"status":"in_progress","subject":null},"type":"thinking"})"},
      {AgentStreamEvent::make<K::ToolGroup>(std::vector<ToolGroupEntry>{{"c1", "ls", ToolCallStatus::Completed, {}}}),
       R"({"data":[{"call_id":"c1","description":null,"name":"ls","status":"completed"}],"type":"tool_group"})"},
      {AgentStreamEvent::make<K::SessionAssigned>(SessionAssignedEventData{"s9"}),
       R"({"data":{"session_id":"s9"},"type":"session_assigned"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(c.event), c.text);
}

TEST(StreamEventJson, KindsCarryTheirNamesInOrder) {
  EXPECT_EQ(kalvex::enum_text(K::Start), "start");
  EXPECT_EQ(kalvex::enum_text(K::AcpPermission), "acp_permission");
  EXPECT_EQ(kalvex::enum_text(K::SessionAssigned), "session_assigned");
  EXPECT_EQ(static_cast<int>(K::SessionAssigned), 25);
  EXPECT_EQ(std::variant_size_v<AgentStreamEvent::Data>, 26u);
}

TEST(StreamEventJson, ConfirmationFormWritesNullsAndNoTag) {
  kalvex::Confirmation c{"id1", "id1", std::nullopt, std::nullopt, "do it", std::nullopt,
                         {kalvex::ConfirmationOption{"Allow", json("allow"), std::nullopt}}};
  const auto e = AgentStreamEvent::make<K::AcpPermission>(AcpPermissionEventData{c});
  EXPECT_EQ(text_of(e),
            R"({"data":{"action":null,"call_id":"id1","command_type":null,"description":"do it","id":"id1",)"
            R"("options":[{"label":"Allow","params":null,"value":"allow"}],"title":null},"type":"acp_permission"})");
}

TEST(StreamEventJson, ToolCallDataWrittenDirectlyKeepsDeclarationOrder) {
  ToolCallEventData d{"c1", "read", json::object({{"b", 1}, {"a", 2}}), ToolCallStatus::Error, {}, "out", "desc"};
  EXPECT_EQ(kalvex::to_json_text(d),
            R"({"call_id":"c1","name":"read","args":{"a":2,"b":1},"status":"error","output":"out","description":"desc"})");
}

TEST(StreamEventJson, DiffWithoutOldTextHasNoMember) {
  AcpToolCallContentItem diff = AcpToolCallContentDiff{"/a", std::nullopt, "new"};
  EXPECT_EQ(kalvex::to_json_text(diff), R"({"type":"diff","path":"/a","new_text":"new"})");
  AcpToolCallContentItem text = AcpToolCallContentText{AcpToolCallTextBlock{AcpToolCallTextBlockType::Text, "x"}};
  EXPECT_EQ(kalvex::to_json_text(text), R"({"type":"content","content":{"type":"text","text":"x"}})");
}

TEST(StreamEventJson, ErrorEventCarriesTheClassifiedRecord) {
  kalvex::api::AgentStreamErrorData d;
  d.message = "m";
  d.code = kalvex::api::AgentErrorCode::UserAgentDisconnected;
  d.ownership = kalvex::api::AgentErrorOwnership::UserAgent;
  d.retryable = true;
  const auto e = AgentStreamEvent::make<K::Error>(d);
  EXPECT_EQ(e.to_json(), json::parse(R"({"type":"error","data":{"message":"m","code":"USER_AGENT_DISCONNECTED",
      "ownership":"user_agent","retryable":true}})"));
}

}  // namespace

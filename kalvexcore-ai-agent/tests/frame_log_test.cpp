// The ACP frame log: one event per frame, payloads measured not logged.
#include <gtest/gtest.h>

#include "kalvexcore-ai-agent/protocol/frame_log.hpp"
#include "support/harness.hpp"

namespace {

using namespace kalvexcore_ai_agent::protocol;
using kalvex::json;
using kalvex::log::Level;

TEST(AcpFrameLog, SummaryOfPayloads) {
  auto s = frame_log::AcpLogSummary::from_payload(R"({"session_id":"s2","update":{"session_update":"plan"}})");
  EXPECT_EQ(s.session_id, "s2");
  EXPECT_EQ(s.update_kind, "plan");
  EXPECT_TRUE(s.payload_json);
  auto numeric = frame_log::AcpLogSummary::from_payload(R"({"sessionId":7})");
  EXPECT_EQ(numeric.session_id, std::nullopt);
  auto empty = frame_log::AcpLogSummary::from_payload("");
  EXPECT_EQ(empty.payload_bytes, 0u);
  EXPECT_FALSE(empty.payload_json);
}

TEST(AcpFrameLog, LevelsTextsAndFields) {
  agent_test::LogCapture logs;
  const std::string chunk = R"({"sessionId":"S","update":{"sessionUpdate":"agent_message_chunk"}})";
  frame_log::log_agent_notify("session/update", chunk);
  frame_log::log_agent_notify("session/update", R"({"sessionId":"S","update":{"sessionUpdate":"current_mode_update"}})");
  frame_log::log_client_request("session/prompt", "{}");
  frame_log::log_client_request("session/new", "{}");
  frame_log::log_agent_response("session/set_model", frame_log::json_or_err(std::unexpected(RpcError{-32601, "Method not found", json("x")})));
  frame_log::log_agent_response("session/new", R"({"error":"x"})");
  frame_log::log_client_notify("session/cancel", R"({"sessionId":"S"})");

  const auto events = logs.events();
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(events[0].level, Level::debug);
  EXPECT_EQ(events[0].message, "[ACP] <- $session/update");
  EXPECT_EQ(events[0].target, "acp::rpc");
  EXPECT_EQ(events[0].fields, json::parse(R"({"direction":"agent_notify","method":"session/update","payload_bytes":)" +
                                          std::to_string(chunk.size()) +
                                          R"(,"payload_json":true,"session_id":"S","session_update_kind":"agent_message_chunk"})"));
  EXPECT_EQ(events[1].level, Level::info);
  EXPECT_EQ(events[2].level, Level::debug);
  EXPECT_EQ(events[2].message, "[ACP] ->");
  EXPECT_EQ(events[3].level, Level::info);
  EXPECT_EQ(events[4].fields["payload_json"], false);
  EXPECT_EQ(events[4].fields["session_id"], "none");
  EXPECT_EQ(events[4].fields["error_payload"], "");
  EXPECT_EQ(events[5].fields["error_payload"], R"({"error":"x"})");
  EXPECT_EQ(events[6].message, "[ACP] -> $session/cancel");
  EXPECT_EQ(events[6].fields["direction"], "client_notify");
}

}  // namespace

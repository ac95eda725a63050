// The event hub: one closing event per turn, subscribers and lag.
#include <gtest/gtest.h>

#include "kalvexcore-ai-agent/agent_runtime.hpp"

namespace {

using namespace kalvexcore_ai_agent;
using namespace kalvexcore_ai_agent::protocol;
using K = AgentStreamEventKind;

std::vector<K> kinds(EventReceiver& rx) {
  std::vector<K> out;
  while (auto e = rx.try_recv()) out.push_back(e->kind());
  return out;
}

kalvex::api::AgentStreamErrorData error_data() {
  kalvex::api::AgentStreamErrorData d;
  d.message = "failed";
  return d;
}

TEST(AgentEventHub, OneClosingEventPerTurn) {
  AgentRuntime hub("c1", "/w", kAcpEventCapacity);
  auto rx = hub.subscribe();
  hub.emit_finish("s1");
  hub.emit_error_data(error_data());
  EXPECT_EQ(kinds(rx), std::vector<K>{K::Finish});

  hub.mark_turn_started();
  EXPECT_EQ(hub.status(), kalvex::ConversationStatus::Running);
  hub.emit_error_data(error_data());
  hub.emit_finish(std::nullopt);
  EXPECT_EQ(kinds(rx), std::vector<K>{K::Error});
  EXPECT_EQ(hub.status(), kalvex::ConversationStatus::Finished);

  hub.mark_turn_started();
  hub.emit_finish(std::nullopt);
  EXPECT_EQ(kinds(rx), std::vector<K>{K::Finish});
}

TEST(AgentEventHub, NoSubscriberStillClosesTheTurn) {
  AgentRuntime hub("c1", "/w", kAcpEventCapacity);
  EXPECT_EQ(hub.status(), std::nullopt);
  hub.emit_finish(std::nullopt);
  auto rx = hub.subscribe();
  hub.emit_error_data(error_data());
  EXPECT_TRUE(kinds(rx).empty());
  EXPECT_EQ(hub.emit(AgentStreamEvent::make<K::Content>(TextEventData{"x"})), 1u);
}

TEST(AgentEventHub, LateSubscriberAndLag) {
  AgentRuntime hub("c1", "/w", kAcpEventCapacity);
  EXPECT_EQ(hub.emit(AgentStreamEvent::make<K::Content>(TextEventData{"before"})), 0u);
  auto rx = hub.subscribe();
  for (int i = 0; i < 257; ++i) hub.emit(AgentStreamEvent::make<K::Content>(TextEventData{std::to_string(i)}));
  auto first = rx.try_recv();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code, kalvex::ChannelErrc::lagged);
  EXPECT_EQ(first.error().skipped, 1u);
  std::vector<std::string> got;
  while (auto e = rx.try_recv()) got.push_back(e->get<K::Content>().content);
  ASSERT_EQ(got.size(), 256u);
  EXPECT_EQ(got.front(), "1");
  EXPECT_EQ(got.back(), "256");
}

TEST(AgentEventHub, CopiesShareStateAndActivity) {
  AgentRuntime hub("c1", "/w", kEngineEventCapacity);
  AgentRuntime copy = hub;
  auto rx = hub.subscribe();
  copy.emit_finish(std::nullopt);
  hub.emit_finish(std::nullopt);
  EXPECT_EQ(kinds(rx).size(), 1u);
  copy.touch(42);
  EXPECT_EQ(hub.last_activity_at(), 42);
  EXPECT_EQ(hub.conversation_id(), "c1");
  EXPECT_EQ(copy.workspace(), "/w");
  EXPECT_EQ(hub.sender().capacity(), 128u);
}

}  // namespace

// Clean-up of saved engine histories before a resume.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kalvexcore-ai-agent/manager/kalvexng/history_sanitize.hpp"

namespace {

namespace hist = kalvexcore_ai_agent::manager::kalvexng::history_sanitize;
using kalvex_types::ContentBlock;
using kalvex_types::Message;
using kalvex_types::Role;
using kalvex_types::TextBlock;
using kalvex_types::ThinkingBlock;
using kalvex_types::ToolResultBlock;
using kalvex_types::ToolUseBlock;

Message hs_msg(Role role, std::vector<ContentBlock> blocks) { return Message{role, std::move(blocks), std::nullopt}; }
ContentBlock hs_text(std::string t) { return TextBlock{std::move(t)}; }
ContentBlock hs_use(std::string id, std::string name) { return ToolUseBlock{std::move(id), std::move(name), {}, {}}; }
ContentBlock hs_result(std::string id) { return ToolResultBlock{std::move(id), "ok", false}; }

TEST(KalvexngHistorySanitize, Table) {
  struct Case {
    std::string name;
    std::vector<Message> history;
    std::vector<Message> expected;
    std::size_t dropped;
  };
  const Message user = hs_msg(Role::User, {hs_text("hi")});
  const Message empty_assistant = hs_msg(Role::Assistant, {});
  const Message answered_call = hs_msg(Role::Assistant, {hs_use("c1", "Read")});
  const Message answer = hs_msg(Role::Tool, {hs_result("c1")});
  const Message lone_call = hs_msg(Role::Assistant, {hs_use("c9", "Read")});
  const std::vector<Case> cases = {
      {"empty", {}, {}, 0},
      {"no tool blocks keeps even empty messages", {user, empty_assistant}, {user, empty_assistant}, 0},
      {"answered call kept", {user, answered_call, answer}, {user, answered_call, answer}, 0},
      {"lone unanswered call removed", {user, lone_call}, {user}, 1},
      {"blank text does not save it", {user, hs_msg(Role::Assistant, {hs_text(" \t\u00a0"), hs_use("c9", "Read")})}, {user}, 1},
      {"visible text saves it, call and all",
       {user, hs_msg(Role::Assistant, {hs_text("let me look"), hs_use("c9", "Read")})},
       {user, hs_msg(Role::Assistant, {hs_text("let me look"), hs_use("c9", "Read")})},
       0},
      {"nameless call and its answer both go",
       {user, hs_msg(Role::Assistant, {hs_use("n1", "  ")}), hs_msg(Role::Tool, {hs_result("n1")})},
       {user},
       2},
      {"nameless call beside text: only the block goes",
       {hs_msg(Role::Assistant, {hs_use("n1", ""), hs_text("done")}), hs_msg(Role::Tool, {hs_result("n1"), hs_result("c1")})},
       {hs_msg(Role::Assistant, {hs_text("done")}), hs_msg(Role::Tool, {hs_result("c1")})},
       0},
      {"a nameless call also sweeps messages that were already empty",
       {user, empty_assistant, hs_msg(Role::Assistant, {hs_use("n1", "")})},
       {user},
       2},
      {"one of two calls unanswered, no text",
       {user, hs_msg(Role::Assistant, {hs_use("c1", "Read"), hs_use("c2", "Write")}), answer},
       {user, answer},
       1},
      {"thinking is not visible text",
       {user, hs_msg(Role::Assistant, {ThinkingBlock{"hmm", std::nullopt}, hs_use("c9", "Read")})},
       {user},
       1},
      {"a user message with an unanswered call stays",
       {hs_msg(Role::User, {hs_use("c9", "Read")})},
       {hs_msg(Role::User, {hs_use("c9", "Read")})},
       0},
      {"an answer removed with its nameless call orphans nothing else",
       {hs_msg(Role::Assistant, {hs_use("x", "Read")}), hs_msg(Role::Assistant, {hs_use("x", "")}), hs_msg(Role::Tool, {hs_result("x")})},
       {},
       3},
  };
  for (auto c : cases) {
    EXPECT_EQ(hist::sanitize_session_messages(c.history), c.dropped) << c.name;
    EXPECT_EQ(c.history, c.expected) << c.name;
  }
}

TEST(KalvexngHistorySanitize, OrphanRule) {
  const Message call = hs_msg(Role::Assistant, {hs_use("a", "Read"), hs_use("b", "Read")});
  EXPECT_TRUE(hist::is_orphaned_assistant_tool_call(call, {}));
  EXPECT_TRUE(hist::is_orphaned_assistant_tool_call(call, {"a"}));
  EXPECT_FALSE(hist::is_orphaned_assistant_tool_call(call, {"a", "b"}));
  EXPECT_FALSE(hist::is_orphaned_assistant_tool_call(hs_msg(Role::Assistant, {hs_text("")}), {}));
  EXPECT_FALSE(hist::is_orphaned_assistant_tool_call(hs_msg(Role::Tool, {hs_use("a", "Read")}), {}));
}

}  // namespace

// Usage, slash commands and side questions: what only a live agent can
// answer, asked through the service on a real database file and the real
// task table; the agents are stand-ins that report what the test sets.
#include <gtest/gtest.h>

#include "support/send_fixture.hpp"

namespace kalvexcore_conversation::live_agent_test {
namespace {

using kalvex::json;
using kalvex::api::SlashCommandItem;
using kalvex::db::testing::await;
using send_testing::SendFixture;
using Kind = ConversationError::Kind;

constexpr const char* kUser = "system_default_user";

class LiveAgent : public SendFixture {
 protected:
  void start_agent(const std::string& id) { ASSERT_TRUE(await(service.ensure_runtime(kUser, id))); }
  // Stored after the agent started: the extra is read on every request.
  void set_extra(const std::string& id, const std::string& extra) {
    kalvex::db::testing::exec(*t.raw(), "UPDATE conversations SET extra = '" + extra + "' WHERE id = '" + id + "'");
  }
  static SlashCommandItem item(std::string command, std::string description) {
    SlashCommandItem i;
    i.command = std::move(command);
    i.description = std::move(description);
    return i;
  }
  std::vector<std::string> commands_of(const std::string& id) {
    auto items = await(service.get_slash_commands(kUser, id));
    EXPECT_TRUE(items) << items.error().to_string();
    std::vector<std::string> out;
    if (items) {
      for (const auto& i : *items) out.push_back(i.command + "|" + i.description);
    }
    return out;
  }
};

TEST_F(LiveAgent, NoAgentAnotherUsersRowAndMissingRowsAreRefusedByAllThree) {
  add_user("someone-else");
  add_conversation("mine", "acp");
  add_conversation("theirs", "acp", "{}", "someone-else");
  // An agent alive for another user's conversation changes nothing.
  ASSERT_TRUE(await(service.ensure_runtime("someone-else", "theirs")));

  struct Case {
    std::string id;
    Kind kind;
  };
  for (const auto& c : {Case{"mine", Kind::ActiveAgentNotFound}, Case{"theirs", Kind::NotFound},
                        Case{"nowhere", Kind::NotFound}}) {
    auto usage = await(service.get_usage(kUser, c.id));
    ASSERT_FALSE(usage) << c.id;
    EXPECT_EQ(usage.error().kind(), c.kind) << c.id;
    EXPECT_EQ(usage.error().id(), c.id);
    auto commands = await(service.get_slash_commands(kUser, c.id));
    ASSERT_FALSE(commands) << c.id;
    EXPECT_EQ(commands.error().kind(), c.kind) << c.id;
    // The owner and agent checks come before the question is looked at.
    auto side = await(service.handle_side_question(kUser, c.id, "   "));
    ASSERT_FALSE(side) << c.id;
    EXPECT_EQ(side.error().kind(), c.kind) << c.id;
  }
  // None of them built an agent.
  EXPECT_FALSE(tasks->get_task("mine"));
}

TEST_F(LiveAgent, AcpUsageIsTheLastReportWithSnakeCaseKeys) {
  add_conversation("c1", "acp");
  start_agent("c1");
  auto none = await(service.get_usage(kUser, "c1"));
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_TRUE(none->is_null());

  control->usage = json::parse(R"({"used":1200,"size":200000,"cost":{"amount":0.25,"currency":"USD","perTurn":1}})");
  auto usage = await(service.get_usage(kUser, "c1"));
  ASSERT_TRUE(usage);
  EXPECT_EQ(*usage, json::parse(R"({"used":1200,"size":200000,"cost":{"amount":0.25,"currency":"USD","per_turn":1}})"));
  EXPECT_EQ(kalvex::dump_json(*usage), R"({"cost":{"amount":0.25,"currency":"USD","per_turn":1},"size":200000,"used":1200})");

  // Without a cost there is no "cost" key.
  control->usage = json::parse(R"({"used":1,"size":2})");
  EXPECT_EQ(await(service.get_usage(kUser, "c1")).value(), json::parse(R"({"used":1,"size":2})"));
}

TEST_F(LiveAgent, EngineHasNoUsageAndNoSideQuestions) {
  add_conversation("e1", "kalvexng");
  start_agent("e1");
  control->usage = json::parse(R"({"used":1,"size":2})");  // the engine never reports one
  auto usage = await(service.get_usage(kUser, "e1"));
  ASSERT_TRUE(usage) << usage.error().to_string();
  EXPECT_TRUE(usage->is_null());

  control->side_questions = true;  // a flag only ACP agents have
  auto side = await(service.handle_side_question(kUser, "e1", "why?"));
  ASSERT_TRUE(side);
  EXPECT_EQ(kalvex::to_json_text(*side), R"({"status":"unsupported"})");
  auto blank = await(service.handle_side_question(kUser, "e1", " \t\n "));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().kind(), Kind::BadRequest);
  EXPECT_EQ(blank.error().message(), "question must not be empty");
}

TEST_F(LiveAgent, AcpSideQuestionFollowsTheCatalogueFlag) {
  add_conversation("c1", "acp");
  start_agent("c1");
  EXPECT_EQ(kalvex::to_json_text(await(service.handle_side_question(kUser, "c1", "why?")).value()),
            R"({"status":"unsupported"})");
  control->side_questions = true;
  EXPECT_EQ(kalvex::to_json_text(await(service.handle_side_question(kUser, "c1", "\u3000why?\u3000")).value()),
            R"({"status":"ok","answer":"Side question support will be fully wired in app integration phase."})");
  // U+3000 is white space too.
  EXPECT_EQ(await(service.handle_side_question(kUser, "c1", "\u3000\t")).error().kind(), Kind::BadRequest);
}

TEST_F(LiveAgent, SlashCommandsAreTheAgentsThenTheSkillsNoCommandNames) {
  struct Case {
    std::string type;
    std::string extra;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      // Review and review fold together; "" and 7 add nothing; deploy is the agent's.
      {"acp", R"({"skills":["Review","",7,"review","Deploy"]})",
       {"deploy|Ship it", "compact|Compact the context", "Review|built-in assistant skill"}},
      {"kalvexng", R"({"skills":["Review","",7,"review","Deploy"]})",
       {"deploy|Ship it", "compact|Compact the context", "Review|built-in assistant skill"}},
      // Names are not trimmed; only the top-level "skills" counts.
      {"acp", R"({"skills":[" deploy","x"],"nested":{"skills":["y"]}})",
       {"deploy|Ship it", "compact|Compact the context", " deploy|built-in assistant skill",
        "x|built-in assistant skill"}},
      {"acp", R"({"skills":"deploy"})", {"deploy|Ship it", "compact|Compact the context"}},
      {"acp", R"({})", {"deploy|Ship it", "compact|Compact the context"}},
      {"acp", R"([1,2])", {"deploy|Ship it", "compact|Compact the context"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "s" + std::to_string(n++);
    add_conversation(id, c.type);
    start_agent(id);
    set_extra(id, c.extra);
    {
      std::lock_guard lock(control->mu);
      control->commands = {item("deploy", "Ship it"), item("compact", "Compact the context")};
    }
    EXPECT_EQ(commands_of(id), c.expected) << c.type << " " << c.extra;
  }
}

TEST_F(LiveAgent, SlashCommandsKeepTheAgentsOptionalFieldsAndRefuseABrokenExtra) {
  add_conversation("c1", "acp", R"({"skills":["tip"]})");
  start_agent("c1");
  SlashCommandItem tip = item("tip", "Shows a tip");
  tip.completion_behavior = kalvex::api::SlashCommandCompletionBehavior::NeutralTipOnEmpty;
  tip.empty_turn_tip_code = "no_output";
  tip.empty_turn_tip_params = json::parse(R"({"a":1})");
  control->commands = {tip};
  auto items = await(service.get_slash_commands(kUser, "c1"));
  ASSERT_TRUE(items);
  EXPECT_EQ(kalvex::to_json_text(*items),
            R"([{"command":"tip","description":"Shows a tip","completion_behavior":"neutral_tip_on_empty",)"
            R"("empty_turn_tip_code":"no_output","empty_turn_tip_params":{"a":1}}])");

  // The extra is read even though the agent is alive; the agent keeps running.
  // Text the schema takes but no JSON reader does (a number beyond the
  // double range).
  set_extra("c1", R"({"skills":[],"a":1e999})");
  auto broken = await(service.get_slash_commands(kUser, "c1"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), Kind::Internal);
  EXPECT_TRUE(broken.error().message().starts_with("Failed to parse conversation extra: ")) << broken.error().message();
  EXPECT_EQ(broken.error().to_api_error().into_response().status, 500);
  EXPECT_TRUE(tasks->get_task("c1"));
}

}  // namespace
}  // namespace kalvexcore_conversation::live_agent_test

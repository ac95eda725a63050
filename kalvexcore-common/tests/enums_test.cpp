#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "kalvexcore-common/enums.hpp"
#include "kalvexcore-common/types.hpp"

namespace kalvex {
namespace {

// Every text of every table, in declaration order, and a read of each back.
template <class E>
std::vector<std::string> written_texts(int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    const auto e = static_cast<E>(i);
    out.push_back(to_json_text(e));
    auto back = from_json_text<E>(out.back());
    EXPECT_TRUE(back) << out.back();
    if (back) {
      EXPECT_EQ(*back, e) << out.back();
    }
    EXPECT_EQ(enum_from_text<E>(enum_text(e)), e);
  }
  return out;
}

using Texts = std::vector<std::string>;

TEST(SharedEnums, WriteExactlyTheirTextsAndReadThemBack) {
  EXPECT_EQ(written_texts<AgentType>(7),
            (Texts{R"("acp")", R"("openclaw-gateway")", R"("nanobot")", R"("remote")", R"("kalvexng")",
                   R"("gemini")", R"("codex")"}));
  EXPECT_EQ(written_texts<ConversationSource>(5),
            (Texts{R"("kalvexcore")", R"("telegram")", R"("lark")", R"("dingtalk")", R"("weixin")"}));
  EXPECT_EQ(written_texts<ConversationStatus>(3), (Texts{R"("pending")", R"("running")", R"("finished")"}));
  EXPECT_EQ(written_texts<MessageType>(12),
            (Texts{R"("text")", R"("tips")", R"("tool_call")", R"("tool_group")", R"("agent_status")",
                   R"("permission")", R"("acp_tool_call")", R"("plan")", R"("thinking")",
                   R"("available_commands")", R"("skill_suggest")", R"("cron_trigger")"}));
  EXPECT_EQ(written_texts<MessageStatus>(4), (Texts{R"("finish")", R"("pending")", R"("error")", R"("work")"}));
  EXPECT_EQ(written_texts<MessagePosition>(4), (Texts{R"("right")", R"("left")", R"("center")", R"("pop")"}));
  EXPECT_EQ(written_texts<McpSource>(9),
            (Texts{R"("claude")", R"("gemini")", R"("qwen")", R"("codex")", R"("codebuddy")", R"("opencode")",
                   R"("kalvexng")", R"("nanobot")", R"("kalvexcore")"}));
  EXPECT_EQ(written_texts<McpServerStatus>(4),
            (Texts{R"("connected")", R"("disconnected")", R"("error")", R"("testing")"}));
  EXPECT_EQ(enum_text(MessageType::AvailableCommands).size(), 18u);
}

TEST(SharedEnums, KillReasonIsLoggedByItsName) {
  const std::vector<std::string_view> names{"IdleTimeout",         "AgentErrorRecovery",     "TeamMcpRebuild",
                                            "TeamDeleted",         "ConversationDeleted",    "UserCancelTimeout",
                                            "RuntimeCapabilityChanged", "ProviderCredentialChanged"};
  for (std::size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(enum_text(static_cast<AgentKillReason>(i)), names[i]);
}

TEST(SharedEnums, NearMissesAreRefused) {
  const char* agent_types[] = {R"("ACP")", R"("acp ")", R"(" acp")", R"("openclaw_gateway")", R"("OpenclawGateway")",
                               R"("")", "0", "null", R"({"acp":null})", R"(["acp"])"};
  for (const char* text : agent_types) EXPECT_FALSE(from_json_text<AgentType>(text)) << text;
  const char* others[] = {R"("Text")", R"("available-commands")", R"("tool group")"};
  for (const char* text : others) EXPECT_FALSE(from_json_text<MessageType>(text)) << text;
  EXPECT_FALSE(enum_from_text<MessageStatus>("Finish"));
  EXPECT_FALSE(enum_from_text<MessagePosition>("left\t"));
  EXPECT_FALSE(enum_from_text<ConversationSource>("wechat"));
}

TEST(Confirmation, AbsentTextsAreWrittenAsNullAndOptionsKeepTheirOrder) {
  Confirmation c;
  c.id = "c1";
  c.call_id = "call-9";
  c.description = "Run ls?";
  c.options = {{"Allow once", "allow_once", std::nullopt},
               {"Always", json::parse(R"({"scope":"session","b":[1,2]})"), std::map<std::string, std::string>{{"k", "v"}}},
               {"Reject", nullptr, std::nullopt}};
  EXPECT_EQ(to_json_text(c),
            R"({"id":"c1","call_id":"call-9","title":null,"action":null,"description":"Run ls?","command_type":null,)"
            R"("options":[{"label":"Allow once","value":"allow_once","params":null},)"
            R"({"label":"Always","value":{"b":[1,2],"scope":"session"},"params":{"k":"v"}},)"
            R"({"label":"Reject","value":null,"params":null}]})");

  c.title = "Shell";
  c.action = "exec";
  c.command_type = "bash";
  c.options.clear();
  EXPECT_EQ(to_json_text(c),
            R"({"id":"c1","call_id":"call-9","title":"Shell","action":"exec","description":"Run ls?",)"
            R"("command_type":"bash","options":[]})");
}

TEST(ProviderWithModel, UseModelIsNullWhenAbsentAndReadsBackAbsent) {
  ProviderWithModel p{"prov", "gpt", std::nullopt};
  const std::string text = to_json_text(p);
  EXPECT_EQ(text, R"({"provider_id":"prov","model":"gpt","use_model":null})");
  auto back = from_json_text<ProviderWithModel>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
  EXPECT_EQ(dump_json(to_json_value(ProviderWithModel{"p", "m", "u"})),
            R"({"model":"m","provider_id":"p","use_model":"u"})");

  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"model":"m","provider_id":"p","extra":1})", true},
      {R"({"provider_id":"p","model":"m","use_model":"u"})", true},
      {R"({"model":"m"})", false},
      {R"({"provider_id":"p"})", false},
      {R"({"provider_id":"p","model":null})", false},
      {R"({"provider_id":"p","model":"m","use_model":3})", false},
      {R"({"provider_id":"p","model":"m","model":"n"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(from_json_text<ProviderWithModel>(c.text).has_value(), c.ok) << c.text;
}

}  // namespace
}  // namespace kalvex

// The channel message service over the application's real conversation
// service: the conversation a chat's first message creates, from the
// platform's stored settings, and the failures of the hand-over.
#include <gtest/gtest.h>

#include "app_test_support.hpp"
#include "kalvexcore-db/repos/sqlite_client_preferences.hpp"
#include "kalvexcore/app/module_builders.hpp"

namespace kalvex::app::testing {
namespace {

using channel::PluginType;

class ChannelMessages : public ::testing::Test {
 protected:
  AppTestServer server{true};
  AppServices& services = server.services();
  std::shared_ptr<channel::ChannelSettingsService> settings = build_channel_settings_service(services);
  channel::ChannelMessageService messages{"system_default_user", services.conversation_service,
                                          services.worker_task_manager, settings};

  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    return kalvex::testkit::run_coroutine_on(server.context().get_executor(), std::move(aw));
  }
  void store(std::string key, std::string value) {
    db::SqliteClientPreferenceRepository prefs(services.db);
    std::vector<std::pair<std::string, std::string>> entries{{std::move(key), std::move(value)}};
    ASSERT_TRUE(run(prefs.upsert_batch(std::move(entries))));
  }
  db::ConversationRow created(const db::AssistantSessionRow& session, PluginType platform) {
    auto id = run(messages.create_conversation_for_session(session, platform));
    if (!id) {
      ADD_FAILURE() << id.error().to_string();
      return {};
    }
    auto row = run(services.conversation_repo->get(*id));
    if (!row || !*row) {
      ADD_FAILURE() << "no row";
      return {};
    }
    return **row;
  }
  static db::AssistantSessionRow session(std::optional<std::string> chat) {
    return db::AssistantSessionRow{"s1", "u1", "acp", std::nullopt, std::nullopt, std::move(chat), 1, 1};
  }
};

TEST_F(ChannelMessages, AnAcpChatCarriesItsBackendAndModelInExtra) {
  store("assistant.telegram.agent", R"({"agent_type":"acp","backend":"claude"})");
  store("assistant.telegram.defaultModel", R"({"id":"p1","use_model":"m1"})");
  const auto row = created(session("123456789"), PluginType::Telegram);
  EXPECT_EQ(row.name, "tg-acp-claude-12345678");
  EXPECT_EQ(row.type, "acp");
  EXPECT_EQ(row.source, "telegram");
  EXPECT_EQ(row.channel_chat_id, "123456789");
  EXPECT_EQ(row.user_id, "system_default_user");
  const json extra = json::parse(row.extra);
  EXPECT_EQ(extra["session_mode"], "yolo");
  EXPECT_EQ(extra["backend"], "claude");
  EXPECT_EQ(extra["model"], json::parse(R"({"provider_id":"p1","model":"m1","use_model":"m1"})"));
}

TEST_F(ChannelMessages, TheEngineCarriesItsModelAndADefaultAssistantNamesItself) {
  store("assistant.slack.agent", R"({"agent_type":"kalvexng"})");
  const auto engine = created(session(std::nullopt), PluginType::Slack);
  EXPECT_EQ(engine.name, "slack-kalvexng");
  EXPECT_EQ(engine.type, "kalvexng");
  EXPECT_EQ(engine.source, "kalvexcore");
  EXPECT_FALSE(engine.channel_chat_id);
  ASSERT_TRUE(engine.model);
  EXPECT_EQ(json::parse(*engine.model)["provider_id"], "");
  EXPECT_FALSE(json::parse(engine.extra).contains("model"));

  // Nothing stored for Lark: the generated engine assistant answers.
  const auto assisted = created(session("oc_1"), PluginType::Lark);
  EXPECT_EQ(assisted.source, "lark");
  EXPECT_EQ(assisted.name, "lark-kalvexng-oc_1");
  // The agent comes from the assistant.
  EXPECT_EQ(assisted.type, "kalvexng");
  EXPECT_EQ(json::parse(assisted.extra)["session_mode"], "yolo");
}

TEST_F(ChannelMessages, HandOverFailures) {
  store("assistant.weixin.agent", R"({"agent_type":"remote"})");
  auto retired = run(messages.send_to_agent(session("c"), "hi", PluginType::Weixin));
  ASSERT_FALSE(retired);
  EXPECT_EQ(retired.error().to_string(),
            "Invalid plugin configuration: This agent type is no longer supported for new conversations.");

  auto gone = session("c");
  gone.conversation_id = "missing-conversation";
  auto missing = run(messages.send_to_agent(gone, "hi", PluginType::Weixin));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Message send failed: Conversation not found: missing-conversation");

  store("assistant.dingtalk.agent", R"({"assistant_id":"no-such-assistant"})");
  auto unresolved = run(messages.send_to_agent(session("c"), "hi", PluginType::Dingtalk));
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().to_string(),
            "Message send failed: Invalid plugin configuration: Channel assistant binding references unresolved "
            "assistant identity: no-such-assistant");
}

}  // namespace
}  // namespace kalvex::app::testing

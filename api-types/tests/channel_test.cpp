#include <gtest/gtest.h>

#include <string>

#include "api-types/channel.hpp"
#include "record_checks.hpp"

namespace kalvex::api::channel_test {

using Kind = JsonReadError::Kind;
using record_checks::read_failure;

TEST(ChannelRecords, PluginStatusLeavesOutAbsentOptionalsOnly) {
  PluginStatusResponse s;
  s.plugin_id = "p1";
  s.type = "telegram";
  s.name = "Bot";
  s.enabled = true;
  s.created_at = 1;
  s.updated_at = -2;
  s.active_users = 3;
  EXPECT_EQ(to_json_text(s),
            R"({"plugin_id":"p1","type":"telegram","name":"Bot","enabled":true,"created_at":1,"updated_at":-2,)"
            R"("connected":false,"has_token":false,"active_users":3})");

  s.status = "running";
  s.last_connected = 1700000000000;
  s.bot_username = "kb";
  PluginStatusChangedPayload p{"p1", s};
  EXPECT_EQ(to_json_text(p),
            R"({"plugin_id":"p1","status":{"plugin_id":"p1","type":"telegram","name":"Bot","enabled":true,)"
            R"("status":"running","last_connected":1700000000000,"created_at":1,"updated_at":-2,"connected":false,)"
            R"("has_token":false,"bot_username":"kb","active_users":3}})");
  // A status-list placeholder has no times; an extension's row ends with its declaration.
  PluginStatusResponse row;
  row.plugin_id = row.type = "matrix";
  row.name = "Matrix";
  row.status = "stopped";
  row.is_extension = true;
  row.extension_meta = ChannelExtensionMetaView{{}, {json{{"key", "token"}}}, std::nullopt, "ext", std::nullopt};
  EXPECT_EQ(to_json_text(row),
            R"({"plugin_id":"matrix","type":"matrix","name":"Matrix","enabled":false,"status":"stopped",)"
            R"("connected":false,"has_token":false,"active_users":0,"is_extension":true,)"
            R"("extension_meta":{"configFields":[{"key":"token"}],"extensionName":"ext"}})");
  // Realtime payloads become values whose keys are sorted.
  EXPECT_EQ(dump_json(to_json_value(PairingRequestedPayload{"123456", "u", "lark", std::nullopt, 9})),
            R"({"code":"123456","expires_at":9,"platform_type":"lark","platform_user_id":"u"})");
}

TEST(ChannelRecords, ListAnswersAndOutcomes) {
  EXPECT_EQ(to_json_text(ChannelSessionResponse{"s", "u", "acp", std::nullopt, "/w", std::nullopt, 1, 2}),
            R"({"id":"s","user_id":"u","agent_type":"acp","workspace":"/w","created_at":1,"last_activity":2})");
  EXPECT_EQ(to_json_text(ChannelUserResponse{"i", "pu", "weixin", "Ann", 5, std::nullopt}),
            R"({"id":"i","platform_user_id":"pu","platform_type":"weixin","display_name":"Ann","authorized_at":5})");
  EXPECT_EQ(to_json_text(PairingRequestResponse{"c", "pu", "dingtalk", std::nullopt, 1, 2}),
            R"({"code":"c","platform_user_id":"pu","platform_type":"dingtalk","requested_at":1,"expires_at":2})");
  EXPECT_EQ(to_json_text(UserAuthorizedPayload{"i", "pu", "telegram", "Bo"}),
            R"({"id":"i","platform_user_id":"pu","platform_type":"telegram","display_name":"Bo"})");
  EXPECT_EQ(to_json_text(BridgeResponse{true, "done", std::nullopt}), R"({"success":true,"message":"done"})");
  EXPECT_EQ(to_json_text(BridgeResponse{false, std::nullopt, "boom"}), R"({"success":false,"error":"boom"})");
  EXPECT_EQ(to_json_text(TestPluginResponse{true, "kb", std::nullopt}), R"({"success":true,"bot_username":"kb"})");
}

TEST(ChannelRecords, PlatformSettingsAndStoredForms) {
  EXPECT_EQ(to_json_text(ChannelAssistantSettingResponse{}), "{}");
  ChannelAssistantSettingResponse only_name;
  only_name.name = "Helper";
  EXPECT_EQ(to_json_text(only_name), R"({"name":"Helper"})");
  EXPECT_EQ(to_json_text(ChannelPlatformSettingsResponse{"telegram", std::nullopt, std::nullopt}),
            R"({"platform":"telegram"})");
  ChannelPlatformSettingsResponse full{"lark", ChannelAssistantSettingResponse{"a", "c", "claude", "acp", "N"},
                                       ChannelDefaultModelSetting{"prov", "gpt"}};
  EXPECT_EQ(to_json_text(full),
            R"({"platform":"lark","assistant":{"assistant_id":"a","custom_agent_id":"c","backend":"claude",)"
            R"("agent_type":"acp","name":"N"},"default_model":{"id":"prov","use_model":"gpt"}})");

  // The stored settings are read back with the same rules.
  auto stored = from_json_text<ChannelAssistantSettingResponse>(to_json_text(*full.assistant));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, *full.assistant);
  auto model = from_json_text<ChannelDefaultModelSetting>(R"({"use_model":"m","id":"p","extra":1})");
  ASSERT_TRUE(model);
  EXPECT_EQ(*model, (ChannelDefaultModelSetting{"p", "m"}));
  EXPECT_EQ(read_failure<ChannelDefaultModelSetting>(R"({"id":"p"})").kind, Kind::MissingField);
  EXPECT_EQ(read_failure<ChannelDefaultModelSetting>(R"({"id":"p","use_model":null})").kind, Kind::WrongType);
}

TEST(ChannelRecords, TestPluginRequestExtraConfig) {
  for (const char* text : {R"({"plugin_id":"p","token":"t"})", R"({"plugin_id":"p","token":"t","extra_config":null})",
                           R"({"plugin_id":"p","token":"t","anything":[1]})"}) {
    auto r = from_json_text<TestPluginRequest>(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(r->extra_config, std::nullopt) << text;
  }
  auto r = from_json_text<TestPluginRequest>(
      R"({"extra_config":{"app_id":"id","app_secret":null},"plugin_id":"p","token":"t"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->extra_config, (TestPluginExtraConfig{"id", std::nullopt}));
  EXPECT_EQ(read_failure<TestPluginRequest>(R"({"plugin_id":"p","token":"t","extra_config":"x"})").path,
            "$.extra_config");
  EXPECT_EQ(read_failure<TestPluginRequest>(R"({"plugin_id":"p"})").path, "$.token");
}

TEST(ChannelRecords, AssistantSettingRequestRefusesUnknownKeys) {
  auto alone = from_json_text<ChannelAssistantSettingRequest>(R"({"assistant_id":"a"})");
  ASSERT_TRUE(alone);
  EXPECT_EQ(*alone, (ChannelAssistantSettingRequest{"a", std::nullopt}));
  auto named = from_json_text<ChannelAssistantSettingRequest>(R"({"name":null,"assistant_id":"a"})");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->name, std::nullopt);

  const auto unknown = read_failure<ChannelAssistantSettingRequest>(R"({"assistant_id":"a","agent_type":"acp"})");
  EXPECT_EQ(unknown.kind, Kind::UnknownField);
  EXPECT_EQ(unknown.path, "$.agent_type");
  EXPECT_EQ(read_failure<ChannelAssistantSettingRequest>(R"({"assistant_id":"a","Name":"x"})").kind,
            Kind::UnknownField);
  EXPECT_EQ(read_failure<ChannelAssistantSettingRequest>(R"({"name":"x"})").kind, Kind::MissingField);
}

TEST(ChannelRecords, EnablePluginConfigIsAnyValueButRequired) {
  auto null_config = from_json_text<EnablePluginRequest>(R"({"plugin_id":"p","config":null})");
  ASSERT_TRUE(null_config);
  EXPECT_TRUE(null_config->config.is_null());
  auto object_config = from_json_text<EnablePluginRequest>(R"({"config":{"token":"x","n":[1,2]},"plugin_id":"p"})");
  ASSERT_TRUE(object_config);
  EXPECT_EQ(dump_json(object_config->config), R"({"n":[1,2],"token":"x"})");
  EXPECT_EQ(read_failure<EnablePluginRequest>(R"({"plugin_id":"p"})").path, "$.config");
}

TEST(ChannelRecords, SingleKeyBodiesAreStrict) {
  EXPECT_TRUE(from_json_text<ApprovePairingRequest>(R"({"code":"1","x":2})"));
  EXPECT_EQ(read_failure<RejectPairingRequest>(R"({"code":"1","code":"2"})").kind, Kind::DuplicateKey);
  EXPECT_EQ(read_failure<RevokeUserRequest>(R"({"userId":"u"})").kind, Kind::MissingField);
  EXPECT_EQ(read_failure<DisablePluginRequest>(R"({"plugin_id":7})").kind, Kind::WrongType);
  EXPECT_EQ(read_failure<SyncChannelSettingsRequest>(R"(["telegram"])").kind, Kind::WrongType);
}

}  // namespace kalvex::api::channel_test

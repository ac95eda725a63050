#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api-types/agent_discovery.hpp"
#include "api-types/custom_agent.hpp"
#include "api-types/remote_agent.hpp"
#include "record_checks.hpp"

namespace kalvex::api::agent_catalog_test {

using Kind = JsonReadError::Kind;
using record_checks::read_failure;
using record_checks::expect_enum_texts;

TEST(AgentCatalogRecords, EnumTexts) {
  expect_enum_texts<AgentSource>({"internal", "builtin", "extension", "custom"});
  expect_enum_texts<AgentManagementStatus>({"missing", "online", "offline", "unchecked"});
  expect_enum_texts<AgentSnapshotCheckStatus>({"online", "offline"});
  expect_enum_texts<AgentSnapshotCheckKind>({"startup", "scheduled", "manual", "session"});
  expect_enum_texts<RemoteAgentStatus>({"unknown", "connected", "pending", "error"});
  expect_enum_texts<RemoteAgentAuthType>({"bearer", "password", "none"});
  expect_enum_texts<RemoteAgentProtocol>({"openclaw", "zeroclaw", "acp"});
  EXPECT_EQ(debug_name(AgentSource::Internal), "Internal");
  EXPECT_EQ(debug_name(AgentSource::Builtin), "Builtin");
  EXPECT_EQ(debug_name(AgentSource::Extension), "Extension");
  EXPECT_EQ(debug_name(AgentSource::Custom), "Custom");
  for (const char* wrong : {"\"Custom\"", "\"openclaw-gateway\"", "\"\"", "1"}) {
    EXPECT_FALSE(from_json_text<RemoteAgentProtocol>(wrong)) << wrong;
    EXPECT_FALSE(from_json_text<AgentSource>(wrong)) << wrong;
  }
}

TEST(AgentCatalogRecords, MinimalMetadataWritesEmptyNestedObjectsAndLeavesEmptyListsOut) {
  AgentMetadata m;
  m.id = "claude";
  m.name = "Claude";
  m.agent_type = AgentType::Acp;
  m.agent_source = AgentSource::Builtin;
  m.enabled = true;
  m.sort_order = -3;
  EXPECT_EQ(to_json_text(m),
            R"({"id":"claude","name":"Claude","agent_type":"acp","agent_source":"builtin","agent_source_info":{},)"
            R"("enabled":true,"available":false,"behavior_policy":{"supports_side_question":false,)"
            R"("self_identity_sticky":false,"session_load_via_meta_field":false,"supports_team":false},)"
            R"("sort_order":-3,"team_capable":false,"handshake":{}})");
}

TEST(AgentCatalogRecords, FullMetadataAndRowDifferWhereTheyShould) {
  AgentMetadata m;
  m.id = "x";
  m.icon = "i.svg";
  m.name = "X";
  m.name_i18n = json::parse(R"({"zh-CN":"叉"})");
  m.description = "d";
  m.backend = "x-cli";
  m.agent_type = AgentType::Remote;
  m.agent_source = AgentSource::Custom;
  m.agent_source_info.binary_name = "x";
  m.enabled = true;
  m.available = true;
  m.command = "x";
  m.args = {"--acp"};
  m.env = {{"K", "V", std::nullopt}};
  m.native_skills_dirs = std::vector<std::string>{};
  m.behavior_policy.supports_team = true;
  m.behavior_policy.team_capable_override = false;
  m.yolo_id = "bypass";
  m.sort_order = 7;
  m.team_capable = true;
  m.last_check_status = AgentSnapshotCheckStatus::Offline;
  m.last_check_kind = AgentSnapshotCheckKind::Manual;
  m.last_check_error_details = json(nullptr);
  m.last_check_latency_ms = 12;
  m.handshake.auth_methods = json::array();
  m.internal_key = "k";
  m.model_selection = json::parse(R"({"kind":"follow_system"})");
  EXPECT_EQ(to_json_text(m),
            R"({"id":"x","icon":"i.svg","name":"X","name_i18n":{"zh-CN":"叉"},"description":"d","backend":"x-cli",)"
            R"("agent_type":"remote","agent_source":"custom","agent_source_info":{"binary_name":"x"},"enabled":true,)"
            R"("available":true,"command":"x","args":["--acp"],"env":[{"name":"K","value":"V"}],)"
            R"("native_skills_dirs":[],"behavior_policy":{"supports_side_question":false,"self_identity_sticky":false,)"
            R"("session_load_via_meta_field":false,"supports_team":true,"team_capable_override":false},)"
            R"("yolo_id":"bypass","sort_order":7,"team_capable":true,"last_check_status":"offline",)"
            R"("last_check_kind":"manual","last_check_error_details":null,"last_check_latency_ms":12,)"
            R"("handshake":{"auth_methods":[]},"internal_key":"k","model_selection":{"kind":"follow_system"}})");

  AgentManagementRow row;
  row.id = "x";
  row.name = "X";
  row.agent_type = AgentType::Kalvexng;
  row.agent_source = AgentSource::Internal;
  row.installed = true;
  row.config_options = json::array();
  row.available_commands = json::parse(R"([{"name":"init"}])");
  row.status = AgentManagementStatus::Online;
  row.last_check_at = 5;
  row.has_command_override = true;
  row.env_override_key_count = 2;
  const std::string text = to_json_text(row);
  EXPECT_EQ(text,
            R"({"id":"x","name":"X","agent_type":"kalvexng","agent_source":"internal","agent_source_info":{},)"
            R"("enabled":false,"installed":true,"behavior_policy":{"supports_side_question":false,)"
            R"("self_identity_sticky":false,"session_load_via_meta_field":false,"supports_team":false},)"
            R"("config_options":[],"available_commands":[{"name":"init"}],"sort_order":0,"team_capable":false,)"
            R"("status":"online","last_check_at":5,"has_command_override":true,"env_override_key_count":2})");
  for (const char* key : {"\"available\"", "\"handshake\""}) EXPECT_EQ(text.find(key), std::string::npos) << key;
  const std::string meta_text = to_json_text(m);
  for (const char* key : {"\"installed\"", "\"status\"", "\"has_command_override\"", "\"env_override_key_count\""})
    EXPECT_EQ(meta_text.find(key), std::string::npos) << key;

  // Copies are deep: changing the copy's opaque values leaves the original alone.
  AgentMetadata copy = m;
  (*copy.model_selection)["kind"] = "other_provider";
  EXPECT_EQ((*m.model_selection)["kind"], "follow_system");
}

TEST(AgentCatalogRecords, StoredColumnsReadBack) {
  auto policy = from_json_text<BehaviorPolicy>("{}");
  ASSERT_TRUE(policy);
  EXPECT_EQ(*policy, BehaviorPolicy{});
  EXPECT_EQ(to_json_text(*policy),
            R"({"supports_side_question":false,"self_identity_sticky":false,"session_load_via_meta_field":false,)"
            R"("supports_team":false})");
  EXPECT_EQ(read_failure<BehaviorPolicy>(R"({"supports_team":null})").kind, Kind::WrongType);
  auto with_override = from_json_text<BehaviorPolicy>(R"({"team_capable_override":null,"supports_team":true})");
  ASSERT_TRUE(with_override);
  EXPECT_EQ(with_override->team_capable_override, std::nullopt);

  auto info = from_json_text<AgentSourceInfo>(R"({"version":"1.2","node_runtime":null,"other":1})");
  ASSERT_TRUE(info);
  EXPECT_EQ(to_json_text(*info), R"({"version":"1.2"})");
  EXPECT_EQ(to_json_text(AgentSourceInfo{}), "{}");

  const std::vector<AgentEnvEntry> env{{"A", "1", "first"}, {"B", "", std::nullopt}};
  auto env_back = from_json_text<std::vector<AgentEnvEntry>>(to_json_text(env));
  ASSERT_TRUE(env_back);
  EXPECT_EQ(*env_back, env);
  EXPECT_EQ(read_failure<std::vector<AgentEnvEntry>>(R"([{"name":"A"}])").path, "$[0].value");
}

TEST(AgentCatalogRecords, CustomAgentBodies) {
  auto bare = from_json_text<CustomAgentUpsertRequest>(R"({"name":"n","command":"c"})");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->args.empty());
  EXPECT_TRUE(bare->env.empty());
  EXPECT_EQ(bare->advanced, std::nullopt);
  auto full = from_json_text<CustomAgentUpsertRequest>(
      R"({"name":"n","command":"c","icon":"i","args":["-a"],"env":[{"name":"K","value":"V"}],)"
      R"("advanced":{"yolo_id":"y","native_skills_dirs":["/s"],"behavior_policy":{"supports_team":true}}})");
  ASSERT_TRUE(full) << full.error().to_string();
  ASSERT_TRUE(full->advanced);
  EXPECT_EQ(full->advanced->native_skills_dirs, std::vector<std::string>{"/s"});
  ASSERT_TRUE(full->advanced->behavior_policy);
  EXPECT_TRUE(full->advanced->behavior_policy->supports_team);
  EXPECT_EQ(read_failure<CustomAgentUpsertRequest>(R"({"command":"c"})").path, "$.name");
  EXPECT_EQ(read_failure<CustomAgentUpsertRequest>(R"({"name":"n"})").path, "$.command");
  EXPECT_EQ(read_failure<CustomAgentUpsertRequest>(R"({"name":"n","command":"c","env":[{"name":1}]})").path,
            "$.env[0].name");

  EXPECT_EQ(read_failure<SetEnabledRequest>("{}").kind, Kind::MissingField);
  EXPECT_EQ(read_failure<SetEnabledRequest>(R"({"enabled":"true"})").kind, Kind::WrongType);
  auto overrides = from_json_text<SetAgentOverridesRequest>(R"({"command_override":"/bin/x","env_override":null})");
  ASSERT_TRUE(overrides);
  EXPECT_EQ(overrides->env_override, std::nullopt);
  EXPECT_EQ(to_json_text(AgentOverridesResponse{}), R"({"env_override":[]})");
  EXPECT_EQ(to_json_text(AgentOverridesResponse{"/bin/x", {{"K", "V", "d"}}}),
            R"({"command_override":"/bin/x","env_override":[{"name":"K","value":"V","description":"d"}]})");
  EXPECT_EQ(to_json_text(DeleteCustomAgentResponse{true}), R"({"deleted":true})");
  EXPECT_EQ(to_json_text(AgentLogoEntry{"claude", "/logos/claude.svg"}),
            R"({"backend":"claude","logo":"/logos/claude.svg"})");
}

TEST(AgentCatalogRecords, RemoteAgentRequests) {
  auto create = from_json_text<CreateRemoteAgentRequest>(
      R"({"name":"n","protocol":"openclaw","url":"wss://h","auth_type":"bearer","auth_token":"t"})");
  ASSERT_TRUE(create);
  EXPECT_FALSE(create->allow_insecure);
  EXPECT_EQ(create->protocol, RemoteAgentProtocol::Openclaw);
  struct Case {
    const char* body;
    const char* path;
  };
  for (const Case& c : {Case{R"({"name":"n","protocol":"openclaw-gateway","url":"u","auth_type":"none"})", "$.protocol"},
                        Case{R"({"name":"n","protocol":"acp","url":"u","auth_type":"Bearer"})", "$.auth_type"},
                        Case{R"({"name":"n","protocol":"acp","url":"u"})", "$.auth_type"},
                        Case{R"({"name":"n","protocol":"acp","url":"u","auth_type":"none","allow_insecure":1})",
                             "$.allow_insecure"}}) {
    EXPECT_EQ(read_failure<CreateRemoteAgentRequest>(c.body).path, c.path) << c.body;
  }

  auto update = from_json_text<UpdateRemoteAgentRequest>(R"({"name":null,"avatar":null,"description":"new"})");
  ASSERT_TRUE(update);
  EXPECT_EQ(update->name, std::nullopt);
  EXPECT_TRUE(update->avatar.is_clear());
  EXPECT_TRUE(update->description.is_set());
  EXPECT_EQ(update->description.value(), "new");
  EXPECT_TRUE(update->auth_token.is_keep());
  std::optional<std::string> stored_avatar = "a.png";
  update->avatar.apply_to(stored_avatar);
  EXPECT_EQ(stored_avatar, std::nullopt);
  EXPECT_EQ(read_failure<UpdateRemoteAgentRequest>(R"({"protocol":"ACP"})").kind, Kind::InvalidValue);

  auto test = from_json_text<TestRemoteAgentConnectionRequest>(R"({"url":"ws://h","allow_insecure":null})");
  ASSERT_TRUE(test);
  EXPECT_EQ(test->auth_type, std::nullopt);
  EXPECT_FALSE(test->allow_insecure);
}

TEST(AgentCatalogRecords, RemoteAgentAnswers) {
  RemoteAgentListItem item{"r1", "R", RemoteAgentProtocol::Zeroclaw, "wss://h", RemoteAgentAuthType::Password,
                           true, std::nullopt, "desc", RemoteAgentStatus::Pending, std::nullopt, 1, 2};
  EXPECT_EQ(to_json_text(item),
            R"({"id":"r1","name":"R","protocol":"zeroclaw","url":"wss://h","auth_type":"password",)"
            R"("allow_insecure":true,"description":"desc","status":"pending","created_at":1,"updated_at":2})");
  RemoteAgentResponse full{"r1",      "R",           RemoteAgentProtocol::Acp, "wss://h", RemoteAgentAuthType::Bearer,
                           "ab****yz", false,        "a.png",                  std::nullopt, "dev",
                           "pk",       RemoteAgentStatus::Connected, 9, 1, 2};
  EXPECT_EQ(to_json_text(full),
            R"({"id":"r1","name":"R","protocol":"acp","url":"wss://h","auth_type":"bearer","auth_token":"ab****yz",)"
            R"("allow_insecure":false,"avatar":"a.png","device_id":"dev","device_public_key":"pk",)"
            R"("status":"connected","last_connected_at":9,"created_at":1,"updated_at":2})");
  EXPECT_EQ(to_json_text(HandshakeResponse{"ok"}), R"({"status":"ok"})");
}

}  // namespace kalvex::api::agent_catalog_test

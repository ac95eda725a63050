#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "api-types/team_mcp.hpp"

namespace kalvex::api {
namespace {

const char* const kStdioConfig =
    R"({"team_id":"t1","port":4100,"token":"tok","slot_id":"s1","binary_path":"/opt/bridge"})";

std::expected<std::optional<TeamSessionBinding>, JsonReadError> bind(const char* extra) {
  return TeamSessionBinding::from_extra_value(json::parse(extra));
}

TEST(TeamMcpStdioConfig, WritesFiveKeysInOrderAndReadsBack) {
  const TeamMcpStdioConfig config{"t1", 4100, "tok", "s1", "/opt/bridge"};
  EXPECT_EQ(to_json_text(config), kStdioConfig);
  EXPECT_EQ(dump_json(to_json_value(config)),
            R"({"binary_path":"/opt/bridge","port":4100,"slot_id":"s1","team_id":"t1","token":"tok"})");
  auto back = from_json_text<TeamMcpStdioConfig>(to_json_text(config));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, config);
  auto extra_key = from_json_text<TeamMcpStdioConfig>(
      R"({"team_id":"t1","port":1,"token":"k","slot_id":"s","binary_path":"b","extra":true})");
  ASSERT_TRUE(extra_key);
  EXPECT_EQ(to_json_text(*extra_key), R"({"team_id":"t1","port":1,"token":"k","slot_id":"s","binary_path":"b"})");
}

TEST(TeamMcpStdioConfig, RefusesBadInput) {
  struct Case {
    const char* text;
    const char* path;
  };
  const Case cases[] = {
      {R"({"teamId":"t1","slotId":"s","port":1,"token":"k","binary_path":"b"})", "$.team_id"},
      {R"({"team_id":"t1","token":"k","slot_id":"s","binary_path":"b"})", "$.port"},
      {R"({"token":"k"})", "$.team_id"},
      {R"({"team_id":"t1","port":1,"token":"k","slot_id":"s"})", "$.binary_path"},
      {R"({"team_id":"t1","port":70000,"token":"k","slot_id":"s","binary_path":"b"})", "$.port"},
      {R"({"team_id":"t1","port":-1,"token":"k","slot_id":"s","binary_path":"b"})", "$.port"},
      {R"({"team_id":"t1","port":1.5,"token":"k","slot_id":"s","binary_path":"b"})", "$.port"},
      {R"({"team_id":"t1","port":"1","token":"k","slot_id":"s","binary_path":"b"})", "$.port"},
      {R"({"team_id":"t1","port":1,"token":"k","slot_id":"s","binary_path":"b","port":2})", "$.port"},
      {R"("t1")", "$"},
      {"null", "$"},
  };
  for (const auto& c : cases) {
    auto r = from_json_text<TeamMcpStdioConfig>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().path, c.path) << c.text;
  }
}

TEST(TeamSessionBinding, AbsentWithoutAUsableTeamId) {
  const std::string config = kStdioConfig;
  const std::string cases[] = {
      R"({"team_id":"t1","slot_id":"s1","team_mcp_stdio_config":)" + config + "}",
      R"({"teamId":"   "})",
      R"({"teamId":""})",
      R"({"teamId":"\u3000\t"})",
      R"({"teamId":12})",
      R"({"teamId":null})",
      R"(["teamId"])",
      R"("teamId")",
  };
  for (const auto& extra : cases) {
    auto r = TeamSessionBinding::from_extra_value(json::parse(extra));
    ASSERT_TRUE(r) << extra;
    EXPECT_FALSE(r->has_value()) << extra;
  }
}

TEST(TeamSessionBinding, KeepsTextsUnchangedAndDropsMalformedOptionals) {
  auto r = bind(R"({"teamId":" t1 ","slot_id":5,"role":"","backend":null,"session_mode":" plan",)"
                R"("current_model_id":"m1","team_mcp_stdio_config":null})");
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->has_value());
  const TeamSessionBinding& b = **r;
  EXPECT_EQ(b.team_id, " t1 ");
  EXPECT_EQ(b.slot_id, std::nullopt);
  EXPECT_EQ(b.role, std::nullopt);
  EXPECT_EQ(b.runtime_seed, (TeamRuntimeSeed{std::nullopt, " plan", "m1"}));
  EXPECT_EQ(b.team_mcp, std::nullopt);

  auto full = TeamSessionBinding::from_extra_value(
      json::parse(std::string(R"({"teamId":"t1","slot_id":"s1","role":"lead","team_mcp_stdio_config":)") +
                  kStdioConfig + "}"));
  ASSERT_TRUE(full && full->has_value());
  EXPECT_EQ((*full)->slot_id, "s1");
  EXPECT_EQ((*full)->role, "lead");
  ASSERT_TRUE((*full)->team_mcp);
  EXPECT_EQ((*full)->team_mcp->stdio, (TeamMcpStdioConfig{"t1", 4100, "tok", "s1", "/opt/bridge"}));
}

TEST(TeamSessionBinding, FailsOnlyOnABadToolServerConfig) {
  struct Case {
    const char* extra;
    const char* path;
  };
  const Case cases[] = {
      {R"({"teamId":"t1","team_mcp_stdio_config":{"team_id":"t1","port":1,"token":"k","slot_id":"s"}})",
       "$.team_mcp_stdio_config.binary_path"},
      {R"({"teamId":"t1","team_mcp_stdio_config":{"team_id":"t","port":70000,"token":"k","slot_id":"s","binary_path":"b"}})",
       "$.team_mcp_stdio_config.port"},
      {R"({"teamId":"t1","team_mcp_stdio_config":{"team_id":"t","port":-1,"token":"k","slot_id":"s","binary_path":"b"}})",
       "$.team_mcp_stdio_config.port"},
      {R"({"teamId":"t1","team_mcp_stdio_config":"cfg"})", "$.team_mcp_stdio_config"},
  };
  for (const auto& c : cases) {
    auto r = bind(c.extra);
    ASSERT_FALSE(r) << c.extra;
    EXPECT_EQ(r.error().path, c.path) << c.extra;
  }
}

TEST(TeamSessionBinding, MarkerFromText) {
  EXPECT_EQ(TeamSessionBinding::team_id_marker_from_extra_str(R"({"teamId":" t9","x":1})"), " t9");
  EXPECT_EQ(TeamSessionBinding::team_id_marker_from_extra_str(R"({"teamId":"t9","team_mcp_stdio_config":3})"), "t9");
  EXPECT_EQ(TeamSessionBinding::team_id_marker_from_extra_str(R"({"teamId":"t9")"), std::nullopt);
  EXPECT_EQ(TeamSessionBinding::team_id_marker_from_extra_str(""), std::nullopt);
  EXPECT_EQ(TeamSessionBinding::team_id_marker_from_extra_str(R"({"team_id":"t9"})"), std::nullopt);
  EXPECT_EQ(TeamSessionBinding::team_id_marker_from_extra_str(R"({"teamId":" "})"), std::nullopt);
}

TEST(NormalizeAssistantId, TrimsAndDropsBlank) {
  EXPECT_EQ(normalize_assistant_id(std::string("  a-1 \t")), "a-1");
  EXPECT_EQ(normalize_assistant_id(std::string("\xC2\xA0" "a b" "\xE3\x80\x80")), "a b");
  EXPECT_EQ(normalize_assistant_id(std::string(" \t ")), std::nullopt);
  EXPECT_EQ(normalize_assistant_id(std::string()), std::nullopt);
  EXPECT_EQ(normalize_assistant_id(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace kalvex::api

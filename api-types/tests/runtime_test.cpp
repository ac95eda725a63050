#include <gtest/gtest.h>

#include <string>

#include "api-types/runtime.hpp"

namespace kalvex::api {
namespace {

TEST(RuntimeStatusPayload, MinimalReportHasOnlyPhaseResourceAndScope) {
  const RuntimeStatusPayload p{RuntimeResourceKind::Node, {}, {RuntimeStatusScopeKind::Conversation, "c1"},
                               RuntimeStatusPhase::WaitingForLock, {}, {}, {}};
  EXPECT_EQ(to_json_text(p),
            R"({"resource":"node","scope":{"kind":"conversation","id":"c1"},"phase":"waiting_for_lock"})");
  EXPECT_EQ(dump_json(to_json_value(p)),
            R"({"phase":"waiting_for_lock","resource":"node","scope":{"id":"c1","kind":"conversation"}})");
}

TEST(RuntimeStatusPayload, FailedDownloadCarriesKindAndPlainStatusNumber) {
  const RuntimeStatusPayload p{RuntimeResourceKind::AcpTool,
                               "codex-acp",
                               {RuntimeStatusScopeKind::CustomAgent, "agent-7"},
                               RuntimeStatusPhase::Failed,
                               RuntimeFailureKind::HttpStatus,
                               "download answered 404",
                               std::uint16_t{404}};
  EXPECT_EQ(to_json_text(p),
            R"({"resource":"acp_tool","resource_id":"codex-acp","scope":{"kind":"custom_agent","id":"agent-7"},)"
            R"("phase":"failed","failure_kind":"http_status","message":"download answered 404","status_code":404})");
  // The event data: every object's keys in byte order.
  EXPECT_EQ(dump_json(to_json_value(p)),
            R"({"failure_kind":"http_status","message":"download answered 404","phase":"failed",)"
            R"("resource":"acp_tool","resource_id":"codex-acp","scope":{"id":"agent-7","kind":"custom_agent"},)"
            R"("status_code":404})");
}

TEST(RuntimeEnums, EveryTextRoundTrips) {
  for (auto k : {RuntimeFailureKind::Timeout, RuntimeFailureKind::DownloadFailed, RuntimeFailureKind::HttpStatus,
                 RuntimeFailureKind::ChecksumMismatch, RuntimeFailureKind::ValidationFailed,
                 RuntimeFailureKind::UnsupportedPlatform, RuntimeFailureKind::BundledResourceMissing,
                 RuntimeFailureKind::BundledResourceInvalid, RuntimeFailureKind::Unknown}) {
    EXPECT_EQ(enum_from_text<RuntimeFailureKind>(enum_text(k)), k);
  }
  EXPECT_EQ(enum_text(RuntimeFailureKind::BundledResourceInvalid), "bundled_resource_invalid");
  EXPECT_EQ(enum_text(RuntimeStatusPhase::Extracting), "extracting");
  EXPECT_EQ(enum_text(RuntimeStatusScopeKind::Mcp), "mcp");
  EXPECT_EQ(enum_from_text<RuntimeStatusPhase>("Ready"), std::nullopt);
}

TEST(EnsureRequests, ReadScopeAndTool) {
  auto tool = from_json_text<EnsureManagedAcpToolRequest>(
      R"({"tool_id":"claude-agent-acp","scope":{"id":"m1","kind":"mcp","x":1},"y":2})");
  ASSERT_TRUE(tool) << tool.error().to_string();
  EXPECT_EQ(*tool, (EnsureManagedAcpToolRequest{{RuntimeStatusScopeKind::Mcp, "m1"}, "claude-agent-acp"}));
  auto node = from_json_text<EnsureNodeRuntimeRequest>(R"({"scope":{"kind":"conversation","id":"c"}})");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->scope.id, "c");

  using Kind = JsonReadError::Kind;
  struct Case {
    const char* text;
    Kind kind;
    const char* path;
  };
  const Case refused[] = {
      {R"({"scope":{"kind":"mcp","id":"m"}})", Kind::MissingField, "$.tool_id"},
      {R"({"scope":{"kind":"Conversation","id":"c"},"tool_id":"t"})", Kind::InvalidValue, "$.scope.kind"},
      {R"({"scope":{"kind":"conversation"},"tool_id":"t"})", Kind::MissingField, "$.scope.id"},
      {R"({"scope":null,"tool_id":"t"})", Kind::WrongType, "$.scope"},
      {R"({"scope":{"kind":"mcp","id":"m","id":"n"},"tool_id":"t"})", Kind::DuplicateKey, "$.scope.id"},
  };
  for (const Case& c : refused) {
    auto r = from_json_text<EnsureManagedAcpToolRequest>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
    EXPECT_EQ(r.error().path, c.path) << c.text;
  }
}

TEST(EnsureResponses, AreTheSingleKeyReady) {
  EXPECT_EQ(to_json_text(EnsureNodeRuntimeResponse{true}), R"({"ready":true})");
  EXPECT_EQ(to_json_text(EnsureManagedAcpToolResponse{false}), R"({"ready":false})");
}

}  // namespace
}  // namespace kalvex::api

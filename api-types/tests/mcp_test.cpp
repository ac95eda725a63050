#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "api-types/mcp.hpp"
#include "record_checks.hpp"

namespace kalvex::api::mcp_test {

using Kind = JsonReadError::Kind;
using record_checks::read_failure;

McpServerResponse sample_server() {
  McpServerResponse s;
  s.id = "m1";
  s.name = "files";
  s.enabled = true;
  s.transport = McpStdioTransport{"npx", {}, {}};
  s.last_test_status = McpServerStatus::Connected;
  s.created_at = 1;
  s.updated_at = 2;
  return s;
}

TEST(McpRecords, TransportForms) {
  EXPECT_EQ(to_json_text(McpTransport{McpStdioTransport{"npx", {}, {}}}), R"({"type":"stdio","command":"npx"})");
  EXPECT_EQ(to_json_text(McpTransport{McpStdioTransport{"npx", {"-y", "srv"}, {{"TOKEN", "t"}}}}),
            R"({"type":"stdio","command":"npx","args":["-y","srv"],"env":{"TOKEN":"t"}})");
  EXPECT_EQ(to_json_text(McpTransport{McpSseTransport{"http://h/sse", {}}}), R"({"type":"sse","url":"http://h/sse"})");
  EXPECT_EQ(to_json_text(McpTransport{McpHttpTransport{"http://h/mcp", {{"Authorization", "Bearer x"}}}}),
            R"({"type":"http","url":"http://h/mcp","headers":{"Authorization":"Bearer x"}})");

  auto stdio = from_json_text<McpTransport>(R"({"command":"uvx","type":"stdio","url":"ignored"})");
  ASSERT_TRUE(stdio);
  EXPECT_EQ(*stdio, McpTransport{(McpStdioTransport{"uvx", {}, {}})});
  auto http = from_json_text<McpTransport>(R"({"url":"http://h","type":"http"})");
  ASSERT_TRUE(http);
  EXPECT_EQ(std::get<McpHttpTransport>(*http).url, "http://h");

  struct Case {
    const char* text;
    Kind kind;
    const char* path;
  };
  for (const Case& c : {Case{R"({"type":"streamable-http","url":"u"})", Kind::InvalidValue, "$.type"},
                        Case{R"({"type":"HTTP","url":"u"})", Kind::InvalidValue, "$.type"},
                        Case{R"({"url":"u"})", Kind::MissingField, "$.type"},
                        Case{R"({"type":"sse"})", Kind::MissingField, "$.url"},
                        Case{R"({"type":"stdio","command":"c","args":null})", Kind::WrongType, "$.args"},
                        Case{R"({"type":"stdio","command":"c","env":{"A":1}})", Kind::WrongType, "$.env.A"},
                        Case{R"({"type":"stdio","type":"sse","url":"u"})", Kind::DuplicateKey, "$.type"}}) {
    const auto e = read_failure<McpTransport>(c.text);
    EXPECT_EQ(e.kind, c.kind) << c.text;
    EXPECT_EQ(e.path, c.path) << c.text;
  }
}

TEST(McpRecords, ServerAnswers) {
  McpServerResponse s = sample_server();
  EXPECT_EQ(to_json_text(s),
            R"({"id":"m1","name":"files","enabled":true,"transport":{"type":"stdio","command":"npx"},)"
            R"("last_test_status":"connected","builtin":false,"created_at":1,"updated_at":2})");
  s.tools = std::vector<McpToolResponse>{};
  s.description = "d";
  s.last_connected = 5;
  s.original_json = R"({"command":"npx"})";
  EXPECT_EQ(to_json_text(s),
            R"({"id":"m1","name":"files","description":"d","enabled":true,"transport":{"type":"stdio",)"
            R"("command":"npx"},"tools":[],"last_test_status":"connected","last_connected":5,)"
            R"("original_json":"{\"command\":\"npx\"}","builtin":false,"created_at":1,"updated_at":2})");

  DetectedMcpServerEntry entry;
  entry.id = "d1";
  entry.name = "gh";
  entry.transport = McpSseTransport{"http://h", {}};
  entry.last_test_status = McpServerStatus::Disconnected;
  entry.import_skip_reason = "already imported";
  DetectedMcpServerResponse detected{McpSource::Codebuddy, {entry}};
  EXPECT_EQ(to_json_text(detected),
            R"({"source":"codebuddy","servers":[{"id":"d1","name":"gh","enabled":false,"transport":{"type":"sse",)"
            R"("url":"http://h"},"last_test_status":"disconnected","builtin":false,"created_at":0,"updated_at":0,)"
            R"("importable":false,"import_skip_reason":"already imported"}]})");
}

TEST(McpRecords, StoredToolListRoundTrips) {
  const std::vector<McpToolResponse> tools{
      {"read", "Read a file", json::parse(R"({"type":"object","properties":{"path":{"type":"string"}}})")},
      {"ping", std::nullopt, std::nullopt}};
  const std::string text = to_json_text(tools);
  EXPECT_EQ(text,
            R"([{"name":"read","description":"Read a file","input_schema":{"properties":{"path":{"type":"string"}},)"
            R"("type":"object"}},{"name":"ping"}])");
  auto back = from_json_text<std::vector<McpToolResponse>>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, tools);
  EXPECT_EQ(read_failure<std::vector<McpToolResponse>>(R"([{"name":"a"},{"description":"x"}])").path, "$[1].name");
}

TEST(McpRecords, ConnectionTestResults) {
  McpConnectionTestResult failed;
  failed.error = "spawn failed";
  failed.code = McpConnectionTestErrorCode::CommandStartFailed;
  EXPECT_EQ(to_json_text(failed), R"({"success":false,"error":"spawn failed","code":"COMMAND_START_FAILED"})");
  McpConnectionTestResult needs_auth;
  needs_auth.error = "401";
  needs_auth.details = json::parse(R"({"status":401})");
  needs_auth.needs_auth = true;
  needs_auth.auth_method = "oauth";
  needs_auth.www_authenticate = "Bearer realm=\"x\"";
  EXPECT_EQ(to_json_text(needs_auth),
            R"({"success":false,"error":"401","details":{"status":401},"needs_auth":true,"auth_method":"oauth",)"
            R"("www_authenticate":"Bearer realm=\"x\""})");
  McpConnectionTestResult ok;
  ok.success = true;
  ok.tools = std::vector<McpToolResponse>{{"t", std::nullopt, std::nullopt}};
  EXPECT_EQ(to_json_text(ok), R"({"success":true,"tools":[{"name":"t"}]})");

  const char* codes[] = {"COMMAND_NOT_FOUND", "COMMAND_PERMISSION_DENIED", "COMMAND_START_FAILED", "CONNECTION_FAILED",
                         "HTTP_ERROR",        "TIMEOUT",                   "RPC_ERROR",            "PROTOCOL_ERROR"};
  for (std::size_t i = 0; i < std::size(codes); ++i) {
    EXPECT_EQ(enum_from_text<McpConnectionTestErrorCode>(codes[i]), static_cast<McpConnectionTestErrorCode>(i));
  }
  EXPECT_FALSE(enum_from_text<McpConnectionTestErrorCode>("timeout"));
  EXPECT_EQ(to_json_text(OAuthLoginResponse{false, "denied"}), R"({"success":false,"error":"denied"})");
  EXPECT_EQ(to_json_text(OAuthCheckStatusResponse{true}), R"({"authenticated":true})");
}

TEST(McpRecords, CreateImportAndTestBodies) {
  auto create = from_json_text<CreateMcpServerRequest>(R"({"name":"n","transport":{"type":"sse","url":"u"}})");
  ASSERT_TRUE(create);
  EXPECT_FALSE(create->builtin);
  EXPECT_EQ(read_failure<CreateMcpServerRequest>(R"({"name":"n"})").path, "$.transport");
  EXPECT_EQ(read_failure<CreateMcpServerRequest>(R"({"name":"n","transport":{"type":"ws","url":"u"}})").path,
            "$.transport.type");
  EXPECT_EQ(read_failure<CreateMcpServerRequest>(R"({"name":"n","transport":{"type":"sse","url":"u"},"builtin":null})")
                .kind,
            Kind::WrongType);

  auto batch = from_json_text<BatchImportMcpServersRequest>(
      R"({"servers":[{"name":"a","transport":{"type":"stdio","command":"c"}},)"
      R"({"name":"b","transport":{"type":"http","url":"u"},"enabled":false,"builtin":true}]})");
  ASSERT_TRUE(batch) << batch.error().to_string();
  ASSERT_EQ(batch->servers.size(), 2u);
  EXPECT_EQ(batch->servers[0].enabled, std::nullopt);
  EXPECT_EQ(batch->servers[1].enabled, false);
  EXPECT_TRUE(batch->servers[1].builtin);
  EXPECT_EQ(read_failure<BatchImportMcpServersRequest>(R"({"servers":[{"name":"a","transport":{"command":"c"}}]})")
                .path,
            "$.servers[0].transport.type");
  EXPECT_EQ(read_failure<BatchImportMcpServersRequest>("{}").path, "$.servers");

  auto test = from_json_text<TestMcpConnectionRequest>(
      R"({"name":"n","transport":{"type":"stdio","command":"c"},"runtime_scope_id":"s"})");
  ASSERT_TRUE(test);
  EXPECT_EQ(test->id, std::nullopt);
  EXPECT_EQ(test->runtime_scope_id, "s");
  EXPECT_EQ(read_failure<OAuthLoginRequest>("{}").path, "$.server_url");
  EXPECT_TRUE(from_json_text<OAuthLogoutRequest>(R"({"server_url":"https://h"})"));
  EXPECT_TRUE(from_json_text<OAuthCheckStatusRequest>(R"({"server_url":"https://h"})"));
}

TEST(McpRecords, UpdateBodyThreeStates) {
  auto keep = from_json_text<UpdateMcpServerRequest>(R"({"name":null,"transport":null,"builtin":null})");
  ASSERT_TRUE(keep);
  EXPECT_EQ(*keep, UpdateMcpServerRequest{});

  auto clear = from_json_text<UpdateMcpServerRequest>(R"({"description":null,"original_json":"{}"})");
  ASSERT_TRUE(clear);
  EXPECT_TRUE(clear->description.is_clear());
  EXPECT_TRUE(clear->original_json.is_set());
  std::optional<std::string> stored_description = "old";
  std::optional<std::string> stored_json = "old";
  clear->description.apply_to(stored_description);
  clear->original_json.apply_to(stored_json);
  EXPECT_EQ(stored_description, std::nullopt);
  EXPECT_EQ(stored_json, "{}");

  auto absent = from_json_text<UpdateMcpServerRequest>(R"({"transport":{"type":"http","url":"u"}})");
  ASSERT_TRUE(absent);
  EXPECT_TRUE(absent->description.is_keep());
  ASSERT_TRUE(absent->transport);
  EXPECT_TRUE(std::holds_alternative<McpHttpTransport>(*absent->transport));
  EXPECT_EQ(read_failure<UpdateMcpServerRequest>(R"({"description":5})").path, "$.description");
}

}  // namespace kalvex::api::mcp_test

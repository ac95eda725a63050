#include <gtest/gtest.h>

#include "kalvex-mcp/protocol.hpp"
#include "kalvex-mcp/transport.hpp"

namespace {

using namespace kalvex_mcp;

TEST(McpProtocolTest, RequestsAreWrittenCompactInMemberOrder) {
  auto init = JsonRpcRequest::make(1, "initialize", kalvex::to_json_value(InitializeParams{})).to_text();
  EXPECT_EQ(init,
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{"tools":{}},)"
            R"("clientInfo":{"name":"kalvex","version":"0.3.0"},"protocolVersion":"2025-03-26"}})");
  EXPECT_EQ(JsonRpcRequest::notification("notifications/initialized").to_text(),
            R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(JsonRpcRequest::make(2, "tools/list").to_text(), R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  EXPECT_EQ(JsonRpcRequest::make(3, "x", json(nullptr)).to_text(),
            R"({"jsonrpc":"2.0","id":3,"method":"x","params":null})");
}

TEST(McpProtocolTest, ReadingAnswers) {
  struct Case {
    const char* text;
    bool readable;
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"result":null})", true},
      {R"({"jsonrpc":"2.0","id":"1","result":{}})", false},
      {R"({"jsonrpc":"2.0","id":-1,"result":{}})", false},
      {R"({"jsonrpc":"2.0","id":1.5,"result":{}})", false},
      {R"({"id":1,"result":{}})", false},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found"}})", true},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601}})", false},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":1.5,"message":"m"}})", false},
      {R"({"jsonrpc":"2.0","id":1,"result":{},"result":{}})", false},
      {R"({"jsonrpc":"2.0","id":1} x)", false},
      {R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info"}})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(read_response(c.text).has_value(), c.readable) << c.text;

  auto null_result = read_response(R"({"jsonrpc":"2.0","id":1,"result":null})");
  EXPECT_FALSE(null_result->result);
  auto err = error_answer_to_error(*read_response(R"({"jsonrpc":"x","id":1,"error":{"code":-32602,"message":"Invalid params"}})"));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().display(), "JSON-RPC error -32602: Invalid params");
  auto note = read_response(R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
  EXPECT_TRUE(note->is_server_message());
  EXPECT_FALSE(note->result);
  EXPECT_FALSE(note->id);
}

TEST(McpProtocolTest, ResultRecordsAndTheirReaderTexts) {
  auto tools = read_result<ToolsListResult>(
      json::parse(R"({"tools":[{"name":"a","description":null,"inputSchema":null}],"nextCursor":"2"})"));
  ASSERT_TRUE(tools);
  EXPECT_FALSE(tools->tools[0].description);
  EXPECT_TRUE(tools->tools[0].input_schema.is_null());

  auto missing_schema = read_result<ToolsListResult>(json::parse(R"({"tools":[{"name":"a"}]})"));
  ASSERT_FALSE(missing_schema);
  EXPECT_NE(missing_schema.error().find("inputSchema"), std::string::npos);
  auto wrong_tool = read_result<ToolsListResult>(json::parse(R"({"tools":["a"]})"));
  EXPECT_NE(wrong_tool.error().find("expected struct McpToolDef"), std::string::npos) << wrong_tool.error();
  auto wrong_list = read_result<ToolsListResult>(json::parse("3"));
  EXPECT_NE(wrong_list.error().find("expected struct ToolsListResult"), std::string::npos);

  auto result = read_result<McpToolResult>(json::parse(
      R"({"isError":true,"content":[{"type":"text","text":"t"},{"type":"image","data":"AA==","mimeType":"image/png"},)"
      R"({"type":"resource","resource":{"uri":"u"}}]})"));
  ASSERT_TRUE(result);
  ASSERT_EQ(result->content.size(), 3u);
  EXPECT_EQ(std::get<McpTextContent>(result->content[0]).text, "t");
  EXPECT_EQ(std::get<McpImageContent>(result->content[1]).mime_type, "image/png");

  auto audio = read_result<McpToolResult>(json::parse(R"({"content":[{"type":"audio","data":"x"}]})"));
  ASSERT_FALSE(audio);
  EXPECT_NE(audio.error().find("unknown variant `audio`"), std::string::npos);
  auto link = read_result<McpToolResult>(json::parse(R"({"content":[{"type":"resource_link","uri":"x"}]})"));
  EXPECT_FALSE(link);
  auto not_object = read_result<McpToolResult>(json::parse(R"({"content":[1]})"));
  EXPECT_NE(not_object.error().find("internally tagged enum McpContent"), std::string::npos);
  auto bad_tag = read_result<McpToolResult>(json::parse(R"({"content":[{"type":1}]})"));
  EXPECT_NE(bad_tag.error().find("variant identifier"), std::string::npos);

  auto read = read_result<ResourcesReadResult>(json::parse(R"({"contents":[{"uri":"u","blob":"AA=="}]})"));
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->contents[0].text);
  auto init = read_result<InitializeResult>(json::parse(R"({"protocolVersion":"1","capabilities":null})"));
  ASSERT_TRUE(init);
  EXPECT_TRUE(init->capabilities.is_null());
}

}  // namespace

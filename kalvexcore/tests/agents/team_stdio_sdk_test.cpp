// `mcp-team-stdio` under the official MCP SDK's Client and
// StdioClientTransport (the kalvex-mcp "mcp-peers" fixture), against the
// scripted framed-TCP tool server: the handshake the SDK negotiates, the
// tool list, calls that succeed, fail to decode or name no tool, and a clean
// close.
#include <gtest/gtest.h>

#include "mcp_helper_support.hpp"

namespace kalvex::app {
namespace {

using testing::FramedFake;

json run_sdk_client(const json& config) {
  return testing::run_node_script(std::string(KALVEX_SOURCE_DIR) + "/kalvexcore/tests/fixtures/mcp_sdk_client.cjs", config);
}

json stdio_env(int port) {
  json env = json::object();
  for (const auto& [k, v] : testing::team_mcp_env(port, "tok-2", "slot-lead")) env[k] = *v;
  return env;
}

TEST(TeamStdioSdk, TheSdkClientNegotiatesListsAndCalls) {
  const json tools = json::parse(R"([
      {"name":"team_members","description":"List members","inputSchema":{"type":"object","properties":{}}},
      {"name":"team_send_message","description":"Send","input_schema":{"type":"object","properties":{"to":{"type":"string"}}}}])");
  FramedFake fake(json{{"tools/list", {{"result", {{"tools", tools}}}}},
                       {"tools/call:team_members", {{"result", {{"content", {{{"type", "text"}, {"text", "[]"}}}}}}}}});
  const json out = run_sdk_client(json{
      {"peers", KALVEX_MCP_PEERS_DIR},
      {"command", testing::program_path().string()},
      {"args", {"mcp-team-stdio"}},
      {"env", stdio_env(fake.port())},
      {"ops", json::parse(R"([{"op":"ping"},{"op":"list"},
          {"op":"call","name":"team_members","arguments":{}},
          {"op":"call","name":"team_spawn_agent","arguments":{"name":"n","model":"m"}},
          {"op":"call","name":"team_nothing","arguments":{}}])")}});
  EXPECT_EQ(out["server"]["name"], "kalvexcore");
  EXPECT_EQ(out["capabilities"], (json{{"tools", json::object()}}));
  const json& r = out["results"];
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0], json::object());
  EXPECT_EQ(r[1]["tools"], json::parse(R"([
      {"name":"team_members","description":"List members","inputSchema":{"type":"object","properties":{}}},
      {"name":"team_send_message","description":"Send","inputSchema":{"type":"object","properties":{"to":{"type":"string"}}}}])"));
  EXPECT_EQ(r[2]["content"], json::parse(R"([{"type":"text","text":"[]"}])"));
  EXPECT_EQ(r[2]["isError"], false);
  EXPECT_EQ(r[3]["isError"], true);
  EXPECT_EQ(r[3]["content"][0]["text"],
            "failed to deserialize parameters: unknown field `model`, expected `name` or `assistant_id`");
  EXPECT_EQ(r[4]["thrown"]["code"], -32602);
  EXPECT_NE(r[4]["thrown"]["message"].get<std::string>().find("tool not found"), std::string::npos);
  EXPECT_EQ(out["stderr"], "");
  // The list once, the call once, each on a connection of its own; nothing for the refused ones.
  const auto frames = fake.wait_frames(4);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[1]["payload"], R"({"id":2,"jsonrpc":"2.0","method":"tools/list"})");
  EXPECT_EQ(frames[3]["payload"],
            R"({"id":2,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},"name":"team_members"}})");
  EXPECT_EQ(frames[3]["conn"], 2);
}

}  // namespace
}  // namespace kalvex::app

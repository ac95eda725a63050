// `mcp-bridge` under a client no one here wrote: vscode-jsonrpc's
// Content-Length reader and writer (tests/node) on the bridge's standard
// streams, the scripted framed-TCP tool server on the other side. The bytes
// must match exactly in both directions.
#include <gtest/gtest.h>

#include "http_test_support.hpp"
#include "kalvexcore-common/record.hpp"
#include "mcp_helper_support.hpp"

namespace kalvex::app {
namespace {

using testing::FramedFake;

json run_driver(const json& config) {
  return testing::run_node_script(std::string(KALVEX_SOURCE_DIR) + "/kalvexcore/tests/fixtures/bridge_driver.cjs", config,
                                  std::string(KALVEX_BINARY_DIR) + "/node-tests/node_modules");
}

TEST(McpBridgePeer, FramesAreByteExactBothWays) {
  if (auto missing = http::test::ensure_node_ws()) GTEST_SKIP() << *missing;
  // The server's answers as it writes them: odd spacing and member order,
  // non-ASCII text, and a frame of its own with nothing in it.
  const std::string hello = "{\"result\" :{\"protocolVersion\":\"2024-11-05\"}, \"id\":0,\"jsonrpc\":\"2.0\" }";
  const std::string listed = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"tools\":[{\"name\":\"t\xc3\xa9\"}]}}";
  FramedFake fake(json{{"initialize", {{"raw", hello}}}, {"tools/list", {{"raw", listed}}}});
  const json messages = json::parse(R"([
      {"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","clientInfo":{"name":"x","version":"1"},"capabilities":{}}},
      {"jsonrpc":"2.0","method":"notifications/initialized"},
      {"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":null}}])");
  json env = json::object();
  for (const auto& [k, v] : testing::team_mcp_env(fake.port(), "tok-7", "slot-3")) env[k] = *v;
  const json out = run_driver(json{{"mode", "exchange"},
                                   {"program", testing::program_path().string()},
                                   {"env", env},
                                   {"messages", messages},
                                   {"answers", 2}});
  EXPECT_EQ(out["status"], 0);
  EXPECT_EQ(out["stderr"], "");
  // Standard output: each frame as the server sent it, behind its length.
  const auto latin1 = [](const std::string& utf8) {
    std::string bytes;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
      const auto c = static_cast<unsigned char>(utf8[i]);
      if (c < 0x80) {
        bytes += static_cast<char>(c);
      } else {  // two-byte forms only: the driver wrote each byte as one Latin-1 character
        bytes += static_cast<char>(((c & 0x1f) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3f));
      }
    }
    return bytes;
  };
  EXPECT_EQ(latin1(out["raw"]), "Content-Length: " + std::to_string(hello.size()) + "\r\n\r\n" + hello +
                                    "Content-Length: " + std::to_string(listed.size()) + "\r\n\r\n" + listed);
  ASSERT_EQ(out.at("received").size(), 2u);
  EXPECT_EQ(out["received"][1], json::parse(listed));
  // The server: compact, sorted, credentials in "initialize" only.
  json injected = messages[0];
  injected["params"]["auth_token"] = "tok-7";
  injected["params"]["slot_id"] = "slot-3";
  const auto frames = fake.wait_frames(3);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0]["payload"], dump_json(injected));
  EXPECT_EQ(frames[1]["payload"], dump_json(messages[1]));
  EXPECT_EQ(frames[2]["payload"], dump_json(messages[2]));
  EXPECT_EQ(frames[2]["payload"], R"({"id":1,"jsonrpc":"2.0","method":"tools/list","params":{"cursor":null}})");
}

}  // namespace
}  // namespace kalvex::app

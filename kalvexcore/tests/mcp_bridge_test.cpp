// `mcp-bridge`: the Content-Length reader against its limits (in process,
// on real descriptors), then the built program between a test that holds its
// standard streams and the scripted framed-TCP team tool server: the
// environment and terminal checks, what reaches the server, what reaches
// standard output, and how each direction ends the run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "kalvexcore/cmd_mcp_bridge.hpp"
#include "mcp_helper_support.hpp"

namespace kalvex::app {
namespace {

using testing::FramedFake;
using testing::InteractiveProgram;
using testing::team_mcp_env;
using testing::TempDir;

std::string frame(std::string_view body) { return cmd_mcp_bridge::stdio_frame(body); }

// Every message the reader gives for `input`, then how it stopped: "end" at
// the clean end, else the failure line.
std::vector<std::string> read_all(const std::string& input) {
  TempDir dir;
  const auto path = dir.path() / "stdin";
  {
    std::ofstream out(path, std::ios::binary);
    out << input;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  mcp_helper::FdReader reader(fd);
  std::vector<std::string> out;
  for (;;) {
    auto message = cmd_mcp_bridge::read_mcp_stdio_message(reader);
    if (!message) {
      out.push_back(message.error().stderr_line());
      break;
    }
    if (!*message) {
      out.push_back("end");
      break;
    }
    out.push_back(**message);
  }
  ::close(fd);
  return out;
}

const std::string kInvalid = "MCP_STDIN_FRAME_INVALID subcommand=mcp-bridge: invalid MCP stdio frame";
const std::string kReadFailed = "MCP_STDIN_READ_FAILED subcommand=mcp-bridge: failed to read MCP stdio frame from stdin";
const std::string kTooLarge =
    "MCP_FRAME_TOO_LARGE subcommand=mcp-bridge limitBytes=10485760: MCP stdio frame exceeds configured size limit";

// A header line of exactly `n` bytes with its "\r\n".
std::string header_line(std::size_t n) { return "X-Pad: " + std::string(n - 9, 'a') + "\r\n"; }

TEST(McpBridgeFraming, HeaderRulesAndLimits) {
  struct Case {
    std::string name;
    std::string input;
    std::vector<std::string> expected;
  };
  std::string lines64, lines65;
  for (int i = 0; i < 63; ++i) lines64 += "X-Other: 1\r\n";
  lines65 = lines64 + "X-Other: 1\r\n";
  const std::vector<Case> cases = {
      {"plain", frame("{}"), {"{}", "end"}},
      {"two messages", frame("[1]") + frame("{\"a\":2}"), {"[1]", "{\"a\":2}", "end"}},
      {"empty input", "", {"end"}},
      {"line feeds only", "Content-Length: 2\n\n{}", {"{}", "end"}},
      {"blanks around the value and a plus", "  Content-Length:   +2  \r\n\r\n{}", {"{}", "end"}},
      {"no blank after the colon", "Content-Length:2\r\n\r\n{}", {"{}", "end"}},
      {"other headers ignored", "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}", {"{}", "end"}},
      {"a later length replaces an earlier one", "Content-Length: 9\r\nContent-Length: 2\r\n\r\n{}", {"{}", "end"}},
      {"zero-length body", "Content-Length: 0\r\n\r\n", {"", "end"}},
      {"lower-case name", "content-length: 2\r\n\r\n{}", {kInvalid}},
      {"extra blank line after a message", frame("{}") + "\r\n", {"{}", kInvalid}},
      {"negative", "Content-Length: -2\r\n\r\n{}", {kInvalid}},
      {"blank inside the number", "Content-Length: 1 2\r\n\r\n{}", {kInvalid}},
      {"no number", "Content-Length:\r\n\r\n", {kInvalid}},
      {"two plus signs", "Content-Length: ++2\r\n\r\n{}", {kInvalid}},
      {"beyond any size", "Content-Length: 99999999999999999999999\r\n\r\n", {kInvalid}},
      {"header not UTF-8", "X-Bad: \xff\r\nContent-Length: 2\r\n\r\n{}", {kInvalid}},
      {"end inside the header", "Content-Length: 2\r\n", {kInvalid}},
      {"end inside the body", "Content-Length: 5\r\n\r\n{}", {kReadFailed}},
      {"over the body limit", "Content-Length: 10485761\r\n\r\n", {kTooLarge}},
      {"a header line of 8192 bytes", header_line(8192) + frame("{}"), {"{}", "end"}},
      {"a header line of 8193 bytes", header_line(8193) + frame("{}"), {kInvalid}},
      // 8192 + 8171 + "Content-Length: 2\r\n" (19) + the blank line (2) = 16384.
      {"a header section of 16384 bytes", header_line(8192) + header_line(8171) + frame("{}"), {"{}", "end"}},
      {"a header section of 16385 bytes", header_line(8192) + header_line(8172) + frame("{}"), {kInvalid}},
      {"64 header lines", lines64 + frame("{}"), {"{}", "end"}},
      {"65 header lines", lines65 + frame("{}"), {kInvalid}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_all(c.input), c.expected);
  }
}

TEST(McpBridgeFraming, TheLargestBodyIsRead) {
  const std::string body(10485760, 'x');
  const auto got = read_all(frame(body));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].size(), body.size());
  EXPECT_EQ(got[1], "end");
}

TEST(McpBridgeFraming, AuthGoesIntoObjectParamsOnly) {
  struct Case {
    json message;
    json expected;
  };
  const std::vector<Case> cases = {
      {{{"method", "initialize"}}, {{"method", "initialize"}, {"params", {{"auth_token", "t"}, {"slot_id", "s"}}}}},
      {{{"method", "initialize"}, {"params", {{"auth_token", "old"}, {"x", 1}}}},
       {{"method", "initialize"}, {"params", {{"auth_token", "t"}, {"slot_id", "s"}, {"x", 1}}}}},
      {{{"method", "initialize"}, {"params", nullptr}}, {{"method", "initialize"}, {"params", nullptr}}},
      {{{"method", "initialize"}, {"params", {1, 2}}}, {{"method", "initialize"}, {"params", {1, 2}}}},
      {json::array({1}), json::array({1})},
  };
  for (const auto& c : cases) {
    json m = c.message;
    cmd_mcp_bridge::inject_auth(m, "t", "s");
    EXPECT_EQ(m, c.expected) << c.message.dump();
  }
}

// ---------------------------------------------------------------- the program

InteractiveProgram::Options bridge_options(int port, std::string token = "tok-1") {
  InteractiveProgram::Options o;
  o.env = team_mcp_env(port, std::move(token));
  return o;
}

TEST(McpBridge, EnvironmentFailuresNameTheVariableNotTheValue) {
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    std::string err;
    int status;
  };
  const std::string invalid = "MCP_ENV_INVALID_PORT subcommand=mcp-bridge env=TEAM_MCP_PORT: invalid MCP helper port\n";
  const auto missing = [](std::string_view name) {
    return "MCP_ENV_MISSING subcommand=mcp-bridge env=" + std::string(name) + ": missing required environment variable\n";
  };
  const std::vector<Case> cases = {
      {{{"TEAM_MCP_PORT", "65536"}, {"TEAM_MCP_TOKEN", "t"}, {"TEAM_AGENT_SLOT_ID", "s"}}, invalid, 2},
      {{{"TEAM_MCP_PORT", ""}, {"TEAM_MCP_TOKEN", "t"}, {"TEAM_AGENT_SLOT_ID", "s"}}, invalid, 2},
      {{{"TEAM_MCP_PORT", " 8080"}, {"TEAM_MCP_TOKEN", "t"}, {"TEAM_AGENT_SLOT_ID", "s"}}, invalid, 2},
      {{{"TEAM_MCP_PORT", "-1"}, {"TEAM_MCP_TOKEN", "t"}, {"TEAM_AGENT_SLOT_ID", "s"}}, invalid, 2},
      {{{"TEAM_MCP_PORT", "80x"}, {"TEAM_MCP_TOKEN", "t"}, {"TEAM_AGENT_SLOT_ID", "s"}}, invalid, 2},
      {{{"TEAM_MCP_PORT", "bad"}, {"TEAM_MCP_TOKEN", "t"}}, missing("TEAM_AGENT_SLOT_ID"), 2},
      {{{"TEAM_MCP_PORT", "bad"}, {"TEAM_AGENT_SLOT_ID", "s"}}, missing("TEAM_MCP_TOKEN"), 2},
      {{}, missing("TEAM_MCP_PORT"), 2},
      {{{"TEAM_MCP_PORT", "1"}, {"TEAM_MCP_TOKEN", "\xff"}, {"TEAM_AGENT_SLOT_ID", "s"}}, missing("TEAM_MCP_TOKEN"), 2},
      {{{"TEAM_MCP_PORT", "0"}, {"TEAM_MCP_TOKEN", "t"}, {"TEAM_AGENT_SLOT_ID", "s"}},
       "MCP_TCP_CONNECT_FAILED subcommand=mcp-bridge host=127.0.0.1 port=0: failed to connect to local MCP TCP listener\n",
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    InteractiveProgram::Options o;
    o.env = c.env;
    InteractiveProgram p({"mcp-bridge"}, o);
    EXPECT_EQ(p.wait(), c.status);
    EXPECT_EQ(p.err(), c.err);
    EXPECT_EQ(p.out(), "");
  }
}

TEST(McpBridge, ATerminalOnStandardInputIsRefusedAfterTheConnection) {
  FramedFake fake;
  auto o = bridge_options(fake.port());
  o.stdin_terminal = true;
  {
    InteractiveProgram p({"mcp-bridge"}, o);
    EXPECT_EQ(p.wait(), 2);
    EXPECT_EQ(p.err(), "MCP_STDIN_TTY subcommand=mcp-bridge: stdin must be provided by an MCP-capable agent CLI\n");
  }
  const kalvex::testkit::ClosedPort closed;  // nothing can listen there meanwhile
  const int port = closed.port();
  o.env = team_mcp_env(port);
  InteractiveProgram p({"mcp-bridge"}, o);
  EXPECT_EQ(p.wait(), 3);
  EXPECT_EQ(p.err(), "MCP_TCP_CONNECT_FAILED subcommand=mcp-bridge host=127.0.0.1 port=" + std::to_string(port) +
                         ": failed to connect to local MCP TCP listener\n");
}

TEST(McpBridge, OnlyInitializeCarriesTheCredentialsAndEverythingGoesOutSorted) {
  FramedFake fake(json{{"*", {{"silent", true}}}});
  auto o = bridge_options(fake.port(), "");  // an empty token is sent as it is
  o.env["TEAM_MCP_PORT"] = "+" + std::to_string(fake.port());
  InteractiveProgram p({"mcp-bridge"}, o);
  p.write(frame(R"({ "method" : "initialize", "jsonrpc":"2.0", "id": 1 })"));
  p.write(frame(R"({"id":2,"jsonrpc":"2.0","method":"initialize","params":{"slot_id":"mine","auth_token":"x","z":[1, 2.5]}})"));
  p.write(frame(R"({"id":3,"jsonrpc":"2.0","method":"initialize","params":null})"));
  p.write(frame(R"({"id":4,"jsonrpc":"2.0","method":"tools/list"})"));
  p.write(frame(R"({"params":{"name":"team_members","arguments":{}},"method":"tools/call","jsonrpc":"2.0","id":5})"));
  p.write(frame(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  p.write(frame("\"INITIALIZE\""));
  const auto frames = fake.wait_frames(7);
  ASSERT_EQ(frames.size(), 7u);
  const std::vector<std::string> expected = {
      R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"auth_token":"","slot_id":"slot-1"}})",
      R"({"id":2,"jsonrpc":"2.0","method":"initialize","params":{"auth_token":"","slot_id":"slot-1","z":[1,2.5]}})",
      R"({"id":3,"jsonrpc":"2.0","method":"initialize","params":null})",
      R"({"id":4,"jsonrpc":"2.0","method":"tools/list"})",
      R"({"id":5,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},"name":"team_members"}})",
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
      R"("INITIALIZE")",
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(frames[i]["payload"], expected[i]);
    EXPECT_EQ(frames[i]["conn"], 1);  // one connection for the whole run
  }
  // The end of standard input ends the run at once, answers or not.
  p.close_stdin();
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.err(), "");
  EXPECT_EQ(p.out(), "");
}

TEST(McpBridge, ServerFramesReachStandardOutputByteForByte) {
  const std::string odd = "{ \"jsonrpc\" : \"2.0\",\n \"id\":1, \"result\":{\"z\":1,\"a\":\"\xc3\xa9\"} }";
  FramedFake fake(json{{"initialize", {{"raw", odd}}}, {"on_connect", json::array({{{"raw", ""}}})}});
  InteractiveProgram p({"mcp-bridge"}, bridge_options(fake.port()));
  p.write(frame(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"));
  const std::string expected = "Content-Length: 0\r\n\r\n" + frame(odd);
  EXPECT_TRUE(p.read_bytes(expected.size()));
  EXPECT_EQ(p.out(), expected);
  p.close_stdin();
  EXPECT_EQ(p.wait(), 0);
}

TEST(McpBridge, EachDirectionEndsTheRunItsOwnWay) {
  struct Case {
    std::string name;
    json script;
    std::optional<std::string> stdin_bytes;  // written, standard input left open
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"the server closes inside a frame", json{{"on_connect", json::array({{{"partial", 100}}})}}, std::nullopt, 0, ""},
      {"the server closes between frames", json{{"on_connect", json::array({{{"close", true}}})}}, std::nullopt, 0, ""},
      {"the server announces 10485761 bytes", json{{"on_connect", json::array({{{"announce", 10485761}}})}},
       std::nullopt, 1, "MCP_TCP_READ_FAILED subcommand=mcp-bridge: failed to read MCP frame from TCP listener\n"},
      {"a body that is no JSON", json::object(), frame("{]"), 2,
       "MCP_STDIN_JSON_INVALID subcommand=mcp-bridge: stdin MCP frame body is not valid JSON\n"},
      {"a zero-length body", json::object(), "Content-Length: 0\r\n\r\n", 2,
       "MCP_STDIN_JSON_INVALID subcommand=mcp-bridge: stdin MCP frame body is not valid JSON\n"},
      {"an extra line end", json{{"*", {{"silent", true}}}}, frame("{}") + "\r\n", 2, kInvalid + "\n"},
      {"a frame over the limit", json::object(), "Content-Length: 10485761\r\n\r\n", 2, kTooLarge + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FramedFake fake(c.script);
    InteractiveProgram p({"mcp-bridge"}, bridge_options(fake.port()));
    if (c.stdin_bytes) p.write(*c.stdin_bytes);
    EXPECT_EQ(p.wait(), c.status);
    EXPECT_EQ(p.err(), c.err);
    EXPECT_EQ(p.out(), "");
  }
}

TEST(McpBridge, StandardInputEndingInsideABodyFailsWithOne) {
  FramedFake fake(json{{"*", {{"silent", true}}}});
  InteractiveProgram p({"mcp-bridge"}, bridge_options(fake.port()));
  p.write("Content-Length: 10\r\n\r\n{}");
  p.close_stdin();
  EXPECT_EQ(p.wait(), 1);
  EXPECT_EQ(p.err(), kReadFailed + "\n");
}

TEST(McpBridge, AStandardOutputThatRefusesWritesEndsTheRun) {
  FramedFake fake(json{{"on_connect", json::array({{{"raw", "{}"}}})}});
  auto o = bridge_options(fake.port());
  o.stdout_full = true;
  InteractiveProgram p({"mcp-bridge"}, o);
  EXPECT_EQ(p.wait(), 1);
  EXPECT_EQ(p.err(), "MCP_STDOUT_WRITE_FAILED subcommand=mcp-bridge: failed to write MCP stdio frame to stdout\n");
}

}  // namespace
}  // namespace kalvex::app

#include "kalvexcore-common/constants.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace {

using kalvex::json;

struct TeamCase {
  const char* backend;
  std::optional<const char*> caps;  // JSON text; nullopt = no capabilities
  bool mcp;
  bool cli;
  bool capable;
};

TEST(TeamCapabilityTest, Rules) {
  const TeamCase cases[] = {
      // blank names never qualify, even with MCP support
      {"", R"({"mcp": {"stdio": true}})", true, true, false},
      {" \t\xe2\x80\x83", R"({"mcp": {"stdio": true}})", true, true, false},
      {"kalvexng", std::nullopt, true, true, true},
      {" kalvexng", std::nullopt, false, true, true},  // untrimmed, exact match only
      {"Kalvexng", R"({"shell": false})", false, false, false},
      {"claude", std::nullopt, false, true, true},
      {"claude", R"({"mcpCapabilities": {"stdio": false, "http": true}})", true, true, true},
      {"claude", R"({"mcp_capabilities": {}, "mcp": {"stdio": true}, "shell": false})", false, false, false},
      {"claude", R"({"mcp": {"stdio": "true", "http": "true"}, "cli": false})", false, false, false},
      {"claude", R"({"mcp": true, "supportsCli": false})", false, false, false},
      {"claude", R"({"mcp": {"http": false, "stdio": false}})", false, true, true},
      {"claude", R"({"supportsShell": false})", false, false, false},
      {"claude", R"({"supports_shell": "false"})", false, true, true},
      {"claude", R"({"execution": {"cli": false}})", false, false, false},
      {"claude", R"({"execution": {"cli": true}, "cli": false})", false, false, false},
      {"claude", R"({"execution": {"cli": true, "shell": false}})", false, false, false},
      {"claude", R"({"execution": {"cli": true}})", false, true, true},
      {"claude", R"({"execution": "none"})", false, true, true},
      {"claude", R"([1, 2])", false, true, true},
      {"claude", R"(null)", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "backend='" << c.backend << "' caps=" << c.caps.value_or("<none>"));
    std::optional<json> caps;
    if (c.caps) caps = json::parse(*c.caps);
    const json* p = caps ? &*caps : nullptr;
    EXPECT_EQ(kalvex::constants::supports_team_mcp(c.backend, p), c.mcp);
    EXPECT_EQ(kalvex::constants::supports_team_cli_fallback(p), c.cli);
    EXPECT_EQ(kalvex::constants::is_team_capable(c.backend, p), c.capable);
  }
}

}  // namespace

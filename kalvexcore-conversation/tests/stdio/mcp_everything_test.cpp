// A stdio MCP server that can be started: the bin of a real MCP server
// package, installed from the npm registry when the tests run.
#include <gtest/gtest.h>

#include <filesystem>

#include "kalvexcore-conversation/mcp_snapshot.hpp"

namespace kalvexcore_conversation {
namespace {

TEST(McpStdioPeer, InstalledServerBinIsLoadedAndAMissingOneFails) {
  const std::filesystem::path bin = std::filesystem::path(KALVEX_MCP_EVERYTHING_DIR) / "node_modules/.bin/mcp-server-everything";
  ASSERT_TRUE(std::filesystem::exists(bin)) << bin;

  kalvex::db::McpServerRow row;
  row.id = "everything";
  row.name = "everything";
  row.transport_type = "stdio";
  row.transport_config = kalvex::json{{"command", bin.string()}, {"args", {"stdio"}}}.dump();
  auto loaded = classify_repo_mcp_status(row, McpSupportPolicy::stdio_only());
  EXPECT_EQ(loaded.status, kalvex::api::ConversationMcpStatusKind::Loaded) << loaded.reason.value_or("");
  EXPECT_EQ(loaded.reason, std::nullopt);

  kalvex::api::SessionMcpStdio gone;
  gone.command = (bin.parent_path() / "mcp-server-nowhere").string();
  auto failed = classify_session_mcp_status({"s", "s", gone}, McpSupportPolicy::stdio_only());
  EXPECT_EQ(failed.status, kalvex::api::ConversationMcpStatusKind::Failed);
  EXPECT_EQ(failed.reason, "command '" + gone.command + "' does not exist");
}

}  // namespace
}  // namespace kalvexcore_conversation

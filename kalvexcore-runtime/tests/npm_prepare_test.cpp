// Prepares the managed ACP tools for real with npm against the registry,
// on a managed Node.js made from this machine's own Node.js.
#include "kalvexcore-runtime/acp_tool_runtime.hpp"
#include "kalvexcore-runtime/cache.hpp"
#include "kalvexcore-runtime/managed_resources.hpp"
#include "kalvexcore-runtime/node_runtime.hpp"
#include "kalvexcore-runtime/spawn.hpp"
#include "support/fixtures.hpp"

namespace {

using namespace kalvex_test;
namespace acp = kalvexcore_runtime::acp_tool_runtime;
namespace managed = kalvexcore_runtime::node_runtime::managed;
using kalvexcore_runtime::RuntimeFailureKind;
using kalvexcore_runtime::RuntimeStatusPhase;

class NpmPrepareTest : public ProcessTest {};

TEST_F(NpmPrepareTest, PreparesClaudeBridgeAndReportsTheMissingCodexRelease) {
  TempDir dir;
  kalvexcore_runtime::cache::init(dir / "data");
  kalvexcore_runtime::managed_resources::set_managed_resources_mode(
      kalvexcore_runtime::managed_resources::ManagedResourcesMode::Download);
  make_machine_node_root(dir / ("data/runtime/node/" + managed::platform_spec()->directory_name()));

  std::vector<acp::ManagedAcpToolProgress> events;
  acp::ManagedAcpToolProgressReporter reporter = [&](acp::ManagedAcpToolProgress p) { events.push_back(std::move(p)); };

  // A real install from the registry: under a loaded machine and a slow
  // registry it can pass the default minute.
  auto claude = run_coroutine(acp::ensure_managed_acp_tool_with_reporter(acp::ManagedAcpToolId::ClaudeAgentAcp, &reporter),
                              {.limit = std::chrono::minutes(4)});
  ASSERT_TRUE(claude.has_value()) << claude.error().message;
  EXPECT_EQ(claude->version, "0.58.1");
  EXPECT_EQ(events.back().phase, RuntimeStatusPhase::Ready);
  const auto root = claude->root;
  EXPECT_TRUE(fs::exists(root / "package-lock.json"));
  EXPECT_TRUE(fs::is_regular_file(claude->entrypoint));
  // npm recorded the exact pinned version.
  EXPECT_NE(read_file(root / "package.json").find("\"@agentclientprotocol/claude-agent-acp\": \"0.58.1\""),
            std::string::npos);
  ASSERT_FALSE(claude->path_entries.empty());
  EXPECT_EQ(claude->path_entries.front(), root / "node_modules/.bin");
  EXPECT_TRUE(fs::is_empty(dir / "data/runtime/managed-tools/acp/.staging"));

  // A second ensure takes the prepared root on its fast path.
  events.clear();
  auto again = run_coroutine(acp::ensure_managed_acp_tool_with_reporter(acp::ManagedAcpToolId::ClaudeAgentAcp, &reporter));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(events.size(), 2u);

  // The bridge's own syntax check passes with the launch command it gets.
  auto runtime = run_coroutine(kalvexcore_runtime::node_runtime::ensure_node_runtime_with_reporter(nullptr));
  ASSERT_TRUE(runtime.has_value());
  auto cmd = claude->command(*runtime);
  cmd.args.insert(cmd.args.begin(), "--check");
  auto check = run_coroutine(kalvexcore_runtime::spawn::Builder::from_resolved(cmd).output());
  ASSERT_TRUE(check.has_value());
  EXPECT_TRUE(check->status.success()) << check->stderr_bytes;

  // The pinned codex release is not on the registry reachable here.
  events.clear();
  auto codex = run_coroutine(acp::ensure_managed_acp_tool_with_reporter(acp::ManagedAcpToolId::CodexAcp, &reporter),
                             {.limit = std::chrono::minutes(4)});
  ASSERT_FALSE(codex.has_value());
  const std::string& message = codex.error().message;
  EXPECT_EQ(message.rfind("generate managed ACP local lockfile failed with exit code 1: ", 0), 0u) << message;
  EXPECT_NE(message.find("@agentclientprotocol/codex-acp@1.1.2"), std::string::npos) << message;
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().phase, RuntimeStatusPhase::Failed);
  EXPECT_EQ(events.back().message, message);
  // npm names no HTTP status, time-out or download fragment here.
  EXPECT_EQ(events.back().failure_kind, RuntimeFailureKind::Unknown) << message;
  EXPECT_FALSE(fs::exists(*acp::tool_root(acp::ManagedAcpToolId::CodexAcp, *acp::platform_spec())));
  EXPECT_TRUE(fs::is_empty(dir / "data/runtime/managed-tools/acp/.staging"));
}

}  // namespace

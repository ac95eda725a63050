// The application's agent sink for the hub on a real database: a removal
// that finds nothing succeeds quietly, and the agent service's failures come
// back as internal extension errors with their texts.
#include <gtest/gtest.h>

#include "app_test_support.hpp"
#include "kalvex-testing/fixtures.hpp"
#include "kalvex-testing/run_coroutine.hpp"
#include "kalvexcore-db/repos/sqlite_agent_metadata.hpp"
#include "kalvexcore-db/repos/sqlite_providers.hpp"
#include "kalvexcore/app/extension_agents.hpp"
#include "log_capture.hpp"

namespace kalvex::app {
namespace {

using kalvex::testkit::run_coroutine;
using testing::LogCapture;
using testing::TempDir;
namespace ext = kalvexcore_extension;

TEST(ExtensionAgentSink, RemovalsAndTheirFailures) {
  TempDir dir;
  auto database = testing::open_database(dir.path());
  auto repo = std::make_shared<db::SqliteAgentMetadataRepository>(database);
  // Made outside the coroutines: g++ 12 cannot copy the key array into a frame.
  auto registry = kalvexcore_ai_agent::registry::AgentRegistry::create(repo);
  auto service = kalvexcore_ai_agent::services::agent::AgentService::create(
      registry, nullptr, std::make_shared<db::SqliteProviderRepository>(database), {}, dir.path());
  ExtensionAgentSink sink(service);
  ext::AgentContributionSink& port = sink;
  LogCapture logs;

  auto removed = run_coroutine(port.remove_extension_agents("nothing-here"));
  EXPECT_TRUE(removed);
  EXPECT_FALSE(logs.contains("extension_agents: agent rows removed"));
  // An adapter whose program cannot be found adds no row and is no failure.
  ext::ResolvedAcpAdapter adapter;
  adapter.id = "a";
  adapter.name = "A";
  adapter.cli_command = "no-such-program";
  adapter.extension_name = "pkg";
  std::vector<ext::ResolvedAcpAdapter> adapters{adapter};
  auto synced = run_coroutine(port.sync_extension_agents("pkg", dir.path().string(), std::move(adapters)));
  EXPECT_TRUE(synced);

  database.close_blocking();
  auto failed = run_coroutine(port.remove_extension_agents("pkg"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ext::ExtensionError::Kind::Internal);
  EXPECT_EQ(failed.error().to_string().rfind("Internal extension error: repo.find: ", 0), 0u)
      << failed.error().to_string();
}

}  // namespace
}  // namespace kalvex::app

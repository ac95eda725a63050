// The server's own adapter over a real database, and the sync service's pass
// over the adapters: order, skipped and failing agent kinds, one pass at a
// time, and one lock per agent kind.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "kalvex-testing/fixtures.hpp"
#include "kalvexcore-db/repos/sqlite_mcp_servers.hpp"
#include "kalvexcore-mcp/adapters.hpp"
#include "kalvexcore-mcp/sync_service.hpp"
#include "store_fixture.hpp"

namespace kalvexcore_mcp {
namespace {

namespace api = kalvex::api;
using kalvex::McpSource;

class OwnRecords : public kalvex::db::testing::StoreTest {
 protected:
  kalvex::db::McpServerRow add(std::string name, std::string type, std::string config, bool enabled) {
    kalvex::db::NewMcpServer s;
    s.name = std::move(name);
    s.transport_type = std::move(type);
    s.transport_config = std::move(config);
    s.enabled = enabled;
    return *await(repo->create(std::move(s)));
  }
  std::shared_ptr<kalvex::db::IMcpServerRepository> repo =
      std::make_shared<kalvex::db::SqliteMcpServerRepository>(db_);
};

TEST_F(OwnRecords, AreEveryLiveRecordConnectedOldestFirst) {
  KalvexcoreAdapter adapter(repo);
  EXPECT_TRUE(*await(adapter.is_installed()));
  EXPECT_TRUE(await(adapter.detect_existing())->empty());
  add("fs", "stdio", R"({"args":[],"command":"npx","env":{}})", true);
  add("web", "sse", R"({"headers":{},"url":"http://h/sse"})", false);
  const auto gone = add("gone", "http", R"({"url":"u"})", true);
  ASSERT_TRUE(await(repo->remove(gone.id)));
  const std::vector<DetectedServer> want = {
      {"fs", std::nullopt, api::McpStdioTransport{"npx", {}, {}}, true},
      {"web", std::nullopt, api::McpSseTransport{"http://h/sse", {}}, true},
  };
  EXPECT_EQ(*await(adapter.detect_existing()), want);
  // Install and remove change nothing.
  EXPECT_TRUE(await(adapter.install_server("new", api::McpStdioTransport{"x", {}, {}})));
  EXPECT_TRUE(await(adapter.remove_server("fs")));
  EXPECT_EQ(count("SELECT count(*) FROM mcp_servers WHERE deleted_at IS NULL"), 2);

  add("bad", "ws", R"({"url":"u"})", true);
  EXPECT_EQ(await(adapter.detect_existing()).error(), McpError::invalid_transport("unknown transport type: ws"));
}

// An adapter whose answers the test sets; it counts how many of its calls
// overlap.
class FakeAdapter final : public McpAgentAdapter {
 public:
  FakeAdapter(McpSource source, std::expected<bool, McpError> installed,
              std::expected<std::vector<DetectedServer>, McpError> detected)
      : source_(source), installed_(std::move(installed)), detected_(std::move(detected)) {}
  McpSource source() const override { return source_; }
  Result<bool> is_installed() override { co_return installed_; }
  Result<std::vector<DetectedServer>> detect_existing() override {
    ++detections;
    co_return detected_;
  }
  Result<void> install_server(std::string, McpServerTransport) override { co_return std::expected<void, McpError>{}; }
  Result<void> remove_server(std::string) override { co_return std::expected<void, McpError>{}; }
  int detections = 0;

 private:
  McpSource source_;
  std::expected<bool, McpError> installed_;
  std::expected<std::vector<DetectedServer>, McpError> detected_;
};

TEST(SyncService, ListsInstalledAgentKindsInAdapterOrder) {
  kalvex::testkit::LogCapture logs;
  const DetectedServer fs{"fs", "\u2717 Failed", api::McpStdioTransport{"npx", {}, {}}, false};
  auto missing = std::make_shared<FakeAdapter>(McpSource::Claude, false, std::vector<DetectedServer>{fs});
  auto broken = std::make_shared<FakeAdapter>(McpSource::Gemini, std::unexpected(McpError::agent_operation("x")),
                                              std::vector<DetectedServer>{fs});
  auto failing = std::make_shared<FakeAdapter>(McpSource::Qwen, true,
                                               std::unexpected(McpError::agent_operation("`qwen mcp list` timed out after 30s")));
  auto empty = std::make_shared<FakeAdapter>(McpSource::Codex, true, std::vector<DetectedServer>{});
  auto own = std::make_shared<FakeAdapter>(McpSource::Kalvexcore, true, std::vector<DetectedServer>{fs, fs});
  McpSyncService sync(nullptr, {missing, broken, failing, empty, own});
  const auto configs = kalvex::testkit::run_coroutine(sync.get_agent_configs());
  ASSERT_EQ(configs.size(), 2u);
  EXPECT_EQ(configs[0].source, McpSource::Codex);
  EXPECT_TRUE(configs[0].servers.empty());
  EXPECT_EQ(configs[1].source, McpSource::Kalvexcore);
  ASSERT_EQ(configs[1].servers.size(), 2u);
  EXPECT_EQ(configs[1].servers[0].import_skip_reason, "Failed");
  EXPECT_EQ(missing->detections + broken->detections, 0);
  const auto warnings = logs.with_message("failed to detect existing MCP servers");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].fields["agent"], "qwen");
  EXPECT_EQ(warnings[0].fields["error"], "Agent operation failed: `qwen mcp list` timed out after 30s");
  EXPECT_EQ(logs.at_least(kalvex::log::Level::warn).size(), 1u);
}

TEST(SyncService, HandsOutOneLockPerAgentKindAndRunsOnePassAtATime) {
  McpSyncService sync(nullptr, {});
  const McpSyncService copy = sync;
  EXPECT_EQ(sync.agent_lock(McpSource::Claude), copy.agent_lock(McpSource::Claude));
  EXPECT_NE(sync.agent_lock(McpSource::Claude), sync.agent_lock(McpSource::Qwen));

  // While the codex lock is held, a pass waits at codex; a second pass
  // waits for the first.
  auto own = std::make_shared<FakeAdapter>(McpSource::Kalvexcore, true, std::vector<DetectedServer>{});
  McpSyncService held(nullptr, {std::make_shared<FakeAdapter>(McpSource::Codex, true, std::vector<DetectedServer>{}), own});
  boost::asio::io_context ctx;
  auto codex = held.agent_lock(McpSource::Codex);
  auto guard = codex->try_lock();
  ASSERT_TRUE(guard.owns_lock());
  std::vector<int> finished;
  for (int pass : {1, 2}) {
    boost::asio::co_spawn(
        ctx,
        [&, pass]() -> boost::asio::awaitable<void> {
          co_await held.get_agent_configs();
          finished.push_back(pass);
        },
        boost::asio::detached);
  }
  ctx.run_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(finished.empty());
  EXPECT_EQ(own->detections, 0);
  guard.unlock();
  ctx.restart();
  kalvex::testkit::run_context(ctx);
  EXPECT_EQ(finished, (std::vector<int>{1, 2}));
  EXPECT_EQ(own->detections, 2);
}

}  // namespace
}  // namespace kalvexcore_mcp

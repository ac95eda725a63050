// Availability checks against real processes: an ACP agent on the official
// SDK (modes chosen through its environment), the managed Node.js laid out
// from the machine's node, and a real SQLite file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "kalvexcore-ai-agent/services/availability.hpp"
#include "kalvexcore-common/crypto.hpp"
#include "kalvexcore-db/repos/sqlite_agent_metadata.hpp"
#include "kalvexcore-db/repos/sqlite_providers.hpp"
#include "kalvexcore-db/startup.hpp"
#include "support/harness.hpp"

namespace {

using namespace agent_test;
using namespace kalvexcore_ai_agent;
using kalvex::api::AgentManagementStatus;
namespace asio = boost::asio;
namespace av = services::availability;

class AvailabilitySdk : public ProcessTest {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    provide_managed_node();
    const auto wrapper = dir.path() / "sdk-agent";
    std::ofstream(wrapper) << "#!/bin/sh\nexec /usr/bin/node " << (fs::path(KALVEX_SDK_AGENT_DIR) / "agent.mjs").string()
                           << " \"$@\"\n";
    ::chmod(wrapper.c_str(), 0755);
    agent_command = wrapper.string();
    exec("DELETE FROM agent_metadata");
  }

  void exec(const std::string& sql) {
    const std::string cmd = "sqlite3 '" + path.string() + "' \"" + sql + "\"";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << sql;
  }
  void add_sdk_agent(const std::string& id, const std::string& mode, const std::string& extra_columns = "",
                     const std::string& extra_values = "") {
    exec("INSERT INTO agent_metadata (id, name, agent_type, agent_source, command, env, created_at, updated_at" +
         extra_columns + ") VALUES ('" + id + "', '" + id + "', 'acp', 'custom', '" + agent_command +
         "', '[{\\\"name\\\":\\\"SDK_FIXTURE_MODE\\\",\\\"value\\\":\\\"" + mode + "\\\"}]', 1, 1" + extra_values + ")");
  }

  av::AgentAvailabilityService service(std::shared_ptr<registry::AgentRegistry> reg,
                                       std::chrono::milliseconds limit = std::chrono::seconds(35)) {
    av::ProbeContext ctx;
    ctx.registry = std::move(reg);
    ctx.providers = providers;
    ctx.data_dir = dir.path();
    ctx.settings.probe.handshake_limit = limit;
    return av::AgentAvailabilityService(std::move(ctx));
  }

  TempDir dir;
  fs::path path = dir.path() / "kalvex-backend.db";
  kalvex::db::Database db = kalvex::db::init_database_staged_with_options_blocking(path, false).value();
  std::shared_ptr<kalvex::db::IAgentMetadataRepository> repo = std::make_shared<kalvex::db::SqliteAgentMetadataRepository>(db);
  std::shared_ptr<kalvex::db::IProviderRepository> providers = std::make_shared<kalvex::db::SqliteProviderRepository>(db);
  std::string agent_command;
};

TEST_F(AvailabilitySdk, CommandAgentOutcomes) {
  add_sdk_agent("ok", "ok");
  add_sdk_agent("auth", "auth");
  add_sdk_agent("exit", "exit");
  run([&]() -> asio::awaitable<void> {
    auto reg = registry::AgentRegistry::create(repo);
    EXPECT_TRUE(co_await reg->hydrate());
    auto svc = service(reg);
    auto ok = co_await svc.run_manual_health_check("ok", true);
    EXPECT_TRUE(ok);
    if (ok) {
      EXPECT_EQ(ok->status, AgentManagementStatus::Online);
      EXPECT_FALSE(ok->last_check_error_code);
      EXPECT_TRUE(ok->last_success_at);
    }
    auto auth = co_await svc.run_manual_health_check("auth", true);
    EXPECT_TRUE(auth);
    if (auth) {
      EXPECT_EQ(auth->status, AgentManagementStatus::Offline);
      EXPECT_EQ(auth->last_check_error_code, "auth_required");
      EXPECT_EQ(auth->last_check_guidance, std::string(registry::guidance_for_snapshot_error_code("auth_required")));
    }
    auto exited = co_await svc.run_manual_health_check("exit", true);
    EXPECT_TRUE(exited);
    if (exited) { EXPECT_EQ(exited->last_check_error_code, "acp_init_failed"); }
    // An offline check keeps the last success.
    exec("UPDATE agent_metadata SET env='[{\\\"name\\\":\\\"SDK_FIXTURE_MODE\\\",\\\"value\\\":\\\"exit\\\"}]' WHERE id='ok'");
    auto later = co_await svc.run_manual_health_check("ok", true);
    EXPECT_TRUE(later);
    if (ok && later) {
      EXPECT_EQ(later->last_success_at, ok->last_success_at);
      EXPECT_TRUE(later->last_failure_at);
      EXPECT_EQ(later->status, AgentManagementStatus::Offline);
    }
  }());
}

TEST_F(AvailabilitySdk, AHangingAgentIsCutAtTheHandshakeLimit) {
  add_sdk_agent("hang", "hang");
  run([&]() -> asio::awaitable<void> {
    auto reg = registry::AgentRegistry::create(repo);
    EXPECT_TRUE(co_await reg->hydrate());
    auto svc = service(reg, std::chrono::milliseconds(1500));
    auto row = co_await svc.run_manual_health_check("hang", true);
    EXPECT_TRUE(row);
    if (row) {
      EXPECT_EQ(row->last_check_error_code, "acp_init_failed");
      EXPECT_GE(*row->last_check_latency_ms, 1500);
    }
  }());
}

TEST_F(AvailabilitySdk, ABareCheckStoresNothing) {
  add_sdk_agent("auth", "auth");
  run([&]() -> asio::awaitable<void> {
    auto reg = registry::AgentRegistry::create(repo);
    EXPECT_TRUE(co_await reg->hydrate());
    auto svc = service(reg);
    auto row = co_await svc.run_manual_health_check("auth", false);
    EXPECT_TRUE(row);
    if (row) {
      EXPECT_EQ(row->status, AgentManagementStatus::Offline);
      EXPECT_EQ(row->last_check_kind, kalvex::api::AgentSnapshotCheckKind::Manual);
      EXPECT_EQ(row->last_check_error_code, "auth_required");
      EXPECT_TRUE(row->last_failure_at);
    }
    auto stored = co_await repo->get("auth");
    EXPECT_TRUE(stored && *stored && !(*stored)->last_check_status && !(*stored)->last_failure_at);
  }());
}

TEST_F(AvailabilitySdk, DeclaredNodeRuntimeAndOtherBranches) {
  add_sdk_agent("old-node", "ok", ", agent_source_info", ", '{\\\"node_runtime\\\":\\\">=999\\\"}'");
  add_sdk_agent("blank-node", "ok", ", agent_source_info", ", '{\\\"node_runtime\\\":\\\"  \\\"}'");
  exec("INSERT INTO agent_metadata (id, name, agent_type, agent_source, created_at, updated_at) VALUES "
       "('engine', 'engine', 'kalvexng', 'internal', 1, 1)");
  exec("INSERT INTO agent_metadata (id, name, agent_type, agent_source, backend, agent_source_info, created_at, updated_at) "
       "VALUES ('gem', 'gem', 'acp', 'extension', 'gemini', '{}', 1, 1)");
  run([&]() -> asio::awaitable<void> {
    auto reg = registry::AgentRegistry::create(repo);
    EXPECT_TRUE(co_await reg->hydrate());
    auto svc = service(reg);
    const auto& ctx = svc.context();
    auto old_node = co_await av::run_probe(ctx, *reg->get("old-node"), kalvex::api::AgentSnapshotCheckKind::Manual, false);
    EXPECT_EQ(old_node.error_code, "command_not_found");
    EXPECT_TRUE(old_node.error_message && old_node.error_message->starts_with("Bad request: ")) << *old_node.error_message;
    auto blank = co_await av::run_probe(ctx, *reg->get("blank-node"), kalvex::api::AgentSnapshotCheckKind::Manual, false);
    EXPECT_EQ(blank.status, "online");

    // The engine needs an enabled provider.
    auto engine = co_await av::run_probe(ctx, *reg->get("engine"), kalvex::api::AgentSnapshotCheckKind::Manual, true);
    EXPECT_EQ(engine.error_code, "no_provider");
    EXPECT_EQ(engine.error_message,
              "No model provider is configured. Add and enable a provider to use the built-in agent.");
    exec("INSERT INTO providers (id, platform, name, base_url, api_key_encrypted, models, enabled, created_at, "
         "updated_at) VALUES ('p', 'openai', 'p', 'http://127.0.0.1:9', 'x', '[]', 1, 1, 1)");
    engine = co_await av::run_probe(ctx, *reg->get("engine"), kalvex::api::AgentSnapshotCheckKind::Manual, true);
    EXPECT_EQ(engine.status, "online");

    // A back end without a command asks its built-in row.
    auto gem = co_await av::run_probe(ctx, *reg->get("gem"), kalvex::api::AgentSnapshotCheckKind::Manual, true);
    EXPECT_EQ(gem.error_code, "health_check_failed");
    EXPECT_EQ(gem.error_message, "No agent_metadata row for backend 'gemini'");
    kalvex::api::AgentMetadata bare;
    auto nothing = co_await av::run_probe(ctx, bare, kalvex::api::AgentSnapshotCheckKind::Manual, true);
    EXPECT_EQ(nothing.status, "online");
    EXPECT_LT(nothing.latency_ms, 1000u);
  }());
}

}  // namespace

// The agent metadata repository: the guarded read of the catalogue
// columns with its repairs, upserts that keep what the registry does not
// own, handshakes, availability snapshots and the small writes.
#include <gtest/gtest.h>

#include "kalvexcore-db/repos/sqlite_agent_metadata.hpp"
#include "repo_case.hpp"

namespace kalvex::db {
namespace {

using namespace kalvex::db::testing;

UpsertAgentMetadataParams agent(std::string id, std::string source = "custom", std::int64_t sort_order = 1000) {
  UpsertAgentMetadataParams p;
  p.id = std::move(id);
  p.name = "Agent " + p.id;
  p.agent_type = "acp";
  p.agent_source = std::move(source);
  p.backend = "claude";
  p.icon = "🤖";
  p.command = "claude-acp";
  p.args = R"(["--acp"])";
  p.agent_capabilities = R"({"load_session":true})";
  p.auth_methods = "[]";
  p.config_options = R"({"config_options":[]})";
  p.available_modes = R"({"available_modes":[]})";
  p.available_models = "{}";
  p.available_commands = "[]";
  p.sort_order = sort_order;
  return p;
}

class AgentMetadataRepoTest : public ::testing::Test {
 protected:
  RepoDb t;
  std::shared_ptr<IAgentMetadataRepository> repo = std::make_shared<SqliteAgentMetadataRepository>(t.db);

  AgentMetadataRow put(UpsertAgentMetadataParams p) {
    auto r = await(repo->upsert(std::move(p)));
    if (!r) throw std::runtime_error(r.error().message());
    return *r;
  }
  void corrupt(const std::string& id, const std::string& column, const std::string& hex = "fffe") {
    exec(*t.raw(), "UPDATE agent_metadata SET " + column + " = CAST(x'" + hex + "' AS TEXT) WHERE id = '" + id + "'");
  }
  std::int64_t stored_i64(const std::string& sql) { return scalar(*t.raw(), sql); }
};

// ---- guarded reads --------------------------------------------------------------------

TEST_F(AgentMetadataRepoTest, DamagedCatalogueBytesAreClearedLoggedAndPersisted) {
  put(agent("a"));
  exec(*t.raw(), "UPDATE agent_metadata SET updated_at = 5 WHERE id = 'a'");
  corrupt("a", "available_commands");
  LogCapture logs;
  auto row = await(repo->get("a")).value().value();
  EXPECT_FALSE(row.available_commands);
  EXPECT_EQ(row.agent_capabilities, R"({"load_session":true})");
  EXPECT_EQ(row.available_models, "{}");
  EXPECT_EQ(row.updated_at, 5);  // the row as read, not the repair time

  std::vector<LogLine> warnings;
  for (const auto& l : logs.lines()) {
    if (l.level == kalvex::log::Level::warn) warnings.push_back(l);
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message, "Clearing invalid UTF-8 from rebuildable agent metadata cache field");
  EXPECT_EQ(warnings[0].target, "kalvexcore_db::repository::sqlite_agent_metadata");
  EXPECT_EQ(warnings[0].fields["row_id"], "a");
  EXPECT_EQ(warnings[0].fields["field"], "available_commands");
  EXPECT_EQ(warnings[0].fields["action"], "clear_invalid_utf8");

  EXPECT_EQ(stored_i64("SELECT available_commands IS NULL FROM agent_metadata WHERE id = 'a'"), 1);
  EXPECT_GT(stored_i64("SELECT updated_at FROM agent_metadata WHERE id = 'a'"), 5);
}

TEST_F(AgentMetadataRepoTest, SeveralDamagedFieldsAreRepairedInCatalogueOrder) {
  put(agent("a"));
  corrupt("a", "available_models");
  corrupt("a", "config_options", "c0af");  // an overlong form
  corrupt("a", "auth_methods", "eda080");  // an encoded surrogate
  LogCapture logs;
  auto rows = await(repo->list_all()).value();
  auto it = std::find_if(rows.begin(), rows.end(), [](const AgentMetadataRow& r) { return r.id == "a"; });
  ASSERT_NE(it, rows.end());
  EXPECT_FALSE(it->auth_methods || it->config_options || it->available_models);
  EXPECT_TRUE(it->agent_capabilities && it->available_modes && it->available_commands);
  std::vector<std::string> fields;
  for (const auto& l : logs.lines()) {
    if (l.level == kalvex::log::Level::warn) fields.push_back(l.fields["field"]);
  }
  EXPECT_EQ(fields, (std::vector<std::string>{"auth_methods", "config_options", "available_models"}));
  EXPECT_EQ(stored_i64("SELECT COUNT(*) FROM agent_metadata WHERE id = 'a' AND auth_methods IS NULL AND "
                       "config_options IS NULL AND available_models IS NULL"),
            1);
}

TEST_F(AgentMetadataRepoTest, EmptyCatalogueTextStaysEmptyText) {
  auto p = agent("a");
  p.available_modes = "";
  EXPECT_EQ(put(p).available_modes, "");
}

TEST_F(AgentMetadataRepoTest, DamageOutsideTheCatalogueFailsTheReadAndTheWholeList) {
  put(agent("a"));
  corrupt("a", "name");
  EXPECT_QUERY_ERROR(await(repo->get("a")));
  EXPECT_QUERY_ERROR(await(repo->list_all()));
  exec(*t.raw(), "UPDATE agent_metadata SET name = 'ok', sort_order = 1.5 WHERE id = 'a'");
  EXPECT_QUERY_ERROR(await(repo->get("a")));
}

TEST_F(AgentMetadataRepoTest, ARepairThatCannotBeWrittenIsLoggedAndTheRowStillReturned) {
  put(agent("a"));
  corrupt("a", "available_commands");
  exec(*t.raw(),
       "CREATE TRIGGER refuse_repair BEFORE UPDATE ON agent_metadata BEGIN SELECT RAISE(ABORT, 'read only'); END");
  LogCapture logs;
  auto row = await(repo->get("a")).value().value();
  EXPECT_FALSE(row.available_commands);
  EXPECT_TRUE(logs.contains("Failed to persist invalid UTF-8 cache-field repair"));
  for (const auto& l : logs.lines()) {
    if (l.message == "Failed to persist invalid UTF-8 cache-field repair") {
      EXPECT_EQ(l.fields["action"], "clear_invalid_utf8_failed");
      EXPECT_NE(l.fields["error"].get<std::string>().find("read only"), std::string::npos);
    }
  }
}

// ---- lookups ---------------------------------------------------------------------------------

TEST_F(AgentMetadataRepoTest, ListAllOrdersBySortOrderThenName) {
  auto rows = await(repo->list_all()).value();
  std::vector<std::string> keys;
  for (const auto& r : rows) keys.push_back(r.internal_key.value_or("?"));
  EXPECT_EQ(keys, (std::vector<std::string>{"kalvex", "openclaw", "nanobot"}));
  auto b = agent("b", "custom", 5);
  b.name = "B";
  auto a = agent("a", "custom", 5);
  a.name = "A";
  put(b);
  put(a);
  rows = await(repo->list_all()).value();
  EXPECT_EQ(rows[0].id, "a");
  EXPECT_EQ(rows[1].id, "b");
}

TEST_F(AgentMetadataRepoTest, BuiltinByBackendIgnoresOtherSourcesAndPrefersSortOrderThenName) {
  put(agent("custom-first", "custom", 1));
  put(agent("late", "builtin", 50));
  auto early = agent("early-z", "builtin", 10);
  early.name = "Z";
  put(early);
  auto tie = agent("early-a", "builtin", 10);
  tie.name = "A";
  put(tie);
  put(agent("cased", "Builtin", 0));
  EXPECT_EQ(await(repo->find_builtin_by_backend("claude")).value()->id, "early-a");
  EXPECT_FALSE(await(repo->find_builtin_by_backend("gemini")).value());
}

TEST_F(AgentMetadataRepoTest, LookupsBySourceNameAndHubPackage) {
  auto a = agent("a", "extension");
  a.agent_source_info = R"({"hub_package_id":"pkg1"})";
  auto b = agent("b", "extension");
  b.agent_source_info = R"({"hub_package_id":"pkg1","version":"2"})";
  auto c = agent("c", "custom");
  c.agent_source_info = R"({"hub_package_id":"pkg1"})";
  put(a);
  put(b);
  put(c);
  EXPECT_EQ(await(repo->find_by_source_and_name("extension", "Agent a")).value()->id, "a");
  EXPECT_FALSE(await(repo->find_by_source_and_name("custom", "Agent a")).value());
  EXPECT_EQ(await(repo->find_by_source_and_package("extension", "pkg1")).value().size(), 2u);
  EXPECT_EQ(await(repo->delete_by_source_and_package("extension", "pkg1")).value(), 2u);
  EXPECT_EQ(await(repo->delete_by_source_and_package("extension", "pkg1")).value(), 0u);
  EXPECT_TRUE(await(repo->get("c")).value());
}

// ---- writes --------------------------------------------------------------------------------------

TEST_F(AgentMetadataRepoTest, UpsertOverwritesRegistryColumnsAndKeepsEverythingElse) {
  auto first = put(agent("a"));
  EXPECT_EQ(first.created_at, first.updated_at);
  EXPECT_TRUE(first.enabled);
  exec(*t.raw(),
       "UPDATE agent_metadata SET created_at = 1, updated_at = 1, internal_key = 'k', command_override = '/bin/x', "
       "env_override = '{}', last_check_status = 'ok', last_check_latency_ms = 12 WHERE id = 'a'");
  auto p = agent("a");
  p.icon.reset();
  p.name = "Renamed";
  p.enabled = false;
  p.sort_order = 7;
  auto again = put(p);
  EXPECT_FALSE(again.icon);
  EXPECT_EQ(again.name, "Renamed");
  EXPECT_FALSE(again.enabled);
  EXPECT_EQ(again.sort_order, 7);
  EXPECT_EQ(again.created_at, 1);
  EXPECT_GT(again.updated_at, 1);
  EXPECT_EQ(again.internal_key, "k");
  EXPECT_EQ(again.command_override, "/bin/x");
  EXPECT_EQ(again.env_override, "{}");
  EXPECT_EQ(again.last_check_status, "ok");
  EXPECT_EQ(again.last_check_latency_ms, 12);
}

TEST_F(AgentMetadataRepoTest, UpsertFailuresAreQueryErrorsAndWriteNothing) {
  exec(*t.raw(),
       "CREATE TRIGGER refuse_b BEFORE INSERT ON agent_metadata WHEN NEW.id = 'b' "
       "BEGIN SELECT RAISE(ABORT, 'no'); END");
  EXPECT_QUERY_ERROR(await(repo->upsert(agent("b"))));
  EXPECT_FALSE(await(repo->get("b")).value());
}

TEST_F(AgentMetadataRepoTest, HandshakesKeepClearOrSetEachCatalogueColumn) {
  put(agent("a"));
  corrupt("a", "available_commands");
  exec(*t.raw(), "UPDATE agent_metadata SET updated_at = 1");
  AgentHandshakeParams h;
  h.agent_capabilities = Patch<std::string>::set(R"({"load_session":false})");
  h.auth_methods = Patch<std::string>::clear();
  auto row = await(repo->apply_handshake("a", h)).value().value();
  EXPECT_EQ(row.agent_capabilities, R"({"load_session":false})");
  EXPECT_FALSE(row.auth_methods);
  EXPECT_EQ(row.config_options, R"({"config_options":[]})");  // kept
  EXPECT_FALSE(row.available_commands);                       // damaged, repaired on the read, kept as repaired
  EXPECT_GT(row.updated_at, 1);

  exec(*t.raw(), "UPDATE agent_metadata SET updated_at = 1");
  auto unchanged = await(repo->apply_handshake("a", {})).value().value();
  EXPECT_GT(unchanged.updated_at, 1);
  unchanged.updated_at = row.updated_at;
  EXPECT_EQ(unchanged, row);

  EXPECT_FALSE(await(repo->apply_handshake("ghost", h)).value());
  EXPECT_FALSE(await(repo->get("ghost")).value());
}

TEST_F(AgentMetadataRepoTest, AvailabilitySnapshotsReplaceAllNineColumns) {
  put(agent("a"));
  AgentAvailabilitySnapshotParams s;
  s.last_check_status = "failed";
  s.last_check_kind = "probe";
  s.last_check_error_code = "E1";
  s.last_check_error_message = "boom";
  s.last_check_guidance = "install it";
  s.last_check_latency_ms = 40;
  s.last_check_at = 100;
  s.last_failure_at = 100;
  auto row = await(repo->update_availability_snapshot("a", s)).value().value();
  EXPECT_EQ(row.last_check_error_message, "boom");
  EXPECT_FALSE(row.last_success_at);

  AgentAvailabilitySnapshotParams ok;
  ok.last_check_status = "ok";
  ok.last_success_at = 200;
  row = await(repo->update_availability_snapshot("a", ok)).value().value();
  EXPECT_EQ(row.last_check_status, "ok");
  EXPECT_EQ(row.last_success_at, 200);
  EXPECT_FALSE(row.last_failure_at || row.last_check_error_message || row.last_check_latency_ms);

  EXPECT_FALSE(await(repo->update_availability_snapshot("ghost", ok)).value());
}

TEST_F(AgentMetadataRepoTest, OverridesEnabledFlagAndDeleteAnswerForUnknownIdsWithoutErrors) {
  put(agent("a"));
  ASSERT_TRUE(await(repo->update_agent_overrides("a", "/opt/claude", R"({"X":"1"})")));
  auto row = await(repo->get("a")).value().value();
  EXPECT_EQ(row.command_override, "/opt/claude");
  EXPECT_EQ(row.env_override, R"({"X":"1"})");
  ASSERT_TRUE(await(repo->update_agent_overrides("a", std::nullopt, std::nullopt)));
  row = await(repo->get("a")).value().value();
  EXPECT_FALSE(row.command_override || row.env_override);
  EXPECT_TRUE(await(repo->update_agent_overrides("ghost", "x", std::nullopt)));

  EXPECT_TRUE(await(repo->set_enabled("a", false)).value());
  EXPECT_TRUE(await(repo->set_enabled("a", false)).value());  // same value still counts
  EXPECT_FALSE(await(repo->get("a")).value()->enabled);
  EXPECT_FALSE(await(repo->set_enabled("ghost", true)).value());

  EXPECT_TRUE(await(repo->remove("a")).value());
  EXPECT_FALSE(await(repo->remove("a")).value());
}

}  // namespace
}  // namespace kalvex::db

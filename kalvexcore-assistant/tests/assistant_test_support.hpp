#pragma once
// Pieces of the assistant tests: agent rows, a scripted agent catalogue, and
// a store over a real, migrated SQLite file with the service built on it.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "db_test_support.hpp"
#include "kalvex-testing/fixtures.hpp"
#include "kalvex-testing/run_coroutine.hpp"
#include "kalvexcore-assistant/service.hpp"
#include "kalvexcore-db/repos/sqlite_assistants.hpp"
#include "kalvexcore-db/repos/sqlite_legacy_assistants.hpp"
#include "kalvexcore-db/repos/sqlite_providers.hpp"

namespace kalvexcore_assistant::testing {

using kalvex::api::AgentManagementRow;
using kalvex::api::AgentManagementStatus;
using kalvex::api::AgentSource;
using kalvex::AgentType;
using kalvex::testkit::run_coroutine;
using kalvex::testkit::TempDir;

// The engine's agent row that every migrated database holds.
inline constexpr std::string_view kEngineAgent = "632f31d2";

inline AgentManagementRow agent(std::string id, AgentType type = AgentType::Acp,
                                AgentSource source = AgentSource::Builtin,
                                AgentManagementStatus status = AgentManagementStatus::Online) {
  AgentManagementRow row;
  row.id = id;
  row.name = "Agent " + id;
  row.agent_type = type;
  row.agent_source = source;
  row.status = status;
  row.enabled = true;
  row.installed = true;
  row.team_capable = true;
  return row;
}

// The agent list a test sets; counts the calls.
class ScriptedAgentCatalog final : public AssistantAgentCatalogPort {
 public:
  std::vector<AgentManagementRow> agents;
  int calls = 0;
  Result<std::vector<AgentManagementRow>> list_management_agents() override {
    ++calls;
    co_return agents;
  }
};

// A migrated database in a scratch data directory and the service over it.
class AssistantStore {
 public:
  TempDir dir;
  kalvex::db::Database db = kalvex::db::testing::open_fresh(dir / "kalvex-backend.db");
  std::shared_ptr<kalvex::db::SqliteAssistantDefinitionRepository> definitions =
      std::make_shared<kalvex::db::SqliteAssistantDefinitionRepository>(db);
  std::shared_ptr<kalvex::db::SqliteAssistantOverlayRepository> overlays =
      std::make_shared<kalvex::db::SqliteAssistantOverlayRepository>(db);
  std::shared_ptr<kalvex::db::SqliteAssistantRepository> legacy =
      std::make_shared<kalvex::db::SqliteAssistantRepository>(db);
  std::shared_ptr<kalvex::db::SqliteAssistantOverrideRepository> overrides =
      std::make_shared<kalvex::db::SqliteAssistantOverrideRepository>(db);
  std::shared_ptr<kalvex::db::SqliteProviderRepository> providers =
      std::make_shared<kalvex::db::SqliteProviderRepository>(db);
  std::shared_ptr<ScriptedAgentCatalog> catalog = std::make_shared<ScriptedAgentCatalog>();

  ~AssistantStore() { db.close_blocking(); }

  std::shared_ptr<AssistantService> service(BuiltinAssistantRegistry registry = {}, bool with_catalog = true) {
    return AssistantService::create(AssistantServiceDeps{
        dir.path(), db, definitions, overlays, std::make_shared<kalvex::db::SqliteAssistantPreferenceRepository>(db),
        legacy, overrides, providers, std::make_shared<const BuiltinAssistantRegistry>(std::move(registry)),
        with_catalog ? catalog : nullptr});
  }

  void sql(std::string_view statement) {
    auto conn = kalvex::db::testing::raw_connection(dir / "kalvex-backend.db");
    kalvex::db::testing::exec(*conn, statement);
  }
  std::vector<std::string> texts(std::string_view query) {
    auto conn = kalvex::db::testing::raw_connection(dir / "kalvex-backend.db");
    return kalvex::db::testing::column_texts(*conn, query);
  }
  std::int64_t number(std::string_view query) {
    auto conn = kalvex::db::testing::raw_connection(dir / "kalvex-backend.db");
    return kalvex::db::testing::scalar(*conn, query);
  }

  // An agent_metadata row (the seeds hold the engine's "632f31d2").
  void add_agent_row(const std::string& id, const std::string& agent_type, const std::string& source,
                     std::optional<std::string> backend = std::nullopt, int sort_order = 1000) {
    sql("INSERT INTO agent_metadata (id, name, backend, agent_type, agent_source, sort_order, created_at, updated_at) "
        "VALUES ('" + id + "', 'Agent " + id + "', " + (backend ? "'" + *backend + "'" : std::string("NULL")) + ", '" +
        agent_type + "', '" + source + "', " + std::to_string(sort_order) + ", 1, 1)");
  }
  void add_provider(bool enabled) {
    kalvex::db::CreateProviderParams p;
    p.platform = "openai";
    p.name = "P";
    p.base_url = "http://127.0.0.1:1";
    p.api_key_encrypted = "x";
    p.models = "[]";
    p.capabilities = "[]";
    p.enabled = enabled;
    auto created = run_coroutine(providers->create(std::move(p)));
    ASSERT_TRUE(created) << created.error().message();
  }
  void add_legacy(const std::string& id, std::optional<std::string> avatar = std::nullopt,
                  std::optional<std::string> prompts = std::nullopt) {
    kalvex::db::CreateAssistantParams p;
    p.id = id;
    p.name = "Legacy " + id;
    p.avatar = std::move(avatar);
    p.prompts = std::move(prompts);
    auto created = run_coroutine(legacy->create(std::move(p)));
    ASSERT_TRUE(created) << created.error().message();
  }
  std::optional<kalvex::db::AssistantDefinitionRow> definition(const std::string& assistant_id) {
    auto row = run_coroutine(definitions->get_by_assistant_id_including_deleted(assistant_id));
    EXPECT_TRUE(row);
    return row ? *row : std::nullopt;
  }
  std::optional<kalvex::db::AssistantOverlayRow> overlay_of(const std::string& assistant_id) {
    auto d = definition(assistant_id);
    if (!d) return std::nullopt;
    auto row = run_coroutine(overlays->get(d->id));
    EXPECT_TRUE(row);
    return row ? *row : std::nullopt;
  }
};

// The names in a folder (none when it cannot be listed).
inline std::set<std::string> files_in(const std::filesystem::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) out.insert(e.path().filename().string());
  return out;
}

// A registry of entries with the given ids, agent "kalvexng", rules in en-US.
inline BuiltinAssistantRegistry registry_of(std::vector<BuiltinAssistant> entries) {
  BuiltinManifest manifest;
  manifest.assistants = std::move(entries);
  return BuiltinAssistantRegistry::from_manifest(std::move(manifest), std::nullopt);
}

inline BuiltinAssistant builtin_entry(std::string id, std::string agent_ref = "kalvexng") {
  BuiltinAssistant b;
  b.id = id;
  b.name = "Builtin " + id;
  b.agent_ref = std::move(agent_ref);
  b.rule_file = "rules/" + id + ".{locale}.md";
  return b;
}

}  // namespace kalvexcore_assistant::testing

// Black-box tests of the assistant storage bootstrap through the built
// server: fresh data directories, restarts, a replaced builtin catalogue and
// legacy rows planted with the sqlite3 program before a start.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "http_request.hpp"
#include "program_support.hpp"

namespace kalvex::app::assistant_server_test {
namespace {

using testing::StoppedServer;
using testing::TempDir;
namespace fs = std::filesystem;

// SQL through the sqlite3 program; the output of the statements comes back.
std::string run_sql(const fs::path& db, const std::string& statements) {
  const fs::path script = db.parent_path().parent_path() / "assistant.sql";
  const fs::path out = db.parent_path().parent_path() / "assistant.out";
  std::ofstream(script) << ".timeout 10000\n" << statements << "\n";
  const std::string cmd = "sqlite3 '" + db.string() + "' < '" + script.string() + "' > '" + out.string() + "' 2>&1";
  const int rc = std::system(cmd.c_str());
  std::string text = testing::read_file(out);
  EXPECT_EQ(rc, 0) << text;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::vector<std::string> rows_of(const fs::path& db, const std::string& query) {
  return testing::lines_of(run_sql(db, query));
}

class AssistantServer : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path data = dir.path() / "data";
  fs::path db = data / "kalvex-backend.db";

  // One start up to serving, then a clean stop.
  StoppedServer boot(std::map<std::string, std::optional<std::string>> env = {}) {
    auto server = testing::start_server({"--data-dir", data.string(), "--local"}, std::move(env));
    const auto port = server->wait_for_port();
    EXPECT_TRUE(port);
    bool serving = false;
    for (int i = 0; port && i < 600 && !serving; ++i) {
      serving = testing::request(*port, "GET", "/health").status == 200;
      if (!serving) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(serving) << server->err();
    auto stopped = testing::stop_server(*server);
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    return stopped;
  }
  std::vector<std::string> log_messages() {
    return testing::log_messages(testing::todays_file(data / "logs", "kalvexcore.log"));
  }
  std::string live_count(const std::string& source) {
    return run_sql(db, "SELECT COUNT(*) FROM assistant_definitions WHERE deleted_at IS NULL AND source = '" + source +
                           "';");
  }
  // Every definition but its updated_at, and every overlay.
  std::vector<std::string> snapshot() {
    auto rows = rows_of(db,
                        "SELECT id, assistant_id, source, name, agent_id, avatar_type, avatar_value, "
                        "recommended_prompts, default_model_mode, default_model_value, created_at, deleted_at "
                        "FROM assistant_definitions ORDER BY id;");
    for (auto& o : rows_of(db, "SELECT * FROM assistant_overlays ORDER BY assistant_definition_id;")) {
      rows.push_back(std::move(o));
    }
    return rows;
  }
  // A replacement catalogue directory holding `manifest`.
  std::string catalogue(const std::string& name, const std::string& manifest) {
    const fs::path path = dir.path() / name;
    fs::create_directories(path);
    std::ofstream(path / "assistants.json") << manifest;
    return path.string();
  }
};

TEST_F(AssistantServer, AFreshDataDirectoryHoldsTheBuiltinsAndTheEnginesGeneratedAssistant) {
  boot();
  const auto ids = rows_of(db, "SELECT id FROM assistant_definitions WHERE deleted_at IS NULL;");
  ASSERT_EQ(ids.size(), 22u);
  const std::regex uuid7("asstdef_[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const auto& id : ids) EXPECT_TRUE(std::regex_match(id, uuid7)) << id;
  EXPECT_EQ(live_count("builtin"), "21");
  EXPECT_EQ(run_sql(db, "SELECT COUNT(*) FROM assistant_definitions WHERE source = 'builtin' AND agent_id = '632f31d2' "
                        "AND rule_resource_type = 'builtin_asset' AND avatar_type = 'builtin_asset';"),
            "21");
  EXPECT_EQ(run_sql(db, "SELECT avatar_value || ' ' || rule_resource_ref FROM assistant_definitions "
                        "WHERE assistant_id = 'word-creator';"),
            "avatars/word-creator.jpg word-creator");
  EXPECT_EQ(run_sql(db, "SELECT d.assistant_id || ' ' || d.source || ' ' || o.sort_order || ' ' || o.enabled "
                        "FROM assistant_overlays o JOIN assistant_definitions d ON d.id = o.assistant_definition_id;"),
            "bare:632f31d2 generated -1 1");
}

TEST_F(AssistantServer, ARestartKeepsEveryRowAndTheUsersModelDefault) {
  boot();
  run_sql(db, "UPDATE assistant_definitions SET default_model_mode = 'fixed', default_model_value = 'prov:model', "
              "updated_at = 1 WHERE assistant_id = 'ppt-creator';");
  const auto before = snapshot();
  boot();
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(run_sql(db, "SELECT COUNT(*) FROM assistant_definitions WHERE source = 'builtin' AND updated_at > 1;"),
            "21");
}

TEST_F(AssistantServer, AReplacedCatalogueSoftDeletesTheBuiltinsAndTheShippedOneRevivesThem) {
  boot();
  run_sql(db, "UPDATE assistant_definitions SET default_model_mode = 'fixed', default_model_value = 'p:m' "
              "WHERE assistant_id = 'word-creator';");
  const auto word_id = run_sql(db, "SELECT id FROM assistant_definitions WHERE assistant_id = 'word-creator';");
  const auto one = catalogue("one", R"({"version": "1.0.0", "assistants": [
      {"id": "solo", "name": "Solo", "agent_ref": "kalvexng", "unknown": [1, 2]}]})");
  boot({{"KALVEX_BUILTIN_ASSISTANTS_PATH", one}});
  EXPECT_EQ(live_count("builtin"), "1");
  EXPECT_EQ(run_sql(db, "SELECT COUNT(*) FROM assistant_definitions WHERE source = 'builtin' AND deleted_at IS NOT NULL;"),
            "21");
  EXPECT_EQ(run_sql(db, "SELECT rule_resource_type || ' ' || avatar_type FROM assistant_definitions "
                        "WHERE assistant_id = 'solo';"),
            "none none");

  boot();
  EXPECT_EQ(live_count("builtin"), "21");
  EXPECT_EQ(run_sql(db, "SELECT id || ' ' || default_model_mode || ' ' || IFNULL(default_model_value, 'NULL') "
                        "FROM assistant_definitions WHERE assistant_id = 'word-creator';"),
            word_id + " auto NULL");
  EXPECT_EQ(run_sql(db, "SELECT COUNT(*) FROM assistant_definitions WHERE assistant_id = 'solo' AND "
                        "deleted_at IS NOT NULL;"),
            "1");
}

TEST_F(AssistantServer, ARetiredManifestKeyLeavesAnEmptyCatalogueAndTheServerStarts) {
  const auto legacy = catalogue("legacy", R"({"assistants": [
      {"id": "old", "name": "Old", "agent_ref": "kalvexng", "skill_file": "skills/old.md"}]})");
  boot({{"KALVEX_BUILTIN_ASSISTANTS_PATH", legacy}});
  EXPECT_EQ(live_count("builtin"), "0");
  bool logged = false;
  for (const auto& m : log_messages()) {
    logged = logged || m.find("builtin assistant legacy field `skill_file` is no longer supported") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

TEST_F(AssistantServer, AnUnknownAgentRefEndsStartUpAfterTheAnnouncement) {
  const auto broken = catalogue("broken", R"({"assistants": [{"id": "x", "name": "X", "agent_ref": "nope-agent"}]})");
  auto server = testing::start_server({"--data-dir", data.string(), "--local"},
                                      {{"KALVEX_BUILTIN_ASSISTANTS_PATH", broken}});
  EXPECT_TRUE(server->wait_for_port());
  EXPECT_EQ(server->wait_exit(std::chrono::seconds(60)), 1);
  const std::string err = server->err();
  EXPECT_NE(err.find("stage=router.assistant.bootstrap"), std::string::npos) << err;
  EXPECT_NE(err.find("failed to bootstrap assistant storage"), std::string::npos) << err;
  bool cause_logged = false;
  for (const auto& r : testing::log_records(testing::todays_file(data / "logs", "kalvexcore.log"))) {
    const auto& fields = r.at("fields");
    cause_logged = cause_logged || (fields.at("message") == "assistant storage bootstrap failed" &&
                                    fields.at("error") == "Bad request: Unknown agent_ref 'nope-agent'");
  }
  EXPECT_TRUE(cause_logged);
}

TEST_F(AssistantServer, LegacyRowsMigrateOnceAProviderExists) {
  boot();
  const fs::path picture = dir.path() / "pictures" / "cat.png";
  fs::create_directories(picture.parent_path());
  std::ofstream(picture) << "png-bytes";
  run_sql(db,
          "INSERT INTO assistants (id, name, avatar, prompts, created_at, updated_at) VALUES "
          "('first', 'First', 'file://" + picture.string() + "', '[ \"hi\" ]', 1, 3), "
          "('second', 'Second', '🦊', NULL, 1, 2), "
          "('../x', 'Escape', 'file://" + picture.string() + "', NULL, 1, 1), "
          "('word-creator', 'Legacy builtin', NULL, NULL, 1, 1);"
          "INSERT INTO assistant_overrides (assistant_id, enabled, sort_order, updated_at) VALUES "
          "('ppt-creator', 1, 77, 1), ('first', 0, 5, 1);");

  // No enabled provider: the rows wait, each with its warning.
  boot();
  EXPECT_EQ(live_count("user"), "0");
  std::size_t skipped = 0;
  for (const auto& m : log_messages()) skipped += m == "skip dirty legacy assistant during startup bootstrap";
  EXPECT_EQ(skipped, 3u);
  // The override of a builtin applies at once (and moves the end of the list).
  EXPECT_EQ(run_sql(db, "SELECT o.sort_order FROM assistant_overlays o JOIN assistant_definitions d "
                        "ON d.id = o.assistant_definition_id WHERE d.assistant_id = 'ppt-creator';"),
            "77");

  run_sql(db, "INSERT INTO providers (id, platform, name, base_url, api_key_encrypted, enabled, created_at, "
              "updated_at) VALUES ('p1', 'openai', 'P', 'http://127.0.0.1:9', 'x', 1, 1, 1);");
  boot();
  EXPECT_EQ(rows_of(db, "SELECT d.assistant_id || ' ' || o.sort_order || ' ' || o.enabled || ' ' || d.avatar_type || "
                        "' ' || d.avatar_value || ' ' || d.recommended_prompts FROM assistant_definitions d JOIN "
                        "assistant_overlays o ON o.assistant_definition_id = d.id WHERE d.source = 'user' "
                        "ORDER BY o.sort_order;"),
            (std::vector<std::string>{"first 1077 1 user_asset first.png [\"hi\"]", "second 2077 1 emoji 🦊 []"}));
  EXPECT_EQ(testing::read_file(data / "assistant-avatars" / "first.png"), "png-bytes");
  // The id that would leave the avatar folder wrote nothing anywhere.
  EXPECT_FALSE(fs::exists(data / "x.png"));
  std::set<std::string> avatars;
  for (const auto& e : fs::directory_iterator(data / "assistant-avatars")) avatars.insert(e.path().filename());
  EXPECT_EQ(avatars, std::set<std::string>{"first.png"});
  EXPECT_EQ(run_sql(db, "SELECT source FROM assistant_definitions WHERE assistant_id = 'word-creator';"), "builtin");
}

}  // namespace
}  // namespace kalvex::app::assistant_server_test

// Black-box tests of the assistant storage bootstrap through the built
// server: fresh data directories, restarts, a replaced builtin catalogue and
// legacy rows planted with the sqlite3 program before a start.
#include <gtest/gtest.h>

#include <csignal>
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
using kalvex::json;
namespace fs = std::filesystem;

std::string run_sql(const fs::path& db, const std::string& statements) { return testing::run_sqlite3(db, statements); }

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

// The assistant routes of a running server (local mode), the four tables
// read with sqlite3 after each step.
class AssistantRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // SIGXFSZ ignored, inherited: a test may lower the server's file-size limit.
    const auto previous = ::signal(SIGXFSZ, SIG_IGN);
    server_ = testing::start_server({"--data-dir", data.string(), "--local"});
    ::signal(SIGXFSZ, previous);
    auto port = server_->wait_for_port();
    ASSERT_TRUE(port);
    port_ = *port;
    for (int i = 0; i < 600 && call("GET", "/api/assistants").status != 200; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  void TearDown() override {
    if (server_) {
      EXPECT_EQ(testing::stop_server(*server_).status, 0);
    }
  }
  testing::Reply call(const std::string& method, const std::string& path,
                      const std::optional<std::string>& body = std::nullopt,
                      const std::string& content_type = "application/json") {
    return testing::request(port_, method, path, body, content_type);
  }
  // The legacy row, the definition, its overlay and its preferences.
  std::vector<std::string> tables(const std::string& id) {
    return rows_of(db, "SELECT 'assistants|' || id || '|' || name FROM assistants WHERE id = '" + id + "';"
                       "SELECT 'definition|' || source || '|' || default_model_mode || '|' || "
                       "IFNULL(default_model_value, '-') || '|' || recommended_prompts || '|' || "
                       "(deleted_at IS NOT NULL) FROM assistant_definitions WHERE assistant_id = '" + id + "';"
                       "SELECT 'overlay|' || o.enabled || '|' || o.sort_order || '|' || IFNULL(o.last_used_at, '-') "
                       "FROM assistant_overlays o JOIN assistant_definitions d ON d.id = o.assistant_definition_id "
                       "WHERE d.assistant_id = '" + id + "';"
                       "SELECT 'preference|' || IFNULL(p.last_model_id, '-') FROM assistant_preferences p "
                       "JOIN assistant_definitions d ON d.id = p.assistant_definition_id WHERE d.assistant_id = '" +
                       id + "';");
  }
  static std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }
  static bool has_header(const testing::Reply& r, const std::string& line) {
    return lower(r.head).find("\r\n" + lower(line) + "\r\n") != std::string::npos ||
           lower(r.head).ends_with("\r\n" + lower(line));
  }

  TempDir dir;
  fs::path data = dir.path() / "data";
  fs::path db = data / "kalvex-backend.db";
  std::unique_ptr<testing::ServerProcess> server_;
  std::uint16_t port_ = 0;
};

TEST_F(AssistantRoutes, AFreshListShowsTheEnginesAssistantThenTheBuiltinsInOrder) {
  const auto listed = call("GET", "/api/assistants");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const json all = listed.data()["data"];
  ASSERT_EQ(all.size(), 22u);
  EXPECT_EQ(all[0]["id"], "bare:632f31d2");
  EXPECT_EQ(all[0]["sort_order"], -1);
  EXPECT_EQ(all[0]["source"], "generated");
  for (std::size_t i = 1; i < all.size(); ++i) {
    EXPECT_EQ(all[i]["source"], "builtin") << all[i]["id"];
    EXPECT_EQ(all[i]["sort_order"], static_cast<int>((i - 1) * 10)) << all[i]["id"];
  }
  EXPECT_EQ(all[1]["id"], "kalvex-assistant");
  EXPECT_EQ(all[2]["id"], "word-creator");
  EXPECT_EQ(all[2]["enabled"], false);

  const auto avatar = call("GET", "/api/assistants/word-creator/avatar");
  EXPECT_EQ(avatar.status, 200);
  EXPECT_TRUE(has_header(avatar, "content-type: image/jpeg")) << avatar.head;
  EXPECT_TRUE(has_header(avatar, "cache-control: no-store")) << avatar.head;
  EXPECT_TRUE(avatar.body.starts_with("\xff\xd8"));
  // The literal segment is the import route, never an assistant id.
  EXPECT_EQ(call("GET", "/api/assistants/import").status, 405);

  // A builtin's agent change keeps it disabled.
  const auto changed = call("PUT", "/api/assistants/word-creator", std::string(R"({"agent_id":"632f31d2"})"));
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.data()["data"]["enabled"], false);
  EXPECT_EQ(call("GET", "/api/assistants").data()["data"][2]["enabled"], false);
}

TEST_F(AssistantRoutes, AUserAssistantFromCreateToDelete) {
  const auto created = call("POST", "/api/assistants",
                            std::string(R"({"id":"a1","name":"Mine","agent_id":"632f31d2","prompts":["p"],)"
                                        R"("defaults":{"model":{"mode":"fixed","value":"m1"}}})"));
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.data()["data"]["sort_order"], 1000);
  EXPECT_EQ(created.data()["data"]["models"], json::array({"m1"}));
  EXPECT_EQ(created.data()["data"]["prompts"], json::array({"p"}));
  EXPECT_EQ(tables("a1"), (std::vector<std::string>{"assistants|a1|Mine", R"(definition|user|fixed|m1|["p"]|0)",
                                                    "overlay|1|1000|-", "preference|m1"}));

  fs::create_directories(data / "assistant-rules");
  std::ofstream(data / "assistant-rules" / "a1.md") << "the rule";
  const auto detail = call("GET", "/api/assistants/a1?locale=fr-FR");
  ASSERT_EQ(detail.status, 200) << detail.body;
  EXPECT_EQ(detail.data()["data"]["defaults"]["model"], json({{"mode", "fixed"}, {"value", "m1"}}));
  EXPECT_EQ(detail.data()["data"]["preferences"], json({{"last_model_id", "m1"}}));
  EXPECT_EQ(detail.data()["data"]["rules"]["content"], "the rule");

  const auto renamed = call("PUT", "/api/assistants/a1", std::string(R"({"name":"Renamed"})"));
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.data()["data"]["models"], json::array({"m1"}));
  EXPECT_EQ(tables("a1"), (std::vector<std::string>{"assistants|a1|Renamed", R"(definition|user|fixed|m1|["p"]|0)",
                                                    "overlay|1|1000|-", "preference|m1"}));

  const auto state = call("PATCH", "/api/assistants/a1/state", std::string(R"({"enabled":false,"last_used_at":42})"));
  ASSERT_EQ(state.status, 200) << state.body;
  EXPECT_EQ(state.data()["data"]["enabled"], false);
  EXPECT_EQ(state.data()["data"]["last_used_at"], 42);
  EXPECT_EQ(tables("a1")[2], "overlay|0|1000|42");

  const fs::path png = dir.path() / "face.PNG";
  const std::string png_bytes("\x89PNG\r\n\x1a\nrest", 12);
  std::ofstream(png, std::ios::binary) << png_bytes;
  const auto pictured = call("PUT", "/api/assistants/a1", json({{"avatar", png.string()}}).dump());
  ASSERT_EQ(pictured.status, 200) << pictured.body;
  const std::string updated_at =
      run_sql(db, "SELECT updated_at FROM assistant_definitions WHERE assistant_id = 'a1';");
  EXPECT_EQ(pictured.data()["data"]["avatar"], "/api/assistants/a1/avatar?v=" + updated_at);
  EXPECT_TRUE(fs::exists(data / "assistant-avatars" / "a1.png"));
  const auto image = call("GET", "/api/assistants/a1/avatar");
  EXPECT_EQ(image.status, 200);
  EXPECT_EQ(image.body, png_bytes);
  EXPECT_TRUE(has_header(image, "content-type: image/png")) << image.head;
  EXPECT_TRUE(has_header(image, "content-security-policy: default-src 'none'; style-src 'unsafe-inline'; sandbox"))
      << image.head;

  const auto removed = call("DELETE", "/api/assistants/a1");
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.body, R"({"success":true})");
  EXPECT_EQ(tables("a1"), (std::vector<std::string>{R"(definition|user|fixed|m1|["p"]|1)"}));
  EXPECT_FALSE(fs::exists(data / "assistant-avatars" / "a1.png"));
  EXPECT_FALSE(fs::exists(data / "assistant-rules" / "a1.md"));
  const auto again = call("DELETE", "/api/assistants/a1");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.data()["error"], "assistant 'a1' not found");
  EXPECT_EQ(call("GET", "/api/assistants/a1").status, 404);

  // An uploaded SVG is served under a policy that keeps its script from running.
  const fs::path svg = dir.path() / "face.svg";
  std::ofstream(svg) << "<svg xmlns='http://www.w3.org/2000/svg'><script>alert(1)</script></svg>";
  ASSERT_EQ(call("POST", "/api/assistants",
                 json({{"id", "s1"}, {"name", "Svg"}, {"agent_id", "632f31d2"}, {"avatar", svg.string()}}).dump())
                .status,
            201);
  const auto drawn = call("GET", "/api/assistants/s1/avatar");
  EXPECT_EQ(drawn.status, 200);
  EXPECT_TRUE(has_header(drawn, "content-type: image/svg+xml")) << drawn.head;
  EXPECT_TRUE(has_header(drawn, "content-security-policy: default-src 'none'; style-src 'unsafe-inline'; sandbox"))
      << drawn.head;
}

// A new avatar that cannot be copied in (the server's file-size limit
// lowered, as a full disk stops the write; a picture past the avatar limit)
// leaves the old avatar file and the row that names it.
TEST_F(AssistantRoutes, AnAvatarThatCannotBeCopiedInLeavesTheOldOne) {
  const fs::path png = dir.path() / "face.png";
  const std::string png_bytes("\x89PNG\r\n\x1a\nold face", 16);
  std::ofstream(png, std::ios::binary) << png_bytes;
  ASSERT_EQ(call("POST", "/api/assistants",
                 json({{"id", "a3"}, {"name", "Pictured"}, {"agent_id", "632f31d2"}, {"avatar", png.string()}}).dump())
                .status,
            201);
  const auto avatar_row = [&] {
    return run_sql(db, "SELECT avatar_type || ' ' || avatar_value FROM assistant_definitions WHERE assistant_id = 'a3';");
  };
  ASSERT_EQ(avatar_row(), "user_asset a3.png");
  const fs::path large = dir.path() / "large.jpg";
  std::ofstream(large, std::ios::binary) << std::string(64 * 1024, 'j');
  const fs::path huge = dir.path() / "huge.webp";
  std::ofstream(huge, std::ios::binary) << std::string(10 * 1024 * 1024 + 1, 'w');

  struct Case {
    const char* what;
    fs::path picture;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {"a write that does not fit", large, 500, "Internal server error."},
      {"a picture past 10 MiB", huge, 400, "is larger than 10 MiB"},
  };
  const testing::FileSizeLimit limit(server_->pid(), 16 * 1024);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = call("PUT", "/api/assistants/a3", json({{"avatar", c.picture.string()}}).dump());
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_NE(r.body.find(c.error), std::string::npos) << r.body;
    EXPECT_EQ(avatar_row(), "user_asset a3.png");
    std::set<std::string> files;
    for (const auto& e : fs::directory_iterator(data / "assistant-avatars")) files.insert(e.path().filename());
    EXPECT_EQ(files, std::set<std::string>{"a3.png"});
    const auto image = call("GET", "/api/assistants/a3/avatar");
    EXPECT_EQ(image.status, 200);
    EXPECT_EQ(image.body, png_bytes);
  }
}

TEST_F(AssistantRoutes, ImportCountsItsRecordsAndRefusalsCarryTheirStatusCodeAndText) {
  const auto imported = call(
      "POST", "/api/assistants/import",
      std::string(R"({"assistants":[{"id":"i1","name":"One","agent_id":"632f31d2"},)"
                  R"({"id":"i2","name":" ","agent_id":"632f31d2"},{"id":"word-creator","name":"W","agent_id":"632f31d2"},)"
                  R"({"id":"i1","name":"Again","agent_id":"632f31d2"}]})"));
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(imported.data()["data"],
            json::parse(R"({"imported":1,"skipped":2,"failed":1,"errors":[{"id":"i2","error":"name is required"}]})"));
  EXPECT_EQ(tables("i1"), (std::vector<std::string>{"assistants|i1|One", "definition|user|auto|-|[]|0",
                                                    "overlay|1|1000|-"}));

  struct Case {
    std::string method, path;
    std::optional<std::string> body;
    std::string content_type;
    int status;
    std::string code, error;
  };
  const std::string no_provider =
      "Cannot create assistant: no providers configured. Add a provider before creating an assistant, or pass an "
      "explicit `agent_id` in the request body.";
  const std::vector<Case> cases = {
      {"DELETE", "/api/assistants/word-creator", {}, "", 403, "FORBIDDEN", "Forbidden."},
      {"DELETE", "/api/assistants/bare:632f31d2", {}, "", 403, "FORBIDDEN", "Forbidden."},
      {"PUT", "/api/assistants/word-creator", R"({"name":"x"})", "application/json", 403, "FORBIDDEN", "Forbidden."},
      {"PUT", "/api/assistants/bare:632f31d2", R"({"name":"x"})", "application/json", 403, "FORBIDDEN", "Forbidden."},
      {"POST", "/api/assistants", R"({"name":"x","agent_id":"632f31d2","defaults":{"model":{"mode":"maybe"}}})",
       "application/json", 400, "BAD_REQUEST", "defaults.model.mode must be 'auto' or 'fixed', got 'maybe'"},
      {"POST", "/api/assistants", R"({"name":"x","agent_id":"zz"})", "application/json", 400, "BAD_REQUEST",
       "Unknown agent_id 'zz'"},
      {"POST", "/api/assistants", R"({"name":"x"})", "application/json", 400, "BAD_REQUEST", no_provider},
      {"POST", "/api/assistants", R"({"id":"word-creator","name":"x","agent_id":"632f31d2"})", "application/json", 400,
       "BAD_REQUEST", "Id conflicts with built-in assistant"},
      {"POST", "/api/assistants", R"({"id":"i1","name":"x","agent_id":"632f31d2"})", "application/json", 409,
       "CONFLICT", "Assistant with id 'i1' already exists"},
      {"PUT", "/api/assistants/i1", R"({"name":"x"})", "text/plain", 415, "UNSUPPORTED_MEDIA_TYPE",
       "Unsupported media type."},
      {"POST", "/api/assistants", std::string(11 * 1024 * 1024, ' '), "application/json", 413, "PAYLOAD_TOO_LARGE",
       "Request body is too large."},
      {"POST", "/api/assistants", R"({"description":"no name"})", "application/json", 400, "BAD_REQUEST",
       "Invalid JSON request body."},
      {"POST", "/api/assistants/import", R"({"items":[]})", "application/json", 400, "BAD_REQUEST",
       "Invalid JSON request body."},
      {"GET", "/api/assistants/nobody", {}, "", 404, "NOT_FOUND", "assistant 'nobody' not found"},
      {"GET", "/api/assistants/nobody/avatar", {}, "", 404, "NOT_FOUND", "avatar 'nobody' not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body.value_or("").substr(0, 80));
    const auto r = call(c.method, c.path, c.body, c.content_type.empty() ? "application/json" : c.content_type);
    ASSERT_EQ(r.status, c.status) << r.body;
    const json answer = r.data();
    EXPECT_EQ(answer["success"], false);
    EXPECT_EQ(answer["code"], c.code);
    EXPECT_EQ(answer["error"], c.error);
  }
  EXPECT_EQ(run_sql(db, "SELECT COUNT(*) FROM assistants;"), "1");
}

}  // namespace
}  // namespace kalvex::app::assistant_server_test

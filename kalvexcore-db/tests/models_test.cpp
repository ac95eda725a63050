// Row models read from a real database: the defaults a minimal insert gets,
// the guarded read of the agent catalog, and the JSON form of a user.
#include <gtest/gtest.h>

#include "db_test_support.hpp"
#include "kalvexcore-db/models.hpp"

namespace kalvex::db {
namespace {

using namespace kalvex::db::testing;

class Models : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    db_ = new Database(open_fresh(*dir_ / "kalvex-backend.db"));
  }
  static void TearDownTestSuite() {
    db_->close_blocking();
    delete db_;
    delete dir_;
  }
  void SetUp() override {
    auto c = db_->acquire_blocking();
    ASSERT_TRUE(c);
    conn_.emplace(std::move(*c));
    exec(**conn_, "BEGIN");
  }
  void TearDown() override {
    exec(**conn_, "ROLLBACK");
    conn_.reset();
  }
  Connection& c() { return **conn_; }
  template <class T>
  T one(std::string_view insert, std::string_view select) {
    exec(c(), insert);
    auto r = c().fetch_optional<T>(select);
    if (!r) throw std::runtime_error(r.error().message());
    if (!*r) throw std::runtime_error("no row");
    return std::move(**r);
  }

  static TempDir* dir_;
  static Database* db_;
  std::optional<PooledConnection> conn_;
};
TempDir* Models::dir_ = nullptr;
Database* Models::db_ = nullptr;

TEST_F(Models, MinimalInsertsReadBackTheSchemaDefaults) {
  auto p = one<Provider>(
      "INSERT INTO providers (id, platform, name, base_url, api_key_encrypted, created_at, updated_at) "
      "VALUES ('p', 'openai', 'P', 'https://x', 'enc', 1, 2)",
      "SELECT * FROM providers");
  EXPECT_EQ(p.models, "[]");
  EXPECT_EQ(p.capabilities, "[]");
  EXPECT_TRUE(p.enabled);
  EXPECT_FALSE(p.is_full_url);
  EXPECT_EQ(p.context_limit, std::nullopt);

  auto s = one<SystemSettings>("INSERT INTO system_settings (id, updated_at) VALUES (1, 5)", "SELECT * FROM system_settings");
  EXPECT_EQ(s, (SystemSettings{1, "en-US", true, false, false, false, 5}));

  auto pref = one<ClientPreference>("INSERT INTO client_preferences VALUES ('keepAwake', 'true', 3)",
                                    "SELECT * FROM client_preferences");
  EXPECT_EQ(pref, (ClientPreference{"keepAwake", "true", 3}));

  exec(c(), "INSERT INTO conversations (id, user_id, name, type, created_at, updated_at) "
            "VALUES ('c', 'system_default_user', 'n', 'acp', 1, 1)");
  auto conv = c().fetch_optional<ConversationRow>("SELECT * FROM conversations");
  ASSERT_TRUE(conv && *conv);
  EXPECT_EQ((*conv)->extra, "{}");
  EXPECT_EQ((*conv)->status, "pending");
  EXPECT_FALSE((*conv)->pinned);

  auto art = one<ConversationArtifactRow>(
      "INSERT INTO conversation_artifacts (id, conversation_id, kind, created_at, updated_at) "
      "VALUES ('a', 'c', 'cron_trigger', 1, 1)",
      "SELECT * FROM conversation_artifacts");
  EXPECT_EQ(art.status, "active");
  EXPECT_EQ(art.payload, "{}");

  auto acp = one<AcpSessionRow>("INSERT INTO acp_session (conversation_id, agent_source, agent_id) VALUES ('c', 'builtin', '')",
                                "SELECT * FROM acp_session");
  EXPECT_EQ(acp.session_status, "idle");
  EXPECT_EQ(acp.session_config, "{}");

  auto agent = one<RemoteAgentRow>("INSERT INTO remote_agents (id, name, protocol, url, auth_type, created_at, updated_at) "
                                   "VALUES ('r', 'R', 'acp', 'ws://x', 'none', 1, 1)",
                                   "SELECT * FROM remote_agents");
  EXPECT_EQ(agent.status, "unknown");
  EXPECT_FALSE(agent.allow_insecure);

  auto mcp = one<McpServerRow>("INSERT INTO mcp_servers (id, name, transport_type, transport_config, created_at, updated_at) "
                               "VALUES ('m', 'M', 'stdio', '{}', 1, 1)",
                               "SELECT * FROM mcp_servers");
  EXPECT_FALSE(mcp.enabled);  // unlike agents and skills
  EXPECT_EQ(mcp.last_test_status, "disconnected");

  auto tok = one<OAuthTokenRow>("INSERT INTO oauth_tokens (server_url, access_token, created_at, updated_at) "
                                "VALUES ('https://m', 'enc', 1, 1)",
                                "SELECT * FROM oauth_tokens");
  EXPECT_EQ(tok.token_type, "bearer");

  auto skill = one<SkillRow>("INSERT INTO skills (id, name, path, created_at, updated_at) VALUES ('s', 'S', '/s', 1, 1)",
                             "SELECT * FROM skills");
  EXPECT_EQ(skill.source, "user");
  EXPECT_TRUE(skill.enabled);

  auto rec = one<SkillImportRecordRow>(
      "INSERT INTO skill_import_records (id, operation_id, source_label, source_name, skill_id, status, line, column, created_at) "
      "VALUES ('i', 'op', 'zip', 'a.zip', 's', 'failed', 3, 14, 1)",
      "SELECT * FROM skill_import_records");
  EXPECT_EQ(rec.line, 3);
  EXPECT_EQ(rec.column, 14);
  EXPECT_FALSE(c().execute("DELETE FROM skills WHERE id = 's'"));  // referenced, no ON DELETE action

  auto def = one<AssistantDefinitionRow>(
      "INSERT INTO assistant_definitions (id, assistant_id, source, owner_type, name, agent_id, rule_resource_type, "
      "default_model_mode, default_permission_mode, default_skills_mode, default_mcps_mode, created_at, updated_at) "
      "VALUES ('d', 'asst', 'user', 'user', 'N', '632f31d2', 'none', 'auto', 'auto', 'auto', 'auto', 1, 1)",
      "SELECT * FROM assistant_definitions");
  EXPECT_EQ(def.name_i18n, "{}");
  EXPECT_EQ(def.avatar_type, "none");
  EXPECT_EQ(def.recommended_prompts, "[]");
  EXPECT_EQ(def.default_thought_level_mode, "auto");
  AssistantDefinitionRow copy = def;
  copy.name = "changed";
  EXPECT_EQ(def.name, "N");

  auto pref_row = one<AssistantPreferenceRow>(
      "INSERT INTO assistant_preferences (assistant_definition_id, created_at, updated_at) VALUES ('d', 1, 1)",
      "SELECT * FROM assistant_preferences");
  EXPECT_EQ(pref_row.last_skill_ids, "[]");
  EXPECT_EQ(pref_row.last_thought_level_value, std::nullopt);

  auto legacy = one<AssistantRow>("INSERT INTO assistants (id, name, created_at, updated_at) VALUES ('a', 'A', 1, 2)",
                                  "SELECT * FROM assistants");
  EXPECT_EQ(legacy.prompts, std::nullopt);

  auto plugin = one<ChannelPluginRow>("INSERT INTO assistant_plugins (id, type, name, config, created_at, updated_at) "
                                      "VALUES ('pl', 'telegram', 'Bot', 'enc', 1, 1)",
                                      "SELECT * FROM assistant_plugins");
  EXPECT_FALSE(plugin.enabled);

  auto imu = one<AssistantUserRow>("INSERT INTO assistant_users (id, platform_user_id, platform_type, authorized_at) "
                                   "VALUES ('u', '42', 'telegram', 1)",
                                   "SELECT * FROM assistant_users");
  EXPECT_EQ(imu.platform_user_id, "42");
  EXPECT_TRUE(c().execute("INSERT INTO assistant_users (id, platform_user_id, platform_type, authorized_at) "
                          "VALUES ('u2', '42', 'lark', 1)"));
  EXPECT_FALSE(c().execute("INSERT INTO assistant_users (id, platform_user_id, platform_type, authorized_at) "
                           "VALUES ('u3', '42', 'telegram', 1)"));

  auto sess = one<AssistantSessionRow>(
      "INSERT INTO assistant_sessions (id, user_id, agent_type, conversation_id, created_at, last_activity) "
      "VALUES ('se', 'u', 'acp', 'c', 1, 2)",
      "SELECT * FROM assistant_sessions");
  EXPECT_EQ(sess.conversation_id, "c");
  exec(c(), "DELETE FROM conversations WHERE id = 'c'");
  EXPECT_EQ(column_texts(c(), "SELECT IFNULL(conversation_id, 'NULL') FROM assistant_sessions"),
            std::vector<std::string>{"NULL"});
  exec(c(), "DELETE FROM assistant_users WHERE id = 'u'");
  EXPECT_EQ(scalar(c(), "SELECT COUNT(*) FROM assistant_sessions"), 0);

  auto code = one<PairingCodeRow>("INSERT INTO assistant_pairing_codes (code, platform_user_id, platform_type, requested_at, "
                                  "expires_at) VALUES ('123456', '42', 'telegram', 1, 2)",
                                  "SELECT * FROM assistant_pairing_codes");
  EXPECT_EQ(code.status, "pending");

  auto team = one<TeamRow>("INSERT INTO teams (id, name, created_at, updated_at) VALUES ('t', 'T', 1, 1)",
                           "SELECT * FROM teams");
  EXPECT_EQ(team.user_id, "system_default_user");
  EXPECT_EQ(team.workspace, "");
  EXPECT_EQ(team.workspace_mode, "shared");
  EXPECT_EQ(team.agents, "[]");
  EXPECT_EQ(team.agents_version, "1.0.0");

  auto mail = one<MailboxMessageRow>("INSERT INTO mailbox (id, team_id, to_agent_id, from_agent_id, type, content, created_at) "
                                     "VALUES ('mb', 't', 'a', 'b', 'message', 'hi', 1)",
                                     "SELECT * FROM mailbox");
  EXPECT_FALSE(mail.read);

  auto task = one<TeamTaskRow>("INSERT INTO team_tasks (id, team_id, subject, created_at, updated_at) VALUES ('k', 't', 's', 1, 1)",
                               "SELECT * FROM team_tasks");
  EXPECT_EQ(task.status, "pending");
  EXPECT_EQ(task.blocked_by, "[]");
  EXPECT_EQ(task.blocks, "[]");

  auto job = one<CronJobRow>("INSERT INTO cron_jobs (id, name, schedule_kind, schedule_value, payload_message, conversation_id, "
                             "created_by, created_at, updated_at) VALUES ('j', 'J', 'cron', '0 * * * *', 'go', 'c', 'agent', 1, 1)",
                             "SELECT * FROM cron_jobs");
  EXPECT_TRUE(job.enabled);
  EXPECT_EQ(job.execution_mode, "existing");
  EXPECT_EQ(job.run_count, 0);
  EXPECT_EQ(job.retry_count, 0);
  EXPECT_EQ(job.max_retries, 3);
  EXPECT_FALSE(job.queue_enabled);
}

TEST_F(Models, StoredValuesOutsideTheModelFailTheRead) {
  struct Case {
    const char* what;
    const char* setup;
    std::function<std::expected<void, DbError>(Connection&)> read;
  };
  auto read_as = [](const char* sql) {
    return [sql](Connection& c) -> std::expected<void, DbError> {
      auto r = c.fetch_all<ConversationRow>(sql);
      if (!r) return std::unexpected(r.error());
      return {};
    };
  };
  const Case cases[] = {
      {"REAL created_at",
       "INSERT INTO conversations (id, user_id, name, type, created_at, updated_at) VALUES ('c1', 'system_default_user', 'n', 'acp', 1.5, 1)",
       read_as("SELECT * FROM conversations")},
      {"blob in a text column",
       "INSERT INTO conversations (id, user_id, name, type, created_at, updated_at) VALUES ('c2', 'system_default_user', X'41', 'acp', 1, 1)",
       read_as("SELECT * FROM conversations WHERE id = 'c2'")},
      {"sort order beyond 32 bits",
       "INSERT INTO assistant_overrides (assistant_id, sort_order, updated_at) VALUES ('o', 2147483648, 1)",
       [](Connection& c) -> std::expected<void, DbError> {
         auto r = c.fetch_all<AssistantOverrideRow>("SELECT * FROM assistant_overrides");
         if (!r) return std::unexpected(r.error());
         return {};
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    exec(c(), tc.setup);
    auto r = tc.read(c());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), DbError::Kind::Query);
  }
}

TEST_F(Models, DamagedCatalogueBytesAreClearedAndLoggedButNeverFailTheRead) {
  exec(c(), "UPDATE agent_metadata SET available_commands = CAST(X'FFFE' AS TEXT), "
            "config_options = CAST(X'C0' AS TEXT), auth_methods = CAST(X'80' AS TEXT), "
            "available_models = '', updated_at = 5 WHERE id = 'fb1083a5'");
  LogCapture logs;
  auto rows = list_all_agent_metadata(c());
  ASSERT_TRUE(rows) << rows.error();
  const auto& nanobot = rows->back();
  ASSERT_EQ(nanobot.id, "fb1083a5");
  EXPECT_EQ(nanobot.available_commands, std::nullopt);
  EXPECT_EQ(nanobot.config_options, std::nullopt);
  EXPECT_EQ(nanobot.auth_methods, std::nullopt);
  EXPECT_EQ(nanobot.available_models, "");  // empty text is text, not absent
  EXPECT_EQ(nanobot.updated_at, 5);         // the value read, not the repair time
  std::vector<std::string> fields;
  for (const auto& l : logs.lines()) {
    if (l.message == "Clearing invalid UTF-8 from rebuildable agent metadata cache field") {
      EXPECT_EQ(l.target, "kalvexcore_db::repository::sqlite_agent_metadata");
      EXPECT_EQ(l.fields.at("row_id"), "fb1083a5");
      EXPECT_EQ(l.fields.at("action"), "clear_invalid_utf8");
      fields.push_back(l.fields.at("field").get<std::string>());
    }
  }
  EXPECT_EQ(fields, (std::vector<std::string>{"auth_methods", "config_options", "available_commands"}));
  EXPECT_EQ(column_texts(c(), "SELECT IFNULL(auth_methods, 'NULL') || IFNULL(config_options, 'NULL') || "
                              "IFNULL(available_commands, 'NULL') || (updated_at > 5) FROM agent_metadata WHERE id = 'fb1083a5'"),
            std::vector<std::string>{"NULLNULLNULL1"});

  // Damage outside the catalogue columns fails the whole list.
  exec(c(), "UPDATE agent_metadata SET name = CAST(X'FF' AS TEXT) WHERE id = 'f9f61666'");
  auto broken = list_all_agent_metadata(c());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), DbError::Kind::Query);
  EXPECT_NE(broken.error().message().find("\"name\""), std::string::npos);
}

TEST(UserJson, WritesEveryKeyInFieldOrderWithNulls) {
  User u{"u1", "ann", std::nullopt, "h", std::nullopt, std::nullopt, 1, 2, std::nullopt};
  EXPECT_EQ(to_json_text(u),
            R"({"id":"u1","username":"ann","email":null,"password_hash":"h","avatar_path":null,"jwt_secret":null,)"
            R"("created_at":1,"updated_at":2,"last_login":null})");
  u.email = "a\"b@x";
  u.last_login = 1700000000000;
  EXPECT_EQ(to_json_text(u),
            R"({"id":"u1","username":"ann","email":"a\"b@x","password_hash":"h","avatar_path":null,"jwt_secret":null,)"
            R"("created_at":1,"updated_at":2,"last_login":1700000000000})");
}

}  // namespace
}  // namespace kalvex::db

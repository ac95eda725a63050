// A freshly created database: exact schema, ledger, seed rows, and what the
// constraints do. The expected schema below is written out independently of
// the migration texts.
#include <gtest/gtest.h>

#include "db_test_support.hpp"
#include "kalvexcore-db/models.hpp"
#include "schema_dump.hpp"

namespace kalvex::db {
namespace {

using namespace kalvex::db::testing;

ColumnInfo col(const char* name, const char* type, bool notnull = false, const char* dflt = nullptr, int pk = 0) {
  return ColumnInfo{name, type, notnull, dflt ? std::optional<std::string>(dflt) : std::nullopt, pk};
}
ColumnInfo pk_text(const char* name, bool notnull = true) { return col(name, "TEXT", notnull, nullptr, 1); }
ColumnInfo text(const char* name) { return col(name, "TEXT"); }
ColumnInfo text_nn(const char* name, const char* dflt = nullptr) { return col(name, "TEXT", true, dflt); }
ColumnInfo integer(const char* name) { return col(name, "INTEGER"); }
ColumnInfo int_nn(const char* name, const char* dflt = nullptr) { return col(name, "INTEGER", true, dflt); }
ForeignKeyInfo fk(const char* from, const char* table, const char* to, const char* on_delete) {
  return ForeignKeyInfo{from, table, to, on_delete};
}
std::string modes(const char* column) { return std::string(column) + " IN ('auto', 'fixed')"; }

SchemaInfo expected_schema() {
  SchemaInfo s;
  auto& t = s.tables;
  t["_tarvo_migrations"] = TableInfo{
      {col("version", "BIGINT", false, nullptr, 1), col("description", "TEXT", true),
       col("installed_on", "TIMESTAMP", true, "CURRENT_TIMESTAMP"), col("success", "BOOLEAN", true),
       col("checksum", "BLOB", true), col("execution_time", "BIGINT", true)},
      {}, {}, {}};
  t["users"] = TableInfo{{pk_text("id"), text_nn("username"), text("email"), text_nn("password_hash"),
                          text("avatar_path"), text("jwt_secret"), int_nn("created_at"), int_nn("updated_at"),
                          integer("last_login")},
                         {}, {}, {"username", "email"}};
  t["system_settings"] = TableInfo{
      {col("id", "INTEGER", false, nullptr, 1), text_nn("language", "'en-US'"), int_nn("notification_enabled", "1"),
       int_nn("cron_notification_enabled", "0"), int_nn("command_queue_enabled", "0"),
       int_nn("save_upload_to_workspace", "0"), int_nn("updated_at")},
      {}, {"id = 1"}, {}};
  t["client_preferences"] = TableInfo{{pk_text("key"), text_nn("value"), int_nn("updated_at")}, {}, {}, {}};
  t["providers"] = TableInfo{
      {pk_text("id"), text_nn("platform"), text_nn("name"), text_nn("base_url"), text_nn("api_key_encrypted"),
       text_nn("models", "'[]'"), int_nn("enabled", "1"), text_nn("capabilities", "'[]'"), integer("context_limit"),
       text("model_protocols"), text("model_enabled"), text("model_health"), text("bedrock_config"),
       int_nn("created_at"), int_nn("updated_at"), int_nn("is_full_url", "0")},
      {}, {}, {}};
  t["conversations"] = TableInfo{
      {pk_text("id"), text_nn("user_id"), text_nn("name"), text_nn("type"), text_nn("extra", "'{}'"), text("model"),
       text_nn("status", "'pending'"), text("source"), text("channel_chat_id"), int_nn("pinned", "0"),
       integer("pinned_at"), int_nn("created_at"), int_nn("updated_at")},
      {fk("user_id", "users", "id", "CASCADE")},
      {"status IN ('pending', 'running', 'finished')"},
      {}};
  t["messages"] = TableInfo{
      {pk_text("id"), text_nn("conversation_id"), text("msg_id"), text_nn("type"), text_nn("content", "'{}'"),
       text("position"), text("status"), int_nn("hidden", "0"), int_nn("created_at")},
      {fk("conversation_id", "conversations", "id", "CASCADE")},
      {"position IN ('left', 'right', 'center', 'pop')", "status IN ('finish', 'pending', 'error', 'work')"},
      {}};
  t["conversation_artifacts"] = TableInfo{
      {pk_text("id"), text_nn("conversation_id"), text("cron_job_id"), text_nn("kind"), text_nn("status", "'active'"),
       text_nn("payload", "'{}'"), int_nn("created_at"), int_nn("updated_at")},
      {fk("conversation_id", "conversations", "id", "CASCADE")},
      {"kind IN ('cron_trigger', 'skill_suggest')", "status IN ('active', 'pending', 'dismissed', 'saved')"},
      {}};
  t["acp_session"] = TableInfo{
      {pk_text("conversation_id", false), text_nn("agent_source"), text_nn("agent_id"), text("session_id"),
       text_nn("session_status", "'idle'"), text_nn("session_config", "'{}'"), integer("last_active_at"),
       integer("suspended_at")},
      {}, {}, {}};
  t["conversation_assistant_snapshots"] = TableInfo{
      {pk_text("conversation_id", false), text_nn("assistant_definition_id"), text_nn("assistant_id"),
       text_nn("assistant_source"), text_nn("agent_id"), text_nn("rules_content", "''"), text_nn("default_model_mode"),
       text("resolved_model_id"), text_nn("default_permission_mode"), text("resolved_permission_value"),
       text_nn("default_skills_mode"), text_nn("resolved_skill_ids", "'[]'"),
       text_nn("resolved_disabled_builtin_skill_ids", "'[]'"), text_nn("default_mcps_mode"),
       text_nn("resolved_mcp_ids", "'[]'"), int_nn("created_at"), int_nn("updated_at"),
       text_nn("default_thought_level_mode", "'auto'"), text("resolved_thought_level_value")},
      {fk("conversation_id", "conversations", "id", "CASCADE"),
       fk("assistant_definition_id", "assistant_definitions", "id", "CASCADE")},
      {modes("default_model_mode"), modes("default_permission_mode"), modes("default_skills_mode"),
       modes("default_mcps_mode"), modes("default_thought_level_mode")},
      {}};
  t["agent_metadata"] = TableInfo{
      {pk_text("id"), text("icon"), text_nn("name"), text("name_i18n"), text("description"), text("description_i18n"),
       text("backend"), text_nn("agent_type"), text_nn("agent_source"), text("agent_source_info"),
       int_nn("enabled", "1"), text("command"), text("args"), text("env"), text("native_skills_dirs"),
       text("behavior_policy"), text("yolo_id"), text("agent_capabilities"), text("auth_methods"),
       text("config_options"), text("available_modes"), text("available_models"), text("available_commands"),
       text("model_selection"), int_nn("sort_order", "1000"), int_nn("created_at"), int_nn("updated_at"),
       text("last_check_status"), text("last_check_kind"), text("last_check_error_code"),
       text("last_check_error_message"), text("last_check_guidance"), integer("last_check_latency_ms"),
       integer("last_check_at"), integer("last_success_at"), integer("last_failure_at"), text("command_override"),
       text("env_override"), text("internal_key")},
      {}, {}, {}};
  t["remote_agents"] = TableInfo{
      {pk_text("id"), text_nn("name"), text_nn("protocol"), text_nn("url"), text_nn("auth_type"), text("auth_token"),
       int_nn("allow_insecure", "0"), text("avatar"), text("description"), text("device_id"),
       text("device_public_key"), text("device_private_key"), text("device_token"), text_nn("status", "'unknown'"),
       integer("last_connected_at"), int_nn("created_at"), int_nn("updated_at")},
      {}, {}, {}};
  t["mcp_servers"] = TableInfo{
      {pk_text("id"), text_nn("name"), text("description"), int_nn("enabled", "0"), text_nn("transport_type"),
       text_nn("transport_config"), text("tools"), text_nn("last_test_status", "'disconnected'"),
       integer("last_connected"), text("original_json"), int_nn("builtin", "0"), int_nn("created_at"),
       int_nn("updated_at"), integer("deleted_at")},
      {}, {}, {"name"}};
  t["oauth_tokens"] = TableInfo{
      {pk_text("server_url"), text_nn("access_token"), text("refresh_token"), text_nn("token_type", "'bearer'"),
       integer("expires_at"), int_nn("created_at"), int_nn("updated_at")},
      {}, {}, {}};
  t["skills"] = TableInfo{
      {pk_text("id"), text_nn("name"), text("description"), text_nn("path"), text_nn("source", "'user'"),
       int_nn("enabled", "1"), integer("deleted_at"), int_nn("created_at"), int_nn("updated_at")},
      {}, {"source IN ('user', 'builtin', 'extension', 'cron')"}, {"name"}};
  t["skill_import_records"] = TableInfo{
      {pk_text("id"), text_nn("operation_id"), text_nn("source_label"), text("source_path"), text_nn("source_name"),
       text("skill_id"), text("skill_name"), text_nn("status"), text("error_code"), text("error_path"),
       integer("actual_bytes"), integer("limit_bytes"), integer("line"), integer("column"), int_nn("created_at")},
      {fk("skill_id", "skills", "id", "NO ACTION")},
      {"status IN ('imported', 'failed', 'overwritten')"},
      {}};
  t["assistant_definitions"] = TableInfo{
      {pk_text("id", false), text_nn("assistant_id"), text_nn("source"), text_nn("owner_type"), text("source_ref"),
       text_nn("name"), text_nn("name_i18n", "'{}'"), text("description"), text_nn("description_i18n", "'{}'"),
       text_nn("avatar_type", "'none'"), text("avatar_value"), text_nn("agent_id"), text_nn("rule_resource_type"),
       text("rule_resource_ref"), text_nn("recommended_prompts", "'[]'"),
       text_nn("recommended_prompts_i18n", "'{}'"), text_nn("default_model_mode"), text("default_model_value"),
       text_nn("default_permission_mode"), text("default_permission_value"), text_nn("default_skills_mode"),
       text_nn("default_skill_ids", "'[]'"), text_nn("custom_skill_names", "'[]'"),
       text_nn("default_disabled_builtin_skill_ids", "'[]'"), text_nn("default_mcps_mode"),
       text_nn("default_mcp_ids", "'[]'"), int_nn("created_at"), int_nn("updated_at"), integer("deleted_at"),
       text_nn("default_thought_level_mode", "'auto'"), text("default_thought_level_value")},
      {},
      {"source IN ('builtin', 'user', 'generated')", "owner_type IN ('system', 'user')",
       "avatar_type IN ('none', 'emoji', 'builtin_asset', 'user_asset')",
       "rule_resource_type IN ('none', 'builtin_asset', 'user_file', 'inline', 'extension')",
       modes("default_model_mode"), modes("default_permission_mode"), modes("default_skills_mode"),
       modes("default_mcps_mode"), modes("default_thought_level_mode")},
      {}};
  t["assistant_overlays"] = TableInfo{
      {pk_text("assistant_definition_id", false), int_nn("enabled", "1"), int_nn("sort_order", "0"),
       text("agent_id_override"), integer("last_used_at"), int_nn("created_at"), int_nn("updated_at")},
      {fk("assistant_definition_id", "assistant_definitions", "id", "CASCADE")},
      {},
      {}};
  t["assistant_preferences"] = TableInfo{
      {pk_text("assistant_definition_id", false), text("last_model_id"), text("last_permission_value"),
       text_nn("last_skill_ids", "'[]'"), text_nn("last_disabled_builtin_skill_ids", "'[]'"),
       text_nn("last_mcp_ids", "'[]'"), int_nn("created_at"), int_nn("updated_at"), text("last_thought_level_value")},
      {fk("assistant_definition_id", "assistant_definitions", "id", "CASCADE")},
      {},
      {}};
  t["assistants"] = TableInfo{
      {pk_text("id", false), text_nn("name"), text("description"), text("avatar"), text("enabled_skills"),
       text("custom_skill_names"), text("disabled_builtin_skills"), text("prompts"), text("models"), text("name_i18n"),
       text("description_i18n"), text("prompts_i18n"), int_nn("created_at"), int_nn("updated_at")},
      {}, {}, {}};
  t["assistant_overrides"] = TableInfo{
      {pk_text("assistant_id", false), int_nn("enabled", "1"), int_nn("sort_order", "0"), integer("last_used_at"),
       int_nn("updated_at")},
      {}, {}, {}};
  t["assistant_plugins"] = TableInfo{
      {pk_text("id"), text_nn("type"), text_nn("name"), int_nn("enabled", "0"), text_nn("config"), text("status"),
       integer("last_connected"), int_nn("created_at"), int_nn("updated_at")},
      {}, {}, {}};
  t["assistant_users"] = TableInfo{
      {pk_text("id"), text_nn("platform_user_id"), text_nn("platform_type"), text("display_name"),
       int_nn("authorized_at"), integer("last_active"), text("session_id")},
      {}, {}, {"platform_user_id, platform_type"}};
  t["assistant_sessions"] = TableInfo{
      {pk_text("id"), text_nn("user_id"), text_nn("agent_type"), text("conversation_id"), text("workspace"),
       text("chat_id"), int_nn("created_at"), int_nn("last_activity")},
      {fk("user_id", "assistant_users", "id", "CASCADE"), fk("conversation_id", "conversations", "id", "SET NULL")},
      {},
      {}};
  t["assistant_pairing_codes"] = TableInfo{
      {pk_text("code"), text_nn("platform_user_id"), text_nn("platform_type"), text("display_name"),
       int_nn("requested_at"), int_nn("expires_at"), text_nn("status", "'pending'")},
      {}, {"status IN ('pending', 'approved', 'rejected', 'expired')"}, {}};
  t["channel_inbound_updates"] = TableInfo{
      {col("platform", "TEXT", true, nullptr, 1), col("update_key", "TEXT", true, nullptr, 2), text_nn("message"),
       int_nn("received_at"), integer("handled_at"), int_nn("hand_ons", "0"), text("bot"),
       text_nn("state", "'received'"), text("message_id"), text("conversation_id"), int_nn("open_roads", "0"),
       text("road_by"), integer("not_before"), text("shown_id")},
      {}, {}, {}};
  t["teams"] = TableInfo{
      {pk_text("id"), text_nn("user_id", "'system_default_user'"), text_nn("name"), text_nn("workspace", "''"),
       text_nn("workspace_mode", "'shared'"), text_nn("agents", "'[]'"), text("lead_agent_id"), text("session_mode"),
       text_nn("agents_version", "'1.0.0'"), int_nn("created_at"), int_nn("updated_at")},
      {}, {}, {}};
  t["mailbox"] = TableInfo{
      {pk_text("id"), text_nn("team_id"), text_nn("to_agent_id"), text_nn("from_agent_id"), text_nn("type"),
       text_nn("content"), text("summary"), text("files"), int_nn("read", "0"), int_nn("created_at")},
      {}, {"type IN ('message', 'idle_notification', 'shutdown_request')"}, {}};
  t["team_tasks"] = TableInfo{
      {pk_text("id"), text_nn("team_id"), text_nn("subject"), text("description"), text_nn("status", "'pending'"),
       text("owner"), text_nn("blocked_by", "'[]'"), text_nn("blocks", "'[]'"), text("metadata"), int_nn("created_at"),
       int_nn("updated_at")},
      {}, {"status IN ('pending', 'in_progress', 'completed', 'deleted')"}, {}};
  t["cron_jobs"] = TableInfo{
      {pk_text("id"), text_nn("name"), int_nn("enabled", "1"), text_nn("schedule_kind"), text_nn("schedule_value"),
       text("schedule_tz"), text("schedule_description"), text_nn("payload_message"),
       text_nn("execution_mode", "'existing'"), text("agent_config"), text_nn("conversation_id"),
       text("conversation_title"), text_nn("created_by"), text("skill_content"), text("description"),
       int_nn("created_at"), int_nn("updated_at"), integer("next_run_at"), integer("last_run_at"),
       text("last_status"), text("last_error"), int_nn("run_count", "0"), int_nn("retry_count", "0"),
       int_nn("max_retries", "3"), int_nn("queue_enabled", "0")},
      {},
      {"schedule_kind IN ('at', 'every', 'cron')", "execution_mode IN ('existing', 'new_conversation')",
       "created_by IN ('user', 'agent')", "last_status IN ('ok', 'error', 'skipped', 'missed')"},
      {}};
  t["cron_job_runs"] = TableInfo{
      {pk_text("id"), text_nn("job_id"), int_nn("scheduled_at"), text_nn("status"), text("owner_id"),
       integer("lease_until"), text("conversation_id"), text("error"), integer("started_at"), integer("finished_at"),
       int_nn("created_at"), int_nn("updated_at")},
      {fk("job_id", "cron_jobs", "id", "CASCADE")},
      {"status IN ('running', 'retrying', 'ok', 'error', 'skipped')"},
      {"job_id, scheduled_at"}};

  auto& i = s.indexes;
  auto index = [&](const char* name, const char* table, const char* on, const char* where = "", bool unique = false) {
    i[name] = IndexInfo{table, unique, on, where};
  };
  index("idx_users_username", "users", "username");
  index("idx_users_email", "users", "email");
  index("idx_providers_platform", "providers", "platform");
  index("idx_conversations_user_id", "conversations", "user_id");
  index("idx_conversations_updated_at", "conversations", "updated_at");
  index("idx_conversations_type", "conversations", "type");
  index("idx_conversations_user_updated", "conversations", "user_id, updated_at DESC");
  index("idx_conversations_source", "conversations", "source");
  index("idx_conversations_source_updated", "conversations", "source, updated_at DESC");
  index("idx_conversations_source_chat", "conversations", "source, channel_chat_id, updated_at DESC");
  index("idx_conversations_cron_job_id", "conversations", "json_extract(extra, '$.cronJobId')");
  index("idx_messages_conversation_id", "messages", "conversation_id");
  index("idx_messages_created_at", "messages", "created_at");
  index("idx_messages_type", "messages", "type");
  index("idx_messages_msg_id", "messages", "msg_id");
  index("idx_messages_conv_created", "messages", "conversation_id, created_at");
  index("idx_messages_conv_created_desc", "messages", "conversation_id, created_at DESC");
  index("idx_messages_type_created", "messages", "type, created_at DESC");
  index("idx_conversation_artifacts_conversation_id", "conversation_artifacts", "conversation_id");
  index("idx_conversation_artifacts_created_at", "conversation_artifacts", "created_at");
  index("idx_conversation_artifacts_conversation_created", "conversation_artifacts", "conversation_id, created_at");
  index("idx_conversation_artifacts_cron_job", "conversation_artifacts", "cron_job_id");
  index("idx_conversation_artifacts_kind_status", "conversation_artifacts", "kind, status");
  index("idx_acp_session_status", "acp_session", "session_status");
  index("idx_acp_session_suspended", "acp_session", "session_status, suspended_at", "session_status = 'suspended'");
  index("idx_acp_session_agent_id", "acp_session", "agent_id");
  index("idx_conversation_assistant_snapshots_assistant_definition_id", "conversation_assistant_snapshots",
        "assistant_definition_id");
  index("idx_conversation_assistant_snapshots_agent_id", "conversation_assistant_snapshots", "agent_id");
  index("idx_agent_metadata_backend", "agent_metadata", "backend");
  index("idx_agent_metadata_agent_type", "agent_metadata", "agent_type");
  index("idx_agent_metadata_sort_order", "agent_metadata", "sort_order");
  index("idx_agent_metadata_internal_key", "agent_metadata", "internal_key", "", true);
  index("idx_remote_agents_status", "remote_agents", "status");
  index("idx_mcp_servers_name", "mcp_servers", "name");
  index("idx_mcp_servers_enabled", "mcp_servers", "enabled");
  index("idx_mcp_servers_deleted_at", "mcp_servers", "deleted_at");
  index("idx_skills_deleted_at", "skills", "deleted_at");
  index("idx_skills_source", "skills", "source");
  index("idx_skills_updated_at", "skills", "updated_at DESC");
  index("idx_skill_import_records_operation_id", "skill_import_records", "operation_id");
  index("idx_skill_import_records_created_at", "skill_import_records", "created_at DESC");
  index("idx_skill_import_records_status", "skill_import_records", "status");
  index("idx_skill_import_records_skill_id", "skill_import_records", "skill_id");
  index("idx_assistant_definitions_source_ref", "assistant_definitions", "source, source_ref", "source_ref IS NOT NULL",
        true);
  index("idx_assistant_definitions_source", "assistant_definitions", "source");
  index("idx_assistant_definitions_agent_id", "assistant_definitions", "agent_id");
  index("idx_assistant_definitions_assistant_id", "assistant_definitions", "assistant_id", "", true);
  index("idx_assistant_overlays_enabled", "assistant_overlays", "enabled");
  index("idx_assistant_overlays_sort_order", "assistant_overlays", "sort_order");
  index("idx_assistant_overlays_agent_id_override", "assistant_overlays", "agent_id_override",
        "agent_id_override IS NOT NULL");
  index("idx_assistants_updated_at", "assistants", "updated_at DESC");
  index("idx_assistant_sessions_user_id", "assistant_sessions", "user_id");
  index("idx_assistant_sessions_user_chat", "assistant_sessions", "user_id, chat_id");
  index("idx_pairing_codes_status", "assistant_pairing_codes", "status");
  index("idx_pairing_codes_user", "assistant_pairing_codes", "platform_user_id, platform_type, status");
  index("idx_channel_inbound_updates_handled", "channel_inbound_updates", "handled_at");
  index("idx_teams_user_id", "teams", "user_id");
  index("idx_teams_updated_at", "teams", "updated_at");
  index("idx_mailbox_team_to_read", "mailbox", "team_id, to_agent_id, read");
  index("idx_mailbox_team_id", "mailbox", "team_id");
  index("idx_team_tasks_team_id", "team_tasks", "team_id");
  index("idx_cron_jobs_conversation", "cron_jobs", "conversation_id");
  index("idx_cron_jobs_next_run", "cron_jobs", "next_run_at", "enabled = 1");
  index("idx_cron_job_runs_active", "cron_job_runs", "job_id, lease_until", "status IN ('running', 'retrying')");
  return s;
}

class FreshDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "data" / std::string(kDatabaseFileName);
    db_ = open_fresh(path_);
  }
  void TearDown() override {
    if (!db_.is_closed()) db_.close_blocking();
  }
  TempDir dir_;
  std::filesystem::path path_;
  Database db_;
};

TEST_F(FreshDatabase, HasExactlyTheSpecifiedSchema) {
  const SchemaInfo expected = expected_schema();
  auto conn = db_.acquire_blocking();
  ASSERT_TRUE(conn);
  const SchemaInfo actual = dump_schema(**conn);

  std::vector<std::string> expected_tables, actual_tables;
  for (const auto& [name, _] : expected.tables) expected_tables.push_back(name);
  for (const auto& [name, _] : actual.tables) actual_tables.push_back(name);
  ASSERT_EQ(actual_tables, expected_tables);
  EXPECT_EQ(expected_tables.size(), 31u);  // 30 tables and the ledger

  for (const auto& [name, want] : expected.tables) {
    SCOPED_TRACE(name);
    const TableInfo& got = actual.tables.at(name);
    ASSERT_EQ(got.columns.size(), want.columns.size());
    for (std::size_t c = 0; c < want.columns.size(); ++c) {
      SCOPED_TRACE(want.columns[c].name);
      EXPECT_EQ(got.columns[c].name, want.columns[c].name);
      EXPECT_EQ(got.columns[c].type, want.columns[c].type);
      EXPECT_EQ(got.columns[c].notnull, want.columns[c].notnull);
      EXPECT_EQ(got.columns[c].dflt, want.columns[c].dflt);
      EXPECT_EQ(got.columns[c].pk, want.columns[c].pk);
    }
    EXPECT_EQ(got.foreign_keys, want.foreign_keys);
    EXPECT_EQ(got.checks, want.checks);
    EXPECT_EQ(got.unique_constraints, want.unique_constraints);
  }
  for (const auto& [name, want] : expected.indexes) {
    SCOPED_TRACE(name);
    auto it = actual.indexes.find(name);
    ASSERT_NE(it, actual.indexes.end());
    EXPECT_EQ(it->second.table, want.table);
    EXPECT_EQ(it->second.unique, want.unique);
    EXPECT_EQ(it->second.on, want.on);
    EXPECT_EQ(it->second.where, want.where);
  }
  for (const auto& [name, _] : actual.indexes) EXPECT_TRUE(expected.indexes.contains(name)) << "unexpected index " << name;
}

TEST_F(FreshDatabase, LedgerRecordsAll26MigrationsWithTheirDescriptionsAndChecksums) {
  static const char* const kDescriptions[] = {
      "initial schema",
      "legacy data normalize",
      "agent acp capabilities",
      "update bun agent package versions",
      "fix real timestamps",
      "provider is full url",
      "mcp soft delete",
      "builtin acp agents use npx",
      "builtin managed acp tools",
      "hermes yolo id null",
      "add openclaw acp agent",
      "assistant data unification",
      "agent connection snapshot",
      "skill management",
      "kalvexng mode catalog",
      "clear internal evor cli command override",
      "drop conversation assistant identity snapshot",
      "reset builtin assistant enabled",
      "assistant thought level defaults",
      "update codex acp package scope",
      "codex agent full access yolo id",
      "cron execution dedup",
      "add pi builtin acp agent",
      "drop unused assistant definition fields",
      "sync and add acp registry agents",
      "add agent metadata internal key",
      "channel inbound updates",
      "channel inbound hand ons",
      "channel inbound states",
      "channel inbound roads",
  };
  auto conn = db_.acquire_blocking();
  ASSERT_TRUE(conn);
  struct Ledger {
    std::int64_t version;
    std::string description;
    bool success;
    std::vector<std::uint8_t> checksum;
    std::int64_t execution_time;
    static std::expected<Ledger, DbError> from_row(const Row& row) {
      RowReader r(row);
      Ledger l{r.i64("version"), r.text("description"), r.flag("success"), r.opt_blob("checksum").value_or(std::vector<std::uint8_t>{}),
               r.i64("execution_time")};
      return r.finish(std::move(l));
    }
  };
  auto rows = (*conn)->fetch_all<Ledger>("SELECT * FROM _tarvo_migrations ORDER BY version");
  ASSERT_TRUE(rows) << rows.error();
  const auto set = embedded_migrations();
  ASSERT_EQ(rows->size(), set.size());
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const auto& row = (*rows)[i];
    EXPECT_EQ(row.version, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(row.description, kDescriptions[i]);
    EXPECT_TRUE(row.success);
    EXPECT_EQ(row.checksum, std::vector<std::uint8_t>(set[i].checksum.begin(), set[i].checksum.end()));
    EXPECT_GT(row.execution_time, 0) << "version " << row.version;
  }
}

TEST_F(FreshDatabase, HoldsOnlyTheSeedRows) {
  auto conn = db_.acquire_blocking();
  ASSERT_TRUE(conn);
  auto agents = list_all_agent_metadata(**conn);
  ASSERT_TRUE(agents) << agents.error();
  ASSERT_EQ(agents->size(), 3u);
  // Ordered by sort_order: the internal engine first.
  const auto& engine = (*agents)[0];
  EXPECT_EQ(engine.id, "632f31d2");
  EXPECT_EQ(engine.name, "Vantorel 机器人");
  EXPECT_EQ(engine.icon, "/api/assets/logos/brand/vantorel-robot.svg");
  EXPECT_EQ(engine.agent_type, "kalvexng");
  EXPECT_EQ(engine.agent_source, "internal");
  EXPECT_EQ(engine.backend, std::nullopt);
  EXPECT_EQ(engine.agent_source_info, "{}");
  EXPECT_EQ(engine.command, std::nullopt);
  EXPECT_EQ(engine.args, "[]");
  EXPECT_EQ(engine.env, "[]");
  EXPECT_EQ(engine.native_skills_dirs, "[\".kalvexng/skills\"]");
  EXPECT_EQ(engine.behavior_policy, "{\"supports_team\":true}");
  EXPECT_EQ(engine.yolo_id, "yolo");
  EXPECT_EQ(engine.sort_order, 100);
  EXPECT_EQ(engine.internal_key, "kalvex");
  EXPECT_TRUE(engine.enabled);
  EXPECT_EQ(engine.available_modes,
            R"({"current_mode_id":"default","available_modes":[{"id":"default","name":"Default"},{"id":"auto_edit","name":"Auto Edit"},{"id":"yolo","name":"YOLO"}]})");
  EXPECT_EQ(engine.config_options,
            R"({"config_options":[{"id":"mode","name":"Mode","category":"mode","type":"select","current_value":"default","options":[{"value":"default","name":"Default"},{"value":"auto_edit","name":"Auto Edit"},{"value":"yolo","name":"YOLO"}]}]})");
  EXPECT_EQ(engine.agent_capabilities, std::nullopt);

  const auto& openclaw = (*agents)[1];
  EXPECT_EQ(openclaw.id, "f9f61666");
  EXPECT_EQ(openclaw.name, "OpenClaw");
  EXPECT_EQ(openclaw.agent_type, "openclaw-gateway");
  EXPECT_EQ(openclaw.agent_source, "builtin");
  EXPECT_EQ(openclaw.agent_source_info, R"({"binary_name":"openclaw"})");
  EXPECT_EQ(openclaw.command, "openclaw");
  EXPECT_EQ(openclaw.args, "[]");
  EXPECT_EQ(openclaw.behavior_policy, "{}");
  EXPECT_EQ(openclaw.sort_order, 3900);
  EXPECT_EQ(openclaw.internal_key, "openclaw");
  EXPECT_EQ(openclaw.available_modes, std::nullopt);

  const auto& nanobot = (*agents)[2];
  EXPECT_EQ(nanobot.id, "fb1083a5");
  EXPECT_EQ(nanobot.name, "Nanobot");
  EXPECT_EQ(nanobot.icon, "/api/assets/logos/tools/nanobot.svg");
  EXPECT_EQ(nanobot.agent_type, "nanobot");
  EXPECT_EQ(nanobot.command, "nanobot");
  EXPECT_EQ(nanobot.args, "[\"--experimental-acp\"]");
  EXPECT_EQ(nanobot.sort_order, 3990);
  EXPECT_EQ(nanobot.internal_key, "nanobot");

  for (const auto& a : *agents) {
    SCOPED_TRACE(a.id);
    EXPECT_EQ(a.name_i18n, std::nullopt);
    EXPECT_EQ(a.description, std::nullopt);
    EXPECT_GT(a.created_at, 1600000000000);  // milliseconds, as integers
    if (a.id != "632f31d2") {
      EXPECT_EQ(a.created_at, a.updated_at);
    }
  }

  auto users = (*conn)->fetch_all<User>("SELECT * FROM users");
  ASSERT_TRUE(users);
  ASSERT_EQ(users->size(), 1u);
  EXPECT_EQ((*users)[0].id, "system_default_user");
  EXPECT_EQ((*users)[0].username, "admin");
  EXPECT_EQ((*users)[0].password_hash, "");
  EXPECT_EQ((*users)[0].created_at, (*users)[0].updated_at);

  for (const auto& table : column_texts(**conn, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT IN "
                                                "('agent_metadata', 'users', '_tarvo_migrations')")) {
    EXPECT_EQ(scalar(**conn, "SELECT COUNT(*) FROM \"" + table + "\""), 0) << table;
  }
}

TEST_F(FreshDatabase, SecondOpenChangesNothing) {
  auto conn = db_.acquire_blocking();
  const auto before_users = column_texts(**conn, "SELECT id || '|' || username || '|' || created_at FROM users");
  const auto before_ledger = column_texts(**conn, "SELECT version || '|' || execution_time FROM _tarvo_migrations");
  const auto before_schema = dump_schema(**conn);
  conn->release();
  db_.close_blocking();

  LogCapture logs;
  MigrationRunReport report;
  auto again = init_database_staged_with_options_blocking(path_, false, &report);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(report.applied.empty());
  auto c2 = again->acquire_blocking();
  EXPECT_EQ(column_texts(**c2, "SELECT id || '|' || username || '|' || created_at FROM users"), before_users);
  EXPECT_EQ(column_texts(**c2, "SELECT version || '|' || execution_time FROM _tarvo_migrations"), before_ledger);
  EXPECT_EQ(dump_schema(**c2), before_schema);
  c2->release();
  again->close_blocking();
  for (const auto& m : logs.messages(kalvex::log::Level::info)) {
    EXPECT_EQ(m.find("mcp_servers"), std::string::npos) << m;
    EXPECT_EQ(m.find("legacy handoff"), std::string::npos) << m;
  }
  EXPECT_TRUE(std::filesystem::exists(migrate_lock_path(path_)));
}

TEST_F(FreshDatabase, SqliteCommandLineToolFindsTheFileIntact) {
  db_.close_blocking();
  const std::string cmd = "sqlite3 '" + path_.string() + "' 'PRAGMA integrity_check; PRAGMA foreign_key_check;' 2>&1";
  EXPECT_EQ(command_output(cmd), "ok\n");
  const std::string tables = "sqlite3 '" + path_.string() + "' \"SELECT COUNT(*) FROM sqlite_master WHERE type='table'\"";
  EXPECT_EQ(command_output(tables), "31\n");
}

// What the constraints of the schema do, checked through real statements.
TEST_F(FreshDatabase, ConstraintsRefuseWhatTheSchemaForbids) {
  auto conn = db_.acquire_blocking();
  Connection& c = **conn;
  struct Case {
    const char* what;
    const char* sql;
    bool accepted;
  };
  const Case cases[] = {
      {"settings row 1", "INSERT INTO system_settings (id, updated_at) VALUES (1, 0)", true},
      {"second settings row", "INSERT INTO system_settings (id, updated_at) VALUES (2, 0)", false},
      {"user without e-mail", "INSERT INTO users (id, username, password_hash, created_at, updated_at) VALUES ('u1', 'a', '', 0, 0)", true},
      {"another user without e-mail", "INSERT INTO users (id, username, password_hash, created_at, updated_at) VALUES ('u2', 'b', '', 0, 0)", true},
      {"duplicate user name", "INSERT INTO users (id, username, password_hash, created_at, updated_at) VALUES ('u3', 'a', '', 0, 0)", false},
      {"conversation", "INSERT INTO conversations (id, user_id, name, type, created_at, updated_at) VALUES ('c1', 'u1', 'n', 'acp', 0, 0)", true},
      {"conversation of unknown user", "INSERT INTO conversations (id, user_id, name, type, created_at, updated_at) VALUES ('c2', 'nobody', 'n', 'acp', 0, 0)", false},
      {"conversation status", "INSERT INTO conversations (id, user_id, name, type, status, created_at, updated_at) VALUES ('c3', 'u1', 'n', 'acp', 'done', 0, 0)", false},
      {"message without position", "INSERT INTO messages (id, conversation_id, type, created_at) VALUES ('m1', 'c1', 'text', 0)", true},
      {"message position top", "INSERT INTO messages (id, conversation_id, type, position, created_at) VALUES ('m2', 'c1', 'text', 'top', 0)", false},
      {"artifact kind note", "INSERT INTO conversation_artifacts (id, conversation_id, kind, created_at, updated_at) VALUES ('a1', 'c1', 'note', 0, 0)", false},
      {"skill source hub", "INSERT INTO skills (id, name, path, source, created_at, updated_at) VALUES ('s1', 'x', '/p', 'hub', 0, 0)", false},
      {"agent internal key", "INSERT INTO agent_metadata (id, name, agent_type, agent_source, internal_key, created_at, updated_at) VALUES ('x1', 'X', 'acp', 'custom', 'kalvex', 0, 0)", false},
      {"definition source system", "INSERT INTO assistant_definitions (id, assistant_id, source, owner_type, name, agent_id, rule_resource_type, default_model_mode, default_permission_mode, default_skills_mode, default_mcps_mode, created_at, updated_at) VALUES ('d1', 'a', 'system', 'user', 'n', 'x', 'none', 'auto', 'auto', 'auto', 'auto', 0, 0)", false},
      {"definition mode manual", "INSERT INTO assistant_definitions (id, assistant_id, source, owner_type, name, agent_id, rule_resource_type, default_model_mode, default_permission_mode, default_skills_mode, default_mcps_mode, created_at, updated_at) VALUES ('d2', 'a', 'user', 'user', 'n', 'x', 'none', 'manual', 'auto', 'auto', 'auto', 0, 0)", false},
      {"pairing status used", "INSERT INTO assistant_pairing_codes (code, platform_user_id, platform_type, requested_at, expires_at, status) VALUES ('1', 'p', 'telegram', 0, 0, 'used')", false},
      {"mailbox type broadcast", "INSERT INTO mailbox (id, team_id, to_agent_id, from_agent_id, type, content, created_at) VALUES ('x', 't', 'a', 'b', 'broadcast', '', 0)", false},
      {"task status blocked", "INSERT INTO team_tasks (id, team_id, subject, status, created_at, updated_at) VALUES ('x', 't', 's', 'blocked', 0, 0)", false},
      {"job kind daily", "INSERT INTO cron_jobs (id, name, schedule_kind, schedule_value, payload_message, conversation_id, created_by, created_at, updated_at) VALUES ('j0', 'n', 'daily', '1', 'p', 'c', 'user', 0, 0)", false},
      {"job created by system", "INSERT INTO cron_jobs (id, name, schedule_kind, schedule_value, payload_message, conversation_id, created_by, created_at, updated_at) VALUES ('j0', 'n', 'at', '1', 'p', 'c', 'system', 0, 0)", false},
      {"job", "INSERT INTO cron_jobs (id, name, schedule_kind, schedule_value, payload_message, conversation_id, created_by, created_at, updated_at) VALUES ('j1', 'n', 'at', '1', 'p', 'c', 'user', 0, 0)", true},
      {"run", "INSERT INTO cron_job_runs (id, job_id, scheduled_at, status, created_at, updated_at) VALUES ('r1', 'j1', 5, 'running', 0, 0)", true},
      {"second run of one occurrence", "INSERT INTO cron_job_runs (id, job_id, scheduled_at, status, created_at, updated_at) VALUES ('r2', 'j1', 5, 'running', 0, 0)", false},
  };
  for (const auto& tc : cases) {
    auto r = c.execute(tc.sql);
    EXPECT_EQ(r.has_value(), tc.accepted) << tc.what << (r ? "" : ": " + r.error().message());
  }
  // Deleting a job removes its runs; deleting a user removes its conversations and their messages.
  ASSERT_TRUE(c.execute("DELETE FROM cron_jobs WHERE id = 'j1'"));
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM cron_job_runs"), 0);
  ASSERT_TRUE(c.execute("DELETE FROM users WHERE id = 'u1'"));
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM conversations"), 0);
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM messages"), 0);
}

}  // namespace
}  // namespace kalvex::db

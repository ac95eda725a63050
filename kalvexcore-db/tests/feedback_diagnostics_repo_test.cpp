// The feedback diagnostics report against real SQLite files: the dispatch
// (each kind once, request order, the first failure ends the report), every
// profile in its modes, visibility of conversations, the caps of its lists,
// the one-day window and the reads that fail a report.
#include <gtest/gtest.h>

#include <string>

#include "kalvexcore-db/repos/sqlite_feedback_diagnostics.hpp"
#include "store_fixture.hpp"

// Requests name only the ids a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kalvex::db {
namespace {

using testing::StoreTest;
using P = FeedbackDiagnosticsProfile;

constexpr const char* kUser = "system_default_user";

json Doc(std::string_view text) { return json::parse(text); }

class FeedbackDiagnosticsRepo : public StoreTest {
 protected:
  FeedbackDiagnosticsRepo() : repo_(std::make_shared<SqliteFeedbackDiagnosticsRepository>(db_)) {
    // Start from empty catalogues: the migrations seed agents and assistants.
    sql("DELETE FROM agent_metadata; DELETE FROM assistant_definitions; DELETE FROM mcp_servers;"
        "DELETE FROM client_preferences; DELETE FROM system_settings;"
        "INSERT INTO users(id, username, password_hash, created_at, updated_at) VALUES('u2', 'other', 'x', 1, 1);");
  }

  std::expected<FeedbackDiagnosticsReport, DbError> report(std::vector<P> profiles,
                                                           FeedbackDiagnosticsRequest base = {}) {
    base.user_id = base.user_id.empty() ? kUser : base.user_id;
    base.profiles = std::move(profiles);
    return await(repo_->collect_feedback_diagnostics(std::move(base)));
  }
  // The one profile of a report that asks for it alone.
  FeedbackDiagnosticsProfileResult profile(P kind, FeedbackDiagnosticsRequest base = {}) {
    auto r = report({kind}, std::move(base));
    if (!r) throw std::runtime_error(r.error().message());
    EXPECT_EQ(r->profiles.size(), 1u);
    EXPECT_TRUE(r->profiles.front().warnings.empty());
    return std::move(r->profiles.front());
  }

  void conversation(const std::string& id, std::int64_t updated_at, const std::string& extra = "{}",
                    const std::string& user = kUser, const std::string& model = "NULL") {
    sql("INSERT INTO conversations(id, user_id, name, type, extra, model, status, created_at, updated_at) VALUES('" +
        id + "', '" + user + "', 'title " + id + "', 'acp', '" + extra + "', " + model + ", 'finished', 10, " +
        std::to_string(updated_at) + ");");
  }
  void message(const std::string& id, const std::string& conv, const std::string& type, const std::string& content,
               const std::string& status, std::int64_t created_at, int hidden = 0) {
    sql("INSERT INTO messages(id, conversation_id, msg_id, type, content, position, status, hidden, created_at) "
        "VALUES('" +
        id + "', '" + conv + "', NULL, '" + type + "', '" + content + "', 'left', " + status + ", " +
        std::to_string(hidden) + ", " + std::to_string(created_at) + ");");
  }
  void team(const std::string& id, const std::string& user = kUser, const std::string& agents = "[]") {
    sql("INSERT INTO teams(id, user_id, name, agents, created_at, updated_at) VALUES('" + id + "', '" + user +
        "', 'team " + id + "', '" + agents + "', 1, 2);");
  }

  std::shared_ptr<SqliteFeedbackDiagnosticsRepository> repo_;
};

TEST_F(FeedbackDiagnosticsRepo, DispatchCollectsEachKindOnceInRequestOrder) {
  auto empty = report({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->schema_version, "feedback-diagnostics/v1");
  EXPECT_TRUE(empty->profiles.empty());

  auto r = report({P::AgentTeam, P::ConversationSession, P::AgentTeam, P::McpTools, P::ModelAuth});
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> names;
  for (const auto& p : r->profiles) {
    names.push_back(p.name);
    EXPECT_EQ(p.mode, "summary");
    EXPECT_TRUE(p.warnings.empty());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"agent-team", "conversation-session", "mcp-tools", "model-auth"}));
}

TEST_F(FeedbackDiagnosticsRepo, TheFirstFailingProfileEndsTheReport) {
  conversation("c1", 100);
  // An error code stored as a JSON number cannot be read as text.
  message("m1", "c1", "tips", R"({"error":{"code":42}})", "'error'", 5);
  auto r = report({P::McpTools, P::GlobalSummary, P::ClientUiSettings});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DbError::Kind::Query);
  EXPECT_NE(r.error().message().find("Database query failed: "), std::string::npos);
  EXPECT_NE(r.error().detail().find("code"), std::string::npos) << r.error().detail();
  // The same report without the failing profile succeeds.
  EXPECT_TRUE(report({P::McpTools, P::ClientUiSettings}));
}

TEST_F(FeedbackDiagnosticsRepo, SessionSummaryGroupsVisibleConversations) {
  team("t1");
  team("t9", "u2");
  conversation("a", 100);
  conversation("b", 300, R"({"teamId":"t1"})");
  conversation("hidden-team", 400, R"({"team_id":"t9"})");
  conversation("other-user", 500, "{}", "u2");
  sql("UPDATE conversations SET status = 'running' WHERE id = 'b'");
  const auto p = profile(P::ConversationSession, {.agent_id = "ignored"});
  EXPECT_EQ(p.mode, "summary");
  EXPECT_EQ(p.data, Doc(R"({"conversations":[
      {"type":"acp","status":"running","count":1,"last_updated_at":300},
      {"type":"acp","status":"finished","count":1,"last_updated_at":100}]})"));
  EXPECT_EQ(profile(P::ConversationSession, {.conversation_id = "other-user"}).data, Doc(R"({"conversation":null})"));
  EXPECT_EQ(profile(P::ConversationSession, {.conversation_id = "other-user"}).mode, "not_found");
}

TEST_F(FeedbackDiagnosticsRepo, SessionDetailDescribesTheConversationAndItsSections) {
  conversation("c1", 1000, R"({"agentId":"claude","agent_id":"other","team_id":"gone"})", kUser,
               R"('{"providerId":"p1","model_id":"m1"}')");
  // A team reference that names no team leaves c1 out of its own recent list.
  sql("UPDATE conversations SET extra = '{\"agentId\":\"claude\"}' WHERE id = 'c1'");
  conversation("near", 1000 - 86'400'000);
  conversation("far", 1000 - 86'400'001);
  message("m1", "c1", "text", R"({"text":"héllo","attachments":[1,2],"images":{}})", "'finish'", 10);
  message("m2", "c1", "tips", R"({"error":{"code":"E1","ownership":"user","retryable":false},"retryable":true,
      "resolution":{"kind":"k","targetId":"t"},"feedbackRecommended":true,
      "_meta":{"terminal_exit":{"exit_code":2}}})",
          "'finish'", 20, 1);
  message("m3", "c1", "text", "abcd", "'error'", 20);
  message("m4", "c1", "text", "{}", "NULL", 30);
  sql("INSERT INTO acp_session(conversation_id, agent_source, agent_id, session_id, session_status, session_config, "
      "last_active_at) VALUES('c1', 'builtin', 'claude', '', 'active', "
      "'{\"runtime\":{\"current_mode_id\":\"plan\",\"config_selections\":{\"model\":\"opus\",\"apiKey\":\"k\"}}}', 7)");
  sql("INSERT INTO agent_metadata(id, name, agent_type, agent_source, command, env, available_modes, config_options, "
      "created_at, updated_at, last_check_status) VALUES('claude', 'Claude', 'acp', 'builtin', 'npx x', '', "
      "'[1,2,3]', '{}', 1, 2, 'ok')");

  const auto p = profile(P::ConversationSession, {.conversation_id = "c1"});
  ASSERT_EQ(p.mode, "detail");
  EXPECT_EQ(p.data["conversation"], Doc(R"({"id":"c1","type":"acp","status":"finished","source":null,"pinned":false,
      "title":"title c1","name_length":8,"extra_bytes":20,"model_provider_id":"p1","model_id":"m1",
      "extra_agent_id":"claude","extra_team_id":null,"created_at":10,"updated_at":1000})"));

  const json& m = p.data["messages"];
  EXPECT_EQ(m["total_count"], 4);
  EXPECT_EQ(m["by_type"], Doc(R"({"text":3,"tips":1})"));
  EXPECT_EQ(m["by_status"], Doc(R"({"error":1,"finish":2})"));
  EXPECT_EQ(m["hidden"], Doc(R"({"false":3,"true":1})"));
  ASSERT_EQ(m["recent_messages"].size(), 4u);
  EXPECT_EQ(m["recent_messages"][0]["id"], "m4");
  EXPECT_EQ(m["recent_messages"][1]["id"], "m3");  // ties on created_at: larger id first
  EXPECT_EQ(m["recent_messages"][3], Doc(R"({"id":"m1","msg_id":null,"type":"text","position":"left","status":"finish",
      "hidden":false,"created_at":10,"content_bytes":48,"text_length":5,"attachment_count":2,"image_count":0,
      "tool_call_count":0})"));
  EXPECT_EQ(m["recent_errors"], Doc(R"([
      {"id":"m3","type":"text","status":"error","position":"left","created_at":20,"content_bytes":4,"code":null,
       "ownership":null,"retryable":null,"resolution_kind":null,"resolution_target_id":null,
       "feedback_recommended":null},
      {"id":"m2","type":"tips","status":"finish","position":"left","created_at":20,"content_bytes":201,"code":"E1",
       "ownership":"user","retryable":false,"resolution_kind":"k","resolution_target_id":"t",
       "feedback_recommended":true}])"))
      << m["recent_errors"].dump();
  ASSERT_EQ(m["recent_error_details"].size(), 2u);
  EXPECT_EQ(m["recent_error_details"][0]["content"], "abcd");
  EXPECT_EQ(m["recent_error_details"][0]["failure_summary"], nullptr);
  EXPECT_EQ(m["recent_error_details"][1]["hidden"], true);
  EXPECT_EQ(m["recent_error_details"][1]["content"]["error"]["code"], "E1");
  EXPECT_EQ(m["failure_summaries"], Doc(R"([{"kind":"tool","tool_name":null,"exit_code":2,"error_code":"E1",
      "stderr_class":null,"terminal_id":null,"cwd_present":false}])"));

  const json& recent = p.data["recent_conversations"];
  EXPECT_EQ(recent["window_ms"], 86400000);
  EXPECT_EQ(recent["limit"], 20);
  EXPECT_EQ(recent["anchor_updated_at"], 1000);
  ASSERT_EQ(recent["items"].size(), 2u);
  EXPECT_EQ(recent["items"][0]["id"], "c1");
  EXPECT_EQ(recent["items"][0]["is_anchor"], true);
  EXPECT_EQ(recent["items"][0]["message_count"], 4);
  EXPECT_EQ(recent["items"][0]["error_message_count"], 2);
  EXPECT_EQ(recent["items"][0]["latest_error_code"], "E1");
  EXPECT_EQ(recent["items"][1]["id"], "near");
  EXPECT_EQ(recent["items"][1]["is_anchor"], false);

  EXPECT_EQ(p.data["acp_session"], Doc(R"({"conversation_id":"c1","agent_source":"builtin","agent_id":"claude",
      "has_session_id":true,"session_status":"active","session_config_bytes":88,"last_active_at":7,
      "suspended_at":null,"current_mode_id":"plan","current_model_id":null,"config_selection_keys":["model"],
      "config_selections":{"model":"opus"},"mode_selection":null,"model_selection":"opus"})"));
  EXPECT_EQ(p.data["agent_metadata"], Doc(R"({"id":"claude","name":"Claude","backend":null,"agent_type":"acp",
      "agent_source":"builtin","enabled":true,"sort_order":1000,"command_bytes":5,"args_bytes":null,"env_bytes":0,
      "available_mode_count":3,"available_model_count":0,"available_command_count":0,"config_option_count":0,
      "last_check_status":"ok","last_check_kind":null,"last_check_error_code":null,"last_check_latency_ms":null,
      "last_check_at":null,"last_success_at":null,"last_failure_at":null})"));
  EXPECT_EQ(p.data["assistant_snapshot"], nullptr);

  // The request's agent wins over the conversation's; an unknown one gives null.
  EXPECT_EQ(profile(P::ConversationSession, {.conversation_id = "c1", .agent_id = "nope"}).data["agent_metadata"],
            nullptr);
}

TEST_F(FeedbackDiagnosticsRepo, RecentConversationsPutTheAnchorFirstAndCapAtTwenty) {
  for (int i = 0; i < 25; ++i) conversation("r" + std::to_string(100 + i), 5000 + i);
  conversation("anchor", 4000);
  const auto items =
      profile(P::ConversationSession, {.conversation_id = "anchor"}).data["recent_conversations"]["items"];
  ASSERT_EQ(items.size(), 20u);
  EXPECT_EQ(items[0]["id"], "anchor");
  EXPECT_EQ(items[1]["id"], "r124");
  EXPECT_EQ(items[19]["id"], "r106");
}

TEST_F(FeedbackDiagnosticsRepo, AssistantSnapshotsAndDeletedDefinitions) {
  sql("INSERT INTO assistant_definitions (id, assistant_id, source, owner_type, name, agent_id, rule_resource_type, "
      "default_model_mode, default_permission_mode, default_skills_mode, default_mcps_mode, created_at, updated_at, "
      "deleted_at) VALUES ('d1', 'a1', 'user', 'user', 'n', 'x', 'none', 'auto', 'auto', 'auto', 'auto', 0, 0, 9)");
  conversation("c1", 100);
  sql("INSERT INTO conversation_assistant_snapshots(conversation_id, assistant_definition_id, assistant_id, "
      "assistant_source, agent_id, default_model_mode, default_permission_mode, default_skills_mode, "
      "default_mcps_mode, resolved_skill_ids, created_at, updated_at) VALUES('c1', 'd1', 'a1', 'user', 'claude', "
      "'fixed', 'auto', 'auto', 'auto', '[\"s1\",\"s2\"]', 3, 4)");
  const auto p = profile(P::ConversationSession, {.conversation_id = "c1"});
  ASSERT_EQ(p.mode, "detail");
  EXPECT_EQ(p.data["assistant_snapshot"], Doc(R"({"assistant_definition_id":"d1","assistant_id":"a1",
      "assistant_source":"user","agent_id":"claude","default_model_mode":"fixed","resolved_model_id":null,
      "default_permission_mode":"auto","resolved_permission_value":null,"default_thought_level_mode":"auto",
      "resolved_thought_level_value":null,"default_skills_mode":"auto","resolved_skill_count":2,
      "resolved_disabled_builtin_skill_count":0,"default_mcps_mode":"auto","resolved_mcp_count":0,
      "rules_content_bytes":0,"created_at":3,"updated_at":4})"));
  // Its definition is deleted: found by the lookup, missing from every list.
  EXPECT_EQ(p.data["recent_conversations"]["items"], json::array());
  EXPECT_EQ(profile(P::GlobalSummary).data["conversation_count"], 0);
}

TEST_F(FeedbackDiagnosticsRepo, GlobalSummaryCountsListsAndCaps) {
  team("t1", kUser, R"([{"a":1},{"b":2},{"c":3}])");
  team("t2");
  sql("UPDATE teams SET name = 'Équipe' WHERE id = 't1'");
  for (int i = 0; i < 25; ++i) {
    const std::string id = "tc" + std::to_string(100 + i);
    conversation(id, 2000 + i, R"({"teamId":"t1"})");
    message("tm" + std::to_string(i), id, "text", R"({"text":"x"})", "'finish'", 1);
  }
  conversation("d1", 3000, R"({"agent_id":"a"})");
  for (int i = 0; i < 25; ++i)
    message("e" + std::to_string(100 + i), "d1", "tips", R"({"error":{"code":"C)" + std::to_string(i) + R"("}})",
            "'error'", 100 + i);
  message("plain", "d1", "text", R"({"text":"secret words","images":[]})", "'finish'", 1);
  message("nostatus", "d1", "text", "{}", "NULL", 1);
  sql("INSERT INTO mcp_servers(id, name, enabled, transport_type, transport_config, created_at, updated_at, "
      "deleted_at) VALUES('s1', 'one', 0, 'stdio', '{}', 1, 1, NULL), ('s2', 'two', 1, 'stdio', '{}', 1, 1, 5)");
  sql("INSERT INTO providers(id, platform, name, base_url, api_key_encrypted, created_at, updated_at) "
      "VALUES('p1', 'openai', 'P', 'https://k:v@api.x.io:1/v1', ' \n', 1, 1)");

  const auto p = profile(P::GlobalSummary);
  EXPECT_EQ(p.mode, "summary");
  const json& d = p.data;
  EXPECT_EQ(d["conversation_count"], 26);
  EXPECT_EQ(d["message_count"], 52);
  EXPECT_EQ(d["provider_count"], 1);
  EXPECT_EQ(d["agent_count"], 0);
  EXPECT_EQ(d["active_mcp_count"], 1);
  EXPECT_EQ(d["conversation_status_counts"], Doc(R"([{"type":"acp","status":"finished","count":26,
      "last_updated_at":3000}])"));
  EXPECT_EQ(d["recent_errors"]["limit"], 20);
  ASSERT_EQ(d["recent_errors"]["items"].size(), 20u);
  EXPECT_EQ(d["recent_errors"]["items"][0]["id"], "e124");
  EXPECT_EQ(d["recent_errors"]["items"][0]["conversation_id"], "d1");
  EXPECT_EQ(d["recent_errors"]["items"][0]["failure_summary"]["error_code"], "C24");
  EXPECT_EQ(d["agent_health"], Doc(R"({"limit":20,"items":[]})"));
  EXPECT_EQ(d["provider_health"]["items"][0], Doc(R"({"id":"p1","platform":"openai","name":"P",
      "base_url_host":"api.x.io","api_key_configured":false,"enabled":true,"model_count":0,"disabled_model_count":0,
      "unhealthy_model_count":0,"capability_count":0,"context_limit":null,"is_full_url":false,"created_at":1,
      "updated_at":1})"));

  const json& recent = d["recent_conversations"];
  ASSERT_EQ(recent["direct"]["items"].size(), 1u);
  const json& direct = recent["direct"]["items"][0];
  EXPECT_EQ(direct["agent_id"], "a");
  EXPECT_EQ(direct["message_count"], 27);
  EXPECT_EQ(direct["error_message_count"], 25);
  EXPECT_EQ(direct["latest_error_code"], "C24");
  EXPECT_EQ(direct["recent_errors"].size(), 10u);
  // The message without a status is in neither sample list.
  ASSERT_EQ(direct["recent_messages"].size(), 1u);
  EXPECT_EQ(direct["recent_messages"][0]["content"], Doc(R"({"images":[],"text":{"chars":12,"redacted":true}})"));
  ASSERT_EQ(recent["team"]["items"].size(), 1u);
  const json& group = recent["team"]["items"][0];
  EXPECT_EQ(group["id"], "t1");
  EXPECT_EQ(group["name"], "Équipe");
  EXPECT_EQ(group["name_length"], 6);
  EXPECT_EQ(group["agent_count"], 3);
  EXPECT_EQ(group["conversation_count"], 20);
  EXPECT_EQ(group["message_count"], 20);
  EXPECT_EQ(group["latest_updated_at"], 2024);
  EXPECT_EQ(group["conversations"]["limit"], 20);
  EXPECT_EQ(group["conversations"]["items"][0]["id"], "tc124");
}

TEST_F(FeedbackDiagnosticsRepo, TwentyOneTeamsDropTheLastMet) {
  for (int i = 0; i < 21; ++i) {
    team("t" + std::to_string(10 + i));
    conversation("c" + std::to_string(10 + i), 1000 - i, R"({"teamId":"t)" + std::to_string(10 + i) + R"("})");
  }
  const auto items = profile(P::GlobalSummary).data["recent_conversations"]["team"]["items"];
  ASSERT_EQ(items.size(), 20u);
  EXPECT_EQ(items[0]["team_id"], "t10");
  EXPECT_EQ(items[19]["team_id"], "t29");
}

TEST_F(FeedbackDiagnosticsRepo, ANumericExtraAgentIdFailsTheGlobalSummary) {
  conversation("c1", 1, R"({"agentId":5})");
  auto r = report({P::GlobalSummary});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().detail().find("extra_agent_id"), std::string::npos) << r.error().detail();
}

TEST_F(FeedbackDiagnosticsRepo, McpToolsListsLiveServersWithMaskedImports) {
  for (int i = 0; i < 45; ++i)
    sql("INSERT INTO mcp_servers(id, name, enabled, transport_type, transport_config, tools, created_at, "
        "updated_at) VALUES('s" +
        std::to_string(100 + i) + "', 'n" + std::to_string(i) + "', 2, 'stdio', '{}', '[1,2,3]', 1, " +
        std::to_string(i) + ")");
  sql("UPDATE mcp_servers SET original_json = '{\"env\":{\"API_KEY\":\"k\"}, \"command\":\"npx\"}' WHERE id = 's144'");
  sql("UPDATE mcp_servers SET deleted_at = 1 WHERE id = 's100'");
  const auto summary = profile(P::McpTools);
  EXPECT_EQ(summary.mode, "summary");
  ASSERT_EQ(summary.data["servers"].size(), 30u);
  EXPECT_EQ(summary.data["servers"][0], Doc(R"({"id":"s144","name":"n44","enabled":true,"transport_type":"stdio",
      "tool_count":3,"last_test_status":"disconnected","last_connected":null,
      "original_json":"{\"command\":\"npx\",\"env\":{\"API_KEY\":\"<redacted>\"}}","builtin":false,
      "deleted":false,"transport_config_bytes":2,"original_json_bytes":40,"created_at":1,"updated_at":44})"));
  const auto one = profile(P::McpTools, {.mcp_server_id = "s120"});
  EXPECT_EQ(one.mode, "detail");
  EXPECT_EQ(one.data["servers"].size(), 1u);
  EXPECT_EQ(profile(P::McpTools, {.mcp_server_id = "s100"}).data["servers"], json::array());
}

TEST_F(FeedbackDiagnosticsRepo, ModelAuthResolvesTheProviderThroughTheConversation) {
  sql("INSERT INTO providers(id, platform, name, base_url, api_key_encrypted, models, model_enabled, model_health, "
      "created_at, updated_at) VALUES('p1', 'x', 'One', 'h1:80', 'enc', '[\"a\",\"b\"]', '{\"a\":false}', "
      "'{\"a\":{\"ok\":false}}', 1, 5), ('p2', 'x', 'Two', 'h2', '', '{}', NULL, NULL, 1, 6)");
  conversation("c1", 1, "{}", kUser, R"('{"providerId":"p1","provider_id":"p2"}')");
  conversation("c2", 1, "{}", "u2", R"('{"providerId":"p1"}')");
  const auto all = profile(P::ModelAuth);
  EXPECT_EQ(all.mode, "summary");
  ASSERT_EQ(all.data["providers"].size(), 2u);
  EXPECT_EQ(all.data["providers"][0]["id"], "p2");
  const auto via = profile(P::ModelAuth, {.conversation_id = "c1"});
  EXPECT_EQ(via.mode, "detail");
  ASSERT_EQ(via.data["providers"].size(), 1u);
  EXPECT_EQ(via.data["providers"][0]["base_url_host"], "h1");
  EXPECT_EQ(via.data["providers"][0]["model_count"], 2);
  EXPECT_EQ(via.data["providers"][0]["disabled_model_count"], 1);
  EXPECT_EQ(via.data["providers"][0]["unhealthy_model_count"], 1);
  EXPECT_EQ(via.data["providers"][0]["api_key_configured"], true);
  EXPECT_EQ(profile(P::ModelAuth, {.conversation_id = "c2"}).mode, "summary");
  const auto missing = profile(P::ModelAuth, {.conversation_id = "c1", .provider_id = "nope"});
  EXPECT_EQ(missing.mode, "detail");
  EXPECT_EQ(missing.data["providers"], json::array());
}

TEST_F(FeedbackDiagnosticsRepo, AgentTeamSummaryDetailAndNotFound) {
  team("t1", kUser, R"([{},{},{}])");
  team("t2");
  team("t3");
  sql("UPDATE teams SET workspace_mode = 'isolated', session_mode = 'fast' WHERE id = 't3'");
  team("tx", "u2");
  sql("INSERT INTO team_tasks(id, team_id, subject, status, created_at, updated_at) VALUES "
      "('k1', 't1', 's', 'pending', 1, 5), ('k2', 't1', 's', 'pending', 1, 7), ('k3', 't1', 's', 'completed', 1, 3)");
  sql("INSERT INTO mailbox(id, team_id, to_agent_id, from_agent_id, type, content, read, created_at) VALUES "
      "('a', 't1', 'x', 'y', 'message', '', 0, 1), ('b', 't1', 'x', 'y', 'message', '', 0, 4),"
      "('c', 't1', 'x', 'y', 'message', '', 1, 9)");
  conversation("c1", 1, R"({"team_id":"t1"})");
  conversation("cx", 1, R"({"teamId":"tx"})");

  const auto summary = profile(P::AgentTeam);
  EXPECT_EQ(summary.mode, "summary");
  EXPECT_EQ(summary.data["teams"].size(), 2u);
  for (const auto& g : summary.data["teams"])
    if (g["workspace_mode"] == "shared") {
      EXPECT_EQ(g, Doc(R"({"workspace_mode":"shared","session_mode":null,"count":2,
        "last_updated_at":2})"));
    }

  const auto detail = profile(P::AgentTeam, {.conversation_id = "c1"});
  EXPECT_EQ(detail.mode, "detail");
  EXPECT_EQ(detail.data, Doc(R"({"team":{"id":"t1","name_length":7,"workspace_mode":"shared","session_mode":null,
      "agent_count":3,"lead_agent_id":null,"agents_version":"1.0.0","created_at":1,"updated_at":2},
      "tasks":{"completed":{"count":1,"last_updated_at":3},"pending":{"count":2,"last_updated_at":7}},
      "mailbox":{"by_type":{"message:read":{"count":1,"last_created_at":9},
                            "message:unread":{"count":2,"last_created_at":4}},"unread_count":2}})"));
  EXPECT_EQ(profile(P::AgentTeam, {.conversation_id = "cx"}).mode, "not_found");
  const auto given = profile(P::AgentTeam, {.conversation_id = "c1", .team_id = "t2"});
  EXPECT_EQ(given.data["team"]["id"], "t2");
  EXPECT_EQ(given.data["tasks"], json::object());
  EXPECT_EQ(given.data["mailbox"], Doc(R"({"by_type":{},"unread_count":0})"));
  EXPECT_EQ(profile(P::AgentTeam, {.team_id = "tx"}).data, Doc(R"({"team":null})"));
}

TEST_F(FeedbackDiagnosticsRepo, WorkspaceSummaryInEveryMode) {
  const json checks = Doc(R"({"path_exists":null,"os_errno":null,"watcher_state":null,"file_lock_owner":null,
      "source":"not-db-backed"})");
  team("t1");
  sql("UPDATE teams SET workspace = '/w/t1', lead_agent_id = 'lead' WHERE id = 't1'");
  team("tx", "u2");
  conversation("c1", 7, R"({"teamId":"t1","team_id":"zz","workspacePath":"/w/p"})");
  conversation("bad", 7, "[1]");
  conversation("num", 7, R"({"teamId":5})");

  EXPECT_EQ(profile(P::WorkspaceSummary, {.team_id = "t1"}).data,
            (json{{"conversation", nullptr}, {"team", nullptr}, {"runtime_checks", checks}}));
  EXPECT_EQ(profile(P::WorkspaceSummary, {.conversation_id = "nope"}).mode, "not_found");
  const auto detail = profile(P::WorkspaceSummary, {.conversation_id = "c1"});
  EXPECT_EQ(detail.mode, "detail");
  EXPECT_EQ(detail.data, Doc(R"({"conversation":{"id":"c1","title":"title c1","status":"finished","source":null,
      "updated_at":7,"extra_team_id":"t1","extra_workspace":"/w/p"},
      "team":{"team_id":"t1","name":"team t1","workspace":"/w/t1","workspace_mode":"shared","session_mode":null,
              "lead_agent_id":"lead","updated_at":2},"runtime_checks":)" +
                             checks.dump() + "}"));
  const auto other = profile(P::WorkspaceSummary, {.conversation_id = "c1", .team_id = "tx"});
  EXPECT_EQ(other.data["team"], nullptr);
  EXPECT_EQ(other.data["conversation"]["extra_team_id"], "t1");
  const auto invalid = profile(P::WorkspaceSummary, {.conversation_id = "bad"});
  EXPECT_EQ(invalid.data["conversation"]["extra_workspace"], nullptr);
  // A numeric team id only fails once the record itself is read.
  EXPECT_FALSE(report({P::WorkspaceSummary}, {.conversation_id = "num"}));
}

TEST_F(FeedbackDiagnosticsRepo, ClientUiSettingsSelectsPrefixedPreferences) {
  EXPECT_EQ(profile(P::ClientUiSettings).data,
            Doc(R"({"preferences":{"limit":50,"items":[]},"system_settings":null})"));
  sql("INSERT INTO client_preferences(key, value, updated_at) VALUES ('appearance.zoom', '1.25', 5), "
      "('Appearance.theme', 'dark', 5), ('keepAwake', 'true', 9), ('appearanceMode', 'x', 9), "
      "('window.state', '{\"w\":1}', 4), ('display.lang', '\"中文\"', 3), ('tools.speechToText', '{}', 9)");
  for (int i = 0; i < 60; ++i)
    sql("INSERT INTO client_preferences(key, value, updated_at) VALUES ('settings.k" + std::to_string(10 + i) +
        "', '1', " + std::to_string(i < 30 ? 100 : 1) + ")");
  sql("INSERT INTO system_settings(id, language, notification_enabled, updated_at) VALUES (1, 'fr', 1, 8)");
  const auto p = profile(P::ClientUiSettings);
  const json& items = p.data["preferences"]["items"];
  ASSERT_EQ(items.size(), 50u);
  EXPECT_EQ(items[0]["key"], "settings.k10");
  EXPECT_EQ(items[30], Doc(R"({"key":"Appearance.theme","value":"dark","value_bytes":4,"updated_at":5})"));
  EXPECT_EQ(items[31], Doc(R"({"key":"appearance.zoom","value":1.25,"value_bytes":4,"updated_at":5})"));
  EXPECT_EQ(items[32]["value"], Doc(R"({"w":1})"));
  EXPECT_EQ(items[33]["value_bytes"], 8);
  EXPECT_EQ(p.data["system_settings"], Doc(R"({"language":"fr","notification_enabled":true,
      "cron_notification_enabled":false,"command_queue_enabled":false,"save_upload_to_workspace":false,
      "updated_at":8})"));
}

}  // namespace
}  // namespace kalvex::db

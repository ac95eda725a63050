#pragma once
// Rows for the conversation repository tests.
#include "kalvexcore-db/repos/sqlite_conversations.hpp"
#include "repo_case.hpp"

namespace kalvex::db::testing {

inline ConversationRow conversation(std::string id, std::int64_t updated_at, std::string extra = "{}",
                                    std::string user_id = "system_default_user") {
  ConversationRow c;
  c.id = std::move(id);
  c.user_id = std::move(user_id);
  c.name = "Conversation " + c.id;
  c.type = "acp";
  c.extra = std::move(extra);
  c.status = "pending";
  c.created_at = 1;
  c.updated_at = updated_at;
  return c;
}

inline MessageRow message(std::string id, std::string conversation_id, std::int64_t created_at,
                          std::string type = "text", std::string content = R"({"content":"hi"})") {
  MessageRow m;
  m.id = std::move(id);
  m.conversation_id = std::move(conversation_id);
  m.type = std::move(type);
  m.content = std::move(content);
  m.position = "left";
  m.status = "finish";
  m.created_at = created_at;
  return m;
}

class ConversationRepoFixture : public ::testing::Test {
 protected:
  RepoDb t;
  std::shared_ptr<IConversationRepository> repo = std::make_shared<SqliteConversationRepository>(t.db);

  void add(ConversationRow row) {
    auto r = await(repo->create(std::move(row)));
    ASSERT_TRUE(r) << r.error().message();
  }
  void add(MessageRow row) {
    auto r = await(repo->insert_message(std::move(row)));
    ASSERT_TRUE(r) << r.error().message();
  }
  // An assistant definition for snapshots to point at.
  void add_assistant_definition(const std::string& id) {
    exec(*t.raw(),
         "INSERT INTO assistant_definitions (id, assistant_id, source, owner_type, name, agent_id, rule_resource_type, "
         "default_model_mode, default_permission_mode, default_skills_mode, default_mcps_mode, created_at, updated_at) "
         "VALUES ('" +
             id + "', 'asst-" + id +
             "', 'user', 'user', 'A', 'claude', 'none', 'auto', 'auto', 'auto', "
             "'auto', 1, 1)");
  }
  static ConversationAssistantSnapshotInput snapshot_input(std::string conversation_id, std::string definition_id) {
    ConversationAssistantSnapshotInput in;
    in.conversation_id = std::move(conversation_id);
    in.assistant_id = "asst-" + definition_id;
    in.assistant_definition_id = std::move(definition_id);
    in.assistant_source = "user";
    in.agent_id = "claude";
    in.default_model_mode = in.default_permission_mode = in.default_thought_level_mode = "auto";
    in.default_skills_mode = in.default_mcps_mode = "auto";
    in.resolved_skill_ids = in.resolved_disabled_builtin_skill_ids = in.resolved_mcp_ids = "[]";
    return in;
  }
  void add_user(const std::string& id) {
    exec(*t.raw(), "INSERT INTO users (id, username, password_hash, created_at, updated_at) VALUES ('" + id + "', '" +
                       id + "', '', 1, 1)");
  }
};

inline std::vector<std::string> ids_of(const std::vector<ConversationRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}
inline std::vector<std::string> ids_of(const std::vector<MessageRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

}  // namespace kalvex::db::testing

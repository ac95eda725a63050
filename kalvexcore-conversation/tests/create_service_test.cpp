// Conversation creation through the service on a real database file, a real
// work directory and the real event bus.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "kalvexcore-common/record.hpp"
#include "kalvexcore-conversation/service.hpp"
#include "kalvexcore-db/repos/sqlite_acp_sessions.hpp"
#include "kalvexcore-db/repos/sqlite_agent_metadata.hpp"
#include "kalvexcore-db/repos/sqlite_assistants.hpp"
#include "kalvexcore-db/repos/sqlite_mcp_servers.hpp"
#include "kalvexcore-db/repos/sqlite_providers.hpp"
#include "repo_conversation_fixture.hpp"
#include "support/create_skill_folder.hpp"

namespace kalvexcore_conversation {
namespace {

using kalvex::json;
using kalvex::db::testing::await;
using kalvex::db::testing::exec;
using Strings = std::vector<std::string>;

// Rules read from `text`; every other operation is refused.
class Rules final : public AssistantRuleDispatcher {
 public:
  std::string text;
  std::optional<AssistantDispatchError> failure;
  DispatchResult<std::string> read_rule(std::string, std::optional<std::string>) override {
    if (failure) co_return std::unexpected(*failure);
    co_return text;
  }
  DispatchResult<void> write_rule(std::string, std::optional<std::string>, std::string) override { co_return refused(); }
  DispatchResult<bool> delete_rule(std::string) override { co_return refused(); }
  DispatchResult<std::string> read_skill(std::string, std::optional<std::string>) override { co_return std::string(); }
  DispatchResult<void> write_skill(std::string, std::optional<std::string>, std::string) override { co_return refused(); }
  DispatchResult<bool> delete_skill(std::string) override { co_return refused(); }

 private:
  static std::unexpected<AssistantDispatchError> refused() {
    return std::unexpected(AssistantDispatchError::invalid_request("read only"));
  }
};

// An acp_session repository whose create fails, for the fault after the
// conversation row was stored.
class FailingAcpSessions final : public kalvex::db::IAcpSessionRepository {
 public:
  explicit FailingAcpSessions(std::shared_ptr<kalvex::db::IAcpSessionRepository> inner) : inner_(std::move(inner)) {}
  Result<std::optional<kalvex::db::AcpSessionRow>> get(std::string id) override { return inner_->get(std::move(id)); }
  Result<kalvex::db::AcpSessionRow> create(kalvex::db::NewAcpSession) override {
    co_return std::unexpected(kalvex::db::DbError::query("disk I/O error"));
  }
  Result<bool> update_session_id(std::string id, std::string s) override {
    return inner_->update_session_id(std::move(id), std::move(s));
  }
  Result<bool> clear_session_id(std::string id) override { return inner_->clear_session_id(std::move(id)); }
  Result<bool> remove(std::string id) override { return inner_->remove(std::move(id)); }
  Result<std::optional<kalvex::db::PersistedSessionState>> load_runtime_state(std::string id) override {
    return inner_->load_runtime_state(std::move(id));
  }
  Result<bool> save_runtime_state(std::string id, kalvex::db::RuntimeStateUpdate u) override {
    return inner_->save_runtime_state(std::move(id), std::move(u));
  }

 private:
  std::shared_ptr<kalvex::db::IAcpSessionRepository> inner_;
};

class CreateConversation : public ::testing::Test {
 protected:
  kalvex::db::testing::RepoDb t;
  kalvex::db::testing::TempDir work;
  kalvex::db::testing::TempDir skill_root;
  std::shared_ptr<kalvex::realtime::BroadcastEventBus> bus = std::make_shared<kalvex::realtime::BroadcastEventBus>();
  kalvex::realtime::BusReceiver events = bus->subscribe();
  std::shared_ptr<kalvex::db::IConversationRepository> conversations =
      std::make_shared<kalvex::db::SqliteConversationRepository>(t.db);
  std::shared_ptr<kalvex::db::IAgentMetadataRepository> agents =
      std::make_shared<kalvex::db::SqliteAgentMetadataRepository>(t.db);
  std::shared_ptr<kalvex::db::IAcpSessionRepository> sessions =
      std::make_shared<kalvex::db::SqliteAcpSessionRepository>(t.db);
  std::shared_ptr<kalvex::db::IAssistantDefinitionRepository> definitions =
      std::make_shared<kalvex::db::SqliteAssistantDefinitionRepository>(t.db);
  std::shared_ptr<kalvex::db::IAssistantOverlayRepository> overlays =
      std::make_shared<kalvex::db::SqliteAssistantOverlayRepository>(t.db);
  std::shared_ptr<kalvex::db::IAssistantPreferenceRepository> preferences =
      std::make_shared<kalvex::db::SqliteAssistantPreferenceRepository>(t.db);
  std::shared_ptr<kalvex::db::IMcpServerRepository> mcp = std::make_shared<kalvex::db::SqliteMcpServerRepository>(t.db);
  std::shared_ptr<kalvex::db::IProviderRepository> providers =
      std::make_shared<kalvex::db::SqliteProviderRepository>(t.db);
  std::shared_ptr<testing::FolderSkillResolver> skills =
      std::make_shared<testing::FolderSkillResolver>(skill_root.path(), Strings{"auto-b", "auto-a"});
  std::shared_ptr<Rules> rules = std::make_shared<Rules>();

  CreateConversation() {
    exec(*t.raw(), "INSERT INTO users (id, username, password_hash, created_at, updated_at) VALUES ('u1', 'u1', '', 1, 1)");
    skills->add_skill("auto-a");
    skills->add_skill("auto-b");
    skills->add_skill("writing");
  }

  ConversationService make_service(std::shared_ptr<kalvex::db::IAcpSessionRepository> acp = nullptr) {
    ConversationService s(work.path(), bus, skills, nullptr, conversations, agents, acp ? acp : sessions);
    s.with_assistant_definition_repo(definitions);
    s.with_assistant_state_repo(overlays);
    s.with_assistant_preference_repo(preferences);
    s.with_assistant_dispatcher(rules);
    s.with_mcp_server_repo(mcp);
    s.with_provider_repo(providers);
    return s;
  }

  std::expected<kalvex::api::ConversationResponse, ConversationError> create(const json& body,
                                                                             const ConversationService* with = nullptr) {
    auto request = kalvex::from_json<kalvex::api::CreateConversationRequest>(body);
    if (!request) throw std::runtime_error(request.error().to_string());
    const ConversationService service = with ? *with : make_service();
    return await(service.create("u1", std::move(*request)));
  }

  std::vector<json> drain_events() {
    std::vector<json> out;
    while (auto m = events.try_recv()) out.push_back(json{{"name", m->name}, {"data", m->data}});
    return out;
  }

  kalvex::db::ConversationRow row(const std::string& id) {
    auto r = await(conversations->get(id));
    if (!r || !*r) throw std::runtime_error("no conversation row " + id);
    return **r;
  }
  json stored_extra(const std::string& id) { return json::parse(row(id).extra); }

  std::int64_t count(const std::string& table) {
    return kalvex::db::testing::scalar(*t.raw(), "SELECT COUNT(*) FROM " + table);
  }

  void add_agent(const std::string& id, const std::string& backend, const std::string& type = "acp",
                 const std::string& source = "builtin", std::optional<std::string> caps = std::nullopt,
                 std::optional<std::string> native_dirs = std::nullopt) {
    kalvex::db::UpsertAgentMetadataParams p;
    p.id = id;
    p.name = "Agent " + id;
    p.backend = backend;
    p.agent_type = type;
    p.agent_source = source;
    p.agent_capabilities = std::move(caps);
    p.native_skills_dirs = std::move(native_dirs);
    p.sort_order = 1;
    auto r = await(agents->upsert(std::move(p)));
    if (!r) throw std::runtime_error(r.error().message());
  }

  kalvex::db::UpsertAssistantDefinitionParams definition(const std::string& assistant_id, const std::string& agent_id) {
    kalvex::db::UpsertAssistantDefinitionParams d;
    d.id = "def-" + assistant_id;
    d.assistant_id = assistant_id;
    d.source = "user";
    d.owner_type = "user";
    d.name = "Helper " + assistant_id;
    d.avatar_type = "emoji";
    d.avatar_value = "H";
    d.agent_id = agent_id;
    d.rule_resource_type = "none";
    d.default_model_mode = "auto";
    d.default_permission_mode = "auto";
    d.default_skills_mode = "auto";
    d.default_mcps_mode = "auto";
    return d;
  }
  void add_definition(kalvex::db::UpsertAssistantDefinitionParams d) {
    auto r = await(definitions->upsert(std::move(d)));
    if (!r) throw std::runtime_error(r.error().message());
  }
  void add_preference(kalvex::db::UpsertAssistantPreferenceParams p) {
    auto r = await(preferences->upsert(std::move(p)));
    if (!r) throw std::runtime_error(r.error().message());
  }
  std::string add_mcp(const std::string& name, const std::string& type, const std::string& config, bool enabled,
                      bool builtin = false) {
    kalvex::db::NewMcpServer s;
    s.name = name;
    s.transport_type = type;
    s.transport_config = config;
    s.enabled = enabled;
    s.builtin = builtin;
    auto r = await(mcp->create(std::move(s)));
    if (!r) throw std::runtime_error(r.error().message());
    return r->id;
  }
};

std::string local_date_path() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y/%m/%d", &tm);
  return buf;
}

TEST_F(CreateConversation, PlainAcpConversationGetsAutoWorkspaceRowsAndOneEvent) {
  auto created = create({{"type", "acp"}, {"name", "First"}, {"extra", nullptr}});
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_TRUE(std::regex_match(created->id, std::regex("[0-9a-f]{8}")));
  EXPECT_EQ(created->name, "First");
  EXPECT_EQ(created->status, kalvex::ConversationStatus::Pending);
  EXPECT_EQ(created->source, kalvex::ConversationSource::Kalvexcore);
  EXPECT_EQ(created->assistant, std::nullopt);

  const auto workspace = (work.path() / "conversations" / local_date_path() / ("acp-temp-" + created->id)).string();
  EXPECT_TRUE(std::filesystem::is_directory(workspace));
  json extra = stored_extra(created->id);
  EXPECT_EQ(extra, (json{{"mcp_server_ids", json::array()},
                         {"mcp_servers", json::array()},
                         {"mcp_statuses", json::array()},
                         {"skills", {"auto-a", "auto-b"}},
                         {"workspace", workspace}}));
  EXPECT_EQ(row(created->id).extra, kalvex::dump_json(extra));  // compact, keys sorted
  EXPECT_EQ(created->extra["is_temporary_workspace"], true);

  auto session = await(sessions->get(created->id));
  ASSERT_TRUE(session && *session);
  EXPECT_EQ((*session)->agent_source, "builtin");
  EXPECT_EQ((*session)->agent_id, "");
  EXPECT_EQ((*session)->session_config, "{}");

  auto sent = drain_events();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0], (json{{"name", "conversation.listChanged"},
                           {"data", {{"action", "created"}, {"conversation_id", created->id}, {"source", "kalvexcore"}}}}));
}

TEST_F(CreateConversation, RefusalsLeaveNoRowAndNoEvent) {
  std::filesystem::create_directories(work.path() / "explicit");
  const std::string missing = (work.path() / "missing").string();
  struct Case {
    const char* name;
    json body;
    ConversationError::Kind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no type nor assistant", {{"extra", nullptr}}, ConversationError::Kind::BadRequest,
       "Either `type` or `assistant.id` is required when creating a conversation."},
      {"codex", {{"type", "codex"}, {"extra", nullptr}}, ConversationError::Kind::BadRequest,
       "This agent type is no longer supported for new conversations."},
      {"acp with model", {{"type", "acp"}, {"model", {{"provider_id", "p"}, {"model", "m"}}}, {"extra", nullptr}},
       ConversationError::Kind::BadRequest,
       "top-level `model` is only accepted for kalvexng conversations; pass model via `extra` for acp"},
      {"blank workspace", {{"type", "acp"}, {"extra", {{"workspace", "   "}}}}, ConversationError::Kind::BadRequest,
       "Workspace directory is empty"},
      {"missing workspace", {{"type", "acp"}, {"extra", {{"workspace", missing}}}},
       ConversationError::Kind::WorkspacePathUnavailable, ""},
      {"null session servers", {{"type", "acp"}, {"extra", {{"selected_session_mcp_servers", nullptr}}}},
       ConversationError::Kind::BadRequest, "Invalid selected_session_mcp_servers: "},
      {"extra an array", {{"type", "acp"}, {"extra", json::array()}}, ConversationError::Kind::BadRequest,
       "`extra` must be a JSON object or null"},
  };
  for (const auto& c : cases) {
    auto r = create(c.body);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().message();
    EXPECT_TRUE(r.error().message().starts_with(c.message)) << c.name << ": " << r.error().message();
    if (c.kind == ConversationError::Kind::WorkspacePathUnavailable) {
      EXPECT_EQ(r.error().path(), missing);
    }
  }
  EXPECT_EQ(count("conversations"), 0);
  EXPECT_EQ(count("acp_session"), 0);
  EXPECT_TRUE(drain_events().empty());
  // The request body itself needs "extra".
  EXPECT_FALSE(kalvex::from_json<kalvex::api::CreateConversationRequest>(json{{"type", "acp"}}));
}

TEST_F(CreateConversation, KalvexngKeepsItsModelInTheRowAndStripsTheLegacyKey) {
  kalvex::db::testing::TempDir elsewhere;  // outside the work directory
  const std::string explicit_ws = elsewhere.path().string() + "/";
  auto created = create({{"type", "kalvexng"},
                         {"model", {{"provider_id", "p1"}, {"model", "m1"}}},
                         {"source", "telegram"},
                         {"channel_chat_id", "chat-9"},
                         {"extra",
                          {{"workspace", explicit_ws},
                           {"model", "legacy"},
                           {"custom_workspace", true},
                           {"preset_enabled_skills", 3},
                           {"enabled_skills", {"writing", "unknown"}},
                           {"exclude_auto_inject_skills", {"auto-b"}},
                           {"loaded_skills", {"x"}},
                           {"teamId", "t1"}}}});
  ASSERT_TRUE(created) << created.error().message();
  const auto stored = row(created->id);
  EXPECT_EQ(stored.model, R"({"model":"m1","provider_id":"p1","use_model":null})");
  EXPECT_EQ(stored.source, "telegram");
  EXPECT_EQ(stored.channel_chat_id, "chat-9");
  EXPECT_EQ(stored.name, "");
  json extra = json::parse(stored.extra);
  EXPECT_EQ(extra["workspace"], explicit_ws);  // unchanged text
  EXPECT_FALSE(extra.contains("model"));
  EXPECT_FALSE(extra.contains("custom_workspace"));
  EXPECT_FALSE(extra.contains("enabled_skills"));
  EXPECT_FALSE(extra.contains("loaded_skills"));
  EXPECT_EQ(extra["teamId"], "t1");
  EXPECT_EQ(extra["skills"], (Strings{"auto-a", "unknown", "writing"}));
  // Built-in engine skills are linked into .kalvex/skills of the workspace.
  EXPECT_TRUE(std::filesystem::is_symlink(elsewhere.path() / ".kalvex/skills/writing"));
  EXPECT_FALSE(std::filesystem::exists(elsewhere.path() / ".claude/CLAUDE.md"));
  EXPECT_EQ(count("acp_session"), 0);  // only ACP conversations get one
  EXPECT_EQ(created->extra["is_temporary_workspace"], false);
}

TEST_F(CreateConversation, UnsafeBackendLabelStaysOneComponent) {
  auto created = create({{"type", "acp"}, {"extra", {{"backend", "../x"}}}});
  ASSERT_TRUE(created) << created.error().message();
  const std::filesystem::path ws = stored_extra(created->id)["workspace"].get<std::string>();
  EXPECT_EQ(ws.parent_path(), work.path() / "conversations" / local_date_path());
  EXPECT_TRUE(std::filesystem::is_directory(ws));
  EXPECT_NE(ws.filename().string().find("-temp-" + created->id), std::string::npos);
}

TEST_F(CreateConversation, AcpSessionRowTakesItsAgentFromSnapshotExtraOrBuiltinBackend) {
  add_agent("claude-builtin", "claude-test");
  struct Case {
    const char* name;
    json extra;
    std::string source;
    std::string agent_id;
    std::string config;
  };
  const std::vector<Case> cases = {
      {"builtin of backend", {{"backend", "claude-test"}}, "builtin", "claude-builtin", "{}"},
      {"explicit id wins", {{"backend", "claude-test"}, {"agent_id", "custom-1"}, {"agent_source", "user"}}, "user",
       "custom-1", "{}"},
      {"non-builtin source, no lookup", {{"backend", "claude-test"}, {"agent_source", "hub"}}, "hub", "", "{}"},
      {"empty source, no lookup", {{"backend", "claude-test"}, {"agent_source", ""}}, "", "", "{}"},
      {"mode seeded", {{"current_mode_id", "plan"}}, "builtin", "", R"({"runtime":{"current_mode_id":"plan"}})"},
  };
  for (const auto& c : cases) {
    auto created = create({{"type", "acp"}, {"extra", c.extra}});
    ASSERT_TRUE(created) << c.name << ": " << created.error().message();
    auto s = await(sessions->get(created->id));
    ASSERT_TRUE(s && *s) << c.name;
    EXPECT_EQ((*s)->agent_source, c.source) << c.name;
    EXPECT_EQ((*s)->agent_id, c.agent_id) << c.name;
    EXPECT_EQ((*s)->session_config, c.config) << c.name;
    EXPECT_EQ((*s)->session_status, "idle");
  }
  // A second row for one conversation is refused.
  const auto service = make_service();
  auto again = await(service.create_acp_session_row(std::string(drain_events().back()["data"]["conversation_id"]),
                                                    std::nullopt, json::object()));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message().starts_with("Failed to create acp_session row: ")) << again.error().message();
}

TEST_F(CreateConversation, McpSnapshotFollowsSelectionPolicyAndNames) {
  add_agent("caps-http", "http-agent", "acp", "builtin", R"({"mcpCapabilities":{"http":true}})");
  const auto a = add_mcp("alpha", "stdio", R"({"command":"sh"})", true);
  const auto b = add_mcp("beta", "http", R"({"url":"http://h"})", true);
  const auto c = add_mcp("gamma", "sse", R"({"url":"http://s"})", false);
  add_mcp("builtin-one", "stdio", R"({"command":"sh"})", true, true);

  // No selection: every enabled, non-builtin server; a session server named
  // like a stored one takes its status in place.
  auto created = create({{"type", "acp"},
                         {"extra",
                          {{"backend", "http-agent"},
                           {"selected_session_mcp_servers",
                            {{{"id", "s1"}, {"name", "alpha"}, {"transport", {{"type", "sse"}, {"url", "http://x"}}}},
                             {{"id", "s2"}, {"name", "delta"},
                              {"transport", {{"type", "streamable_http"}, {"url", "http://y"}}}}}}}}});
  ASSERT_TRUE(created) << created.error().message();
  json extra = stored_extra(created->id);
  EXPECT_EQ(extra["mcp_server_ids"], (Strings{a, b}));
  EXPECT_EQ(extra["mcp_servers"], (Strings{"alpha", "beta", "delta"}));
  EXPECT_EQ(extra["mcp_statuses"],
            (json{{{"id", "s1"}, {"name", "alpha"}, {"status", "unsupported"},
                   {"reason", "transport 'sse' is not supported by this agent"}},
                  {{"id", b}, {"name", "beta"}, {"status", "loaded"}},
                  {{"id", "s2"}, {"name", "delta"}, {"status", "loaded"}}}));
  EXPECT_EQ(extra["session_mcp_servers"].size(), 2U);
  EXPECT_FALSE(extra.contains("selected_session_mcp_servers"));

  // A selection takes disabled servers too, never builtin ones; unknown ids vanish.
  auto selected = create({{"type", "kalvexng"}, {"extra", {{"selected_mcp_server_ids", {c, "nope"}}}}});
  ASSERT_TRUE(selected) << selected.error().message();
  EXPECT_EQ(stored_extra(selected->id)["mcp_server_ids"], (Strings{c}));
  auto none = create({{"type", "kalvexng"}, {"extra", {{"selected_mcp_server_ids", json::array()}}}});
  ASSERT_TRUE(none);
  EXPECT_EQ(stored_extra(none->id)["mcp_servers"], json::array());
}

TEST_F(CreateConversation, FromAnAssistantWritesSnapshotPreferencesAndIdentity) {
  add_agent("agent-x", "claude-test", "acp", "internal");
  auto def = definition("writer", "agent-x");
  def.default_permission_mode = "fixed";
  def.default_permission_value = "plan";
  def.default_skills_mode = "fixed";
  def.default_skill_ids = R"(["writing"])";
  def.default_disabled_builtin_skill_ids = R"(["auto-a"])";
  add_definition(def);
  kalvex::db::UpsertAssistantPreferenceParams pref;
  pref.assistant_definition_id = "def-writer";
  pref.last_model_id = "__provider__:p1:m1";
  pref.last_permission_value = "auto-edit";
  pref.last_skill_ids = R"(["old"])";
  add_preference(pref);
  rules->text = "Write well.";

  auto created = create({{"type", "kalvexng"},  // the assistant's type wins
                         {"assistant", {{"id", "writer"}, {"conversation_overrides", {{"thought_level", "high"}}}}},
                         {"extra", {{"agent_id", "caller"}, {"preset_rules", "old rules"}}}});
  ASSERT_TRUE(created) << created.error().message();
  json extra = stored_extra(created->id);
  EXPECT_EQ(extra["agent_id"], "agent-x");
  EXPECT_EQ(extra["agent_source"], "internal");
  EXPECT_EQ(extra["backend"], "claude-test");
  EXPECT_EQ(extra["model_selection"], (json{{"kind", "other_provider"}, {"provider_id", "p1"}, {"model_id", "m1"}}));
  EXPECT_FALSE(extra.contains("current_model_id"));
  EXPECT_EQ(extra["session_mode"], "plan");
  EXPECT_EQ(extra["current_mode_id"], "plan");
  EXPECT_EQ(extra["thought_level"], "high");
  EXPECT_EQ(extra["preset_context"], "Write well.");
  EXPECT_FALSE(extra.contains("preset_rules"));
  EXPECT_EQ(extra["skills"], (Strings{"auto-b", "writing"}));
  EXPECT_FALSE(created->extra.contains("preset_context"));  // hidden from the API

  ASSERT_TRUE(created->assistant);
  EXPECT_EQ(*created->assistant,
            (kalvex::api::ConversationAssistantIdentityResponse{"writer", "user", "Helper writer", "H", "claude-test"}));

  auto snapshot = await(conversations->get_assistant_snapshot(created->id));
  ASSERT_TRUE(snapshot && *snapshot);
  EXPECT_EQ((*snapshot)->assistant_definition_id, "def-writer");
  EXPECT_EQ((*snapshot)->agent_id, "agent-x");
  EXPECT_EQ((*snapshot)->rules_content, "Write well.");
  EXPECT_EQ((*snapshot)->resolved_model_id, "__provider__:p1:m1");
  EXPECT_EQ((*snapshot)->resolved_permission_value, "plan");
  EXPECT_EQ((*snapshot)->resolved_skill_ids, R"(["writing"])");

  // Auto modes take the snapshot's values; fixed ones keep what was stored.
  auto stored_pref = await(preferences->get("def-writer"));
  ASSERT_TRUE(stored_pref && *stored_pref);
  EXPECT_EQ((*stored_pref)->last_model_id, "__provider__:p1:m1");
  EXPECT_EQ((*stored_pref)->last_permission_value, "auto-edit");
  EXPECT_EQ((*stored_pref)->last_thought_level_value, "high");
  EXPECT_EQ((*stored_pref)->last_skill_ids, R"(["old"])");
  EXPECT_EQ((*stored_pref)->last_mcp_ids, "[]");

  // A plain model goes to current_model_id; a preset id in the extra stands
  // for the assistant part and stays.
  kalvex::db::UpsertAssistantPreferenceParams plain;
  plain.assistant_definition_id = "def-writer";
  plain.last_model_id = "gpt-x";
  add_preference(plain);
  auto preset = create({{"extra", {{"preset_assistant_id", "writer"}}}});
  ASSERT_TRUE(preset) << preset.error().message();
  json preset_extra = stored_extra(preset->id);
  EXPECT_EQ(preset_extra["current_model_id"], "gpt-x");
  EXPECT_FALSE(preset_extra.contains("model_selection"));
  EXPECT_EQ(preset_extra["preset_assistant_id"], "writer");
  EXPECT_EQ(row(preset->id).type, "acp");
  auto seeded = await(sessions->load_runtime_state(preset->id));
  ASSERT_TRUE(seeded && *seeded);
  EXPECT_EQ((*seeded)->current_model_id, "gpt-x");
  EXPECT_EQ((*seeded)->current_mode_id, "plan");
}

TEST_F(CreateConversation, BuiltInEngineAssistantGetsPresetRulesAndNoModeSeed) {
  add_agent("kx-agent", "kx-test", "kalvexng", "builtin");
  auto def = definition("kx", "kx-agent");
  def.default_permission_mode = "fixed";
  def.default_permission_value = "yolo";
  add_definition(def);
  rules->text = "   ";  // blank rules leave the caller's keys alone
  auto blank = create({{"assistant", {{"id", "kx"}}}, {"extra", {{"preset_context", "c"}}}});
  ASSERT_TRUE(blank) << blank.error().message();
  EXPECT_EQ(stored_extra(blank->id)["preset_context"], "c");
  EXPECT_FALSE(stored_extra(blank->id).contains("preset_rules"));

  rules->text = "Engine rules.";
  auto created = create({{"assistant", {{"id", "kx"}}}, {"extra", {{"preset_context", "c"}}}});
  ASSERT_TRUE(created) << created.error().message();
  json extra = stored_extra(created->id);
  EXPECT_EQ(row(created->id).type, "kalvexng");
  EXPECT_EQ(extra["preset_rules"], "Engine rules.");
  EXPECT_FALSE(extra.contains("preset_context"));
  EXPECT_EQ(extra["session_mode"], "yolo");
  EXPECT_FALSE(extra.contains("current_mode_id"));
  EXPECT_EQ(count("acp_session"), 0);
}

TEST_F(CreateConversation, SkillsAreLinkedThroughTheAgentsNativeDirectories) {
  add_agent("claw", "openclaw", "acp", "builtin", std::nullopt, R"([".claw/skills"])");
  add_agent("bare", "bare-test", "acp", "builtin");
  auto automatic = create({{"type", "acp"}, {"extra", {{"backend", "openclaw"}, {"enabled_skills", {"writing"}}}}});
  ASSERT_TRUE(automatic) << automatic.error().message();
  const std::filesystem::path ws = stored_extra(automatic->id)["workspace"].get<std::string>();
  EXPECT_EQ(ws.filename(), "openclaw-temp-" + automatic->id);
  for (const char* name : {"auto-a", "auto-b", "writing"}) {
    EXPECT_TRUE(std::filesystem::is_symlink(ws / ".claw/skills" / name)) << name;
  }
  // The managed context file, only in an auto workspace of "openclaw".
  std::ifstream context(ws / ".claude/CLAUDE.md");
  std::string first_line;
  ASSERT_TRUE(std::getline(context, first_line));
  EXPECT_EQ(first_line, "<!-- kalvex-managed-skill-context -->");

  kalvex::db::testing::TempDir mine;
  auto explicit_ws = create({{"type", "acp"}, {"extra", {{"backend", "openclaw"}, {"workspace", mine.path().string()}}}});
  ASSERT_TRUE(explicit_ws) << explicit_ws.error().message();
  EXPECT_TRUE(std::filesystem::is_symlink(mine.path() / ".claw/skills/auto-a"));
  EXPECT_FALSE(std::filesystem::exists(mine.path() / ".claude"));  // no context file in a workspace of the user's

  auto bare = create({{"type", "acp"}, {"extra", {{"backend", "bare-test"}}}});
  ASSERT_TRUE(bare);
  const std::filesystem::path bare_ws = stored_extra(bare->id)["workspace"].get<std::string>();
  EXPECT_TRUE(std::filesystem::is_empty(bare_ws));  // no native directories: no links
}

TEST_F(CreateConversation, AssistantResolutionEdgeCases) {
  add_agent("claude-agent", "claude", "acp", "builtin");
  add_agent("kx-agent", "kx-test", "kalvexng", "builtin");
  add_agent("codex-agent", "codex-test", "codex", "builtin");
  const auto service = make_service();
  auto resolve = [&](const std::string& id, AssistantConversationOverrides o = {}, json extra = json::object()) {
    return await(service.resolve_assistant_snapshot(id, std::nullopt, std::move(o), std::move(extra)));
  };

  // Unknown assistant: none, and a create with a type is a plain one.
  EXPECT_EQ(*resolve("ghost"), std::nullopt);
  auto plain = create({{"type", "acp"}, {"assistant", {{"id", "ghost"}}}, {"extra", nullptr}});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->assistant, std::nullopt);
  EXPECT_EQ(count("conversation_assistant_snapshots"), 0);

  // A codex agent is refused even when the request says acp.
  add_definition(definition("old", "codex-agent"));
  auto codex = create({{"type", "acp"}, {"assistant", {{"id", "old"}}}, {"extra", nullptr}});
  ASSERT_FALSE(codex);
  EXPECT_EQ(codex.error().message(), "This agent type is no longer supported for new conversations.");

  // The hosted-provider fallback for an automatic Claude agent: first non-empty model.
  kalvex::db::CreateProviderParams hosted;
  hosted.id = "hosted";
  hosted.platform = "custom";
  hosted.name = "Hosted";
  hosted.base_url = "https://api.vantorel.com/kalvex/v1";
  hosted.models = R"(["", "vx-1"])";
  hosted.capabilities = "[]";
  ASSERT_TRUE(await(providers->create(hosted)));
  add_definition(definition("auto-claude", "claude-agent"));
  AssistantConversationOverrides follow;
  follow.model_selection = kalvex::api::FollowSystemModel{};
  EXPECT_EQ((*resolve("auto-claude", follow))->resolved_defaults.model, "__provider__:hosted:vx-1");
  add_definition(definition("auto-kx", "kx-agent"));
  EXPECT_EQ((*resolve("auto-kx", follow))->resolved_defaults.model, std::nullopt);

  // An encoded definition model beats a plain override; an empty skill override wins.
  auto fixed = definition("fixed", "claude-agent");
  fixed.default_model_value = "__provider__:p:m";
  fixed.default_skills_mode = "fixed";
  fixed.default_skill_ids = R"(["a"])";
  add_definition(fixed);
  AssistantConversationOverrides o;
  o.model = "plain";
  o.skill_ids = Strings{};
  auto fixed_snapshot = *resolve("fixed", o);
  EXPECT_EQ(fixed_snapshot->resolved_defaults.model, "__provider__:p:m");
  EXPECT_EQ(fixed_snapshot->resolved_defaults.skill_ids, Strings{});

  // Rules: the dispatcher's text, else preset_context (even empty) before preset_rules.
  auto rule_text = [&](const json& extra) { return (*resolve("fixed", {}, extra))->rules.content; };
  EXPECT_EQ(rule_text({{"preset_context", ""}, {"preset_rules", "r"}}), "");
  EXPECT_EQ(rule_text({{"preset_rules", "r"}}), "r");
  rules->text = "own";
  EXPECT_EQ(rule_text({{"preset_rules", "r"}}), "own");
  rules->failure = AssistantDispatchError::internal("no rule file");
  EXPECT_EQ(resolve("fixed").error().message(),
            "assistant rule lookup failed: Internal extension error: no rule file");
  rules->failure.reset();

  // An overlay naming an unknown agent; a malformed list column.
  kalvex::db::UpsertAssistantOverlayParams overlay;
  overlay.assistant_definition_id = "def-fixed";
  overlay.agent_id_override = "nobody";
  ASSERT_TRUE(await(overlays->upsert(overlay)));
  EXPECT_EQ(resolve("fixed").error().message(), "assistant agent `nobody` is not registered in agent_metadata");
  auto broken = definition("broken", "claude-agent");
  broken.default_mcps_mode = "fixed";
  broken.default_mcp_ids = "{";
  add_definition(broken);
  auto parse = resolve("broken");
  ASSERT_FALSE(parse);
  EXPECT_TRUE(parse.error().message().starts_with("failed to parse assistant field default_mcp_ids: "));
}

TEST_F(CreateConversation, FaultAfterTheRowLeavesNothingBehind) {
  const auto service = make_service(std::make_shared<FailingAcpSessions>(sessions));
  auto failed = create({{"type", "acp"}, {"extra", nullptr}}, &service);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Failed to create acp_session row: Database query failed: disk I/O error");
  EXPECT_EQ(count("conversations"), 0);
  EXPECT_TRUE(drain_events().empty());
}

TEST_F(CreateConversation, IdCollisionIsRetriedUnderAFreshId) {
  auto first = create({{"type", "acp"}, {"extra", nullptr}});
  ASSERT_TRUE(first);
  Strings ids{first->id, first->id, "0000beef"};
  auto service = make_service().with_conversation_id_source([ids, i = std::size_t{0}]() mutable { return ids[i++]; });
  auto second = create({{"type", "acp"}, {"extra", nullptr}}, &service);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->id, "0000beef");
  const std::filesystem::path ws = stored_extra("0000beef")["workspace"].get<std::string>();
  EXPECT_EQ(ws.filename(), "acp-temp-0000beef");
  EXPECT_TRUE(std::filesystem::is_directory(ws));
  EXPECT_EQ(count("conversations"), 2);
  EXPECT_EQ(drain_events().size(), 2U);
}

TEST_F(CreateConversation, RuntimeWriteBackAndIdentity) {
  add_agent("agent-y", "claude-test", "acp", "builtin");
  auto def = definition("coder", "agent-y");
  def.default_model_mode = "fixed";
  def.avatar_type = "user_asset";
  add_definition(def);
  auto created = create({{"assistant", {{"id", "coder"}}}, {"extra", nullptr}});
  ASSERT_TRUE(created) << created.error().message();
  const auto service = make_service();

  ASSERT_TRUE(await(service.persist_runtime_assistant_snapshot(created->id, std::string("m2"), std::string("yolo"),
                                                               std::nullopt)));
  auto snap = await(conversations->get_assistant_snapshot(created->id));
  EXPECT_EQ((*snap)->resolved_model_id, "m2");
  EXPECT_EQ((*snap)->resolved_permission_value, "yolo");
  ASSERT_TRUE(await(service.persist_runtime_assistant_preferences(created->id, std::string("m2"), std::string("yolo"),
                                                                  std::nullopt)));
  auto pref = await(preferences->get("def-coder"));
  EXPECT_EQ((*pref)->last_model_id, std::nullopt);  // model mode is fixed
  EXPECT_EQ((*pref)->last_permission_value, "yolo");

  // Identity: the definition's avatar URL with its version; a deleted
  // definition falls back to the snapshot.
  kalvex::api::ConversationResponse response;
  response.id = created->id;
  ASSERT_TRUE(await(service.attach_assistant_identity(response)));
  ASSERT_TRUE(response.assistant);
  EXPECT_TRUE(response.assistant->avatar.starts_with("/api/assistants/coder/avatar?v=")) << response.assistant->avatar;
  EXPECT_EQ(response.assistant->backend, "claude-test");
  ASSERT_TRUE(await(definitions->soft_delete("def-coder", 5)));
  kalvex::api::ConversationResponse after;
  after.id = created->id;
  ASSERT_TRUE(await(service.attach_assistant_identity(after)));
  EXPECT_EQ(*after.assistant, (kalvex::api::ConversationAssistantIdentityResponse{"coder", "user", "coder", "", "claude-test"}));

  // No snapshot row: the legacy extra snapshot names the assistant.
  kalvex::db::ConversationRow legacy = kalvex::db::testing::conversation("leg00001", 1, "", "u1");
  auto def2 = definition("legacy", "agent-y");
  add_definition(def2);
  json legacy_extra = {{"assistant_snapshot",
                        {{"assistant_definition_id", "x"}, {"assistant_id", "legacy"}, {"assistant_source", "user"},
                         {"rules", {{"content", ""}}}, {"default_modes", {{"permission", "fixed"}}},
                         {"resolved_defaults", json::object()}, {"created_at", 1}}}};
  legacy.extra = legacy_extra.dump();
  ASSERT_TRUE(await(conversations->create(legacy)));
  ASSERT_TRUE(await(service.persist_runtime_assistant_snapshot("leg00001", std::string("m3"), std::nullopt, std::nullopt)));
  ASSERT_TRUE(await(service.persist_runtime_assistant_preferences("leg00001", std::string("m3"), std::string("p"),
                                                                  std::nullopt)));
  auto legacy_pref = await(preferences->get("def-legacy"));
  ASSERT_TRUE(legacy_pref && *legacy_pref);
  EXPECT_EQ((*legacy_pref)->last_model_id, "m3");                  // the definition's auto mode
  EXPECT_EQ((*legacy_pref)->last_permission_value, std::nullopt);  // the snapshot's fixed mode
  EXPECT_EQ((*legacy_pref)->last_skill_ids, "[]");
}

}  // namespace
}  // namespace kalvexcore_conversation

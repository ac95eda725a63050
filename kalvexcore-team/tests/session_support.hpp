#pragma once
// A live team for the session tests: a real database file with the team,
// agent catalogue, provider and assistant tables; member conversations kept
// by a recording provisioning port; an agent task table that records kills;
// the team service over all of them, and sessions started on it.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <map>
#include <set>

#include "kalvexcore-db/repos/sqlite_agent_metadata.hpp"
#include "kalvexcore-db/repos/sqlite_assistants.hpp"
#include "kalvexcore-db/repos/sqlite_providers.hpp"
#include "kalvexcore-team/service.hpp"
#include "loop_support.hpp"
#include "team_test_support.hpp"

namespace kalvexcore_team::testing {

// Records kills; builds nothing.
class RecordingTasks final : public kalvexcore_ai_agent::IWorkerTaskManager {
 public:
  std::optional<kalvexcore_ai_agent::AgentInstance> get_task(const std::string&) const override { return std::nullopt; }
  awaitable<kalvexcore_ai_agent::AgentResult<kalvexcore_ai_agent::AgentInstance>> get_or_build_task(
      std::string, kalvexcore_ai_agent::BuildTaskOptions) override {
    co_return std::unexpected(kalvexcore_ai_agent::AgentError::bad_request("no agents here"));
  }
  kalvexcore_ai_agent::AgentResult<> kill(const std::string& id, std::optional<kalvex::AgentKillReason> r) override {
    record(id, r);
    return {};
  }
  awaitable<void> kill_and_wait(std::string id, std::optional<kalvex::AgentKillReason> r) override {
    record(id, r);
    co_return;
  }
  awaitable<void> clear() override { co_return; }
  std::size_t active_count() const override { return 0; }
  std::vector<std::string> list_active_task_ids() const override { return {}; }
  std::vector<std::string> collect_idle(std::int64_t) override { return {}; }
  void recycle_for_provider(const std::string&) override {}

  std::vector<std::string> kills() {
    std::lock_guard lock(mu);
    return killed;
  }

 private:
  void record(const std::string& id, std::optional<kalvex::AgentKillReason> r) {
    std::lock_guard lock(mu);
    killed.push_back(id + ":" + (r ? std::string(kalvex::enum_text(*r)) : "-"));
  }
  std::mutex mu;
  std::vector<std::string> killed;
};

// Member conversations in memory: created with their extra, patched by merge.
class RecordingConversations final : public TeamConversationProvisioningPort {
 public:
  explicit RecordingConversations(std::filesystem::path root) : root_(std::move(root)) {}

  std::mutex mu;
  std::vector<TeamConversationCreateRequest> created;
  std::map<std::string, kalvex::json> extras;
  std::set<std::string> patch_fails;   // conversation ids
  std::set<std::string> patch_throws;  // conversation ids whose patch throws at once
  std::set<std::string> deleted;
  std::optional<TeamError> create_error;
  int next = 0;
  // Each patch takes this long; the most patches seen at once.
  std::chrono::milliseconds patch_delay{0};
  std::atomic<int> in_patch{0};
  std::atomic<int> max_in_patch{0};
  std::vector<std::string> patch_order;

  kalvex::json extra(const std::string& id) {
    std::lock_guard lock(mu);
    return extras[id];
  }

  Result<TeamConversationCreated> create_team_conversation(TeamConversationCreateRequest request) override {
    std::lock_guard lock(mu);
    if (create_error) co_return std::unexpected(*create_error);
    const std::string id = "conv-new-" + std::to_string(++next);
    extras[id] = request.extra;
    const std::string ws = request.extra.value("workspace", (root_ / id).string());
    created.push_back(std::move(request));
    co_return TeamConversationCreated{id, ws};
  }
  Result<std::optional<std::string>> conversation_workspace(std::string id) override {
    std::lock_guard lock(mu);
    auto it = extras.find(id);
    if (it == extras.end() || !it->second.contains("workspace")) co_return std::optional<std::string>{};
    co_return it->second["workspace"].get<std::string>();
  }
  Result<std::optional<std::string>> conversation_assistant_id(std::string) override {
    co_return std::optional<std::string>{};
  }
  Result<std::string> create_team_temp_workspace(std::string team_id) override {
    auto dir = root_ / ("team-temp-" + team_id);
    std::filesystem::create_directories(dir);
    co_return dir.string();
  }
  Result<void> patch_runtime_config(std::string id, kalvex::json patch) override {
    {
      std::lock_guard lock(mu);
      if (patch_throws.contains(id)) throw std::runtime_error("patch of " + id + " blew up");
    }
    if (patch_delay.count() > 0) {
      const int now = ++in_patch;
      int seen = max_in_patch.load();
      while (now > seen && !max_in_patch.compare_exchange_weak(seen, now)) {
      }
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, patch_delay);
      co_await t.async_wait(boost::asio::use_awaitable);
      --in_patch;
    }
    std::lock_guard lock(mu);
    patch_order.push_back(id);
    if (patch_fails.contains(id)) co_return std::unexpected(TeamError::invalid_request("conversation not found: " + id));
    auto& e = extras[id];
    if (!e.is_object()) e = kalvex::json::object();
    for (auto& [k, v] : patch.items()) e[k] = v;
    co_return TeamResult<void>{};
  }
  Result<void> save_acp_runtime_mode(std::string, std::string) override { co_return TeamResult<void>{}; }
  Result<std::vector<kalvex::api::AcpConfigOptionDto>> get_config_options(std::string) override {
    co_return std::vector<kalvex::api::AcpConfigOptionDto>{};
  }
  Result<void> warmup_agent_process(std::string, std::string) override { co_return TeamResult<void>{}; }
  Result<void> delete_team_conversation(std::string, std::string id) override {
    std::lock_guard lock(mu);
    deleted.insert(id);
    co_return TeamResult<void>{};
  }
  // The conversations the lookup knows (none unless added).
  std::map<std::string, TeamConversationBindingLookup> bindings;
  void add_binding(const std::string& id, const std::string& user, std::optional<std::string> team,
                   std::optional<std::string> slot) {
    std::lock_guard lock(mu);
    bindings[id] = TeamConversationBindingLookup{id, user, std::move(team), std::move(slot), std::nullopt};
  }
  Result<std::optional<TeamConversationBindingLookup>> lookup_team_binding_by_conversation(std::string id) override {
    std::lock_guard lock(mu);
    auto it = bindings.find(id);
    if (it == bindings.end()) co_return std::optional<TeamConversationBindingLookup>{};
    co_return it->second;
  }

 private:
  std::filesystem::path root_;
};

class FixedCatalog final : public TeamAssistantCatalogPort {
 public:
  std::vector<TeamAssistantCatalogEntry> entries;
  std::optional<TeamError> error;
  std::atomic<int> listings{0};
  awaitable<TeamResult<std::vector<TeamAssistantCatalogEntry>>> list_team_selectable_assistants() override {
    ++listings;
    if (error) co_return std::unexpected(*error);
    co_return entries;
  }
};

// Yields until `done` holds (or about `max_ms` have passed).
inline awaitable<void> wait_until(const std::function<bool()>& done, int max_ms = 2000) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer t(ex);
  for (int i = 0; i < max_ms && !done(); ++i) {
    t.expires_after(std::chrono::milliseconds(1));
    co_await t.async_wait(boost::asio::use_awaitable);
  }
}

struct TeamWorld {
  TeamDb db;
  std::unique_ptr<kalvex::db::Connection> raw = kalvex::db::testing::raw_connection(db.dir.path() / "kalvex.db");
  std::shared_ptr<RecordingBroadcaster> bus = std::make_shared<RecordingBroadcaster>();
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  std::shared_ptr<RecordingCancelPort> cancel = std::make_shared<RecordingCancelPort>();
  std::shared_ptr<ScriptedTurnPort> turns = std::make_shared<ScriptedTurnPort>();
  std::shared_ptr<RecordingTasks> tasks = std::make_shared<RecordingTasks>();
  std::shared_ptr<RecordingConversations> conversations = std::make_shared<RecordingConversations>(db.dir.path());
  std::shared_ptr<FixedCatalog> catalog = std::make_shared<FixedCatalog>();
  std::shared_ptr<kalvex::db::SqliteAgentMetadataRepository> agents =
      std::make_shared<kalvex::db::SqliteAgentMetadataRepository>(db.db);
  std::shared_ptr<kalvex::db::SqliteProviderRepository> providers =
      std::make_shared<kalvex::db::SqliteProviderRepository>(db.db);
  std::shared_ptr<kalvex::db::SqliteAssistantDefinitionRepository> definitions =
      std::make_shared<kalvex::db::SqliteAssistantDefinitionRepository>(db.db);
  std::shared_ptr<TeamSessionService> service = TeamSessionService::new_with_prompt_dump(deps());

  // Every published event whose name starts with "team." as "name[:status[/phase]]".
  std::vector<std::string> team_events() {
    std::vector<std::string> out;
    for (const auto& m : bus->messages()) {
      if (!m.name.starts_with("team.session") && !m.name.starts_with("team.agentRuntime")) continue;
      const kalvex::json d = m.payload();
      std::string e = m.name == "team.sessionStatusChanged" ? "session" : "runtime:" + d.value("slot_id", "");
      e += ":" + d.value("status", "");
      if (d.contains("phase")) e += "/" + d["phase"].get<std::string>();
      if (d.contains("server_count")) e += "#" + std::to_string(d["server_count"].get<int>());
      out.push_back(e);
    }
    return out;
  }

  TeamSessionServiceDeps deps() {
    TeamSessionServiceDeps d;
    d.team_repository = db.repo;
    d.agent_metadata_repository = agents;
    d.assistant_catalog = catalog;
    d.assistant_definition_repository = definitions;
    d.provider_repository = providers;
    d.conversation_provisioning = conversations;
    d.projection_store = store;
    d.broadcaster = bus;
    d.worker_task_manager = tasks;
    d.turn_execution = turns;
    d.turn_cancellation = cancel;
    d.bridge_binary_path = "/opt/kalvexcore/bin/kalvexcore";
    return d;
  }

  void sql(std::string_view text) { kalvex::db::testing::exec(*raw, text); }

  // A team row of "user-1" with these members (the lead's slot is the lead id).
  void seed_team(const std::string& team_id, const std::vector<TeamAgent>& members,
                 std::optional<std::string> session_mode = std::nullopt, std::string workspace = {}) {
    kalvex::db::TeamRow row;
    row.id = team_id;
    row.user_id = "user-1";
    row.name = "Crew";
    row.workspace = workspace.empty() ? db.dir.path().string() : workspace;
    row.workspace_mode = "shared";
    row.agents = kalvex::to_json_text(members);
    for (const auto& m : members) {
      if (m.role == TeammateRole::Lead) row.lead_agent_id = m.slot_id;
    }
    row.session_mode = std::move(session_mode);
    row.agents_version = "1.0.0";
    row.created_at = row.updated_at = 1;
    auto made = run_coroutine(db.repo->create_team(std::move(row)));
    if (!made) throw std::runtime_error(made.error().message());
  }

  // A user's assistant definition "def-<assistant_id>" with an emoji avatar
  // and every other default mode "auto", stored through the repository.
  void define_assistant(const std::string& assistant_id, const std::string& name, const std::string& agent_id,
                        std::string model_mode = "auto", std::optional<std::string> model_value = std::nullopt) {
    kalvex::db::UpsertAssistantDefinitionParams d;
    d.id = "def-" + assistant_id;
    d.assistant_id = assistant_id;
    d.source = "user";
    d.owner_type = "user";
    d.name = name;
    d.avatar_type = "emoji";
    d.avatar_value = "H";
    d.agent_id = agent_id;
    d.rule_resource_type = "none";
    d.default_model_mode = std::move(model_mode);
    d.default_model_value = std::move(model_value);
    d.default_permission_mode = "auto";
    d.default_skills_mode = "auto";
    d.default_mcps_mode = "auto";
    auto stored = run_coroutine(definitions->upsert(std::move(d)));
    if (!stored) throw std::runtime_error(stored.error().message());
  }

  void add_provider(const std::string& id, const std::string& models, bool enabled, int created_at) {
    sql("INSERT INTO providers (id, platform, name, base_url, api_key_encrypted, models, enabled, created_at, "
        "updated_at) VALUES ('" + id + "', 'openai', '" + id + "', 'http://127.0.0.1:1', '', '" + models + "', " +
        (enabled ? "1" : "0") + ", " + std::to_string(created_at) + ", 1)");
  }
  // One catalogue row; `caps` and `yolo` as SQL literals (NULL allowed).
  void add_agent_row(const std::string& id, const std::string& backend, const std::string& type = "acp",
                     const std::string& caps = "NULL", const std::string& yolo = "NULL",
                     const std::string& source = "builtin", const std::string& models = "NULL") {
    sql("INSERT INTO agent_metadata (id, name, backend, agent_type, agent_source, agent_capabilities, yolo_id, "
        "available_models, sort_order, created_at, updated_at) VALUES ('" + id + "', 'Agent " + id + "', '" + backend +
        "', '" + type + "', '" + source + "', " + caps + ", " + yolo + ", " + models + ", 1, 1, 1)");
  }

  // Started on the caller's executor and published; loops for every member.
  awaitable<std::shared_ptr<TeamSession>> start(const std::string& team_id, bool loops = true) {
    auto team = co_await service->load_owned_team(team_id, "user-1");
    EXPECT_TRUE(team.has_value());
    TeamSessionParts parts;
    parts.executor = co_await boost::asio::this_coro::executor;
    parts.team = *team;
    parts.user_id = "user-1";
    parts.team_repository = db.repo;
    parts.bridge_binary_path = "/opt/kalvexcore/bin/kalvexcore";
    parts.worker_task_manager = tasks;
    parts.turn_execution = turns;
    parts.turn_cancellation = cancel;
    parts.projection_store = store;
    parts.service = service;
    parts.broadcaster = bus;
    auto session = TeamSession::start_with_prompt_dump(std::move(parts));
    EXPECT_TRUE(session.has_value());
    service->publish_session(*session);
    if (loops) {
      for (const auto& m : team->agents) (*session)->member_runtime()->seed_ready(m.slot_id);
      EXPECT_TRUE(service->spawn_event_loops(*session, team->agents).has_value());
    }
    co_return *session;
  }

  awaitable<void> stop(const std::shared_ptr<TeamSession>& session) {
    service->stop_session_unchecked(session->team_id());
    session->stop();
    co_await session->event_loops()->wait_idle();
  }

  std::vector<MailboxMessage> unread(const std::string& team_id, const std::string& slot) {
    auto mail = run_coroutine(Mailbox(db.repo).peek_unread(team_id, slot));
    EXPECT_TRUE(mail.has_value());
    return mail ? *mail : std::vector<MailboxMessage>{};
  }
  std::int64_t count(std::string_view sql_text) { return kalvex::db::testing::scalar(*raw, sql_text); }
};

}  // namespace kalvexcore_team::testing

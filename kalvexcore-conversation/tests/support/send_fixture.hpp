#pragma once
// The sending tests' world: a real database file with its repositories, the
// real event bus, the real task table whose builder hands out stand-in
// agents, and the conversation service over all of them.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kalvexcore-ai-agent/agent_runtime.hpp"
#include "kalvexcore-ai-agent/task_manager.hpp"
#include "kalvexcore-conversation/service.hpp"
#include "kalvexcore-db/repos/sqlite_acp_sessions.hpp"
#include "kalvexcore-db/repos/sqlite_agent_metadata.hpp"
#include "repo_conversation_fixture.hpp"

namespace kalvexcore_conversation::send_testing {

namespace ai = kalvexcore_ai_agent;
using kalvex::json;

// What the stand-in agents share with the test.
struct StubControl {
  std::mutex mu;
  int cancels = 0;
  std::optional<ai::AgentError> cancel_error;
  std::vector<std::optional<kalvex::AgentKillReason>> kills;
  std::optional<kalvex::ConversationStatus> status;
  std::size_t confirmations = 0;
  std::string current_mode = "default";
  // While set, every turn waits before it finishes.
  std::atomic<bool> hold_turns{false};
  // What the agents report of themselves.
  std::optional<json> usage;
  std::vector<kalvex::api::SlashCommandItem> commands;
  bool side_questions = false;

  void record_kill(std::optional<kalvex::AgentKillReason> reason) {
    std::lock_guard lock(mu);
    kills.push_back(reason);
  }
  boost::asio::awaitable<ai::AgentResult<>> cancel() {
    std::optional<ai::AgentError> error;
    {
      std::lock_guard lock(mu);
      ++cancels;
      error = cancel_error;
    }
    if (error) co_return std::unexpected(*error);
    co_return ai::AgentResult<>{};
  }
  std::vector<kalvex::Confirmation> confirmation_list() {
    std::lock_guard lock(mu);
    return std::vector<kalvex::Confirmation>(confirmations);
  }
};

inline boost::asio::awaitable<void> hold_while(StubControl& control) {
  while (control.hold_turns.load()) {
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(10));
    co_await pause.async_wait(boost::asio::use_awaitable);
  }
}

// What both kinds of stub agent share: every turn finishes at once (unless
// held), and kills, cancels, status and confirmations go through the control.
template <class Task, kalvex::AgentType Kind, std::size_t Capacity>
class StubAgentBase : public Task {
 public:
  StubAgentBase(std::string conversation_id, std::string workspace, std::shared_ptr<StubControl> control)
      : runtime_(std::move(conversation_id), std::move(workspace), Capacity), control_(std::move(control)) {}
  boost::asio::awaitable<std::expected<void, ai::protocol::AgentSendError>> send_message(ai::SendMessageData) override {
    runtime_.mark_turn_started();
    co_await hold_while(*control_);
    runtime_.emit_finish(std::nullopt);
    co_return std::expected<void, ai::protocol::AgentSendError>{};
  }
  std::int64_t last_activity_at() const override { return 0; }
  ai::AgentResult<> kill(std::optional<kalvex::AgentKillReason> reason) override {
    control_->record_kill(reason);
    return {};
  }
  boost::asio::awaitable<ai::AgentResult<>> cancel() override { co_return co_await control_->cancel(); }
  std::optional<kalvex::ConversationStatus> status() const override {
    {
      std::lock_guard lock(control_->mu);
      if (control_->status) return control_->status;
    }
    return runtime_.status();
  }
  ai::EventReceiver subscribe() const override { return runtime_.subscribe(); }
  kalvex::AgentType agent_type() const override { return Kind; }
  std::string workspace() const override { return runtime_.workspace(); }
  boost::asio::awaitable<void> kill_and_wait(std::optional<kalvex::AgentKillReason> reason) override {
    control_->record_kill(reason);
    co_return;
  }
  std::vector<kalvex::Confirmation> get_confirmations() const override { return control_->confirmation_list(); }
  boost::asio::awaitable<ai::AgentResult<>> confirm(std::string, std::string, json, bool) override {
    co_return ai::AgentResult<>{};
  }

 protected:
  ai::AgentRuntime runtime_;
  std::shared_ptr<StubControl> control_;
};

class StubAcpAgent final
    : public StubAgentBase<ai::IAcpAgentTask, kalvex::AgentType::Acp, ai::kAcpEventCapacity> {
 public:
  using StubAgentBase::StubAgentBase;
  boost::asio::awaitable<ai::AgentResult<kalvex::api::SetConfigOptionResponse>> set_config_option_confirmed(
      std::string, std::string) override {
    co_return kalvex::api::SetConfigOptionResponse{};
  }
  boost::asio::awaitable<ai::AgentResult<>> set_model_direct(std::string) override { co_return ai::AgentResult<>{}; }
  const kalvex::api::AcpBuildExtra& build_extra() const override { return extra_; }
  boost::asio::awaitable<std::optional<json>> context_usage() override {
    std::lock_guard lock(control_->mu);
    co_return control_->usage;
  }
  boost::asio::awaitable<std::vector<kalvex::api::SlashCommandItem>> slash_commands() override {
    std::lock_guard lock(control_->mu);
    co_return control_->commands;
  }
  bool supports_side_question() const override { return control_->side_questions; }

 private:
  kalvex::api::AcpBuildExtra extra_;
};

class StubEngineAgent final
    : public StubAgentBase<ai::IKalvexngAgentTask, kalvex::AgentType::Kalvexng, ai::kEngineEventCapacity> {
 public:
  StubEngineAgent(std::string conversation_id, std::string workspace, std::shared_ptr<StubControl> control)
      : StubAgentBase(conversation_id, std::move(workspace), std::move(control)),
        conversation_id_(std::move(conversation_id)) {}
  const std::string& conversation_id() const override { return conversation_id_; }
  std::string provider_id() const override { return {}; }
  std::string current_mode() const override {
    std::lock_guard lock(control_->mu);
    return control_->current_mode;
  }
  void set_mode(const std::string& mode) override {
    std::lock_guard lock(control_->mu);
    control_->current_mode = mode;
  }
  bool is_auto_approved(const std::string&) const override { return false; }
  std::vector<kalvex::api::SlashCommandItem> slash_commands() const override {
    std::lock_guard lock(control_->mu);
    return control_->commands;
  }

 private:
  std::string conversation_id_;
};

class SendFixture : public kalvex::db::testing::ConversationRepoFixture {
 protected:
  kalvex::db::testing::TempDir work;
  std::shared_ptr<kalvex::realtime::BroadcastEventBus> bus = std::make_shared<kalvex::realtime::BroadcastEventBus>();
  kalvex::realtime::BusReceiver events = bus->subscribe();
  std::shared_ptr<kalvex::db::IAgentMetadataRepository> agents =
      std::make_shared<kalvex::db::SqliteAgentMetadataRepository>(t.db);
  std::shared_ptr<kalvex::db::IAcpSessionRepository> sessions =
      std::make_shared<kalvex::db::SqliteAcpSessionRepository>(t.db);
  std::shared_ptr<StubControl> control = std::make_shared<StubControl>();
  std::shared_ptr<ai::ActiveLeaseRegistry> leases = std::make_shared<ai::ActiveLeaseRegistry>();
  std::shared_ptr<ai::RuntimeTokenService> tokens = std::make_shared<ai::RuntimeTokenService>();

  // What the builder was asked, and how it answers.
  std::mutex builds_mu;
  std::vector<ai::BuildTaskOptions> builds;
  std::optional<ai::AgentError> build_error;
  std::string agent_workspace;  // empty: the options' workspace

  std::shared_ptr<ai::WorkerTaskManagerImpl> tasks = ai::WorkerTaskManagerImpl::new_with_active_leases(
      [this](ai::BuildTaskOptions options) -> boost::asio::awaitable<ai::AgentResult<ai::AgentInstance>> {
        return build(std::move(options));
      },
      leases);
  ConversationService service = make_service();

  ConversationService make_service(SendSettings settings = {}) {
    return ConversationService(work.path(), bus, nullptr, tasks, repo, agents, sessions)
        .with_runtime_helper_context(std::string("/opt/kalvexcore"), std::string("http://127.0.0.1:4321"))
        .with_runtime_token_service(tokens)
        .with_active_lease_registry(leases)
        .with_send_settings(settings);
  }

  boost::asio::awaitable<ai::AgentResult<ai::AgentInstance>> build(ai::BuildTaskOptions options) {
    std::optional<ai::AgentError> error;
    {
      std::lock_guard lock(builds_mu);
      builds.push_back(options);
      error = build_error;
    }
    if (error) co_return std::unexpected(*error);
    const std::string workspace = agent_workspace.empty() ? options.session.workspace.path : agent_workspace;
    if (options.session.conversation.agent_type == "kalvexng") {
      co_return ai::AgentInstance::kalvexng(std::make_shared<StubEngineAgent>(
          options.session.conversation.conversation_id, workspace, control));
    }
    co_return ai::AgentInstance::acp(
        std::make_shared<StubAcpAgent>(options.session.conversation.conversation_id, workspace, control));
  }

  // A conversation of the default user.
  void add_conversation(const std::string& id, const std::string& type = "acp", const std::string& extra = "{}",
                        const std::string& user = "system_default_user") {
    auto row = kalvex::db::testing::conversation(id, 1, extra, user);
    row.type = type;
    add(std::move(row));
  }

  void add_agent(const std::string& id, const std::string& backend, const std::string& source = "builtin",
                 int sort_order = 100) {
    kalvex::db::testing::exec(*t.raw(),
         "INSERT INTO agent_metadata (id, name, backend, agent_type, agent_source, sort_order, created_at, "
         "updated_at) VALUES ('" +
             id + "', 'Agent " + id + "', '" + backend + "', 'acp', '" + source + "', " +
             std::to_string(sort_order) + ", 1, 1)");
  }

  // Every event published since the last call.
  std::vector<kalvex::realtime::WebSocketMessage> drain() {
    std::vector<kalvex::realtime::WebSocketMessage> out;
    while (auto m = events.try_recv()) out.push_back(std::move(*m));
    return out;
  }
  static std::vector<std::string> names(const std::vector<kalvex::realtime::WebSocketMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.name);
    return out;
  }

  std::vector<kalvex::db::MessageRow> messages_of(const std::string& conversation_id) {
    kalvex::db::MessagePageRequest request;
    request.limit = 100;
    auto page = kalvex::db::testing::await(repo->list_messages_page(conversation_id, request));
    EXPECT_TRUE(page) << page.error().message();
    return page ? page->messages : std::vector<kalvex::db::MessageRow>{};
  }
};

}  // namespace kalvexcore_conversation::send_testing

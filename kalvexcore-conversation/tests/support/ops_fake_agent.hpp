#pragma once
// A scripted ACP agent for the configuration tests: each setting change
// answers what the test queued, and the agent records what it was asked.
#include <atomic>
#include <deque>
#include <mutex>

#include "kalvexcore-ai-agent/agent_runtime.hpp"
#include "kalvexcore-ai-agent/agent_task.hpp"
#include "kalvexcore-ai-agent/task_manager.hpp"

namespace kalvexcore_conversation::testing {

using kalvexcore_ai_agent::AgentResult;

class ScriptedAcpAgent final : public kalvexcore_ai_agent::IAcpAgentTask {
 public:
  explicit ScriptedAcpAgent(std::string conversation_id)
      : runtime_(std::move(conversation_id), "/work", kalvexcore_ai_agent::kAcpEventCapacity) {}

  boost::asio::awaitable<std::expected<void, kalvexcore_ai_agent::protocol::AgentSendError>> send_message(
      kalvexcore_ai_agent::SendMessageData) override {
    co_return std::expected<void, kalvexcore_ai_agent::protocol::AgentSendError>{};
  }
  std::int64_t last_activity_at() const override { return runtime_.last_activity_at(); }
  AgentResult<> kill(std::optional<kalvex::AgentKillReason> reason) override {
    std::lock_guard lock(mu_);
    kills.push_back(reason);
    return {};
  }
  boost::asio::awaitable<AgentResult<>> cancel() override { co_return AgentResult<>{}; }
  std::optional<kalvex::ConversationStatus> status() const override { return runtime_.status(); }
  kalvexcore_ai_agent::EventReceiver subscribe() const override { return runtime_.subscribe(); }
  kalvex::AgentType agent_type() const override { return kalvex::AgentType::Acp; }
  std::string workspace() const override { return runtime_.workspace(); }
  boost::asio::awaitable<void> kill_and_wait(std::optional<kalvex::AgentKillReason> reason) override {
    std::lock_guard lock(mu_);
    kills.push_back(reason);
    co_return;
  }
  std::vector<kalvex::Confirmation> get_confirmations() const override { return {}; }
  boost::asio::awaitable<AgentResult<>> confirm(std::string, std::string, kalvex::json, bool) override {
    co_return AgentResult<>{};
  }
  boost::asio::awaitable<AgentResult<kalvex::api::SetConfigOptionResponse>> set_config_option_confirmed(
      std::string option_id, std::string value) override {
    std::lock_guard lock(mu_);
    config_calls.emplace_back(option_id, value);
    if (config_answers.empty()) co_return kalvex::api::SetConfigOptionResponse{};
    auto answer = std::move(config_answers.front());
    config_answers.pop_front();
    co_return answer;
  }
  boost::asio::awaitable<AgentResult<>> set_model_direct(std::string model_id) override {
    std::lock_guard lock(mu_);
    models.push_back(model_id);
    co_return AgentResult<>{};
  }
  const kalvex::api::AcpBuildExtra& build_extra() const override { return extra; }
  boost::asio::awaitable<std::vector<kalvex::api::AcpConfigOptionDto>> config_options() override {
    co_return options;
  }
  boost::asio::awaitable<std::optional<kalvex::api::ModelInfoPayload>> model_info() override { co_return model; }

  std::mutex mu_;
  std::vector<std::optional<kalvex::AgentKillReason>> kills;
  std::vector<std::pair<std::string, std::string>> config_calls;
  std::deque<AgentResult<kalvex::api::SetConfigOptionResponse>> config_answers;
  std::vector<std::string> models;
  std::vector<kalvex::api::AcpConfigOptionDto> options;
  std::optional<kalvex::api::ModelInfoPayload> model;
  kalvex::api::AcpBuildExtra extra;

 private:
  kalvexcore_ai_agent::AgentRuntime runtime_;
};

// The real task table over scripted agents: every build makes a new agent,
// kept in `built` for the test to script and inspect.
struct ScriptedTaskTable {
  std::shared_ptr<std::vector<std::shared_ptr<ScriptedAcpAgent>>> built =
      std::make_shared<std::vector<std::shared_ptr<ScriptedAcpAgent>>>();
  // While set, every build fails like an agent that cannot start.
  std::shared_ptr<std::atomic<bool>> fail_builds = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<kalvexcore_ai_agent::WorkerTaskManagerImpl> table =
      kalvexcore_ai_agent::WorkerTaskManagerImpl::new_with_active_leases(
          [built = built, fail = fail_builds](kalvexcore_ai_agent::BuildTaskOptions options)
              -> boost::asio::awaitable<AgentResult<kalvexcore_ai_agent::AgentInstance>> {
            if (fail->load()) co_return std::unexpected(kalvexcore_ai_agent::AgentError::internal("agent failed to start"));
            auto agent = std::make_shared<ScriptedAcpAgent>(options.session.conversation.conversation_id);
            built->push_back(agent);
            co_return kalvexcore_ai_agent::AgentInstance::acp(agent);
          },
          std::make_shared<kalvexcore_ai_agent::ActiveLeaseRegistry>());
};

}  // namespace kalvexcore_conversation::testing

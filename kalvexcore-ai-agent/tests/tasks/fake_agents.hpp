#pragma once
// Stand-in agents for the task-table tests: they record what was asked of
// them and let the test set their status and activity.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kalvexcore-ai-agent/agent_task.hpp"
#include "kalvexcore-common/timestamp.hpp"

namespace agent_test {

using kalvexcore_ai_agent::AgentResult;

class FakeAcpAgent final : public kalvexcore_ai_agent::IAcpAgentTask {
 public:
  explicit FakeAcpAgent(std::string conversation_id = "c1")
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
    waited_kills.push_back(reason);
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
    co_return kalvex::api::SetConfigOptionResponse{};
  }
  boost::asio::awaitable<AgentResult<>> set_model_direct(std::string model_id) override {
    std::lock_guard lock(mu_);
    models.push_back(model_id);
    co_return AgentResult<>{};
  }
  const kalvex::api::AcpBuildExtra& build_extra() const override { return extra; }

  void idle_for(std::int64_t ms) { runtime_.touch(kalvex::timestamp::now_ms() - ms); }
  void set_status(std::optional<kalvex::ConversationStatus> s) { runtime_.set_status(s); }
  std::vector<std::optional<kalvex::AgentKillReason>> all_kills() const {
    std::lock_guard lock(mu_);
    auto out = kills;
    out.insert(out.end(), waited_kills.begin(), waited_kills.end());
    return out;
  }

  kalvex::api::AcpBuildExtra extra;
  mutable std::mutex mu_;
  std::vector<std::optional<kalvex::AgentKillReason>> kills;
  std::vector<std::optional<kalvex::AgentKillReason>> waited_kills;
  std::vector<std::pair<std::string, std::string>> config_calls;
  std::vector<std::string> models;

 private:
  kalvexcore_ai_agent::AgentRuntime runtime_;
};

class FakeEngineAgent final : public kalvexcore_ai_agent::IKalvexngAgentTask {
 public:
  FakeEngineAgent() : runtime_("e1", "/work", kalvexcore_ai_agent::kEngineEventCapacity) {}

  boost::asio::awaitable<std::expected<void, kalvexcore_ai_agent::protocol::AgentSendError>> send_message(
      kalvexcore_ai_agent::SendMessageData) override {
    co_return std::expected<void, kalvexcore_ai_agent::protocol::AgentSendError>{};
  }
  std::int64_t last_activity_at() const override { return runtime_.last_activity_at(); }
  AgentResult<> kill(std::optional<kalvex::AgentKillReason>) override { return {}; }
  boost::asio::awaitable<AgentResult<>> cancel() override { co_return AgentResult<>{}; }
  std::optional<kalvex::ConversationStatus> status() const override { return runtime_.status(); }
  kalvexcore_ai_agent::EventReceiver subscribe() const override { return runtime_.subscribe(); }
  kalvex::AgentType agent_type() const override { return kalvex::AgentType::Kalvexng; }
  std::string workspace() const override { return runtime_.workspace(); }
  boost::asio::awaitable<void> kill_and_wait(std::optional<kalvex::AgentKillReason>) override { co_return; }
  std::vector<kalvex::Confirmation> get_confirmations() const override { return {}; }
  boost::asio::awaitable<AgentResult<>> confirm(std::string, std::string, kalvex::json, bool) override {
    co_return AgentResult<>{};
  }
  const std::string& conversation_id() const override { return runtime_.conversation_id(); }
  std::string provider_id() const override { return provider; }
  std::string current_mode() const override {
    std::lock_guard lock(mu_);
    return mode;
  }
  void set_mode(const std::string& m) override {
    std::lock_guard lock(mu_);
    mode = m;
  }
  bool is_auto_approved(const std::string& key) const override {
    std::lock_guard lock(mu_);
    return mode == "yolo" || (mode == "auto_edit" && (key == "info" || key == "edit"));
  }
  void idle_for(std::int64_t ms) { runtime_.touch(kalvex::timestamp::now_ms() - ms); }

  std::string provider = "p-engine";
  mutable std::mutex mu_;
  std::string mode = "default";

 private:
  kalvexcore_ai_agent::AgentRuntime runtime_;
};

}  // namespace agent_test

#pragma once
// IAgentTask: what every agent back end offers the rest of the server (a
// turn, cancel, kill, status, event subscription, identity), and
// AgentInstance, the handle on the running agent of one conversation: an ACP
// agent or the built-in engine. The task table keeps one AgentInstance per
// conversation; copies share the agent.
//
// The two back ends implement the interfaces below: the ACP agent manager
// IAcpAgentTask, the built-in engine IKalvexngAgentTask. Every operation may
// run from any task at once; the agents rely on their own locks.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api-types/acp.hpp"
#include "api-types/agent_build_extra.hpp"
#include "kalvexcore-ai-agent/agent_runtime.hpp"
#include "kalvexcore-ai-agent/error.hpp"
#include "kalvexcore-ai-agent/protocol/send_error.hpp"
#include "kalvexcore-ai-agent/types.hpp"
#include "kalvexcore-common/enums.hpp"
#include "kalvexcore-common/json.hpp"
#include "kalvexcore-common/types.hpp"

namespace kalvexcore_ai_agent {

template <class T = void>
using AgentResult = std::expected<T, AgentError>;

class IAgentTask {
 public:
  virtual ~IAgentTask() = default;

  // One turn; everything the user sees travels on the event broadcast and
  // ends with one "finish" or "error" event.
  virtual boost::asio::awaitable<std::expected<void, protocol::AgentSendError>> send_message(SendMessageData data) = 0;
  // Milliseconds since the Unix epoch.
  virtual std::int64_t last_activity_at() const = 0;
  // Asks the agent to stop now, without waiting; the reason becomes its
  // close reason.
  virtual AgentResult<> kill(std::optional<kalvex::AgentKillReason> reason) = 0;
  // Stops the running turn, not the agent.
  virtual boost::asio::awaitable<AgentResult<>> cancel() = 0;
  // Absent until the first turn, then "running" / "finished".
  virtual std::optional<kalvex::ConversationStatus> status() const = 0;
  // Sees the events sent after it subscribed.
  virtual EventReceiver subscribe() const = 0;
  virtual kalvex::AgentType agent_type() const = 0;
  virtual std::string workspace() const = 0;
};

// What the task table and AgentInstance need of an ACP agent beyond
// IAgentTask.
class IAcpAgentTask : public IAgentTask {
 public:
  // Stops the agent and completes once it has stopped.
  virtual boost::asio::awaitable<void> kill_and_wait(std::optional<kalvex::AgentKillReason> reason) = 0;
  // The pending permission requests.
  virtual std::vector<kalvex::Confirmation> get_confirmations() const = 0;
  virtual boost::asio::awaitable<AgentResult<>> confirm(std::string msg_id, std::string call_id, kalvex::json data,
                                                        bool always_allow) = 0;
  // A confirmed session setting change (trimmed, non-empty arguments).
  virtual boost::asio::awaitable<AgentResult<kalvex::api::SetConfigOptionResponse>> set_config_option_confirmed(
      std::string option_id, std::string value) = 0;
  // "session/set_model" without confirmation.
  virtual boost::asio::awaitable<AgentResult<>> set_model_direct(std::string model_id) = 0;
  // The conversation's agent settings the agent was built with.
  virtual const kalvex::api::AcpBuildExtra& build_extra() const = 0;
  // The session's configuration options as last seen; never talks to the
  // agent.
  virtual boost::asio::awaitable<std::vector<kalvex::api::AcpConfigOptionDto>> config_options();
  // The session's model state as the API's model information; none when the
  // agent reported none.
  virtual boost::asio::awaitable<std::optional<kalvex::api::ModelInfoPayload>> model_info();
};

// What the task table and AgentInstance need of the built-in engine.
class IKalvexngAgentTask : public IAgentTask {
 public:
  // Requests the stop, then waits at most 5 s for the running turn.
  virtual boost::asio::awaitable<void> kill_and_wait(std::optional<kalvex::AgentKillReason> reason) = 0;
  virtual std::vector<kalvex::Confirmation> get_confirmations() const = 0;
  virtual boost::asio::awaitable<AgentResult<>> confirm(std::string msg_id, std::string call_id, kalvex::json data,
                                                        bool always_allow) = 0;
  virtual const std::string& conversation_id() const = 0;
  // The model provider the engine was built with.
  virtual std::string provider_id() const = 0;
  // The approval mode ("default", "auto_edit", "yolo") and its switch.
  virtual std::string current_mode() const = 0;
  // Switches the approval mode and logs "Kalvexng session mode switched".
  virtual void set_mode(const std::string& mode) = 0;
  virtual bool is_auto_approved(const std::string& approval_key) const = 0;
  // The engine's slash commands, fixed when the engine was built, in its
  // registry order (command and description only). None by default.
  virtual std::vector<kalvex::api::SlashCommandItem> slash_commands() const { return {}; }
};

// The engine's configuration option "mode" with the given current value.
kalvex::api::AcpConfigOptionDto kalvexng_mode_config_option(const std::string& current_mode);

class AgentInstance {
 public:
  struct Acp {
    std::shared_ptr<IAcpAgentTask> agent;
  };
  struct Kalvexng {
    std::shared_ptr<IKalvexngAgentTask> agent;
  };

  AgentInstance(Acp acp) : v_(std::move(acp)) {}            // NOLINT
  AgentInstance(Kalvexng engine) : v_(std::move(engine)) {}  // NOLINT
  static AgentInstance acp(std::shared_ptr<IAcpAgentTask> agent) { return Acp{std::move(agent)}; }
  static AgentInstance kalvexng(std::shared_ptr<IKalvexngAgentTask> agent) { return Kalvexng{std::move(agent)}; }

  // Null unless the instance holds that kind.
  IAcpAgentTask* as_acp() const;
  IKalvexngAgentTask* as_kalvexng() const;
  // The held agent through its common interface.
  IAgentTask& task() const;

  kalvex::AgentType agent_type() const { return task().agent_type(); }
  // ACP agents always answer no: their approvals go through permission
  // requests.
  bool check_approval(const std::string& approval_key) const;
  std::int64_t last_activity_at() const { return task().last_activity_at(); }
  std::vector<kalvex::Confirmation> get_confirmations() const;
  std::optional<kalvex::ConversationStatus> status() const { return task().status(); }
  boost::asio::awaitable<AgentResult<>> confirm(std::string msg_id, std::string call_id, kalvex::json data,
                                                bool always_allow) const;
  EventReceiver subscribe() const { return task().subscribe(); }
  std::string workspace() const { return task().workspace(); }

  boost::asio::awaitable<std::expected<void, protocol::AgentSendError>> send_message(SendMessageData data) const;
  boost::asio::awaitable<AgentResult<>> cancel() const;
  AgentResult<> kill(std::optional<kalvex::AgentKillReason> reason) const { return task().kill(reason); }
  boost::asio::awaitable<void> kill_and_wait(std::optional<kalvex::AgentKillReason> reason) const;

  // Setting changes on the running agent: ids and values are trimmed first;
  // empty ones are refused whatever the kind.
  boost::asio::awaitable<AgentResult<kalvex::api::SetConfigOptionResponse>> set_config_option(std::string option_id,
                                                                                              std::string value) const;
  // The ACP session's model; the engine ignores it.
  boost::asio::awaitable<AgentResult<>> set_model(std::string model_id) const;

  // The model provider the agent was built with: the engine's provider, or an
  // ACP agent's fixed provider choice ("other_provider"); none otherwise.
  std::optional<std::string> built_with_provider() const;

  // True when both hold the same agent.
  bool same_agent(const AgentInstance& other) const { return &task() == &other.task(); }

 private:
  std::variant<Acp, Kalvexng> v_;
};

}  // namespace kalvexcore_ai_agent

#pragma once
// AcpAgentManager: the running ACP agent of one conversation. It starts and
// registers the agent process, connects and performs the handshake (raced
// against the process's exit), opens or resumes the ACP session, brings the
// session's settings in line with what the conversation wants, runs prompt
// turns that end in exactly one terminal stream event, cancels them, routes
// permission answers, confirms setting changes and kills the agent.
//
// Background tasks (permission router, session event tracker, catalogue
// forwarder, the session-change outbox) hold only the parts they use, never
// the manager, so releasing the last handle on the manager closes the
// connection and lets every task end.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api-types/acp.hpp"
#include "api-types/agent_build_extra.hpp"
#include "kalvexcore-ai-agent/agent_runtime.hpp"
#include "kalvexcore-ai-agent/agent_task.hpp"
#include "kalvexcore-ai-agent/capability/cli_process.hpp"
#include "kalvexcore-ai-agent/capability/skill_manager.hpp"
#include "kalvexcore-ai-agent/error.hpp"
#include "kalvexcore-ai-agent/factory/acp_session_params.hpp"
#include "kalvexcore-ai-agent/factory/session_config_scratch.hpp"
#include "kalvexcore-ai-agent/manager/acp/catalog_forwarder.hpp"
#include "kalvexcore-ai-agent/manager/acp/permission_router.hpp"
#include "kalvexcore-ai-agent/manager/acp/session.hpp"
#include "kalvexcore-ai-agent/manager/acp/session_sync.hpp"
#include "kalvexcore-ai-agent/protocol/acp.hpp"
#include "kalvexcore-ai-agent/protocol/send_error.hpp"
#include "kalvexcore-ai-agent/types.hpp"
#include "kalvexcore-runtime/async_mutex.hpp"
#include "kalvexcore-runtime/async_rwlock.hpp"

namespace kalvexcore_ai_agent::acp_agent {

using factory::AcpSessionParams;
using factory::SessionConfigScratch;

inline constexpr std::size_t kSessionEventQueueCapacity = 256;

// The timers of an ACP agent; the defaults are the production values.
struct AcpManagerSettings {
  protocol::AcpSettings acp;                        // "initialize" within 30 s
  std::chrono::milliseconds kill_grace{500};        // before SIGKILL to the group
  std::chrono::milliseconds confirm_poll{50};       // setting confirmation polling
  std::chrono::milliseconds confirm_timeout{10000}; // setting confirmation limit
  std::size_t max_reconcile_actions = 8;
};

// The session state and its lock, shared with the session event tracker.
struct SessionCell {
  explicit SessionCell(bool modes_not_permission_catalog) : session(modes_not_permission_catalog) {}
  kalvexcore_runtime::AsyncRwLock lock;
  AcpSession session;
};

// Hands committed session changes to the session-change queue in order and
// never waits: while the queue is full (its consumer attaches only after the
// warm-up), changes wait in a buffer that a pump drains.
class SessionEventOutbox : public std::enable_shared_from_this<SessionEventOutbox> {
 public:
  SessionEventOutbox(SessionEventSender tx, boost::asio::any_io_executor ex);
  void push(std::vector<AcpSessionEvent> events);
  // Events waiting in the buffer (tests).
  std::size_t buffered() const;

 private:
  static boost::asio::awaitable<void> pump(std::shared_ptr<SessionEventOutbox> self);
  mutable std::mutex mu_;
  std::deque<AcpSessionEvent> overflow_;
  bool pumping_ = false;
  SessionEventSender tx_;
  boost::asio::any_io_executor ex_;
};

// Result of one answered "session/prompt".
struct PromptTurnOutcome {
  enum class Kind { Completed, Cancelled, EmptyTurnError, EmptyTurnTip };
  Kind kind = Kind::Completed;
  std::string session_id;
  std::optional<protocol::AgentSendError> error;  // EmptyTurnError
  std::optional<protocol::TipsEventData> tip;     // EmptyTurnTip
};

// A failure of a turn before an outcome exists.
struct AcpSendFailure {
  std::variant<AgentError, protocol::AcpError> error;
  AgentError as_agent_error() const;
};

namespace agent_session_flow {
std::optional<kalvex::json> claude_skills_options(const std::vector<std::string>& names);
// Whether the event shows the user something (text, thinking, a plan, a
// tool or a permission): a turn without any such event is empty.
bool shows_output(const protocol::AgentStreamEvent& event);
bool is_empty_turn(EventReceiver& receiver);
PromptTurnOutcome prompt_outcome_from_stop_reason(std::string session_id, acp::StopReason stop_reason, bool is_empty,
                                                  const std::optional<kalvex::api::SlashCommandItem>& slash_command);
protocol::AgentSendError classify_empty_turn_stderr_error(const std::string& line,
                                                          const std::optional<std::string>& model);
}  // namespace agent_session_flow

namespace error_mapping {
bool is_missing_resumed_session(const protocol::AcpError& error, std::string_view session_id);
bool is_rebuildable_load_error(const protocol::AcpError& error, const std::string& cwd);
}  // namespace error_mapping

namespace agent_close {
void log_acp_process_exit(std::string_view conversation_id, std::string_view agent_id,
                          std::optional<std::int32_t> exit_code, const std::optional<std::string>& signal,
                          bool stderr_summary_present);
}  // namespace agent_close

namespace first_message_injector {
std::string build_skills_index_text(const std::vector<SkillDefinition>& entries);
std::string prepare_first_message_with_skills_index(const std::string& message,
                                                    const std::vector<SkillDefinition>& entries,
                                                    const std::optional<std::string>& rules);
boost::asio::awaitable<std::string> inject_first_message_prefix(AcpSkillManager* skills, std::string message,
                                                                std::vector<std::string> skill_names,
                                                                std::optional<std::string> rules,
                                                                bool native_skills);
}  // namespace first_message_injector

kalvex::api::SlashCommandItem slash_command_item(const acp::AvailableCommand& command);
std::vector<kalvex::api::SlashCommandItem> slash_command_items(const std::vector<acp::AvailableCommand>& commands);
// The display text of the error, after its first ": " when it has one.
std::string user_facing_message(const AgentError& error);

// What a pre-send hook may use: the write-locked session and the agent's
// configuration, skill manager and event hub.
struct PreSendContext {
  AcpSession& session;
  const AcpSessionParams& params;
  AcpSkillManager* skill_manager;
  const AgentRuntime& runtime;
};

class PreSendHook {
 public:
  virtual ~PreSendHook() = default;
  virtual boost::asio::awaitable<std::string> pre_send(PreSendContext& context, std::string text) = 0;
};

// Prefixes the first message of a session made by "session/new".
class SessionNewPreludeHook final : public PreSendHook {
 public:
  boost::asio::awaitable<std::string> pre_send(PreSendContext& context, std::string text) override;
};

class AcpAgentManager final : public IAcpAgentTask, public std::enable_shared_from_this<AcpAgentManager> {
 public:
  struct Built {
    std::shared_ptr<AcpAgentManager> manager;
    SessionEventReceiver session_events;
  };
  struct Created {
    std::shared_ptr<AcpAgentManager> manager;
    SessionEventReceiver session_events;
    protocol::NotificationReceiver notifications;
  };

  // new, init, then the background tasks.
  static boost::asio::awaitable<std::expected<Built, AgentError>> build(
      std::shared_ptr<const AcpSessionParams> params, std::shared_ptr<AcpSkillManager> skill_manager,
      std::optional<SessionConfigScratch> scratch, CatalogSender catalog, AcpManagerSettings settings = {});
  static boost::asio::awaitable<std::expected<Created, AgentError>> create(
      std::shared_ptr<const AcpSessionParams> params, std::shared_ptr<AcpSkillManager> skill_manager,
      std::optional<SessionConfigScratch> scratch, AcpManagerSettings settings = {});
  boost::asio::awaitable<void> init(const CatalogSender& catalog);
  void start_permission_handler();
  void start_session_event_tracker(protocol::NotificationReceiver notifications);

  ~AcpAgentManager() override;

  // IAgentTask / IAcpAgentTask.
  boost::asio::awaitable<std::expected<void, protocol::AgentSendError>> send_message(SendMessageData data) override;
  std::int64_t last_activity_at() const override { return runtime_.last_activity_at(); }
  AgentResult<> kill(std::optional<kalvex::AgentKillReason> reason) override;
  boost::asio::awaitable<AgentResult<>> cancel() override;
  std::optional<kalvex::ConversationStatus> status() const override { return runtime_.status(); }
  EventReceiver subscribe() const override { return runtime_.subscribe(); }
  kalvex::AgentType agent_type() const override { return kalvex::AgentType::Acp; }
  std::string workspace() const override { return params_->cwd; }
  boost::asio::awaitable<void> kill_and_wait(std::optional<kalvex::AgentKillReason> reason) override;
  std::vector<kalvex::Confirmation> get_confirmations() const override { return router_->get_confirmations(); }
  boost::asio::awaitable<AgentResult<>> confirm(std::string msg_id, std::string call_id, kalvex::json data,
                                                bool always_allow) override;
  boost::asio::awaitable<AgentResult<kalvex::api::SetConfigOptionResponse>> set_config_option_confirmed(
      std::string option_id, std::string value) override;
  boost::asio::awaitable<AgentResult<>> set_model_direct(std::string model_id) override;
  const kalvex::api::AcpBuildExtra& build_extra() const override { return params_->extra; }
  boost::asio::awaitable<std::vector<kalvex::api::AcpConfigOptionDto>> config_options() override;
  boost::asio::awaitable<std::optional<kalvex::api::ModelInfoPayload>> model_info() override;
  boost::asio::awaitable<std::optional<kalvex::json>> context_usage() override;
  boost::asio::awaitable<std::vector<kalvex::api::SlashCommandItem>> slash_commands() override;
  bool supports_side_question() const override { return params_->metadata.behavior_policy.supports_side_question; }

  // The synchronous confirmation routing (the interface's confirm awaits it).
  AgentResult<> confirm_now(const std::string& call_id, const kalvex::json& data);

  // Session opening.
  boost::asio::awaitable<AgentResult<std::string>> ensure_session_opened();
  boost::asio::awaitable<AgentResult<>> warmup_session();
  // Records the conversation's stored session id before the warm-up; what
  // the recording queues is not reported back to persistence.
  boost::asio::awaitable<void> record_stored_session_id(std::string session_id);
  AgentResult<> ensure_protocol_connected_for_operation(std::string_view operation) const;

  // Setting changes.
  boost::asio::awaitable<AgentResult<kalvex::api::SetConfigOptionResponse>> set_config_option_confirmed_inner(
      std::string option_id, std::string value);
  boost::asio::awaitable<AgentResult<ConfigSnapshot>> apply_legacy_config_ack(std::string confirmed_session_id,
                                                                              std::string config_id,
                                                                              std::string value,
                                                                              std::string_view method,
                                                                              const ConfigSetPath& path);
  void commit_session_changes(AcpSession& session);
  boost::asio::awaitable<ConfigSnapshot> config_snapshot();

  // State for callers and tests.
  const AcpSessionParams& params() const { return *params_; }
  const AgentRuntime& runtime() const { return runtime_; }
  const std::shared_ptr<CliAgentProcess>& process() const { return process_; }
  const std::shared_ptr<SessionCell>& session_cell() const { return session_; }
  bool connected() const { return protocol_.connected(); }

  // Internal steps, public for the unit that splits them across files.
  boost::asio::awaitable<AgentResult<std::string>> open_session_new();
  boost::asio::awaitable<AgentResult<std::string>> open_session_resume(std::string stored_id);
  boost::asio::awaitable<AgentResult<std::string>> rebuild_after_session_not_found(std::string stale_id,
                                                                                   const protocol::AcpError& error);
  boost::asio::awaitable<void> emit_snapshot_events();
  boost::asio::awaitable<std::expected<void, protocol::AcpError>> reconcile_session(std::string session_id);
  boost::asio::awaitable<std::expected<PromptTurnOutcome, AcpSendFailure>> ensure_session_and_send(
      const SendMessageData& message);

  AcpAgentManager(std::shared_ptr<const AcpSessionParams> params, std::shared_ptr<SessionCell> session,
                  AgentRuntime runtime, protocol::AcpProtocol protocol, std::shared_ptr<PermissionRouter> router,
                  std::shared_ptr<AcpSkillManager> skill_manager, std::shared_ptr<SessionEventOutbox> outbox,
                  std::shared_ptr<CliAgentProcess> process, std::optional<SessionConfigScratch> scratch,
                  InternalReceiverCount internal_receivers, AcpManagerSettings settings,
                  boost::asio::any_io_executor ex);

 private:
  boost::asio::awaitable<std::expected<PromptTurnOutcome, AcpSendFailure>> prompt_existing_session(
      std::string session_id, std::string final_text, std::optional<kalvex::api::SlashCommandItem> slash,
      std::shared_ptr<const PromptGate> gate = {});
  protocol::AgentSendError fail_turn(const AcpSendFailure& failure, protocol::CloseReason& reason);
  std::optional<std::string> model_for_errors() const;
  std::optional<std::string_view> backend() const;
  std::string backend_or(std::string_view fallback) const;
  boost::asio::awaitable<AgentResult<ConfigSnapshot>> wait_for_observed_config_option(std::string option_id,
                                                                                      std::string expected,
                                                                                      std::string_view set_path,
                                                                                      std::string_view method);
  // What a set_mode / set_model of the reconcile answered: the error that
  // ends the run (SessionNotFound), or nothing.
  boost::asio::awaitable<std::optional<protocol::AcpError>> reconcile_legacy_outcome(
      std::string session_id, bool model, std::string id, std::expected<acp::MetaOnlyResponse, protocol::AcpError> answer);
  void log_plan_results(const std::vector<PendingStartupConfigSeedResult>& seeds,
                        const std::optional<std::string>& dropped_mode,
                        const std::optional<std::string>& dropped_model) const;
  // Planning under the write lock: seeds, invalid desired values, plan.
  std::vector<ReconcileAction> plan_locked(AcpSession& session, std::vector<PendingStartupConfigSeedResult>& seeds,
                                           std::optional<std::string>& dropped_mode,
                                           std::optional<std::string>& dropped_model) const;
  ModeNormalizer mode_normalizer() const;

  // Released in this order.
  std::shared_ptr<const AcpSessionParams> params_;
  std::shared_ptr<SessionCell> session_;
  AgentRuntime runtime_;
  protocol::AcpProtocol protocol_;
  std::shared_ptr<PermissionRouter> router_;
  std::shared_ptr<AcpSkillManager> skill_manager_;
  std::shared_ptr<SessionEventOutbox> outbox_;
  std::vector<std::shared_ptr<PreSendHook>> prompt_pipeline_;
  std::shared_ptr<CliAgentProcess> process_;
  std::optional<SessionConfigScratch> scratch_;
  kalvexcore_runtime::AsyncMutex session_open_lock_;
  InternalReceiverCount internal_receivers_;
  AcpManagerSettings settings_;
  boost::asio::any_io_executor ex_;
};

// The process kill task of a kill: closes the connection's input, waits the
// grace period, kills the process group, waits up to 5 s and logs.
boost::asio::awaitable<void> process_kill_task(std::shared_ptr<CliAgentProcess> process, std::string conversation_id,
                                               std::string backend, std::chrono::milliseconds grace, bool idle_kill);

}  // namespace kalvexcore_ai_agent::acp_agent

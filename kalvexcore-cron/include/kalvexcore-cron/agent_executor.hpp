#pragma once
// The job runner: prepares an occurrence (saved skill, workspace, target
// conversation, busy check), sends the scheduled-task prompt as one agent
// turn through the conversation service, and maps the turn's end onto an
// ExecutionResult. It also binds conversations to jobs and stores the
// trigger artifact of every run. Built once, shared by the service and its
// routes.
#include <filesystem>
#include <memory>

#include "kalvexcore-conversation/service.hpp"
#include "kalvexcore-conversation/turn_orchestrator.hpp"
#include "kalvexcore-cron/executor.hpp"
#include "kalvexcore-cron/skill_suggest.hpp"
#include "kalvexcore-realtime/event_bus.hpp"

namespace kalvexcore_ai_agent::registry {
class AgentRegistry;
}

namespace kalvexcore_cron {

inline constexpr std::string_view kSystemDefaultUser = "system_default_user";

class AgentJobExecutor final : public JobExecutor {
 public:
  AgentJobExecutor(std::shared_ptr<kalvex::db::IConversationRepository> conversation_repo,
                   std::shared_ptr<const kalvexcore_conversation::ConversationService> conversations,
                   std::shared_ptr<kalvex::realtime::EventBroadcaster> broadcaster,
                   std::shared_ptr<kalvexcore_ai_agent::registry::AgentRegistry> agent_registry,
                   std::filesystem::path workspace_root, std::filesystem::path data_dir,
                   SuggestDelays suggest_delays = kSuggestRetryDelaysMs);

  boost::asio::awaitable<std::variant<PreparedExecution, ExecutionResult>> prepare_scheduled(CronJob job) override;
  boost::asio::awaitable<ExecutionResult> execute_prepared_scheduled(CronJob job, PreparedExecution prepared) override;
  Task<RunNowPreparation> prepare_run_now(CronJob job) override;
  boost::asio::awaitable<ExecutionResult> execute_prepared(CronJob job, PreparedExecution prepared) override;
  Task<void> bind_cron_job_to_conversation(std::string conversation_id, std::string job_id,
                                           std::optional<std::string> mode) override;
  Task<void> unbind_cron_job_from_conversation(std::string conversation_id, std::string job_id) override;
  Task<std::string> resolve_job_workspace_raw(CronJob job) override;
  Task<void> insert_tips_message(std::string conversation_id, std::string text, std::string tip_type) override;
  Task<std::optional<std::filesystem::path>> auto_workspace_to_delete_for_conversation(
      std::string conversation_id) override;

  // Queue flag first, then the retries left: Skipped or Busy (a retry).
  ExecutionResult handle_busy(const CronJob& job) const;
  bool is_conversation_claimed(std::string_view conversation_id) const override;
  Task<std::optional<kalvex::db::ConversationRow>> get_conversation_row(std::string conversation_id) const override;
  Task<std::string> resolve_conversation_owner_user_id(CronJob job) const;
  Task<std::string> resolve_execution_workspace_raw(CronJob job, std::string conversation_id) const;
  // A conversation for one run of the job (a step of the preparation).
  Task<std::string> create_new_conversation(CronJob job, std::optional<std::string> prepared_skill_name,
                                            bool replacement) const;
  Task<std::optional<SavedSkillContext>> prepare_saved_skill(CronJob job) const;

  Task<void> mark_skill_suggest_artifacts_saved(std::string job_id) const override;
  const SkillSuggestDetector& skill_suggest() const { return detector_; }

  // The whole turn; never an error value.
  boost::asio::awaitable<ExecutionResult> execute_inner_with_busy_retry(CronJob job, std::string conversation_id,
                                                                       std::optional<SavedSkillContext> saved_skill,
                                                                       bool allow_busy_retry) const;

 private:
  Task<void> validate_runtime_job_workspace(CronJob job) const;
  Task<std::optional<std::string>> find_active_cron_conversation(CronJob job) const;
  Task<std::string> resolve_conversation(CronJob job, std::optional<SavedSkillContext> saved_skill) const;
  Task<void> persist_legacy_skill_file(CronJob job) const;
  Task<std::vector<std::string>> resolve_task_skill_names(CronJob job, std::string conversation_id,
                                                          bool has_saved_skill, std::optional<std::string> skill) const;
  boost::asio::awaitable<std::string> conversation_turn_failed_message(
      std::string conversation_id, kalvexcore_conversation::ConversationAgentTurnOutcome outcome) const;
  Task<void> persist_workspace_if_missing(std::string conversation_id, std::string workspace) const;
  // Stores the extra with updated_at now; the caller holds the extra lock.
  Task<void> write_extra(std::string conversation_id, const kalvex::json& extra) const;

  std::shared_ptr<kalvex::db::IConversationRepository> conversation_repo_;
  std::shared_ptr<const kalvexcore_conversation::ConversationService> conversations_;
  std::shared_ptr<kalvex::realtime::EventBroadcaster> broadcaster_;
  std::shared_ptr<kalvexcore_ai_agent::registry::AgentRegistry> agent_registry_;
  std::filesystem::path workspace_root_;
  std::filesystem::path data_dir_;
  SkillSuggestDetector detector_;
};

// The two artifacts jobs leave in conversations.
namespace artifacts {
kalvex::db::ConversationArtifactRow build_cron_trigger_artifact(std::string_view conversation_id, const CronJob& job,
                                                                std::int64_t triggered_at);
kalvex::db::ConversationArtifactRow build_skill_suggest_artifact(std::string_view conversation_id,
                                                                 std::string_view job_id, std::string_view name,
                                                                 std::string_view description,
                                                                 std::string_view skill_content, std::int64_t now);
// "conversation.artifact" with the artifact's API form.
CronResult<void> broadcast_artifact(kalvex::realtime::EventBroadcaster& broadcaster,
                                    kalvex::db::ConversationArtifactRow row);
}  // namespace artifacts

}  // namespace kalvexcore_cron

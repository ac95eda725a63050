#pragma once
// CronService: the scheduled-job service. It holds the repositories, the
// timer registry, the job runner and the event emitter; it recovers
// unfinished occurrences and arms the timers at start-up, runs each timer
// firing (the tick) under a database run lease kept alive by a heartbeat,
// records outcomes with their retries and next timers, and marks missed
// runs after the machine resumes.
//
// Exclusion between occurrences of one job, also across processes, is the
// database's alone: claim_run's immediate transaction and the owner id on
// the run record. Nothing here holds a lock across a wait.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kalvexcore-common/hooks.hpp"
#include "kalvexcore-common/shutdown.hpp"
#include "kalvexcore-cron/clock.hpp"
#include "kalvexcore-cron/events.hpp"
#include "kalvexcore-cron/executor.hpp"
#include "kalvexcore-cron/scheduler.hpp"
#include "kalvexcore-cron/types.hpp"
#include "kalvexcore-db/models/agent_metadata.hpp"
#include "kalvexcore-db/repos/agent_metadata.hpp"
#include "kalvexcore-db/repos/assistants.hpp"
#include "kalvexcore-db/repos/conversations.hpp"
#include "kalvexcore-db/repos/cron.hpp"

namespace kalvexcore_cron {

inline constexpr std::int64_t kLeaseMs = 60000;
inline constexpr std::int64_t kHeartbeatMs = 20000;
inline constexpr std::int64_t kRunRetentionMs = 2592000000;  // 30 days
inline constexpr std::int64_t kRetryDelayMs = 30000;
// How long a failed run-now outcome that the database refused waits before
// it is written again (the disk may be full for a while).
inline constexpr std::int64_t kOutcomeWriteRetryMs = 5000;

struct CronServiceDeps {
  std::filesystem::path data_dir;  // job skill files live under it
  std::shared_ptr<kalvex::db::ICronRepository> cron_repo;
  std::shared_ptr<kalvex::db::IAgentMetadataRepository> agent_metadata_repo;
  std::shared_ptr<kalvex::db::IAssistantDefinitionRepository> assistant_definitions;
  std::shared_ptr<kalvex::db::IAssistantOverlayRepository> assistant_overlays;
  // Assistant snapshots of conversations an agent creates jobs from; none:
  // no snapshot is consulted.
  std::shared_ptr<kalvex::db::IConversationRepository> conversation_repo;
  std::shared_ptr<CronScheduler> scheduler;
  std::shared_ptr<JobExecutor> executor;
  CronEventEmitter events{nullptr};
  // Heartbeats run here; their waits use `clock`.
  boost::asio::any_io_executor executor_context;
  std::shared_ptr<CronClock> clock = system_cron_clock();
};

// The heartbeat of one claimed occurrence; stop() ends it at its next wait.
class LeaseHeartbeat {
 public:
  virtual ~LeaseHeartbeat() = default;
  virtual void stop() = 0;
};

// Also a conversation-delete hook: jobs outlive their conversation, and only
// lose a configured workspace that is the deleted conversation's automatic
// one (removed from disk with it).
// A manual run continues in a task of its own that holds the service, so
// the service must be owned by a shared_ptr (run_now refuses otherwise).
class CronService final : public kalvex::hooks::OnConversationDelete,
                          public std::enable_shared_from_this<CronService> {
 public:
  // Mints the run-lease owner id ("cron-owner_" + UUID v7) and nothing else.
  explicit CronService(CronServiceDeps deps, kalvex::ShutdownSignal& shutdown = kalvex::process_shutdown());

  const std::string& owner_id() const { return owner_id_; }
  const std::filesystem::path& data_dir() const { return deps_.data_dir; }
  const std::shared_ptr<CronScheduler>& scheduler() const { return deps_.scheduler; }
  const std::shared_ptr<JobExecutor>& executor() const { return deps_.executor; }
  const std::shared_ptr<kalvex::db::ICronRepository>& cron_repo() const { return deps_.cron_repo; }
  const CronEventEmitter& events() const { return deps_.events; }
  CronClock& clock() const { return *deps_.clock; }

  // ---- start-up and resume (every failure is logged)
  boost::asio::awaitable<void> init() const;
  boost::asio::awaitable<void> handle_system_resume() const;

  // ---- one timer firing
  boost::asio::awaitable<void> tick(std::string job_id, std::int64_t scheduled_at) const;
  std::shared_ptr<LeaseHeartbeat> spawn_run_lease_heartbeat(std::string job_id, std::int64_t scheduled_at) const;

  // ---- outcomes
  boost::asio::awaitable<void> handle_execution_result(CronJob job, std::int64_t scheduled_at,
                                                       ExecutionResult result) const;
  boost::asio::awaitable<bool> finish_scheduled_run(std::string job_id, std::int64_t scheduled_at, std::string status,
                                                    std::optional<std::string> conversation_id,
                                                    std::optional<std::string> error) const;
  boost::asio::awaitable<bool> schedule_retry(std::string job_id, std::int64_t scheduled_at) const;
  boost::asio::awaitable<void> update_job_after_success(std::string job_id, std::string conversation_id) const;
  // Whether the failed run is recorded (or the job is gone). `failed_at`
  // (default: now) is its last_run_at. `late`: written again after the
  // database refused it, so a run recorded after `failed_at` keeps the job's
  // last status, time and error, and the failed run is only counted.
  boost::asio::awaitable<bool> update_job_after_error(std::string job_id, std::string error,
                                                      std::optional<std::int64_t> failed_at = std::nullopt,
                                                      bool late = false) const;
  boost::asio::awaitable<void> record_queue_busy_skip(CronJob job) const;
  boost::asio::awaitable<void> reschedule_after_execution(CronJob job, std::int64_t scheduled_at) const;
  static bool should_bind_success_conversation(ExecutionMode mode, std::string_view stored_conversation_id,
                                               std::string_view run_conversation_id);

  // ---- missed runs
  boost::asio::awaitable<void> record_missed_execution(CronJob job) const;
  boost::asio::awaitable<void> insert_missed_job_tips(CronJob job) const;
  boost::asio::awaitable<void> reschedule_after_missed(CronJob job) const;

  // ---- conversation deletion (never fails; every failure is logged)
  boost::asio::awaitable<void> on_conversation_deleted(std::string conversation_id) override;
  boost::asio::awaitable<void> clear_deleted_workspace_from_jobs(std::string conversation_id,
                                                                 std::filesystem::path workspace) const;

  // ---- jobs through the routes (service_api.cpp); every failure is the result
  boost::asio::awaitable<CronResult<CronJob>> add_job(kalvex::api::CreateCronJobRequest request) const;
  // `agent_type` given: the caller knows it and none is resolved.
  boost::asio::awaitable<CronResult<CronJob>> add_job_internal(kalvex::api::CreateCronJobRequest request,
                                                               std::optional<std::string> agent_type) const;
  boost::asio::awaitable<CronResult<CronJob>> get_job(std::string id) const;
  // `lenient`: a job whose assistant cannot be resolved is listed with an
  // empty agent type (and a warning) instead of failing the whole list.
  boost::asio::awaitable<CronResult<std::vector<CronJob>>> list_jobs(std::optional<std::string> conversation_id,
                                                                     bool lenient = false) const;
  // Never fails: a failed binding is logged.
  boost::asio::awaitable<void> bind_existing_conversation_if_needed(CronJob job) const;
  boost::asio::awaitable<CronResult<CronJob>> update_job(std::string id, kalvex::api::UpdateCronJobRequest request) const;
  boost::asio::awaitable<CronResult<void>> remove_job(std::string id) const;
  boost::asio::awaitable<CronResult<bool>> is_team_conversation_job(CronJob job) const;
  // Removes a configured workspace that is the left conversation's automatic
  // one; gives whether it did (failures are logged and give false).
  boost::asio::awaitable<std::pair<CronJob, bool>> clear_auto_workspace_from_job_config(
      CronJob job, std::string previous_conversation_id) const;

  // ---- run now: the target conversation; the run goes on in the background
  boost::asio::awaitable<CronResult<std::string>> run_now(std::string id) const;
  boost::asio::awaitable<CronResult<CronJob>> bind_materialized_existing_conversation_if_needed(
      CronJob job, std::string conversation_id) const;
  boost::asio::awaitable<void> handle_run_now_result(std::string job_id, ExecutionResult result) const;

  // ---- job skills
  boost::asio::awaitable<CronResult<bool>> has_skill(std::string id) const;
  boost::asio::awaitable<CronResult<void>> save_skill(std::string id, std::string content) const;
  boost::asio::awaitable<CronResult<void>> delete_skill(std::string id) const;

  // ---- jobs an agent manages for its own conversation during a turn.
  // `signed_in_user`: outside local mode the signed-in user, who must be the
  // acting one (else the conversation looks missing).
  boost::asio::awaitable<CronResult<kalvex::db::ConversationRow>> verify_conversation_helper_context(
      std::string user_id, std::string conversation_id, std::optional<std::string> signed_in_user = {}) const;
  boost::asio::awaitable<CronResult<kalvex::api::CreateConversationCronResponse>> create_for_conversation_helper(
      std::string user_id, std::string conversation_id, kalvex::api::CreateConversationCronRequest request,
      std::optional<std::string> signed_in_user = {}) const;
  boost::asio::awaitable<CronResult<std::vector<CronJob>>> list_for_conversation_helper(
      std::string user_id, std::string conversation_id, std::optional<std::string> signed_in_user = {}) const;
  boost::asio::awaitable<CronResult<CronJob>> update_for_conversation_helper(
      std::string user_id, std::string conversation_id, std::string job_id,
      kalvex::api::UpdateConversationCronRequest request, std::optional<std::string> signed_in_user = {}) const;
  // The conversation's agent type and the configuration its jobs run with;
  // never fails (lookups that fail leave their value out).
  boost::asio::awaitable<std::pair<std::string, kalvex::api::CronAgentConfigWriteDto>>
  build_agent_config_from_conversation(kalvex::db::ConversationRow row) const;
  boost::asio::awaitable<std::optional<std::string>> resolve_assistant_id_for_agent_label(std::string label) const;
  boost::asio::awaitable<std::optional<std::string>> resolve_default_assistant_id() const;

  // ---- agent rules (read-only)
  // What resolving the agent types of many jobs learns once: the agent
  // catalogue and the agent type of each assistant named (a listing reads
  // each once, not once a job). Valid for one pass only.
  struct AgentTypeMemo {
    std::optional<std::vector<kalvex::db::AgentMetadataRow>> agents;
    std::unordered_map<std::string, CronResult<std::string>> by_assistant;
  };
  boost::asio::awaitable<CronResult<std::string>> resolve_job_agent_type(CronJob job) const;
  boost::asio::awaitable<CronResult<std::string>> resolve_job_agent_type(const CronJob& job, AgentTypeMemo& memo) const;
  boost::asio::awaitable<CronResult<std::string>> resolve_new_job_agent_type(
      std::optional<kalvex::api::CronAgentConfigWriteDto> config) const;
  boost::asio::awaitable<CronResult<std::string>> resolve_agent_type_for_assistant_id(std::string assistant_id) const;
  boost::asio::awaitable<CronResult<std::string>> runtime_backend_for_agent_id(std::string agent_id) const;
  boost::asio::awaitable<CronResult<std::optional<std::string>>> resolve_assistant_backend(
      std::optional<std::string> assistant_id) const;
  boost::asio::awaitable<CronResult<std::optional<kalvex::db::AgentMetadataRow>>> resolve_agent_metadata_for_value(
      std::optional<std::string> reference) const;
  boost::asio::awaitable<CronResult<std::string>> resolve_cron_full_auto_mode(std::string agent_type,
                                                                             std::optional<std::string> assistant_id,
                                                                             std::optional<std::string> agent_id,
                                                                             std::optional<std::string> backend) const;
  boost::asio::awaitable<CronResult<CronAgentConfig>> build_cron_agent_config(kalvex::api::CronAgentConfigWriteDto dto,
                                                                              std::string agent_type) const;
  boost::asio::awaitable<CronResult<void>> validate_job_workspace(CronJob job) const;

 private:
  // The assistant's agent id: the overlay's override when it holds one,
  // else the definition's; none without a definition.
  boost::asio::awaitable<CronResult<std::optional<std::string>>> assistant_agent_id(std::string assistant_id) const;
  boost::asio::awaitable<CronResult<std::string>> agent_type_for_assistant_id(std::string assistant_id,
                                                                              AgentTypeMemo& memo) const;
  boost::asio::awaitable<CronResult<std::string>> runtime_backend_for_agent_id(std::string agent_id,
                                                                               AgentTypeMemo& memo) const;

  CronServiceDeps deps_;
  std::string owner_id_;
  kalvex::ShutdownSignal& shutdown_;
};

// ---- the API records
CronSchedule schedule_from_dto(kalvex::api::CronScheduleDto dto);
// A cron request without "tz" keeps the stored cron schedule's zone; the
// stored description is never carried over.
CronSchedule schedule_from_dto_with_existing_timezone(kalvex::api::CronScheduleDto dto, const CronSchedule& stored);
// None: "existing".
CronResult<ExecutionMode> parse_execution_mode(const std::optional<std::string>& text);
// The columns an update writes: those the request names (next_run_at with
// "schedule" or "enabled").
kalvex::db::UpdateCronJobParams build_update_params(const CronJob& job, const kalvex::api::UpdateCronJobRequest& request);
// "content must not be empty", "content appears to be placeholder text".
CronResult<void> validate_skill_body_content(std::string_view content);
// The first of the keys whose member is a non-empty string.
std::optional<std::string> get_string(const kalvex::json& value, std::initializer_list<std::string_view> keys);

// Equal path components, or equal after resolving the configured path to its
// canonical form (a link to the folder matches it).
bool workspace_matches_path(std::string_view configured, const std::filesystem::path& path);

// ---- agent rules that read nothing
std::string full_auto_mode_from_metadata(const kalvex::db::AgentMetadataRow& row, std::string_view agent_type);
std::string fallback_full_auto_mode(std::string_view agent_type, const std::optional<std::string>& backend);
kalvex::api::CronAgentConfigWriteDto sanitize_agent_config_dto(kalvex::api::CronAgentConfigWriteDto dto);
CronResult<void> validate_kalvexng_agent_config(std::string_view agent_type,
                                                const std::optional<kalvex::api::CronAgentConfigWriteDto>& config);
CronResult<std::optional<kalvex::ProviderWithModel>> normalize_model(
    std::optional<kalvex::ProviderWithModel> model, std::string_view agent_type);

}  // namespace kalvexcore_cron

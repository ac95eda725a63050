#pragma once
// What the service asks of the job runner: preparing and executing one
// occurrence, and the conversation helpers around runs. AgentJobExecutor
// (agent_executor.hpp) sends prompts as agent turns; tests script their own.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "kalvexcore-cron/types.hpp"
#include "kalvexcore-db/repos/conversations.hpp"

namespace kalvexcore_cron {

struct ExecutionSuccess {
  std::string conversation_id;
  friend bool operator==(const ExecutionSuccess&, const ExecutionSuccess&) = default;
};
struct ExecutionRetry {
  std::int64_t attempt = 0;  // the job's retry_count as loaded, plus one
  friend bool operator==(const ExecutionRetry&, const ExecutionRetry&) = default;
};
struct ExecutionSkipped {
  friend bool operator==(const ExecutionSkipped&, const ExecutionSkipped&) = default;
};
struct ExecutionFailed {
  std::string error;
  friend bool operator==(const ExecutionFailed&, const ExecutionFailed&) = default;
};
using ExecutionResult = std::variant<ExecutionSuccess, ExecutionRetry, ExecutionSkipped, ExecutionFailed>;

// The job's saved skill, named "cron-" + the job id.
struct SavedSkillContext {
  std::string skill_name;
  std::string content;
  friend bool operator==(const SavedSkillContext&, const SavedSkillContext&) = default;
};

struct PreparedExecution {
  std::string conversation_id;
  std::optional<SavedSkillContext> saved_skill;
  friend bool operator==(const PreparedExecution&, const PreparedExecution&) = default;
};

// A run-now target that already has a claimed turn.
struct RunNowBusy {
  std::string conversation_id;
};
using RunNowPreparation = std::variant<PreparedExecution, RunNowBusy>;

class JobExecutor {
 public:
  template <class T>
  using Task = boost::asio::awaitable<CronResult<T>>;

  virtual ~JobExecutor() = default;

  // A timer-fired occurrence: the prepared target, or the result that ends
  // it without sending (queue busy, busy conversation, unavailable
  // workspace, ...).
  virtual boost::asio::awaitable<std::variant<PreparedExecution, ExecutionResult>> prepare_scheduled(CronJob job) = 0;
  virtual boost::asio::awaitable<ExecutionResult> execute_prepared_scheduled(CronJob job,
                                                                             PreparedExecution prepared) = 0;
  virtual Task<RunNowPreparation> prepare_run_now(CronJob job) = 0;
  virtual boost::asio::awaitable<ExecutionResult> execute_prepared(CronJob job, PreparedExecution prepared) = 0;

  // Records the job under "cron_job_id" and "cronJobId" in the
  // conversation's extra (a missing conversation is left alone) and, for an
  // ACP conversation and a mode that is not blank, saves the mode.
  virtual Task<void> bind_cron_job_to_conversation(std::string conversation_id, std::string job_id,
                                                   std::optional<std::string> mode) = 0;
  virtual Task<void> unbind_cron_job_from_conversation(std::string conversation_id, std::string job_id) = 0;
  // The configuration's "workspace" as stored, else the bound
  // conversation's extra "workspace", else "".
  virtual Task<std::string> resolve_job_workspace_raw(CronJob job) = 0;
  // Stores a "tips" message ({"content", "type"}) in the conversation;
  // publishes nothing.
  virtual Task<void> insert_tips_message(std::string conversation_id, std::string text, std::string tip_type) = 0;
  // The automatic workspace that goes with the conversation when it is
  // deleted; none for a missing row or a workspace the user chose.
  virtual Task<std::optional<std::filesystem::path>> auto_workspace_to_delete_for_conversation(
      std::string conversation_id) = 0;
  virtual Task<std::optional<kalvex::db::ConversationRow>> get_conversation_row(std::string conversation_id) const = 0;
  // Whether a turn of the conversation is claimed at this moment.
  virtual bool is_conversation_claimed(std::string_view conversation_id) const = 0;
  // Marks the job's skill suggestions "saved" and publishes every one of
  // them; the first failed publication is returned.
  virtual Task<void> mark_skill_suggest_artifacts_saved(std::string job_id) const = 0;
};

// Writes `content` as the job's SKILL.md when it is a whole skill document,
// else as the body of one built from the job (its description, or "Saved
// cron skill for <name>"; the schedule's description).
boost::asio::awaitable<CronResult<void>> persist_legacy_skill_file(std::filesystem::path data_dir, CronJob job,
                                                                   std::string content);

// Stores a "tips" message row: type "tips", content {"content", "type"},
// position "center", status "finish", not hidden, no msg_id.
namespace job_rows {
boost::asio::awaitable<CronResult<void>> insert_tips_message(kalvex::db::IConversationRepository& repo,
                                                             std::string conversation_id, std::string text,
                                                             std::string tip_type);
}  // namespace job_rows

}  // namespace kalvexcore_cron

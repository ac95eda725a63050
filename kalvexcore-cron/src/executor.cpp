#include "kalvexcore-cron/executor.hpp"

#include "kalvexcore-common/timestamp.hpp"
#include "kalvexcore-conversation/service.hpp"

namespace kalvexcore_cron {

namespace asio = boost::asio;

namespace job_rows {

asio::awaitable<CronResult<std::string>> resolve_job_workspace_raw(kalvex::db::IConversationRepository& repo,
                                                                   CronJob job) {
  if (job.agent_config && job.agent_config->workspace) co_return *job.agent_config->workspace;
  auto row = co_await repo.get(job.conversation_id);
  if (!row) co_return std::unexpected(CronError::db(std::move(row.error())));
  if (!*row) co_return std::string();
  auto extra = kalvex::from_json_text<kalvex::json>((*row)->extra);
  if (!extra || !extra->is_object()) co_return std::string();
  auto it = extra->find("workspace");
  if (it == extra->end() || !it->is_string()) co_return std::string();
  co_return it->get<std::string>();
}

asio::awaitable<CronResult<void>> insert_tips_message(kalvex::db::IConversationRepository& repo,
                                                      std::string conversation_id, std::string text,
                                                      std::string tip_type) {
  // {"content", "type"} in that order.
  std::string content = "{\"content\":";
  kalvex::record::write_string(text, content);
  content += ",\"type\":";
  kalvex::record::write_string(tip_type, content);
  content += '}';
  kalvex::db::MessageRow row;
  row.id = kalvexcore_conversation::ConversationService::mint_msg_id();
  row.conversation_id = std::move(conversation_id);
  row.type = "tips";
  row.content = std::move(content);
  row.position = "center";
  row.status = "finish";
  row.hidden = false;
  row.created_at = kalvex::timestamp::now_ms();
  auto inserted = co_await repo.insert_message(std::move(row));
  if (!inserted) co_return std::unexpected(CronError::db(std::move(inserted.error())));
  co_return CronResult<void>();
}

}  // namespace job_rows

asio::awaitable<std::variant<PreparedExecution, ExecutionResult>> UnavailableJobExecutor::prepare_scheduled(CronJob) {
  co_return ExecutionResult(ExecutionFailed{std::string(kJobExecutionUnavailable)});
}

asio::awaitable<ExecutionResult> UnavailableJobExecutor::execute_prepared_scheduled(CronJob, PreparedExecution) {
  co_return ExecutionResult(ExecutionFailed{std::string(kJobExecutionUnavailable)});
}

auto UnavailableJobExecutor::prepare_run_now(CronJob) -> Task<RunNowPreparation> {
  co_return std::unexpected(CronError::scheduler(std::string(kJobExecutionUnavailable)));
}

asio::awaitable<ExecutionResult> UnavailableJobExecutor::execute_prepared(CronJob, PreparedExecution) {
  co_return ExecutionResult(ExecutionFailed{std::string(kJobExecutionUnavailable)});
}

auto UnavailableJobExecutor::bind_cron_job_to_conversation(std::string, std::string, std::optional<std::string>)
    -> Task<void> {
  co_return std::unexpected(CronError::scheduler(std::string(kJobExecutionUnavailable)));
}

auto UnavailableJobExecutor::unbind_cron_job_from_conversation(std::string, std::string) -> Task<void> {
  co_return std::unexpected(CronError::scheduler(std::string(kJobExecutionUnavailable)));
}

auto UnavailableJobExecutor::resolve_job_workspace_raw(CronJob job) -> Task<std::string> {
  co_return co_await job_rows::resolve_job_workspace_raw(*conversations_, std::move(job));
}

auto UnavailableJobExecutor::insert_tips_message(std::string conversation_id, std::string text, std::string tip_type)
    -> Task<void> {
  co_return co_await job_rows::insert_tips_message(*conversations_, std::move(conversation_id), std::move(text),
                                                   std::move(tip_type));
}

}  // namespace kalvexcore_cron

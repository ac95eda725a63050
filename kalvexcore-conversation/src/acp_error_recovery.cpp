#include <limits>

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/timestamp.hpp"
#include "kalvexcore-conversation/runtime_persistence.hpp"
#include "kalvexcore-conversation/service.hpp"

namespace kalvexcore_conversation {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kRecoveryTarget = "kalvexcore_conversation::acp_error_recovery";
constexpr auto kRecoveryReason = kalvex::AgentKillReason::AgentErrorRecovery;

kalvex::json code_field_rec(const std::optional<kalvex::api::AgentErrorCode>& code) {
  return code ? kalvex::json(std::string(kalvex::enum_text(*code))) : kalvex::json();
}

kalvex::json optional_field_rec(const std::optional<std::string>& value) {
  return value ? kalvex::json(*value) : kalvex::json();
}

kalvex::json reason_field_rec() { return std::string(kalvex::enum_text(kRecoveryReason)); }

std::int64_t saturating_elapsed_rec(std::int64_t now, std::int64_t start) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(now, start, &out)) {
    return now < start ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return out;
}

bool is_model_not_found_rec(const std::optional<kalvex::api::AgentErrorCode>& code) {
  return code == kalvex::api::AgentErrorCode::UserLlmProviderModelNotFound;
}

}  // namespace

asio::awaitable<void> ConversationService::evict_acp_task_after_terminal_error(
    std::string conversation_id, kalvex::AgentType agent_type,
    std::optional<kalvex::api::AgentStreamErrorData> terminal_error,
    std::shared_ptr<kalvexcore_ai_agent::IWorkerTaskManager> task_manager) const {
  if (agent_type != kalvex::AgentType::Acp || !terminal_error) co_return;
  const auto started = kalvex::timestamp::now_ms();
  const auto code = terminal_error->code;
  const auto retryable = terminal_error->retryable ? kalvex::json(*terminal_error->retryable) : kalvex::json();
  const auto type_field = std::string(kalvex::enum_text(agent_type));
  kalvex::log::info(kRecoveryTarget, "ACP task marked unhealthy after terminal error; evicting task",
                    {{"conversation_id", conversation_id},
                     {"agent_type", type_field},
                     {"error_code", code_field_rec(code)},
                     {"retryable", retryable},
                     {"reason", reason_field_rec()}});
  if (!task_manager) task_manager = task_manager_;
  if (task_manager) co_await task_manager->kill_and_wait(conversation_id, kRecoveryReason);
  co_await clear_persisted_acp_model_after_model_not_found(conversation_id, code);
  co_await clear_conversation_model_seed_after_model_not_found(conversation_id, code);
  kalvex::log::info(kRecoveryTarget, "ACP task eviction completed after terminal error",
                    {{"conversation_id", conversation_id},
                     {"agent_type", type_field},
                     {"error_code", code_field_rec(code)},
                     {"retryable", retryable},
                     {"elapsed_ms", saturating_elapsed_rec(kalvex::timestamp::now_ms(), started)},
                     {"reason", reason_field_rec()}});
}

asio::awaitable<void> ConversationService::clear_persisted_acp_model_after_model_not_found(
    std::string conversation_id, std::optional<kalvex::api::AgentErrorCode> error_code) const {
  if (!is_model_not_found_rec(error_code)) co_return;
  const RuntimePersistenceCoordinator policy(runtime_state_);
  if (!policy.allows(conversation_id, RuntimeWriteKind::AcpRecoveryCleanup)) co_return;
  std::optional<std::string> previous;
  auto state = co_await acp_session_repo_->load_runtime_state(conversation_id);
  if (!state) {
    kalvex::log::warn(kRecoveryTarget, "Failed to load ACP persisted model before clearing after model_not_found",
                      {{"conversation_id", conversation_id}, {"error", state.error().message()}});
  } else if (*state) {
    previous = (*state)->current_model_id;
  }
  kalvex::db::RuntimeStateUpdate update;
  update.current_model_id = kalvex::Patch<std::string>::clear();
  auto saved = co_await acp_session_repo_->save_runtime_state(conversation_id, std::move(update));
  if (!saved) {
    kalvex::log::warn(kRecoveryTarget, "Failed to clear ACP persisted model after model_not_found",
                      {{"conversation_id", conversation_id},
                       {"previous_model_id", optional_field_rec(previous)},
                       {"error_code", code_field_rec(error_code)},
                       {"reason", reason_field_rec()},
                       {"error", saved.error().message()}});
  } else if (!*saved) {
    kalvex::log::warn(kRecoveryTarget, "ACP persisted model clear skipped because session row is missing",
                      {{"conversation_id", conversation_id},
                       {"previous_model_id", optional_field_rec(previous)},
                       {"error_code", code_field_rec(error_code)},
                       {"reason", reason_field_rec()}});
  } else {
    kalvex::log::info(kRecoveryTarget, "ACP persisted model cleared after model_not_found",
                      {{"conversation_id", conversation_id},
                       {"previous_model_id", optional_field_rec(previous)},
                       {"error_code", code_field_rec(error_code)},
                       {"reason", reason_field_rec()}});
  }
}

asio::awaitable<void> ConversationService::clear_conversation_model_seed_after_model_not_found(
    std::string conversation_id, std::optional<kalvex::api::AgentErrorCode> error_code) const {
  if (!is_model_not_found_rec(error_code)) co_return;
  const RuntimePersistenceCoordinator policy(runtime_state_);
  if (!policy.allows(conversation_id, RuntimeWriteKind::AcpRecoveryCleanup)) co_return;
  std::optional<std::string> source_text;
  std::optional<std::string> previous;
  {
    auto guard = co_await lock_extra(conversation_id);
    auto row = co_await conversation_repo_->get(conversation_id);
    if (!row) {
      kalvex::log::warn(kRecoveryTarget, "Failed to load conversation before clearing ACP model seed",
                        {{"conversation_id", conversation_id},
                         {"error", ConversationError::from(row.error()).to_string()},
                         {"error_code", code_field_rec(error_code)},
                         {"reason", reason_field_rec()}});
      co_return;
    }
    if (!*row) {
      kalvex::log::warn(kRecoveryTarget, "Conversation ACP model seed clear skipped because conversation row is missing",
                        {{"conversation_id", conversation_id}, {"error_code", code_field_rec(error_code)}, {"reason", reason_field_rec()}});
      co_return;
    }
    auto parsed = kalvex::parse_json((*row)->extra);
    if (!parsed) {
      kalvex::log::warn(kRecoveryTarget, "Conversation ACP model seed clear skipped because extra JSON is invalid",
                        {{"conversation_id", conversation_id},
                         {"error", parsed.error().to_string()},
                         {"error_code", code_field_rec(error_code)},
                         {"reason", reason_field_rec()}});
      co_return;
    }
    if (!parsed->is_object()) {
      kalvex::log::warn(kRecoveryTarget, "Conversation ACP model seed clear skipped because extra is not an object",
                        {{"conversation_id", conversation_id}, {"error_code", code_field_rec(error_code)}, {"reason", reason_field_rec()}});
      co_return;
    }
    auto it = parsed->find("current_model_id");
    if (it == parsed->end()) co_return;
    if (it->is_string()) {
      previous = it->get<std::string>();
    } else {
      kalvex::log::warn(kRecoveryTarget, "Conversation ACP model seed was malformed and will be cleared",
                        {{"conversation_id", conversation_id}, {"error_code", code_field_rec(error_code)}, {"reason", reason_field_rec()}});
    }
    parsed->erase(it);
    kalvex::db::ConversationRowUpdate update;
    update.extra = kalvex::dump_json(*parsed);
    update.updated_at = kalvex::timestamp::now_ms();
    auto written = co_await conversation_repo_->update(conversation_id, std::move(update));
    if (!written) {
      kalvex::log::warn(kRecoveryTarget, "Failed to clear conversation ACP model seed after model_not_found",
                        {{"conversation_id", conversation_id},
                         {"previous_model_id", optional_field_rec(previous)},
                         {"error", ConversationError::from(written.error()).to_string()},
                         {"error_code", code_field_rec(error_code)},
                         {"reason", reason_field_rec()}});
      co_return;
    }
    source_text = (*row)->source;
  }
  std::optional<kalvex::ConversationSource> source;
  if (source_text) source = kalvex::enum_from_text<kalvex::ConversationSource>(*source_text);
  broadcast_list_changed(conversation_id, "updated", source);
  kalvex::log::info(kRecoveryTarget, "Conversation ACP model seed cleared after model_not_found",
                    {{"conversation_id", conversation_id},
                     {"previous_model_id", optional_field_rec(previous)},
                     {"error_code", code_field_rec(error_code)},
                     {"reason", reason_field_rec()}});
}

}  // namespace kalvexcore_conversation

#include "kalvexcore-conversation/runtime_completion.hpp"

#include <malloc.h>

#include <atomic>

#include "kalvexcore-common/blocking.hpp"

#include "kalvexcore-common/id.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/timestamp.hpp"
#include "kalvexcore-conversation/send.hpp"

namespace kalvexcore_conversation {

namespace log = kalvex::log;
using kalvex::json;
using kalvex::api::ConversationRuntimeSummary;

namespace {

constexpr std::string_view kCompletionTarget = "kalvexcore_conversation::runtime_completion";
constexpr std::string_view kServiceTarget = "kalvexcore_conversation::service";

}  // namespace

kalvex::api::AgentStreamErrorData completion_storage_error(std::string detail) {
  kalvex::api::AgentStreamErrorData error;
  error.message = "The conversation could not be saved";
  error.detail = std::move(detail);
  return error;
}

json turn_completed_payload(std::string_view conversation_id, std::string_view turn_id,
                            const std::optional<ConversationRuntimeSummary>& runtime,
                            const std::optional<kalvex::api::AgentStreamErrorData>& error) {
  json data = json::object();
  data["conversation_id"] = conversation_id;
  data["session_id"] = conversation_id;
  data["turn_id"] = turn_id;
  data["status"] = "finished";
  data["canSendMessage"] = true;
  data["runtime"] = kalvex::to_json_value(runtime);
  if (error) data["error"] = kalvex::to_json_value(*error);
  return data;
}

boost::asio::awaitable<void> RuntimeCompletionPublisher::end_with_storage_error(
    const std::string& conversation_id, const std::string& turn_id,
    const std::optional<ConversationRuntimeSummary>& runtime, std::string detail) const {
  const auto error = completion_storage_error(std::move(detail));
  // The error as a row of its own, when the database takes one still (a
  // failed status write may leave room for a small row, or pass).
  if (write_policy_.allows(conversation_id, RuntimeWriteKind::SendFailureTip)) {
    kalvex::db::MessageRow row{.id = kalvex::id::generate_short_id(),
                               .conversation_id = conversation_id,
                               .msg_id = std::nullopt,
                               .type = "tips",
                               .content = kalvex::dump_json(send_failure_tip_content(error, std::nullopt)),
                               .position = "center",
                               .status = "error",
                               .hidden = false,
                               .created_at = kalvex::timestamp::now_ms()};
    const kalvex::db::MessageRow kept = row;
    if (auto stored = co_await repository_->insert_message(std::move(row)); stored) {
      broadcaster_->broadcast(
          kalvex::realtime::WebSocketMessage::create(kMessageStreamEvent, message_stream_payload(kept, turn_id)));
    } else {
      log::warn(kCompletionTarget, "Failed to keep the turn's storage error as a message",
                {{"conversation_id", conversation_id}, {"turn_id", turn_id}, {"error", stored.error().message()}});
    }
  }
  broadcaster_->broadcast(kalvex::realtime::WebSocketMessage::create(
      kTurnCompletedEvent, turn_completed_payload(conversation_id, turn_id, runtime, error)));
  log::debug(kCompletionTarget, "Turn completed",
             {{"conversation_id", conversation_id}, {"turn_id", turn_id}, {"status", "finished"}});
}

boost::asio::awaitable<void> RuntimeCompletionPublisher::publish(std::string conversation_id, std::string turn_id,
                                                                 std::optional<ConversationRuntimeSummary> runtime) const {
  if (!write_policy_.allows(conversation_id, RuntimeWriteKind::ConversationFinished)) {
    log::debug(kCompletionTarget, "turn completion skipped by runtime persistence policy",
               {{"conversation_id", conversation_id}, {"turn_id", turn_id}});
    co_return;
  }
  auto row = co_await repository_->get(conversation_id);
  if (!row) {
    log::error(kCompletionTarget, "turn completion skipped because conversation row lookup failed",
               {{"conversation_id", conversation_id}, {"turn_id", turn_id}, {"error", row.error().message()}});
    co_await end_with_storage_error(conversation_id, turn_id, runtime, row.error().message());
    co_return;
  }
  if (!*row) {
    log::debug(kCompletionTarget, "turn completion skipped because conversation row is missing",
               {{"conversation_id", conversation_id}, {"turn_id", turn_id}});
    co_return;
  }
  kalvex::db::ConversationRowUpdate finished;
  finished.status = std::string(kalvex::enum_text(kalvex::ConversationStatus::Finished));
  finished.updated_at = kalvex::timestamp::now_ms();
  auto updated = co_await repository_->update(conversation_id, std::move(finished));
  if (!updated) {
    log::error(kCompletionTarget, "Failed to update conversation status",
               {{"conversation_id", conversation_id}, {"turn_id", turn_id}, {"error", updated.error().message()}});
    co_await end_with_storage_error(conversation_id, turn_id, runtime, updated.error().message());
    co_return;
  }
  broadcaster_->broadcast(kalvex::realtime::WebSocketMessage::create(
      kTurnCompletedEvent, turn_completed_payload(conversation_id, turn_id, runtime)));
  log::debug(kCompletionTarget, "Turn completed",
             {{"conversation_id", conversation_id}, {"turn_id", turn_id}, {"status", "finished"}});
}

boost::asio::awaitable<void> complete_released_turn(TurnCompletionContext context, std::string conversation_id,
                                                    std::string turn_id, bool was_deleting) {
  if (was_deleting) {
    log::debug(kServiceTarget, "Skipping turn completion because conversation was deleting at claim release",
               {{"conversation_id", conversation_id}, {"turn_id", turn_id}});
    co_return;
  }
  std::optional<ConversationRuntimeSummary> summary;
  if (context.summaries) {
    summary = co_await context.summaries->runtime_summary_for(conversation_id);
  } else {
    summary = context.runtime_state->summary_from_parts(conversation_id, std::nullopt, false, 0);
  }
  const RuntimeCompletionPublisher publisher(std::move(context.repository), std::move(context.broadcaster),
                                             RuntimePersistenceCoordinator(std::move(context.runtime_state)));
  co_await publisher.publish(std::move(conversation_id), std::move(turn_id), std::move(summary));
}

boost::asio::awaitable<void> release_free_memory() {
#ifdef __GLIBC__
  static std::atomic<bool> running{false};
  if (running.exchange(true)) co_return;
  try {
    co_await kalvex::blocking([] { ::malloc_trim(0); });
  } catch (const std::exception&) {
    // The pool is gone once the process shuts down; nothing to give back then.
  }
  running = false;
#endif
  co_return;
}

}  // namespace kalvexcore_conversation

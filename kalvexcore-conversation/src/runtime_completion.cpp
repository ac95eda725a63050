#include "kalvexcore-conversation/runtime_completion.hpp"

#include <malloc.h>

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <mutex>
#include <utility>

#include "kalvexcore-common/blocking.hpp"

#include "kalvexcore-common/id.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/timestamp.hpp"
#include "kalvexcore-conversation/send.hpp"
#include "kalvexcore-conversation/stream_persistence.hpp"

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

kalvex::db::ConversationRowUpdate turn_finished_update() {
  kalvex::db::ConversationRowUpdate finished;
  finished.status = std::string(kalvex::enum_text(kalvex::ConversationStatus::Finished));
  finished.updated_at = kalvex::timestamp::now_ms();
  return finished;
}

namespace {

// A held write that failed, logged as the adapter logs its own; an insert
// whose id is taken is stored under a fresh id, as an unheld one would be.
boost::asio::awaitable<void> settle_failed_write(const std::shared_ptr<kalvex::db::IConversationRepository>& repository,
                                                 kalvex::db::MessageWrite& write, const kalvex::db::DbError& error) {
  if (write.insert && error.is_unique_violation()) {
    kalvex::db::MessageRow row = std::move(*write.insert);
    row.id = kalvex::id::generate_short_id();
    auto again = co_await repository->insert_message(std::move(row));
    if (!again) log_persist_error(again.error(), "Failed to create finalized text segment");
    co_return;
  }
  log_persist_error(error, write.insert ? "Failed to create finalized text segment" : "Failed to finalize text segment");
}

}  // namespace

boost::asio::awaitable<std::expected<void, kalvex::db::DbError>> store_turn_end(
    std::shared_ptr<kalvex::db::IConversationRepository> repository, std::string conversation_id,
    std::vector<kalvex::db::MessageWrite> held, std::optional<kalvex::db::ConversationRowUpdate> conversation) {
  if (held.empty() && !conversation) co_return std::expected<void, kalvex::db::DbError>{};
  if (held.empty()) co_return co_await repository->update(conversation_id, std::move(*conversation));
  auto written = co_await repository->write_turn_end(conversation_id, held, conversation);
  if (written) {
    for (std::size_t i = 0; i < held.size() && i < written->messages.size(); ++i) {
      if (!written->messages[i]) co_await settle_failed_write(repository, held[i], written->messages[i].error());
    }
    co_return std::move(written->conversation);
  }
  log::warn(kCompletionTarget, "Turn end could not be stored in one transaction; writing its parts one by one",
            {{"conversation_id", conversation_id}, {"error", written.error().message()}});
  for (kalvex::db::MessageWrite& w : held) {
    std::expected<void, kalvex::db::DbError> one;
    if (w.insert) {
      one = co_await repository->insert_message(*w.insert);
    } else {
      one = co_await repository->update_message_in(conversation_id, w.message_id, w.update);
    }
    if (!one) co_await settle_failed_write(repository, w, one.error());
  }
  if (!conversation) co_return std::expected<void, kalvex::db::DbError>{};
  co_return co_await repository->update(conversation_id, std::move(*conversation));
}

boost::asio::awaitable<void> RuntimeCompletionPublisher::publish(std::string conversation_id, std::string turn_id,
                                                                 std::optional<ConversationRuntimeSummary> runtime,
                                                                 std::vector<kalvex::db::MessageWrite> held) const {
  if (!write_policy_.allows(conversation_id, RuntimeWriteKind::ConversationFinished)) {
    log::debug(kCompletionTarget, "turn completion skipped by runtime persistence policy",
               {{"conversation_id", conversation_id}, {"turn_id", turn_id}});
    (void)co_await store_turn_end(repository_, conversation_id, std::move(held), std::nullopt);
    co_return;
  }
  // No read first: the update's own count tells a missing row, and the turn
  // has read the row once already, at the send. The turn's closing text
  // goes in the same commit.
  auto updated = co_await store_turn_end(repository_, conversation_id, std::move(held), turn_finished_update());
  if (!updated && updated.error().kind() == kalvex::db::DbError::Kind::NotFound) {
    log::debug(kCompletionTarget, "turn completion skipped because conversation row is missing",
               {{"conversation_id", conversation_id}, {"turn_id", turn_id}});
    co_return;
  }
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
                                                    std::string turn_id, bool was_deleting,
                                                    std::vector<kalvex::db::MessageWrite> held) {
  if (was_deleting) {
    log::debug(kServiceTarget, "Skipping turn completion because conversation was deleting at claim release",
               {{"conversation_id", conversation_id}, {"turn_id", turn_id}});
    (void)co_await store_turn_end(context.repository, conversation_id, std::move(held), std::nullopt);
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
  co_await publisher.publish(std::move(conversation_id), std::move(turn_id), std::move(summary), std::move(held));
}

namespace {

enum class TrimPhase { Idle, Waiting, Running };

using TrimClock = std::chrono::steady_clock;

struct TrimState {
  std::mutex mu;
  FreeMemoryRelease release;
  TrimPhase phase = TrimPhase::Idle;
  bool again = false;  // asked while a trim ran
  std::optional<TrimClock::time_point> last_start;
};

// Never destroyed: a trim dropped by the pool at exit still reaches it.
TrimState& trim_state() {
  static auto* state = new TrimState();
  return *state;
}

void malloc_trim_all() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

// Owned by the trim that is due: however that ends (run, or dropped unrun by
// a pool stopped at shutdown), the phase goes back to Idle or on to the next
// trim. Left in Waiting or Running, no trim would start again for the rest
// of the process. Never destroyed with the state's lock held.
class TrimTicket {
 public:
  TrimTicket() = default;
  TrimTicket(TrimTicket&& other) noexcept : armed_(std::exchange(other.armed_, false)) {}
  TrimTicket& operator=(TrimTicket&&) = delete;
  ~TrimTicket() {
    if (!armed_) return;
    auto& state = trim_state();
    std::lock_guard lock(state.mu);
    state.phase = TrimPhase::Idle;
    state.again = false;
  }
  void disarm() { armed_ = false; }

 private:
  bool armed_ = true;
};

// When a trim asked for now may start.
TrimClock::time_point due_locked(const TrimState& state) {
  const auto now = TrimClock::now();
  if (!state.last_start) return now;
  return std::max(now, *state.last_start + state.release.interval);
}

// Never throws: a trim that cannot be set up (no memory for its timer) is
// given up, and its ticket puts the phase back.
void start_trim_at(TrimClock::time_point due, TrimTicket ticket) noexcept;

void run_trim(TrimTicket ticket) {
  auto& state = trim_state();
  std::function<void()> trim;
  {
    std::lock_guard lock(state.mu);
    state.phase = TrimPhase::Running;
    state.again = false;
    state.last_start = TrimClock::now();
    trim = state.release.trim;
  }
  try {
    if (trim) {
      trim();
    } else {
      malloc_trim_all();
    }
  } catch (const std::exception& e) {
    log::warn(kServiceTarget, "Giving free memory back failed", {{"error", e.what()}});
  } catch (...) {
    log::warn(kServiceTarget, "Giving free memory back failed");
  }
  TrimClock::time_point due;
  {
    std::lock_guard lock(state.mu);
    if (!state.again) {
      state.phase = TrimPhase::Idle;
      ticket.disarm();
      return;
    }
    state.again = false;
    state.phase = TrimPhase::Waiting;
    due = due_locked(state);
  }
  start_trim_at(due, std::move(ticket));
}

void start_trim_at(TrimClock::time_point due, TrimTicket ticket) noexcept {
  // The pool's own timer: nothing waits on an I/O thread, and a pool stopped
  // at shutdown drops the wait (its ticket puts the phase back).
  try {
    auto timer = std::make_shared<boost::asio::steady_timer>(kalvex::blocking_pool().get_executor(), due);
    timer->async_wait([timer, ticket = std::move(ticket)](const boost::system::error_code&) mutable {
      run_trim(std::move(ticket));
    });
  } catch (const std::exception& e) {
    log::warn(kServiceTarget, "Giving free memory back failed", {{"error", e.what()}});
  }
}

}  // namespace

void release_free_memory() {
  auto& state = trim_state();
  TrimClock::time_point due;
  {
    std::lock_guard lock(state.mu);
    switch (state.phase) {
      case TrimPhase::Waiting:
        return;  // the trim that is due starts after this call
      case TrimPhase::Running:
        state.again = true;
        return;
      case TrimPhase::Idle:
        state.phase = TrimPhase::Waiting;
        due = due_locked(state);
        break;
    }
  }
  start_trim_at(due, TrimTicket());
}

void set_free_memory_release(FreeMemoryRelease release) {
  auto& state = trim_state();
  std::lock_guard lock(state.mu);
  state.release = std::move(release);
  state.last_start.reset();
}

}  // namespace kalvexcore_conversation

#pragma once
// Turn completion: the stored conversation is marked "finished" and every
// realtime client is told with "turn.completed" that it can send the next
// message. Asked of the write policy first (nothing is written or announced
// while the conversation is being deleted or the server shuts down), and
// only for a conversation whose row still exists.
//
// A user turn is completed once, after its claim is released:
//   bool was_deleting = claim.release_for_turn(turn_id);
//   co_await complete_released_turn(context, conversation_id, turn_id, was_deleting);
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api-types/conversation.hpp"
#include "kalvexcore-common/json.hpp"
#include "kalvexcore-conversation/runtime_persistence.hpp"
#include "kalvexcore-db/repos/conversations.hpp"
#include "kalvexcore-realtime/event_bus.hpp"

namespace kalvexcore_conversation {

inline constexpr std::string_view kTurnCompletedEvent = "turn.completed";

// The "turn.completed" data: keys in byte order ("canSendMessage",
// "conversation_id", "runtime", "session_id", "status", "turn_id");
// "runtime" is null without a summary. A turn whose end could not be
// stored carries that failure under "error" (the stream error's form), so a
// client waiting for the turn's end still gets it, and learns why.
kalvex::json turn_completed_payload(std::string_view conversation_id, std::string_view turn_id,
                                    const std::optional<kalvex::api::ConversationRuntimeSummary>& runtime,
                                    const std::optional<kalvex::api::AgentStreamErrorData>& error = std::nullopt);

// The error of a turn whose end could not be stored; `detail` is the
// database's own text.
kalvex::api::AgentStreamErrorData completion_storage_error(std::string detail);

// The conversation's change at a turn's end: "finished", updated now.
kalvex::db::ConversationRowUpdate turn_finished_update();

// Stores a turn's held closing writes (StreamPersistenceAdapter) and, when
// given, the conversation's end-of-turn change in one transaction: one
// durable commit. A failed write is logged as the adapter logs it; a held
// insert whose id is taken goes in again under a fresh id. When the
// transaction itself fails, each write is tried on its own, as they were
// before being held. The conversation change's outcome (success when none).
boost::asio::awaitable<std::expected<void, kalvex::db::DbError>> store_turn_end(
    std::shared_ptr<kalvex::db::IConversationRepository> repository, std::string conversation_id,
    std::vector<kalvex::db::MessageWrite> held, std::optional<kalvex::db::ConversationRowUpdate> conversation);

// Made for one completion from handles the caller already holds.
class RuntimeCompletionPublisher {
 public:
  RuntimeCompletionPublisher(std::shared_ptr<kalvex::db::IConversationRepository> repository,
                             std::shared_ptr<kalvex::realtime::EventBroadcaster> broadcaster,
                             RuntimePersistenceCoordinator write_policy)
      : repository_(std::move(repository)),
        broadcaster_(std::move(broadcaster)),
        write_policy_(std::move(write_policy)) {}

  // Never fails towards the caller: a refusal or a missing row is logged and
  // no event is sent; a failed read or write of the row is logged, kept as
  // an error message when the database still takes one, and the event is
  // sent with that error.
  // `held`: the turn's closing writes, stored in the same commit as the
  // status (or alone when the completion is refused).
  boost::asio::awaitable<void> publish(std::string conversation_id, std::string turn_id,
                                       std::optional<kalvex::api::ConversationRuntimeSummary> runtime,
                                       std::vector<kalvex::db::MessageWrite> held = {}) const;

 private:
  boost::asio::awaitable<void> end_with_storage_error(
      const std::string& conversation_id, const std::string& turn_id,
      const std::optional<kalvex::api::ConversationRuntimeSummary>& runtime, std::string detail) const;

  std::shared_ptr<kalvex::db::IConversationRepository> repository_;
  std::shared_ptr<kalvex::realtime::EventBroadcaster> broadcaster_;
  RuntimePersistenceCoordinator write_policy_;
};

// The agent's side of a conversation's runtime summary (its task's status,
// whether a task exists, its pending confirmations), which the sending
// subsystem knows. Without one the summary reads as "no agent task".
class RuntimeSummarySource {
 public:
  virtual ~RuntimeSummarySource() = default;
  virtual boost::asio::awaitable<kalvex::api::ConversationRuntimeSummary> runtime_summary_for(
      std::string conversation_id) = 0;
};

// What the conversation service holds for completing its turns.
struct TurnCompletionContext {
  std::shared_ptr<kalvex::db::IConversationRepository> repository;
  std::shared_ptr<kalvex::realtime::EventBroadcaster> broadcaster;
  std::shared_ptr<ConversationRuntimeStateService> runtime_state;
  std::shared_ptr<RuntimeSummarySource> summaries;  // may be null
};

// After the claim's release: silent when the conversation was being deleted
// at the release; otherwise reads the runtime summary (the released turn no
// longer counts as claimed) and publishes with it. Never fails.
// `held` is stored either way (with the status, or alone).
boost::asio::awaitable<void> complete_released_turn(TurnCompletionContext context, std::string conversation_id,
                                                    std::string turn_id, bool was_deleting,
                                                    std::vector<kalvex::db::MessageWrite> held = {});

// Hands the memory that the allocator keeps free back to the system. Called
// when a turn has ended and when a conversation is deleted: each turn frees
// what it built (request bodies of the whole history, events, rows) on
// whichever threads ran it, and the allocator kept those pages in its
// per-thread arenas, so a long conversation grew by about 30 KB a turn that a
// delete never gave back (the bytes in use grew by under 3 KB a turn).
//
// The trim starts on the blocking pool and the caller goes on at once: it
// takes tens of milliseconds at a 100 MB heap and over half a second at
// 800 MB, and holds each arena's lock meanwhile, so no answer waits for it.
// One runs at a time, and one starts at most once per interval: a call while
// a trim waits for its start is served by that trim; a call while one runs,
// or within the interval, gets one more trim once the interval has passed
// (so the memory of the last turn before a pause is still given back).
void release_free_memory();

// How the memory is handed back: the trim (malloc_trim(0) where the C library
// has it; empty: that default) and the least time between the starts of two
// trims. Process-wide. Replacing it lets the next call trim at once; a trim
// that runs or waits already keeps what it had. Tests hold a trim with it.
struct FreeMemoryRelease {
  std::function<void()> trim;
  std::chrono::milliseconds interval{std::chrono::seconds(10)};
};
void set_free_memory_release(FreeMemoryRelease release);

}  // namespace kalvexcore_conversation

#pragma once
// The in-memory lifecycle of every conversation: which one has a claimed
// turn (and under which turn id), which are being deleted or cancelled, and
// whether the process is shutting down. One instance per process, shared by
// every conversation service, so HTTP, IM channels, scheduled jobs and teams
// claim turns against the same record. Nothing here is stored: stale turn
// data of an earlier process is closed by the start-up recovery instead.
//
//   auto claim = ConversationRuntimeStateService::try_claim_turn(state, id, turn_id);
//   if (!claim) return claim.error();          // Busy or Internal, with its text
//   ... run the turn ...
//   bool was_deleting = claim->release_for_turn(turn_id);
//
// One blocking lock guards all conversations. It is held for a few hash
// operations per call, never across a wait or any input/output, so every
// call here is cheap enough to be asked before each database write.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "api-types/conversation.hpp"
#include "kalvexcore-conversation/error.hpp"

namespace kalvexcore_conversation {

// Precedence when several apply: ShuttingDown, Deleting, Cancelling, Active.
enum class RuntimeLifecycleState { Active, Deleting, Cancelling, ShuttingDown };
std::string_view to_string(RuntimeLifecycleState state);

// Heterogeneous lookup: callers hold ids as string_view.
struct IdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view id) const noexcept { return std::hash<std::string_view>{}(id); }
};
using IdSet = std::unordered_set<std::string, IdHash, std::equal_to<>>;

// What the lock guards.
struct ConversationRuntimeState {
  std::unordered_map<std::string, std::string, IdHash, std::equal_to<>> claimed;  // conversation -> turn
  IdSet deleting;
  IdSet cancelling;
  bool shutting_down = false;  // set once, never cleared
  // Turns whose claim is given back but whose completion (the closing text
  // and the finished status, one commit) is still being stored: the stop
  // waits for them as for claims, or that commit would meet a closed database.
  std::size_t completing = 0;
};

class ConversationRuntimeStateService;

// A released turn's completion still being stored; destroying it (or
// `end()`) tells the stop the completion is done. Empty when nothing was
// released.
class TurnCompletionHold {
 public:
  TurnCompletionHold() = default;
  TurnCompletionHold(TurnCompletionHold&& other) noexcept;
  TurnCompletionHold& operator=(TurnCompletionHold&& other) noexcept;
  TurnCompletionHold(const TurnCompletionHold&) = delete;
  TurnCompletionHold& operator=(const TurnCompletionHold&) = delete;
  ~TurnCompletionHold();

  bool holds() const { return !service_.expired(); }
  void end();

 private:
  friend class TurnClaim;
  explicit TurnCompletionHold(std::weak_ptr<ConversationRuntimeStateService> service) : service_(std::move(service)) {}
  std::weak_ptr<ConversationRuntimeStateService> service_;
};

// The right to run the one turn of a conversation. Move-only; it does not
// keep the service alive. Releasing is idempotent, and a claim destroyed
// unreleased gives the turn back by itself.
class TurnClaim {
 public:
  TurnClaim(TurnClaim&& other) noexcept;
  TurnClaim& operator=(TurnClaim&& other) noexcept;
  TurnClaim(const TurnClaim&) = delete;
  TurnClaim& operator=(const TurnClaim&) = delete;
  ~TurnClaim();

  const std::string& conversation_id() const { return conversation_id_; }
  const std::string& turn_id() const { return turn_id_; }
  bool released() const { return released_; }

  // Whether the conversation was marked deleting at the release (the
  // completion then stays silent); false in every other case.
  bool release();
  // Releases only when `turn_id` is the claim's own; otherwise false and the
  // claim stays held.
  bool release_for_turn(std::string_view turn_id);
  // As `release_for_turn`, and the turn stays counted (claimed_turn_count,
  // the stop's wait) until the returned hold ends: for a completion stored
  // after the release.
  struct Released {
    bool was_deleting = false;
    TurnCompletionHold completing;
  };
  Released release_into_completion(std::string_view turn_id);

 private:
  friend class ConversationRuntimeStateService;
  TurnClaim(std::string conversation_id, std::string turn_id, std::weak_ptr<ConversationRuntimeStateService> service);
  bool release_inner();

  std::string conversation_id_;
  std::string turn_id_;
  std::weak_ptr<ConversationRuntimeStateService> service_;
  bool released_ = false;
};

class ConversationRuntimeStateService {
 public:
  ConversationRuntimeStateService();
  ~ConversationRuntimeStateService();
  ConversationRuntimeStateService(const ConversationRuntimeStateService&) = delete;
  ConversationRuntimeStateService& operator=(const ConversationRuntimeStateService&) = delete;

  // Busy "conversation runtime is shutting down", "conversation {id} is being
  // deleted", "conversation {id} is already running" (also for the same turn
  // id); Internal "conversation runtime state lock poisoned". A conversation
  // marked cancelling can be claimed.
  static std::expected<TurnClaim, ConversationError> try_claim_turn(
      const std::shared_ptr<ConversationRuntimeStateService>& service, std::string_view conversation_id,
      std::string_view turn_id);

  bool is_claimed(std::string_view conversation_id) const;
  bool is_deleting(std::string_view conversation_id) const;
  bool is_cancelling(std::string_view conversation_id) const;
  std::optional<std::string> active_turn_id_for(std::string_view conversation_id) const;
  // ShuttingDown when the lock is poisoned, so that only user messages pass
  // the write policy from then on.
  RuntimeLifecycleState lifecycle_for(std::string_view conversation_id) const;
  // Whether the process is stopping (for real, not a poisoned lock) while the
  // conversation's turn is still claimed and the conversation is not being
  // deleted: that turn may still store what it has shown, as a cancelled one does.
  bool turn_runs_into_shutdown(std::string_view conversation_id) const;

  // Whether the conversation had a claimed turn at that moment.
  bool mark_deleting(std::string_view conversation_id);
  void clear_deleting(std::string_view conversation_id);
  // Marks only a conversation whose turn is claimed right now, and with
  // `turn_id` only when that turn is the claimed one: a mark that arrives
  // after the release would outlive its turn and refuse the next turn's
  // writes. Whether the mark was set.
  bool mark_cancelling(std::string_view conversation_id, std::optional<std::string_view> turn_id = std::nullopt);
  void clear_cancelling(std::string_view conversation_id);
  // Refuses every later claim; existing claims stay. The number of turns
  // claimed at that moment.
  std::size_t mark_shutting_down();

  // The runtime view of a conversation from this record and the agent's
  // side, which the caller supplies.
  kalvex::api::ConversationRuntimeSummary summary_from_parts(std::string_view conversation_id,
                                                             std::optional<kalvex::ConversationStatus> task_status,
                                                             bool has_task, std::uint64_t pending_confirmations) const;

  // Completes once the conversation has no claimed turn; never times out by
  // itself. Cancelling the awaiting operation ends it with operation_aborted.
  boost::asio::awaitable<void> wait_until_unclaimed(std::string conversation_id) const;
  // Completes once no conversation has a claimed turn (the stop waits for the
  // turns it interrupted to store their output); the same cancellation rule.
  boost::asio::awaitable<void> wait_until_no_turn_claimed() const;
  std::size_t claimed_turn_count() const;

  // Gives a claimed turn back; only TurnClaim calls it. Whether the
  // conversation was marked deleting; with `completing`, a released turn
  // stays counted until `end_completion`.
  bool release(std::string_view conversation_id, std::string_view turn_id, bool* completing = nullptr);
  void end_completion();

  // Runs `fn` inside the locked section exactly as the operations do; an
  // exception escaping it poisons the lock for good. For tests.
  void run_locked_for_testing(const std::function<void(ConversationRuntimeState&)>& fn);

 private:
  struct ReleaseNotification;

  template <class F>
  decltype(auto) guarded(F&& f);
  // Returns once `done` holds, checked again after every release.
  boost::asio::awaitable<void> wait_for_releases(std::function<bool()> done) const;
  // The lock, or (poisoned) an empty one after logging the warning.
  std::unique_lock<std::mutex> lock_checked(std::string_view poisoned_warning, std::string_view conversation_id) const;

  mutable std::mutex mu_;
  ConversationRuntimeState state_;
  bool poisoned_ = false;
  std::unique_ptr<ReleaseNotification> released_;
};

}  // namespace kalvexcore_conversation

#pragma once
// AgentRuntime: the event hub every agent back end embeds. It carries the
// back end's stream events to whoever subscribed, keeps its coarse status
// and last activity, and lets a turn end with at most one closing event
// ("finish" or "error"). Copies share status, activity and broadcast, so the
// back end's tasks all meet in one place.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "api-types/agent_error.hpp"
#include "kalvexcore-ai-agent/protocol/events.hpp"
#include "kalvexcore-common/broadcast.hpp"
#include "kalvexcore-common/enums.hpp"

namespace kalvexcore_ai_agent {

inline constexpr std::size_t kAcpEventCapacity = 256;
inline constexpr std::size_t kEngineEventCapacity = 128;

using EventSender = kalvex::Broadcast<protocol::AgentStreamEvent>;
using EventReceiver = kalvex::BroadcastReceiver<protocol::AgentStreamEvent>;

// Paces a producer that can outrun the slowest subscriber of its events (the
// stream relay, which must see every one of them: events the ring laps are
// lost for the clients and the stored answer alike). behind() once more than
// three quarters of the broadcast are unread; wait() then until an eighth is,
// for at most 500 ms. A subscriber that let that pass (it stopped reading) is
// not waited for again until it has caught up.
class ReaderPace {
 public:
  bool behind(const EventSender& tx) const;
  // True when the subscribers caught up, false when the wait gave up.
  boost::asio::awaitable<bool> wait(const EventSender& tx) const;

 private:
  mutable std::atomic<bool> stalled_{false};
};

class AgentRuntime {
 public:
  // No status, last activity now, no subscribers.
  AgentRuntime(std::string conversation_id, std::string workspace, std::size_t capacity);

  // Sends to every current subscriber; returns how many it reached (0: the
  // event is lost).
  std::size_t emit(protocol::AgentStreamEvent event) const;
  // A "content" event of each text, in order, as that many emits would; the
  // events are sent together and made where the broadcast keeps them.
  std::size_t emit_contents(std::span<const std::string_view> texts) const;
  // The closing events: the first of them in a turn is sent, later ones are
  // dropped until the next turn start.
  void emit_finish(std::optional<std::string> session_id) const;
  void emit_error_data(kalvex::api::AgentStreamErrorData data) const;

  // Sees only events sent from now on.
  EventReceiver subscribe() const { return sender_.subscribe(); }
  const EventSender& sender() const { return sender_; }

  std::optional<kalvex::ConversationStatus> status() const;
  void set_status(std::optional<kalvex::ConversationStatus> status) const;
  // What a back end does when a turn starts: "running", activity now.
  void mark_turn_started() const;

  std::int64_t last_activity_at() const { return last_activity_->load(std::memory_order_relaxed); }
  void touch(std::int64_t at_ms) const { last_activity_->store(at_ms, std::memory_order_relaxed); }

  const std::string& conversation_id() const { return *conversation_id_; }
  const std::string& workspace() const { return *workspace_; }

 private:
  struct StatusCell {
    mutable std::shared_mutex mu;
    std::optional<kalvex::ConversationStatus> status;
  };
  // True when this call moved the status to "finished".
  bool close_turn() const;

  std::shared_ptr<const std::string> conversation_id_;
  std::shared_ptr<const std::string> workspace_;
  std::shared_ptr<StatusCell> status_;
  std::shared_ptr<std::atomic<std::int64_t>> last_activity_;
  EventSender sender_;
};

}  // namespace kalvexcore_ai_agent

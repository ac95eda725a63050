#pragma once
// The stream relay of one exchange (one message sent to the agent and the
// agent's streamed answer to it). It republishes every agent event to the
// realtime clients as "message.stream", writes the exchange's text, thinking
// and tool messages through its persistence adapter, and hands back what the
// exchange showed.
//
//   auto relay = StreamRelay(conversation_id, msg_id, turn_id, repo, broadcaster)
//                    .with_skill_resolver(resolver)
//                    .with_allowed_skill_names(skills)
//                    .with_runtime_state(state)
//                    .with_persistence(state);
//   relay.set_auto_replay_eligible(true);
//   auto events = agent.subscribe();              // before anything is sent
//   auto [error_tx, error_rx] = kalvex::OneShot<AgentSendError>::make();
//   ... start the send task with error_tx ...
//   RelayOutcome outcome = co_await StreamRelay::consume_with_send_error(
//       std::move(relay), std::move(events), std::move(error_rx));
//
// The relay never completes the conversation: the turn does, once.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api-types/agent_error.hpp"
#include "kalvexcore-ai-agent/agent_runtime.hpp"
#include "kalvexcore-ai-agent/protocol/events.hpp"
#include "kalvexcore-ai-agent/protocol/send_error.hpp"
#include "kalvexcore-common/json.hpp"
#include "kalvexcore-common/oneshot.hpp"
#include "kalvexcore-conversation/runtime_state.hpp"
#include "kalvexcore-conversation/send.hpp"  // kMessageStreamEvent
#include "kalvexcore-conversation/skill_resolver.hpp"
#include "kalvexcore-conversation/stream_persistence.hpp"
#include "kalvexcore-db/repos/conversations.hpp"
#include "kalvexcore-realtime/event_bus.hpp"

namespace kalvexcore_conversation {

// What an exchange, and then a whole attempt, showed.
struct TurnAttemptSummary {
  std::optional<kalvex::api::AgentStreamErrorData> error;  // the terminal error
  bool saw_visible_output = false;
  bool saw_tool_or_side_effect = false;
  bool persisted_assistant_output = false;
  // The error's tip was held back because an automatic replay may follow.
  bool deferred_terminal_error = false;

  // Flags are OR-ed; an error in `other` replaces ours, none keeps ours.
  void merge(const TurnAttemptSummary& other);
  friend bool operator==(const TurnAttemptSummary&, const TurnAttemptSummary&) = default;
};

// How an exchange ended: an "error" event, a "finish" event, or neither (the
// stream closed).
struct RelayTerminal {
  enum class Kind { None, Finished, Error };
  Kind kind = Kind::None;
  // Only for Error; both count as absent otherwise.
  std::optional<bool> retryable;
  std::optional<kalvex::api::AgentErrorCode> code;

  static RelayTerminal none() { return {}; }
  static RelayTerminal finished() { return {Kind::Finished, std::nullopt, std::nullopt}; }
  static RelayTerminal error(const kalvex::api::AgentStreamErrorData& data) {
    return {Kind::Error, data.retryable, data.code};
  }
  bool is_error() const { return kind == Kind::Error; }
  friend bool operator==(const RelayTerminal&, const RelayTerminal&) = default;
};

// The result of one exchange.
struct RelayOutcome {
  // "[Skill: name]\n<body>" per skill the agent asked to load.
  std::vector<std::string> system_responses;
  TurnAttemptSummary summary;
  RelayTerminal terminal;
};

class StreamRelay {
 public:
  using SendErrorReceiver = kalvex::OneShotReceiver<kalvexcore_ai_agent::protocol::AgentSendError>;
  using Event = kalvexcore_ai_agent::protocol::AgentStreamEvent;

  StreamRelay(std::string conversation_id, std::string msg_id, std::string turn_id,
              std::shared_ptr<kalvex::db::IConversationRepository> repository,
              std::shared_ptr<kalvex::realtime::EventBroadcaster> broadcaster);

  StreamRelay with_skill_resolver(std::shared_ptr<SkillResolver> resolver) &&;
  StreamRelay with_allowed_skill_names(std::vector<std::string> names) &&;
  StreamRelay with_runtime_state(std::shared_ptr<ConversationRuntimeStateService> state) &&;
  // Every write of the adapter asks the write policy from then on.
  StreamRelay with_persistence(std::shared_ptr<ConversationRuntimeStateService> state) &&;
  // The closing writes of the text go to `held`, stored at the turn's end.
  StreamRelay with_held_closing_writes(std::shared_ptr<HeldTurnWrites> held) &&;
  void set_auto_replay_eligible(bool eligible) { auto_replay_eligible_ = eligible; }

  const std::string& conversation_id() const { return conversation_id_; }
  const std::string& msg_id() const { return msg_id_; }
  const std::string& turn_id() const { return turn_id_; }
  bool auto_replay_eligible() const { return auto_replay_eligible_; }
  const StreamPersistenceAdapter& persistence() const { return persistence_; }

  // False without a runtime state.
  bool is_deleting() const;

  // The base id the first time (setting `used`), a new short id afterwards.
  static std::string mint_segment_msg_id(bool& used, const std::string& base_msg_id);
  // The kind's name for logs: "Text", "ToolCall", "Finish", ...
  static std::string_view event_kind(const Event& event);

  // ---- publishing ("message.stream"; never waits for clients)
  void forward_to_websocket(const Event& event) const;
  void forward_to_websocket_with_msg_id(std::string_view msg_id, const Event& event) const;
  // The "message.stream" message forward_to_websocket_with_msg_id publishes;
  // none when the event cannot be written as JSON (logged). Text and
  // thinking chunks carry their payload written as text, the other kinds
  // stream_payload's value; both give the same bytes on the wire.
  std::optional<kalvex::realtime::WebSocketMessage> stream_message(std::string_view msg_id, const Event& event) const;
  // The payload as a value: the event's to_json() with snake_case keys
  // ("_meta" kept) plus the relay's keys.
  std::optional<kalvex::json> stream_payload(std::string_view msg_id, const Event& event) const;
  void publish(kalvex::realtime::WebSocketMessage message) const;
  // Adds "turn_id" to an object that lacks it, then publishes.
  void broadcast_stream_payload(kalvex::json payload) const;
  void send_thinking_done(std::string_view msg_id, std::uint64_t duration_ms) const;
  // One hidden "system" payload per response, each under a new short id.
  void send_system_responses(const std::vector<std::string>& responses) const;
  void send_final_text_override(std::string_view msg_id, std::string_view text, bool hidden) const;

  // ---- segments (the loop's state, passed in)
  boost::asio::awaitable<void> complete_active_thinking(std::optional<ThinkingSegmentState>& active) const;
  boost::asio::awaitable<void> close_active_text_segment(std::string status, std::optional<TextSegmentState>& active,
                                                         std::vector<PersistedTextSegment>& persisted) const;

  // Closes the exchange: cleans the final text, answers skill requests,
  // rewrites or closes the written segments and stores an error's tip.
  boost::asio::awaitable<RelayOutcome> finalize(std::string final_text, std::vector<PersistedTextSegment> segments,
                                                Event terminal_event, RelayTerminal terminal) const;

  // ---- the event loop: runs until a terminal event or the end of the stream
  static boost::asio::awaitable<RelayOutcome> consume_with_send_error(StreamRelay relay,
                                                                      kalvexcore_ai_agent::EventReceiver events,
                                                                      SendErrorReceiver send_error);
  static boost::asio::awaitable<RelayOutcome> consume_inner(StreamRelay relay,
                                                            kalvexcore_ai_agent::EventReceiver events,
                                                            std::optional<SendErrorReceiver> send_error);

 private:
  std::string conversation_id_;
  std::string msg_id_;
  std::string turn_id_;
  std::vector<std::string> allowed_skill_names_;
  StreamPersistenceAdapter persistence_;
  std::shared_ptr<kalvex::realtime::EventBroadcaster> event_broadcaster_;
  std::shared_ptr<SkillResolver> skill_resolver_;
  std::shared_ptr<ConversationRuntimeStateService> runtime_state_;
  bool auto_replay_eligible_ = false;
};

}  // namespace kalvexcore_conversation

#pragma once
// The message road: the orchestrator takes inbound IM messages off their
// queue, the message service hands chat text to the session's conversation,
// and the stream relay carries the agent's answer back into the chat.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kalvexcore-ai-agent/agent_runtime.hpp"
#include "kalvexcore-ai-agent/protocol/events.hpp"
#include "kalvexcore-ai-agent/task_manager.hpp"
#include "kalvexcore-channel/inbound.hpp"
#include "kalvexcore-channel/plugin.hpp"
#include "kalvexcore-channel/services.hpp"
#include "kalvexcore-common/enums.hpp"
#include "kalvexcore-common/mpsc.hpp"
#include "kalvexcore-common/shutdown.hpp"

namespace kalvexcore_conversation {
class ConversationService;
}

namespace kalvex::channel {

// ---- text

// Markup rewritten for the platform; a pure function of its arguments.
std::string format_text_for_platform(std::string_view text, PluginType platform);
std::string escape_html(std::string_view text);
std::string strip_tags_loop(std::string_view text);
std::string decode_safe_entities(std::string_view text);

// ---- replies

namespace stream_action {
struct TextDelta {
  std::string text;
};
struct Finished {};
struct Failed {
  std::string message;
};
struct Thinking {
  std::string text;
};
struct ToolCall {
  std::string name;
  std::string status;
};
struct Ignored {};
}  // namespace stream_action
using StreamAction = std::variant<stream_action::TextDelta, stream_action::Finished, stream_action::Failed,
                                  stream_action::Thinking, stream_action::ToolCall, stream_action::Ignored>;

StreamAction process_stream_event(const kalvexcore_ai_agent::protocol::AgentStreamEvent& event);
UnifiedOutgoingMessage build_thinking_message();
UnifiedOutgoingMessage build_streaming_message(std::string text);
UnifiedOutgoingMessage build_final_message(std::string text);
json build_channel_extra(std::optional<std::string> backend);
ChannelResult<AgentType> parse_agent_type(std::string_view agent_type);
std::string channel_conversation_name(PluginType platform, std::string_view agent_type,
                                      const std::optional<std::string>& backend,
                                      const std::optional<std::string>& chat_id);
ConversationSource conversation_source_for(PluginType platform);
// Tool confirmations from chats are recorded and go nowhere.
void handle_confirm(const std::string& call_id, const std::string& value);

// ---- message service

struct SendResult {
  std::string conversation_id;
  std::optional<kalvexcore_ai_agent::EventReceiver> subscription;
  // The user message the turn started on (empty with `sent_before`).
  std::string message_id;
  // The conversation held the message of this hand-over's key already (an
  // earlier road of the same update stored it): no turn was started, and
  // `before` tells what came of it.
  bool sent_before = false;
  enum class Before { running, answered, interrupted };
  Before before = Before::running;
  std::string answer;  // answered: the agent's text stored after the message
  // Set once the turn's prompt was withheld because its mark could not be
  // written: the road is not done, the row stays for the retrier.
  std::shared_ptr<const bool> withheld;
};

// Which hand-over of a kept update this is: its first road, a later one, or a
// later one after its journal row recorded that its turn began.
enum class HandOver { first, again, again_after_turn };

// Called, for a conversation made for the text, once it is made and before
// the text is stored, with an empty message id (so the session is bound to it
// first, and a restart finds it there); and with the conversation and the
// message id right before the turn's prompt leaves the process (so what it
// records is there before the agent can have seen the message). It may be
// called after `send_to_agent` returned, from the turn: it owns what it uses.
// False: what it records could not be written, and nothing goes further (no
// text stored, or no prompt sent).
using BeforeTurn =
    std::function<boost::asio::awaitable<bool>(const std::string& conversation_id, const std::string& message_id)>;

// The message id a hand-over under `key` stores its user message with, so a
// later hand-over of the same update finds it: 16 hex digits (64 bits), so
// two updates' ids do not meet in practice.
std::string handover_message_id(std::string_view key);
// The 8 hex digits the previous build stored a hand-over's message under.
std::string legacy_handover_message_id(std::string_view key);

class ChannelMessageService {
 public:
  ChannelMessageService(std::string owner_user_id,
                        std::shared_ptr<kalvexcore_conversation::ConversationService> conversations,
                        std::shared_ptr<kalvexcore_ai_agent::IWorkerTaskManager> tasks,
                        std::shared_ptr<ChannelSettingsService> settings);
  ~ChannelMessageService();

  const std::string& owner_user_id() const { return owner_user_id_; }

  // With a `once_key` (the kept update's) the message is stored under the
  // key's id; handed on again, a message stored under it is looked at first:
  // it starts its turn if none began on it (as far as the conversation and
  // `hand_over` know), else nothing starts and the result tells what came of
  // it.
  // `before_turn` runs as BeforeTurn says (with a message id only when a turn
  // starts).
  boost::asio::awaitable<ChannelResult<SendResult>> send_to_agent(db::AssistantSessionRow session, std::string text,
                                                                  PluginType platform, std::string once_key = {},
                                                                  HandOver hand_over = HandOver::first,
                                                                  BeforeTurn before_turn = {});
  boost::asio::awaitable<ChannelResult<std::string>> create_conversation_for_session(
      const db::AssistantSessionRow& session, PluginType platform);

 private:
  std::string owner_user_id_;
  std::shared_ptr<kalvexcore_conversation::ConversationService> conversations_;
  std::shared_ptr<kalvexcore_ai_agent::IWorkerTaskManager> tasks_;
  std::shared_ptr<ChannelSettingsService> settings_;
};

// ---- relay

class ChannelStreamRelay {
 public:
  ChannelStreamRelay(std::string plugin_id, std::string chat_id, std::chrono::milliseconds edit_interval,
                     PluginType plugin_type, std::shared_ptr<ChannelSender> sender)
      : plugin_id_(std::move(plugin_id)),
        chat_id_(std::move(chat_id)),
        interval_(edit_interval),
        type_(plugin_type),
        sender_(std::move(sender)) {}

  // Ends on finish, error, a closed broadcast, a lost placeholder, or the
  // process shutdown: `done` once the answer (or the failure) reached the
  // chat, `stopped` when the plugin or the process went, `later` when the
  // platform did not take it. With a receipt, its update is marked answered
  // as soon as the turn ended.
  boost::asio::awaitable<RoadEnd> run(kalvexcore_ai_agent::EventReceiver receiver,
                                      std::shared_ptr<const InboundReceipt> receipt = nullptr);
  // The final text of an answer stored before: as the message the chat
  // shows for it (`shown`, the platform's id) where the platform lets the bot
  // edit it, else (or when that edit fails) as a new message.
  boost::asio::awaitable<RoadEnd> send_stored(const std::string& text,
                                              const std::optional<std::string>& shown = std::nullopt);

 private:
  boost::asio::awaitable<RoadEnd> run_editable(kalvexcore_ai_agent::EventReceiver& receiver,
                                               const InboundReceipt* receipt);
  boost::asio::awaitable<RoadEnd> run_weixin(kalvexcore_ai_agent::EventReceiver& receiver,
                                             const InboundReceipt* receipt);
  // The accumulated text formatted for the platform (a final message with
  // its buttons).
  UnifiedOutgoingMessage formatted(const std::string& raw, bool final) const;
  boost::asio::awaitable<ChannelResult<std::string>> send_text(const std::string& raw, bool final);
  boost::asio::awaitable<ChannelResult<>> edit_text(const std::string& message_id, const std::string& raw, bool final);
  boost::asio::awaitable<ChannelResult<std::string>> send(UnifiedOutgoingMessage message);
  boost::asio::awaitable<ChannelResult<>> edit(const std::string& message_id, UnifiedOutgoingMessage message);

  std::string plugin_id_;
  std::string chat_id_;
  std::chrono::milliseconds interval_;
  PluginType type_;
  std::shared_ptr<ChannelSender> sender_;
};

// ---- orchestrator

inline constexpr std::size_t kChannelQueueCapacity = 256;
inline constexpr std::chrono::milliseconds kRelayEditInterval{500};

// The agent side of a dispatched message, so tests can stand in for the
// conversation layer.
class AgentDispatch {
 public:
  virtual ~AgentDispatch() = default;
  // `once_key` names the update behind the text (empty: none); see
  // `ChannelMessageService::send_to_agent`.
  virtual boost::asio::awaitable<ChannelResult<SendResult>> send_to_agent(db::AssistantSessionRow session,
                                                                          std::string text, PluginType platform,
                                                                          std::string once_key, HandOver hand_over,
                                                                          BeforeTurn before_turn) = 0;
};

class ChannelOrchestrator {
 public:
  ChannelOrchestrator(std::shared_ptr<ActionExecutor> actions, std::shared_ptr<AgentDispatch> messages,
                      std::shared_ptr<SessionManager> sessions, std::shared_ptr<ChannelSender> sender);

  // Until both queues are closed or `shutdown` fires. Each message runs in a
  // task of its own on `executor`.
  static boost::asio::awaitable<void> run(std::shared_ptr<ChannelOrchestrator> self,
                                          MpscReceiver<UnifiedIncomingMessage> inbound,
                                          MpscReceiver<ConfirmPair> confirmations,
                                          ShutdownSignal& shutdown = process_shutdown());

  // One message's whole road, awaited (the run loop starts it detached).
  // A kept update's road is counted when it begins and its end reported when
  // it ends: by this task, or, for a text handed to an agent, by the relay
  // once the answer reached the chat (see `InboundJournal`).
  boost::asio::awaitable<void> handle_message_task(UnifiedIncomingMessage message);
  // Sent (or edited) with up to `reply_retry_waits` retries after a failure
  // that waiting may cure, each wait at least what the platform asked for; a
  // process shutdown ends the waits. `done` when done with it (sent, or it
  // can never be: an impossible chat or configuration); `stopped` when the
  // plugin or the process is gone; `later` when the failure may pass, or the
  // platform asked for a wait longer than the retry budget.
  // A wait past the budget is kept with `receipt`'s row as its not-before
  // time.
  boost::asio::awaitable<RoadEnd> send_action_response(const std::string& plugin_id, const std::string& chat_id,
                                                       ActionResponse response,
                                                       const InboundReceipt* receipt = nullptr);
  // Tests: shorter waits between the attempts of a reply (1, 2 and 4 s).
  void set_reply_retry_waits(std::vector<std::chrono::milliseconds> waits) { reply_retry_waits_ = std::move(waits); }
  // The longest wait a platform may ask for before a retry within the road
  // (`KALVEX_CHANNEL_RETRY_AFTER_MAX_MS`, 10 s); a longer one ends it `later`.
  void set_retry_after_budget(std::chrono::milliseconds budget) { retry_after_budget_ = budget; }

 private:
  // None: the road's relay reports its end.
  boost::asio::awaitable<std::optional<RoadEnd>> handle_message_road(UnifiedIncomingMessage message);
  boost::asio::awaitable<std::optional<RoadEnd>> handle_dispatched(const std::string& plugin_id, PluginType platform,
                                                                   DispatchOutcome dispatched,
                                                                   std::shared_ptr<const InboundReceipt> receipt);

  // A stranger's message, answered by the one pairing request and reply of
  // that stranger in flight (its own, or the next one, which answers all the
  // messages that came while one was in flight). Reports the ends of the
  // rows it answers.
  boost::asio::awaitable<void> answer_stranger(const std::string& plugin_id, const std::string& chat_id,
                                               UnknownSender stranger, std::shared_ptr<const InboundReceipt> receipt);

  std::shared_ptr<ActionExecutor> actions_;
  std::shared_ptr<AgentDispatch> messages_;
  std::shared_ptr<SessionManager> sessions_;
  std::shared_ptr<ChannelSender> sender_;
  std::vector<std::chrono::milliseconds> reply_retry_waits_{std::chrono::seconds(1), std::chrono::seconds(2),
                                                            std::chrono::seconds(4)};
  std::chrono::milliseconds retry_after_budget_;
  // First messages of one session create and bind its conversation one at a
  // time: two at once would each create a conversation.
  struct SessionLocks;
  std::shared_ptr<SessionLocks> session_locks_;
  // Per stranger, while a request and reply is in flight: the messages that
  // came meanwhile. A flood of one stranger draws two codes, not one each.
  struct Strangers;
  std::shared_ptr<Strangers> strangers_;
};

// The message service behind AgentDispatch.
std::shared_ptr<AgentDispatch> agent_dispatch_for(std::shared_ptr<ChannelMessageService> service);

// What the start-up runs: the orchestrator with both queue ends, and the
// restore of the enabled plugins.
struct ChannelOrchestratorComponents {
  std::shared_ptr<ChannelOrchestrator> orchestrator;
  MpscReceiver<UnifiedIncomingMessage> inbound;
  MpscReceiver<ConfirmPair> confirmations;
  std::shared_ptr<class ChannelManager> manager;
  PluginFactory plugin_factory;
};

// The orchestrator's run loop, detached on `executor`, taking both queue
// ends; once it ends on `shutdown` the running plugins are stopped (roads
// already sending finish first). The signal returned is triggered when all of
// that is done: the shutdown awaits it before the database closes, so the
// marks of those last replies are written.
std::shared_ptr<ShutdownSignal> spawn_channel_orchestrator(boost::asio::any_io_executor executor,
                                                           ChannelOrchestratorComponents& components,
                                                           ShutdownSignal& shutdown = process_shutdown());
// The restore of the enabled plugins, detached; its failure is logged with
// the degraded start-up code.
void spawn_channel_restore(boost::asio::any_io_executor executor, std::shared_ptr<class ChannelManager> manager,
                           PluginFactory factory);

}  // namespace kalvex::channel

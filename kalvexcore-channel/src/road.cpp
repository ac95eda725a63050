#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <mutex>
#include <random>
#include <unordered_map>

#include "kalvexcore-channel/inbound.hpp"
#include "kalvexcore-channel/road.hpp"
#include "kalvexcore-common/env_limit.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/serialized.hpp"
#include "kalvexcore-common/sharded_map.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-common/timestamp.hpp"
#include "kalvexcore-conversation/service.hpp"
#include "keyed_locks.hpp"
#include "utf8_prefix.hpp"

namespace kalvex::channel {
namespace {

namespace net = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using kalvexcore_ai_agent::protocol::AgentStreamEvent;
using Kind = kalvexcore_ai_agent::protocol::AgentStreamEventKind;

constexpr std::string_view kOrchestratorTarget = "kalvexcore_channel::orchestrator";
constexpr std::string_view kRelayTarget = "kalvexcore_channel::stream_relay";
constexpr std::string_view kMessageTarget = "kalvexcore_channel::message_service";

bool blank(std::string_view text) { return text::trim(text).empty(); }

constexpr std::string_view kInterruptedText =
    "⚠️ The answer to this message was interrupted. Send it again if you still need it.";

std::string_view tool_status_name(api::ToolCallStatus status) {
  switch (status) {
    case api::ToolCallStatus::Running: return "Running";
    case api::ToolCallStatus::Completed: return "Completed";
    case api::ToolCallStatus::Error: return "Error";
  }
  return "Running";
}

}  // namespace

// ---- builders

StreamAction process_stream_event(const AgentStreamEvent& event) {
  switch (event.kind()) {
    case Kind::Content: return stream_action::TextDelta{event.get<Kind::Content>().content};
    case Kind::ToolCall: {
      const auto& call = event.get<Kind::ToolCall>();
      return stream_action::ToolCall{call.name, std::string(tool_status_name(call.status))};
    }
    case Kind::Thinking: return stream_action::Thinking{event.get<Kind::Thinking>().content};
    case Kind::Finish: return stream_action::Finished{};
    case Kind::Error: return stream_action::Failed{event.get<Kind::Error>().message};
    default: return stream_action::Ignored{};
  }
}

UnifiedOutgoingMessage build_thinking_message() { return build_streaming_message("⏳ Thinking..."); }

UnifiedOutgoingMessage build_streaming_message(std::string text) {
  UnifiedOutgoingMessage m;
  m.message_type = OutgoingMessageType::Interim;
  m.text = std::move(text);
  return m;
}

UnifiedOutgoingMessage build_final_message(std::string text) {
  UnifiedOutgoingMessage m;
  m.message_type = OutgoingMessageType::Final;
  m.text = std::move(text);
  m.buttons = ButtonRows{{{"🔄 Regenerate", "chat.regenerate", std::nullopt},
                          {"▶️ Continue", "chat.continue", std::nullopt},
                          {"➕ New Session", "session.new", std::nullopt}}};
  return m;
}

json build_channel_extra(std::optional<std::string> backend) {
  json extra = json::object();
  if (backend) extra["backend"] = std::move(*backend);
  extra["session_mode"] = "yolo";
  return extra;
}

ChannelResult<AgentType> parse_agent_type(std::string_view agent_type) {
  if (agent_type == "acp") return AgentType::Acp;
  if (agent_type == "kalvexng") return AgentType::Kalvexng;
  if (agent_type == "gemini" || agent_type == "remote" || agent_type == "nanobot" ||
      agent_type == "openclaw-gateway") {
    return std::unexpected(ChannelError(ChannelError::Kind::InvalidConfig,
                                        "This agent type is no longer supported for new conversations."));
  }
  log::warn(kMessageTarget, "unknown agent type, defaulting to Acp", {{"agent_type", agent_type}});
  return AgentType::Acp;
}

std::string channel_conversation_name(PluginType platform, std::string_view agent_type,
                                      const std::optional<std::string>& backend,
                                      const std::optional<std::string>& chat_id) {
  static constexpr std::string_view labels[] = {"tg", "lark", "ding", "wx", "slack", "discord"};
  std::string name(labels[static_cast<std::size_t>(platform)]);
  if (!agent_type.empty()) name += "-" + std::string(agent_type);
  if (agent_type == "acp" && backend) name += "-" + *backend;
  if (chat_id) name += "-" + utf8_prefix(*chat_id, 8);
  return name;
}

ConversationSource conversation_source_for(PluginType platform) {
  switch (platform) {
    case PluginType::Telegram: return ConversationSource::Telegram;
    case PluginType::Lark: return ConversationSource::Lark;
    case PluginType::Dingtalk: return ConversationSource::Dingtalk;
    case PluginType::Weixin: return ConversationSource::Weixin;
    default: return ConversationSource::Kalvexcore;
  }
}

void handle_confirm(const std::string& call_id, const std::string& value) {
  log::info(kOrchestratorTarget, "forwarding tool confirmation", {{"call_id", call_id}, {"value", value}});
}

// ---- message service

ChannelMessageService::ChannelMessageService(std::string owner_user_id,
                                             std::shared_ptr<kalvexcore_conversation::ConversationService> conversations,
                                             std::shared_ptr<kalvexcore_ai_agent::IWorkerTaskManager> tasks,
                                             std::shared_ptr<ChannelSettingsService> settings)
    : owner_user_id_(std::move(owner_user_id)),
      conversations_(std::move(conversations)),
      tasks_(std::move(tasks)),
      settings_(std::move(settings)) {}

ChannelMessageService::~ChannelMessageService() = default;

boost::asio::awaitable<ChannelResult<std::string>> ChannelMessageService::create_conversation_for_session(
    const db::AssistantSessionRow& session, PluginType platform) {
  const auto send_failed = [](std::string text) {
    return ChannelError(ChannelError::Kind::MessageSendFailed, std::move(text));
  };
  // B1-B3.
  auto config = co_await settings_->get_agent_config(platform);
  if (!config) co_return std::unexpected(send_failed(config.error().to_string()));
  auto setting = co_await settings_->get_assistant_setting(platform);
  if (!setting) co_return std::unexpected(std::move(setting.error()));
  std::optional<std::string> assistant_id;
  std::optional<std::string> display_name;
  if (*setting) {
    assistant_id = (*setting)->assistant_id;
    if ((*setting)->name && !blank(*(*setting)->name)) display_name = std::string(text::trim(*(*setting)->name));
  }
  auto model = co_await settings_->get_model_config(platform);
  if (!model) co_return std::unexpected(std::move(model.error()));
  // B4-B8.
  auto type = parse_agent_type(config->agent_type);
  if (!type) co_return std::unexpected(std::move(type.error()));
  auto provider = resolved_model_to_provider(*model);
  json extra = build_channel_extra(assistant_id ? std::nullopt : config->backend);
  api::CreateConversationRequest request;
  request.name = display_name ? *display_name
                              : channel_conversation_name(platform, config->agent_type, config->backend,
                                                          session.chat_id);
  if (*type == AgentType::Kalvexng) {
    request.model = std::move(provider);
  } else {
    extra["model"] = to_json_value(provider);
  }
  // B9.
  if (!assistant_id) request.type = *type;
  request.extra = std::move(extra);
  request.source = conversation_source_for(platform);
  request.channel_chat_id = session.chat_id;
  if (assistant_id) request.assistant = api::AssistantConversationRequest{*assistant_id, std::nullopt, std::nullopt};
  // B10-B12.
  auto created = co_await conversations_->create(owner_user_id_, std::move(request));
  if (!created) co_return std::unexpected(send_failed(created.error().to_string()));
  log::debug(kMessageTarget, "conversation created for channel session",
             {{"conversation_id", created->id}, {"session_id", session.id}});
  co_return std::move(created->id);
}

namespace {
// FNV-1a, all 64 bits: stable across builds and runs, which is all an id that
// a later start must find again needs.
std::uint64_t fnv1a(std::string_view key) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const unsigned char c : key) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::string hex_digits(std::uint64_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(static_cast<std::size_t>(digits), '0');
  for (int i = 0; i < digits; ++i) id[static_cast<std::size_t>(i)] = kHex[(value >> (4 * (digits - 1 - i))) & 0xfU];
  return id;
}
}  // namespace

std::string handover_message_id(std::string_view key) {
  // Wide enough that two updates' ids do not meet (a clash with another
  // message's id only costs a fresh id).
  return hex_digits(fnv1a(key), 16);
}

std::string legacy_handover_message_id(std::string_view key) {
  const auto hash = fnv1a(key);
  return hex_digits(static_cast<std::uint32_t>(hash ^ (hash >> 32)), 8);
}

boost::asio::awaitable<ChannelResult<SendResult>> ChannelMessageService::send_to_agent(db::AssistantSessionRow session,
                                                                                      std::string text,
                                                                                      PluginType platform,
                                                                                      std::string once_key,
                                                                                      HandOver hand_over,
                                                                                      BeforeTurn before_turn) {
  const auto send_failed = [](std::string t) {
    return ChannelError(ChannelError::Kind::MessageSendFailed, std::move(t));
  };
  // A.
  std::string conversation_id;
  if (session.conversation_id) {
    conversation_id = *session.conversation_id;
  } else {
    auto created = co_await create_conversation_for_session(session, platform);
    if (!created) co_return std::unexpected(std::move(created.error()));
    conversation_id = std::move(*created);
    // Bound before the text is stored: a kill in between leaves the text
    // unstored in the bound conversation, never stored in one a restart
    // does not find.
    if (before_turn && !co_await before_turn(conversation_id, std::string())) {
      co_return std::unexpected(ChannelError(ChannelError::Kind::Db, "conversation not bound to its session"));
    }
  }
  // C1-C4. Subscribed before the text goes in: every event of the turn is
  // buffered for the relay from its first.
  api::SendMessageRequest request;
  request.content = std::move(text);
  if (auto warmed = co_await conversations_->warmup(tasks_, owner_user_id_, conversation_id); !warmed)
    co_return std::unexpected(send_failed(warmed.error().to_string()));
  std::optional<kalvexcore_ai_agent::EventReceiver> subscription;
  {
    auto task = tasks_->get_task(conversation_id);
    if (!task) {
      co_return std::unexpected(
          send_failed("Engine task missing after warmup for conversation " + conversation_id));
    }
    subscription.emplace(task->subscribe());
  }
  // C5-C7.
  std::string message_id = once_key.empty() ? std::string() : handover_message_id(once_key);
  const bool resume = hand_over != HandOver::first && !once_key.empty();
  if (resume) {
    // The previous build stored a hand-over's text under 8 digits: a row it
    // kept is resumed under the id its text has.
    auto repository = conversations_->conversation_repo();
    auto found = co_await repository->get_message(conversation_id, message_id);
    if (found && !*found) {
      auto legacy = legacy_handover_message_id(once_key);
      auto old = co_await repository->get_message(conversation_id, legacy);
      if (old && *old) message_id = std::move(legacy);
    }
  }
  // Awaited from the turn, maybe after this returned: it owns its copies.
  kalvexcore_conversation::ConversationService::BeforeTurn stored;
  if (before_turn) {
    stored = [before_turn, conversation_id](const std::string& msg_id) -> boost::asio::awaitable<bool> {
      co_return co_await before_turn(conversation_id, msg_id);
    };
  }
  auto sent = co_await conversations_->send_message_named(owner_user_id_, conversation_id, std::move(request), tasks_,
                                                          std::move(message_id), resume,
                                                          hand_over == HandOver::again_after_turn, std::move(stored));
  if (!sent) co_return std::unexpected(send_failed(sent.error().to_string()));
  using Stored = kalvexcore_conversation::ConversationService::StoredSend;
  if (auto* stored = std::get_if<Stored>(&*sent)) {
    log::info(kMessageTarget, "message reached its conversation before, no second turn",
              {{"conversation_id", conversation_id}, {"session_id", session.id}});
    SendResult before;
    before.conversation_id = std::move(conversation_id);
    before.sent_before = true;
    switch (stored->kind) {
      case Stored::Kind::Running: before.before = SendResult::Before::running; break;
      case Stored::Kind::Answered: before.before = SendResult::Before::answered; break;
      case Stored::Kind::Interrupted: before.before = SendResult::Before::interrupted; break;
    }
    before.answer = std::move(stored->answer);
    co_return before;
  }
  log::info(kMessageTarget, "message sent to agent",
            {{"conversation_id", conversation_id}, {"session_id", session.id}, {"has_stream", true}});
  auto& response = std::get<kalvex::api::SendMessageResponse>(*sent);
  SendResult started;
  started.conversation_id = std::move(conversation_id);
  started.subscription = std::move(subscription);
  started.message_id = std::move(response.msg_id);
  co_return started;
}

namespace {

class MessageServiceDispatch final : public AgentDispatch {
 public:
  explicit MessageServiceDispatch(std::shared_ptr<ChannelMessageService> service) : service_(std::move(service)) {}
  boost::asio::awaitable<ChannelResult<SendResult>> send_to_agent(db::AssistantSessionRow session, std::string text,
                                                                  PluginType platform, std::string once_key,
                                                                  HandOver hand_over, BeforeTurn before_turn) override {
    return service_->send_to_agent(std::move(session), std::move(text), platform, std::move(once_key), hand_over,
                                   std::move(before_turn));
  }

 private:
  std::shared_ptr<ChannelMessageService> service_;
};

}  // namespace

std::shared_ptr<AgentDispatch> agent_dispatch_for(std::shared_ptr<ChannelMessageService> service) {
  return std::make_shared<MessageServiceDispatch>(std::move(service));
}

// ---- relay

boost::asio::awaitable<ChannelResult<std::string>> ChannelStreamRelay::send(UnifiedOutgoingMessage message) {
  return sender_->send_message(plugin_id_, chat_id_, std::move(message));
}

boost::asio::awaitable<ChannelResult<>> ChannelStreamRelay::edit(const std::string& message_id,
                                                                 UnifiedOutgoingMessage message) {
  return sender_->edit_message(plugin_id_, chat_id_, message_id, std::move(message));
}

UnifiedOutgoingMessage ChannelStreamRelay::formatted(const std::string& raw, bool final) const {
  auto m = final ? build_final_message(format_text_for_platform(raw, type_))
                 : build_streaming_message(format_text_for_platform(raw, type_));
  // Telegram shows the HTML it is given only when told it is HTML.
  if (type_ == PluginType::Telegram) m.parse_mode = ParseMode::Html;
  return m;
}

boost::asio::awaitable<ChannelResult<std::string>> ChannelStreamRelay::send_text(const std::string& raw, bool final) {
  auto sent = co_await send(formatted(raw, final));
  // A text the platform refuses as markup still reaches the chat, plain.
  if (!sent && type_ == PluginType::Telegram) {
    // Named first: g++ 12 destroys a temporary made inside a co_await twice.
    UnifiedOutgoingMessage plain = final ? build_final_message(raw) : build_streaming_message(raw);
    sent = co_await send(std::move(plain));
  }
  co_return sent;
}

boost::asio::awaitable<ChannelResult<>> ChannelStreamRelay::edit_text(const std::string& message_id,
                                                                      const std::string& raw, bool final) {
  auto edited = co_await edit(message_id, formatted(raw, final));
  if (!edited && type_ == PluginType::Telegram) {
    UnifiedOutgoingMessage plain = final ? build_final_message(raw) : build_streaming_message(raw);
    edited = co_await edit(message_id, std::move(plain));
  }
  co_return edited;
}

namespace {

// The next broadcast item, or none once the process shuts down.
boost::asio::awaitable<std::optional<RecvResult<AgentStreamEvent>>> next_event(
    kalvexcore_ai_agent::EventReceiver& receiver) {
  auto& shutdown = process_shutdown();
  if (shutdown.triggered()) co_return std::nullopt;
  auto got = co_await serialized(receiver.async_recv() || shutdown.async_wait());
  if (got.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(got));
}

// How a road ends after a send that failed: a plugin that is gone comes back
// with the start or enable that hands the update on; anything else may pass.
RoadEnd end_after_failure(const ChannelError& e) {
  return e.kind() == ChannelError::Kind::PluginNotFound ? RoadEnd::stopped : RoadEnd::later;
}

template <class T>
RoadEnd end_of(const ChannelResult<T>& sent) {
  return sent ? RoadEnd::done : end_after_failure(sent.error());
}

}  // namespace

boost::asio::awaitable<RoadEnd> ChannelStreamRelay::run(kalvexcore_ai_agent::EventReceiver receiver,
                                                        std::shared_ptr<const InboundReceipt> receipt) {
  if (type_ == PluginType::Weixin) co_return co_await run_weixin(receiver, receipt.get());
  co_return co_await run_editable(receiver, receipt.get());
}

boost::asio::awaitable<RoadEnd> ChannelStreamRelay::send_stored(const std::string& text,
                                                                const std::optional<std::string>& shown) {
  if (shown && !shown->empty()) {
    auto edited = co_await edit_text(*shown, text, true);
    if (edited) co_return RoadEnd::done;
    // Gone with its plugin: tried again once the plugin is back. Otherwise
    // (the message is gone, or too old to edit) it goes as a new one.
    if (edited.error().kind() == ChannelError::Kind::PluginNotFound) co_return RoadEnd::stopped;
    log::info(kRelayTarget, "the message shown could not be completed, sending the answer anew",
              {{"error", edited.error().to_string()}});
  }
  auto sent = co_await send_text(text, true);
  if (!sent) log::warn(kRelayTarget, "failed to send a stored answer", {{"error", sent.error().to_string()}});
  co_return end_of(sent);
}

boost::asio::awaitable<RoadEnd> ChannelStreamRelay::run_editable(kalvexcore_ai_agent::EventReceiver& receiver,
                                                                 const InboundReceipt* receipt) {
  using Clock = std::chrono::steady_clock;
  auto placeholder = co_await send(build_thinking_message());
  if (!placeholder) {
    log::error(kRelayTarget, "failed to send thinking message", {{"error", placeholder.error().to_string()}});
    co_return end_after_failure(placeholder.error());
  }
  const std::string message_id = std::move(*placeholder);
  // What the chat shows now: a restart completes this message.
  if (receipt) co_await receipt->journal->shown(*receipt, message_id);
  std::string text;
  bool has_text = false;
  auto last_edit = Clock::now() - interval_;
  // The turn ended: its answer is stored, and a restart sends it from there.
  auto finish = [&](bool answered) -> boost::asio::awaitable<RoadEnd> {
    if (receipt && answered) co_await receipt->journal->answered(*receipt);
    if (!has_text) co_return RoadEnd::done;
    co_return end_of(co_await edit_text(message_id, text, true));
  };
  RoadEnd end = RoadEnd::stopped;
  while (true) {
    auto item = co_await next_event(receiver);
    if (!item) break;
    if (!*item) {
      if (item->error().code == ChannelErrc::lagged) {
        log::warn(kRelayTarget, "channel stream relay lagged", {{"lagged", item->error().skipped}});
        continue;
      }
      log::warn(kRelayTarget, "channel stream relay: broadcast closed without terminal event");
      end = co_await finish(false);
      break;
    }
    auto action = process_stream_event(**item);
    if (auto* delta = std::get_if<stream_action::TextDelta>(&action)) {
      text += delta->text;
      has_text = true;
      if (Clock::now() - last_edit >= interval_) {
        (void)co_await edit_text(message_id, text, false);
        last_edit = Clock::now();
      }
    } else if (auto* tool = std::get_if<stream_action::ToolCall>(&action)) {
      (void)co_await edit(message_id, build_streaming_message("⏳ " + tool->name + "..."));
    } else if (std::holds_alternative<stream_action::Finished>(action)) {
      end = co_await finish(true);
      log::info(kRelayTarget, "channel stream relay finished",
                {{"plugin_id", plugin_id_}, {"chat_id", chat_id_}, {"text_len", text.size()}});
      break;
    } else if (auto* failed = std::get_if<stream_action::Failed>(&action)) {
      if (receipt) co_await receipt->journal->answered(*receipt);
      end = end_of(co_await edit(message_id, build_streaming_message("❌ " + failed->message)));
      break;
    }
  }
  log::debug(kRelayTarget, "channel stream relay exited", {{"plugin_id", plugin_id_}, {"chat_id", chat_id_}});
  co_return end;
}

boost::asio::awaitable<RoadEnd> ChannelStreamRelay::run_weixin(kalvexcore_ai_agent::EventReceiver& receiver,
                                                               const InboundReceipt* receipt) {
  std::string text;
  bool has_text = false;
  auto finish = [&](bool answered) -> boost::asio::awaitable<RoadEnd> {
    if (receipt && answered) co_await receipt->journal->answered(*receipt);
    if (!has_text || blank(text)) co_return RoadEnd::done;
    co_return end_of(co_await send_text(text, true));
  };
  RoadEnd end = RoadEnd::stopped;
  while (true) {
    auto item = co_await next_event(receiver);
    if (!item) break;
    if (!*item) {
      if (item->error().code == ChannelErrc::lagged) {
        log::warn(kRelayTarget, "channel stream relay lagged (weixin)", {{"lagged", item->error().skipped}});
        continue;
      }
      end = co_await finish(false);
      break;
    }
    auto action = process_stream_event(**item);
    if (auto* delta = std::get_if<stream_action::TextDelta>(&action)) {
      text += delta->text;
      has_text = true;
    } else if (std::holds_alternative<stream_action::ToolCall>(action)) {
      if (has_text && !blank(text)) {
        (void)co_await send_text(text, false);
        text.clear();
        has_text = false;
      }
    } else if (std::holds_alternative<stream_action::Finished>(action)) {
      end = co_await finish(true);
      log::info(kRelayTarget, "channel stream relay finished (weixin)",
                {{"plugin_id", plugin_id_}, {"chat_id", chat_id_}, {"text_len", text.size()}});
      break;
    } else if (auto* failed = std::get_if<stream_action::Failed>(&action)) {
      if (receipt) co_await receipt->journal->answered(*receipt);
      end = end_of(co_await send(build_streaming_message("❌ " + failed->message)));
      break;
    }
  }
  log::debug(kRelayTarget, "channel stream relay exited (weixin)", {{"plugin_id", plugin_id_}, {"chat_id", chat_id_}});
  co_return end;
}

// ---- orchestrator

struct ChannelOrchestrator::SessionLocks : KeyedLocks {};

struct ChannelOrchestrator::Strangers {
  struct Waiting {
    std::shared_ptr<const InboundReceipt> receipt;
    std::string chat_id;
    bool again = false;
    std::optional<std::string> display_name;
  };
  // Present while a request and reply of the stranger is in flight.
  ShardedMap<std::string, std::vector<Waiting>> in_flight;

  // True: the caller's request goes now; false: the message waits for the
  // reply after the one in flight.
  bool enter(const std::string& key, Waiting& message) {
    return in_flight.write(key, [&](auto& map) {
      auto [it, fresh] = map.try_emplace(key);
      if (!fresh) it->second.push_back(std::move(message));
      return fresh;
    });
  }
  // What came while the last reply was in flight; none ends the flight.
  std::vector<Waiting> next(const std::string& key) {
    return in_flight.write(key, [&](auto& map) {
      std::vector<Waiting> out;
      auto it = map.find(key);
      if (it == map.end()) return out;
      if (it->second.empty()) {
        map.erase(it);
      } else {
        out.swap(it->second);
      }
      return out;
    });
  }
};

ChannelOrchestrator::ChannelOrchestrator(std::shared_ptr<ActionExecutor> actions,
                                         std::shared_ptr<AgentDispatch> messages,
                                         std::shared_ptr<SessionManager> sessions,
                                         std::shared_ptr<ChannelSender> sender)
    : actions_(std::move(actions)),
      messages_(std::move(messages)),
      sessions_(std::move(sessions)),
      sender_(std::move(sender)),
      retry_after_budget_(timestamp::limit_from_env("KALVEX_CHANNEL_RETRY_AFTER_MAX_MS", std::chrono::seconds(10),
                                                    kOrchestratorTarget,
                                                    "invalid channel retry budget, using the default")),
      session_locks_(std::make_shared<SessionLocks>()),
      strangers_(std::make_shared<Strangers>()) {}

namespace {

boost::asio::awaitable<void> run_message_task(std::shared_ptr<ChannelOrchestrator> self,
                                              UnifiedIncomingMessage message) {
  co_await self->handle_message_task(std::move(message));
}

boost::asio::awaitable<void> run_relay_task(std::shared_ptr<ChannelStreamRelay> relay,
                                            kalvexcore_ai_agent::EventReceiver receiver,
                                            std::shared_ptr<const InboundReceipt> receipt,
                                            std::shared_ptr<const bool> withheld) {
  RoadEnd end = co_await relay->run(std::move(receiver), receipt);
  // The prompt never left: the row stays for the retrier to prompt it.
  if (withheld && *withheld) end = RoadEnd::later;
  if (receipt) co_await receipt->journal->ended(*receipt, end);
}

}  // namespace

boost::asio::awaitable<void> ChannelOrchestrator::run(std::shared_ptr<ChannelOrchestrator> self,
                                                      MpscReceiver<UnifiedIncomingMessage> inbound,
                                                      MpscReceiver<ConfirmPair> confirmations,
                                                      ShutdownSignal& shutdown) {
  const auto executor = co_await net::this_coro::executor;
  log::info(kOrchestratorTarget, "ChannelOrchestrator started");
  std::minstd_rand random(std::random_device{}());
  bool inbound_open = true;
  bool confirm_open = true;
  // Takes what one queue holds now; a closed and drained queue leaves the
  // select. Only one receive ever takes a value, so nothing is lost between
  // two racing receives.
  auto take_inbound = [&]() -> bool {
    auto got = inbound.try_recv();
    if (got) {
      net::co_spawn(executor, run_message_task(self, std::move(*got)), net::detached);
      return true;
    }
    if (got.error().code == ChannelErrc::closed) inbound_open = false;
    return false;
  };
  auto take_confirm = [&]() -> bool {
    auto got = confirmations.try_recv();
    if (got) {
      handle_confirm(got->first, got->second);
      return true;
    }
    if (got.error().code == ChannelErrc::closed) confirm_open = false;
    return false;
  };
  while (!shutdown.triggered()) {
    const bool inbound_first = (random() & 1U) != 0;
    bool took = false;
    if (inbound_first) {
      took = (inbound_open && take_inbound()) || (confirm_open && take_confirm());
    } else {
      took = (confirm_open && take_confirm()) || (inbound_open && take_inbound());
    }
    if (took) continue;
    if (!inbound_open && !confirm_open) {
      log::info(kOrchestratorTarget, "ChannelOrchestrator stopped (channels closed)");
      co_return;
    }
    // Wait, taking nothing, until a queue has a value or closes.
    if (inbound_open && confirm_open) {
      (void)co_await serialized(inbound.async_wait_ready() || confirmations.async_wait_ready() ||
                                shutdown.async_wait());
    } else if (inbound_open) {
      (void)co_await serialized(inbound.async_wait_ready() || shutdown.async_wait());
    } else {
      (void)co_await serialized(confirmations.async_wait_ready() || shutdown.async_wait());
    }
  }
}

boost::asio::awaitable<void> ChannelOrchestrator::handle_message_task(UnifiedIncomingMessage message) {
  auto receipt = message.receipt;
  // The row decides: one handled since it was read, or held by another road,
  // is left to that.
  if (receipt && !co_await receipt->journal->began(*receipt)) co_return;
  const auto end = co_await handle_message_road(std::move(message));
  if (receipt && end) co_await receipt->journal->ended(*receipt, *end);
}

namespace {
// A store that failed may work on the next try; anything else about the
// message stays as it is.
bool passing(const ChannelError& e) { return e.kind() == ChannelError::Kind::Db; }

RoadEnd not_handled(const ChannelError& e) {
  log::error(kOrchestratorTarget, "failed to handle incoming message", {{"error", e.to_string()}});
  return passing(e) ? RoadEnd::later : RoadEnd::done;
}
}  // namespace

boost::asio::awaitable<std::optional<RoadEnd>> ChannelOrchestrator::handle_message_road(
    UnifiedIncomingMessage message) {
  const std::string plugin_id(to_string(message.platform));
  const std::string chat_id = message.chat_id;
  const PluginType platform = message.platform;
  auto receipt = message.receipt;
  auto outcome = co_await actions_->handle_incoming_message(message);
  if (!outcome) co_return not_handled(outcome.error());
  if (auto* reply = std::get_if<ActionResponse>(&*outcome)) {
    co_return co_await send_action_response(plugin_id, chat_id, std::move(*reply), receipt.get());
  }
  if (auto* stranger = std::get_if<UnknownSender>(&*outcome)) {
    co_await answer_stranger(plugin_id, chat_id, std::move(*stranger), std::move(receipt));
    co_return std::nullopt;
  }
  co_return co_await handle_dispatched(plugin_id, platform, std::get<DispatchOutcome>(std::move(*outcome)),
                                       std::move(receipt));
}

boost::asio::awaitable<void> ChannelOrchestrator::answer_stranger(const std::string& plugin_id,
                                                                 const std::string& chat_id, UnknownSender stranger,
                                                                 std::shared_ptr<const InboundReceipt> receipt) {
  const std::string key = stranger.platform + '\n' + stranger.platform_user_id;
  Strangers::Waiting self{receipt, chat_id, stranger.again, stranger.display_name};
  if (!strangers_->enter(key, self)) {
    // Its row stays on its road until the reply after the one in flight,
    // holding no place another update waits for.
    log::debug(kOrchestratorTarget, "pairing reply in flight; the next one answers this message",
               {{"platform_user_id", stranger.platform_user_id}, {"chat_id", chat_id}});
    if (receipt) receipt->free_place();
    co_return;
  }
  {
    auto reply = co_await actions_->pairing_reply(stranger);
    RoadEnd end = RoadEnd::done;
    if (reply) {
      end = co_await send_action_response(plugin_id, chat_id, std::move(*reply), receipt.get());
    } else {
      end = not_handled(reply.error());
    }
    if (receipt) co_await receipt->journal->ended(*receipt, end);
  }
  // One more code and reply answers what came meanwhile, each chat it came
  // from once; each row then takes its own step to that reply's end.
  for (;;) {
    auto waiting = strangers_->next(key);
    if (waiting.empty()) co_return;
    UnknownSender covering = stranger;
    covering.again = std::all_of(waiting.begin(), waiting.end(), [](const auto& w) { return w.again; });
    covering.display_name = waiting.back().display_name;
    auto reply = co_await actions_->pairing_reply(covering);
    std::optional<RoadEnd> failed;
    if (!reply) failed = not_handled(reply.error());
    std::vector<std::string> chats;
    for (const auto& w : waiting)
      if (std::find(chats.begin(), chats.end(), w.chat_id) == chats.end()) chats.push_back(w.chat_id);
    for (const auto& chat : chats) {
      const InboundReceipt* first = nullptr;
      for (const auto& w : waiting)
        if (w.chat_id == chat && w.receipt && !first) first = w.receipt.get();
      RoadEnd end = failed.value_or(RoadEnd::done);
      if (!failed) {
        ActionResponse copy = *reply;
        end = co_await send_action_response(plugin_id, chat, std::move(copy), first);
      }
      // A wait the platform asked for holds for every row the reply covered.
      const auto not_before = first ? first->not_before.load() : 0;
      for (const auto& w : waiting) {
        if (w.chat_id != chat || !w.receipt) continue;
        if (not_before > 0) w.receipt->not_before.store(not_before);
        co_await w.receipt->journal->ended(*w.receipt, end);
      }
    }
  }
}

boost::asio::awaitable<RoadEnd> ChannelOrchestrator::send_action_response(const std::string& plugin_id,
                                                                         const std::string& chat_id,
                                                                         ActionResponse response,
                                                                         const InboundReceipt* receipt) {
  if (!response.text) co_return RoadEnd::done;
  UnifiedOutgoingMessage message;
  message.text = std::move(response.text);
  message.buttons = std::move(response.buttons);
  message.keyboard = std::move(response.keyboard);
  message.parse_mode = response.parse_mode;
  if (response.behavior == ActionBehavior::Edit && !response.edit_message_id) co_return RoadEnd::done;
  // A reply the platform did not take (a flood, a short outage) is sent again
  // after each wait, never sooner than the platform asked: the stranger whose
  // code is already stored still gets it. An impossible chat or configuration
  // will not change by waiting; a plugin that is gone (stopped) may be back
  // later, as may a platform that keeps refusing now.
  for (std::size_t attempt = 0;; ++attempt) {
    std::optional<ChannelError> failed;
    if (response.behavior == ActionBehavior::Edit) {
      auto edited = co_await sender_->edit_message(plugin_id, chat_id, *response.edit_message_id, message);
      if (!edited) failed = std::move(edited.error());
    } else {
      auto sent = co_await sender_->send_message(plugin_id, chat_id, message);
      if (!sent) failed = std::move(sent.error());
    }
    if (!failed) co_return RoadEnd::done;
    const auto kind = failed->kind();
    const bool never = kind == ChannelError::Kind::InvalidConfig;
    const bool gone = kind == ChannelError::Kind::PluginNotFound;
    if (never || gone || attempt >= reply_retry_waits_.size()) {
      log::warn(kOrchestratorTarget, "failed to send reply",
                {{"plugin_id", plugin_id}, {"chat_id", chat_id}, {"attempts", attempt + 1}, {"error", failed->to_string()}});
      co_return never ? RoadEnd::done : gone ? RoadEnd::stopped : RoadEnd::later;
    }
    auto wait = std::chrono::steady_clock::duration(reply_retry_waits_[attempt]);
    if (auto asked = failed->retry_after(); asked && *asked > wait) {
      // A long wait would hold the road (and a place of the hand-on's
      // window) all along: the platform's retrier sends it after its delay.
      if (*asked > retry_after_budget_) {
        // Kept with the row: no round sends it before the platform's time.
        if (receipt)
          receipt->not_before.store(timestamp::now_ms() +
                                    std::chrono::duration_cast<std::chrono::milliseconds>(*asked).count());
        log::info(kOrchestratorTarget, "platform asked for a wait past the retry budget, reply kept for later",
                  {{"plugin_id", plugin_id},
                   {"chat_id", chat_id},
                   {"retry_after_ms", std::chrono::duration_cast<std::chrono::milliseconds>(*asked).count()}});
        co_return RoadEnd::later;
      }
      wait = *asked;
    }
    log::debug(kOrchestratorTarget, "reply send failed, retrying",
               {{"plugin_id", plugin_id}, {"chat_id", chat_id}, {"error", failed->to_string()}});
    net::steady_timer timer(co_await net::this_coro::executor, wait);
    auto& shutdown = process_shutdown();
    if (shutdown.triggered()) co_return RoadEnd::stopped;
    auto waited = co_await serialized(timer.async_wait(net::use_awaitable) || shutdown.async_wait());
    if (waited.index() != 0) co_return RoadEnd::stopped;
  }
}

boost::asio::awaitable<std::optional<RoadEnd>> ChannelOrchestrator::handle_dispatched(
    const std::string& plugin_id, PluginType platform, DispatchOutcome dispatched,
    std::shared_ptr<const InboundReceipt> receipt) {
  const std::string session_id = dispatched.session.id;
  std::optional<SendResult> result;
  {
    // The read, the hand-over and the bind of one session take turns, so
    // the second of two first messages finds the first one's conversation.
    auto lock = session_locks_->get(session_id);
    auto guard = co_await lock->write();
    auto session = co_await sessions_->get_session_by_id(session_id);
    if (!session) {
      log::error(kOrchestratorTarget, "failed to get session", {{"error", session.error().to_string()}});
      co_return passing(session.error()) ? RoadEnd::later : RoadEnd::done;
    }
    if (!*session) {
      log::warn(kOrchestratorTarget, "session not found after dispatch", {{"session_id", session_id}});
      co_return RoadEnd::done;
    }
    const bool had_conversation = (*session)->conversation_id.has_value();
    // The key names the update: its hand-over after a restart finds the
    // message the first one stored and resumes it where it stood.
    std::string once_key = receipt ? receipt->platform + ":" + receipt->key : std::string();
    // A row past "received" says its turn began: a prompt the kill caught
    // before the agent stored anything is not sent again.
    const HandOver hand_over = !receipt || !receipt->resumed() ? HandOver::first
                               : receipt->state == "received" ? HandOver::again
                                                              : HandOver::again_after_turn;
    // Bound before the text is stored, marked handed right before the prompt
    // leaves the process: a kill before the mark leaves a prompt the agent
    // never got (the next hand-on prompts it from the stored message); one
    // after it, a turn that may have begun, which is never prompted again.
    // A mark that could not be written, or found the row moved on, withholds
    // the prompt; the row stays for the retrier.
    auto bound = std::make_shared<bool>(had_conversation);
    auto withheld = std::make_shared<bool>(false);
    auto bind = [sessions = sessions_, session_id, bound](const std::string& conversation_id)
        -> boost::asio::awaitable<bool> {
      if (*bound) co_return true;
      if (auto written = co_await sessions->bind_conversation(session_id, conversation_id); !written) {
        log::warn(kOrchestratorTarget, "failed to bind conversation to session; the update is tried again",
                  {{"error", written.error().to_string()}});
        co_return false;
      }
      *bound = true;
      co_return true;
    };
    bool not_bound = false;
    BeforeTurn before_turn = [bind, receipt, withheld, &not_bound](
                                 const std::string& conversation_id,
                                 const std::string& message_id) -> boost::asio::awaitable<bool> {
      if (message_id.empty()) {
        const bool ok = co_await bind(conversation_id);
        if (!ok) not_bound = true;  // only ever called here before send_to_agent returns
        co_return ok;
      }
      if (!co_await bind(conversation_id)) {
        *withheld = true;
        co_return false;
      }
      if (!receipt || co_await receipt->journal->handed(*receipt, message_id, conversation_id)) co_return true;
      log::warn(kOrchestratorTarget, "update not marked handed; its prompt is withheld for the retrier",
                {{"plugin_id", receipt->platform}, {"key", receipt->key}});
      *withheld = true;
      co_return false;
    };
    auto sent = co_await messages_->send_to_agent(std::move(**session), std::move(dispatched.text), platform,
                                                  std::move(once_key), hand_over, std::move(before_turn));
    if (!sent && not_bound) co_return RoadEnd::later;
    if (!sent) {
      log::error(kOrchestratorTarget, "failed to send to agent", {{"error", sent.error().to_string()}});
      guard.unlock();
      auto told = co_await sender_->send_message(
          plugin_id, dispatched.chat_id, build_streaming_message("❌ Failed to process: " + sent.error().to_string()));
      // A stop that cut the hand-over short took the plugin too: the update
      // is tried again once the plugin is back.
      co_return told ? RoadEnd::done : end_after_failure(told.error());
    }
    // Where no turn started (found stored before, or refused before its
    // start), the bind is done here; nothing is marked.
    if (sent->sent_before || sent->message_id.empty()) {
      if (!co_await bind(sent->conversation_id)) co_return RoadEnd::later;
    }
    sent->withheld = withheld;
    result = std::move(*sent);
  }
  auto relay = std::make_shared<ChannelStreamRelay>(plugin_id, dispatched.chat_id, kRelayEditInterval, platform,
                                                    sender_);
  if (result->sent_before) {
    // Answered is what the turn recorded for this message (its row's
    // "answered" step), never what the conversation's row says.
    const bool answered = receipt && receipt->state == "answered";
    // The message the chat shows for it, where the bot may edit it: the
    // answer completes that one instead of coming a second time.
    std::optional<std::string> shown;
    if (receipt && platform != PluginType::Weixin) shown = receipt->shown_id;
    switch (result->before) {
      case SendResult::Before::running:
        // Another message's turn runs there (this update's own road would
        // hold its claim): it is tried again once that turn is through.
        co_return RoadEnd::later;
      case SendResult::Before::answered:
      case SendResult::Before::interrupted: {
        if (answered) {
          if (!blank(result->answer)) co_return co_await relay->send_stored(result->answer, shown);
          co_return RoadEnd::done;
        }
        // Its tools may have acted: the turn is not run again, the chat is
        // told once, with what of the answer was stored before the kill.
        if (!blank(result->answer)) {
          co_return co_await relay->send_stored(result->answer + "\n\n" + std::string(kInterruptedText), shown);
        }
        if (shown) co_return co_await relay->send_stored(std::string(kInterruptedText), shown);
        auto told = co_await sender_->send_message(plugin_id, dispatched.chat_id,
                                                   build_streaming_message(std::string(kInterruptedText)));
        co_return end_of(told);
      }
    }
  }
  if (!result->subscription) {
    log::warn(kOrchestratorTarget, "no agent task for stream subscription",
              {{"conversation_id", result->conversation_id}});
    co_return RoadEnd::done;
  }
  const auto executor = co_await net::this_coro::executor;
  net::co_spawn(executor,
                run_relay_task(std::move(relay), std::move(*result->subscription), std::move(receipt),
                               std::move(result->withheld)),
                net::detached);
  co_return std::nullopt;
}

}  // namespace kalvex::channel

// The relay's state, its "message.stream" payloads, its segments and the
// finalization of an exchange.
#include "kalvexcore-conversation/relay.hpp"

#include <algorithm>

#include "kalvexcore-common/case_convert.hpp"
#include "kalvexcore-common/id.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-common/timestamp.hpp"
#include "kalvexcore-conversation/response_middleware.hpp"
#include "kalvexcore-conversation/shared_skill_resolver.hpp"

namespace kalvexcore_conversation {

namespace {

constexpr std::string_view kRelayTarget = "kalvexcore_conversation::stream_relay";

using kalvex::json;
using kalvexcore_ai_agent::protocol::AgentStreamEvent;
using K = kalvexcore_ai_agent::protocol::AgentStreamEventKind;

// The payload of a stream's most frequent events (text and thinking chunks)
// written straight to text: the very bytes the envelope writer gives for
// stream_payload's tree (keys in ascending order, the same string writer),
// in one allocation instead of a dozen. Other kinds: none, they take the tree.
std::optional<std::string> write_hot_payload(std::string_view conversation_id, std::string_view msg_id,
                                             std::string_view turn_id, const AgentStreamEvent& event) {
  const std::string* content = nullptr;
  const kalvexcore_ai_agent::protocol::ThinkingEventData* thinking = nullptr;
  if (event.kind() == K::Content) {
    content = &event.get<K::Content>().content;
  } else if (event.kind() == K::Thinking) {
    thinking = &event.get<K::Thinking>();
    content = &thinking->content;
  } else {
    return std::nullopt;
  }
  std::string out;
  // Room for the common case (nothing to escape) and the fixed keys.
  out.reserve(conversation_id.size() + msg_id.size() + turn_id.size() + content->size() + 128 +
              (thinking ? thinking->subject.value_or("").size() + thinking->status.value_or("").size() : 0));
  out += "{\"conversation_id\":";
  kalvex::record::write_string(conversation_id, out);
  out += ",\"data\":{\"content\":";
  kalvex::record::write_string(*content, out);
  if (thinking) {
    out += ",\"duration\":";
    kalvex::record::Codec<std::optional<std::uint64_t>>::write(thinking->duration, out);
    out += ",\"status\":";
    kalvex::record::Codec<std::optional<std::string>>::write(thinking->status, out);
    out += ",\"subject\":";
    kalvex::record::Codec<std::optional<std::string>>::write(thinking->subject, out);
  }
  out += "},\"hidden\":false,\"msg_id\":";
  kalvex::record::write_string(msg_id, out);
  out += ",\"turn_id\":";
  kalvex::record::write_string(turn_id, out);
  out += ",\"type\":";
  kalvex::record::write_string(event.type_name(), out);
  out += '}';
  return out;
}

}  // namespace

void TurnAttemptSummary::merge(const TurnAttemptSummary& other) {
  if (other.error) error = other.error;
  saw_visible_output = saw_visible_output || other.saw_visible_output;
  saw_tool_or_side_effect = saw_tool_or_side_effect || other.saw_tool_or_side_effect;
  persisted_assistant_output = persisted_assistant_output || other.persisted_assistant_output;
  deferred_terminal_error = deferred_terminal_error || other.deferred_terminal_error;
}

StreamRelay::StreamRelay(std::string conversation_id, std::string msg_id, std::string turn_id,
                         std::shared_ptr<kalvex::db::IConversationRepository> repository,
                         std::shared_ptr<kalvex::realtime::EventBroadcaster> broadcaster)
    : conversation_id_(std::move(conversation_id)),
      msg_id_(std::move(msg_id)),
      turn_id_(std::move(turn_id)),
      persistence_(conversation_id_, msg_id_, std::move(repository)),
      event_broadcaster_(std::move(broadcaster)) {}

StreamRelay StreamRelay::with_skill_resolver(std::shared_ptr<SkillResolver> resolver) && {
  skill_resolver_ = std::move(resolver);
  return std::move(*this);
}

StreamRelay StreamRelay::with_allowed_skill_names(std::vector<std::string> names) && {
  allowed_skill_names_ = std::move(names);
  return std::move(*this);
}

StreamRelay StreamRelay::with_runtime_state(std::shared_ptr<ConversationRuntimeStateService> state) && {
  runtime_state_ = std::move(state);
  return std::move(*this);
}

StreamRelay StreamRelay::with_persistence(std::shared_ptr<ConversationRuntimeStateService> state) && {
  persistence_.set_write_policy(RuntimePersistenceCoordinator(std::move(state)));
  return std::move(*this);
}

StreamRelay StreamRelay::with_held_closing_writes(std::shared_ptr<HeldTurnWrites> held) && {
  persistence_.hold_closing_writes(std::move(held));
  return std::move(*this);
}

bool StreamRelay::is_deleting() const { return runtime_state_ && runtime_state_->is_deleting(conversation_id_); }

std::string StreamRelay::mint_segment_msg_id(bool& used, const std::string& base_msg_id) {
  if (!used) {
    used = true;
    return base_msg_id;
  }
  return kalvex::id::generate_short_id();
}

std::string_view StreamRelay::event_kind(const Event& event) {
  switch (event.kind()) {
    case K::Start: return "Start";
    case K::Content: return "Text";
    case K::Tips: return "Tips";
    case K::ToolCall: return "ToolCall";
    case K::AcpToolCall: return "AcpToolCall";
    case K::ToolGroup: return "ToolGroup";
    case K::AgentStatus: return "AgentStatus";
    case K::Thinking: return "Thinking";
    case K::Plan: return "Plan";
    case K::Permission: return "Permission";
    case K::AcpPermission: return "AcpPermission";
    case K::SkillSuggest: return "SkillSuggest";
    case K::CronTrigger: return "CronTrigger";
    case K::AcpModelInfo: return "AcpModelInfo";
    case K::AcpModeInfo: return "AcpModeInfo";
    case K::AcpConfigOption: return "AcpConfigOption";
    case K::AcpSessionInfo: return "AcpSessionInfo";
    case K::AcpContextUsage: return "AcpContextUsage";
    case K::AcpPromptHookWarning: return "AcpPromptHookWarning";
    case K::SlashCommandsUpdated: return "SlashCommandsUpdated";
    case K::AvailableCommands: return "AvailableCommands";
    case K::Finish: return "Finish";
    case K::Error: return "Error";
    case K::System: return "System";
    case K::RequestTrace: return "RequestTrace";
    case K::SessionAssigned: return "SessionAssigned";
  }
  return "Unknown";
}

// ---- publishing

void StreamRelay::forward_to_websocket(const Event& event) const { forward_to_websocket_with_msg_id(msg_id_, event); }

void StreamRelay::forward_to_websocket_with_msg_id(std::string_view msg_id, const Event& event) const {
  if (auto message = stream_message(msg_id, event)) publish(std::move(*message));
}

std::optional<kalvex::realtime::WebSocketMessage> StreamRelay::stream_message(std::string_view msg_id,
                                                                              const Event& event) const {
  if (auto text = write_hot_payload(conversation_id_, msg_id, turn_id_, event))
    return kalvex::realtime::WebSocketMessage::create_written(kMessageStreamEvent, std::move(*text));
  auto payload = stream_payload(msg_id, event);
  if (!payload) return std::nullopt;
  return kalvex::realtime::WebSocketMessage::create(kMessageStreamEvent, std::move(*payload));
}

std::optional<json> StreamRelay::stream_payload(std::string_view msg_id, const Event& event) const {
  json payload;
  try {
    payload = event.to_json();
  } catch (const std::exception& e) {
    kalvex::log::warn(kRelayTarget, "Failed to serialize agent event for WebSocket", {{"error", e.what()}});
    return std::nullopt;
  }
  kalvex::case_convert::normalize_keys_to_snake_case(payload);
  // The event's own object becomes the payload (one per event, so nothing
  // is built twice): its "type" and "data" stay, anything else goes.
  if (!payload.is_object()) payload = json::object();
  auto& object = payload.get_ref<json::object_t&>();
  std::erase_if(object, [](const auto& entry) { return entry.first != "type" && entry.first != "data"; });
  object.try_emplace("type", "unknown");
  object.try_emplace("data", json::object());
  object.emplace("conversation_id", conversation_id_);
  object.emplace("msg_id", msg_id);
  object.emplace("turn_id", turn_id_);
  object.emplace("hidden", false);
  return payload;
}

void StreamRelay::publish(kalvex::realtime::WebSocketMessage message) const {
  event_broadcaster_->broadcast(std::move(message));
}

void StreamRelay::broadcast_stream_payload(json payload) const {
  if (payload.is_object() && !payload.contains("turn_id")) payload["turn_id"] = turn_id_;
  publish(kalvex::realtime::WebSocketMessage::create(kMessageStreamEvent, std::move(payload)));
}

void StreamRelay::send_thinking_done(std::string_view msg_id, std::uint64_t duration_ms) const {
  kalvexcore_ai_agent::protocol::ThinkingEventData done;
  done.duration = duration_ms;
  done.status = "done";
  forward_to_websocket_with_msg_id(msg_id, AgentStreamEvent::make<K::Thinking>(std::move(done)));
}

void StreamRelay::send_system_responses(const std::vector<std::string>& responses) const {
  for (const auto& response : responses) {
    json payload = json::object();
    payload["conversation_id"] = conversation_id_;
    payload["data"] = response;
    payload["hidden"] = true;
    payload["msg_id"] = kalvex::id::generate_short_id();
    payload["turn_id"] = turn_id_;
    payload["type"] = "system";
    broadcast_stream_payload(std::move(payload));
  }
}

void StreamRelay::send_final_text_override(std::string_view msg_id, std::string_view text, bool hidden) const {
  json payload = json::object();
  payload["conversation_id"] = conversation_id_;
  payload["data"] = json{{"content", text}};
  payload["hidden"] = hidden;
  payload["msg_id"] = msg_id;
  payload["replace"] = true;
  payload["turn_id"] = turn_id_;
  payload["type"] = "content";
  broadcast_stream_payload(std::move(payload));
}

// ---- segments

boost::asio::awaitable<void> StreamRelay::complete_active_thinking(std::optional<ThinkingSegmentState>& active) const {
  if (!active) co_return;
  ThinkingSegmentState segment = std::move(*active);
  active.reset();
  const std::int64_t elapsed = kalvex::timestamp::now_ms() - segment.started_at;
  const std::uint64_t duration = elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
  // Published first: the clients see the end of thinking even when the
  // write is refused or fails.
  send_thinking_done(segment.msg_id, duration);
  co_await persistence_.persist_thinking_segment(std::move(segment), duration);
}

boost::asio::awaitable<void> StreamRelay::close_active_text_segment(std::string status,
                                                                    std::optional<TextSegmentState>& active,
                                                                    std::vector<PersistedTextSegment>& persisted) const {
  if (!active) co_return;
  TextSegmentState segment = std::move(*active);
  active.reset();
  auto written = co_await persistence_.finalize_text_segment(std::move(segment), std::move(status));
  if (written) persisted.push_back(std::move(*written));
}

// ---- finalization

boost::asio::awaitable<RelayOutcome> StreamRelay::finalize(std::string final_text,
                                                           std::vector<PersistedTextSegment> segments,
                                                           Event terminal_event, RelayTerminal terminal) const {
  const bool is_error = terminal_event.kind() == K::Error;
  const std::string terminal_label = is_error ? "error" : "finish";
  RelayOutcome outcome;
  outcome.terminal = terminal;
  if (!final_text.empty()) {
    std::shared_ptr<ISkillLoadService> loader;
    if (skill_resolver_) loader = std::make_shared<SharedSkillResolver>(allowed_skill_names_, skill_resolver_);
    MessageMiddleware middleware(std::move(loader));
    MiddlewareResult processed = co_await middleware.process(final_text);
    std::string trimmed(kalvex::text::trim(processed.cleaned_text));
    const bool hide = is_error || trimmed.empty();
    const bool changed = processed.cleaned_text != final_text || hide;
    auto overrides =
        co_await persistence_.persist_final_text(std::move(segments), std::move(trimmed), terminal_label, changed, hide);
    for (const auto& o : overrides) send_final_text_override(o.msg_id, o.content, o.hidden);
    send_system_responses(processed.system_responses);
    outcome.system_responses = std::move(processed.system_responses);
  }
  if (is_error) co_await persistence_.persist_error_tip(terminal_event.get<K::Error>());
  co_return outcome;
}

}  // namespace kalvexcore_conversation

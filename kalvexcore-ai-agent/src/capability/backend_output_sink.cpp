#include "kalvexcore-ai-agent/capability/backend_output_sink.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>

#include "kalvexcore-common/json.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/serialized.hpp"
#include "kalvexcore-common/text.hpp"

namespace kalvexcore_ai_agent::capability {

namespace {

constexpr std::string_view kOutputSinkTarget = "kalvexcore_ai_agent::capability::backend_output_sink";

using protocol::AgentStreamEvent;
using Kind = protocol::AgentStreamEventKind;

// "kalvexng-" and the trimmed id; none (logged) for an empty id or name.
std::optional<std::string> call_id_of(std::string_view what, const std::string& tool_use_id,
                                      const std::string& tool_name) {
  const std::string_view id = kalvex::text::trim(tool_use_id);
  if (id.empty()) {
    kalvex::log::error(kOutputSinkTarget, "Cannot emit " + std::string(what) + " with empty tool_use_id",
                       {{"tool", tool_name}});
    return std::nullopt;
  }
  if (kalvex::text::trim(tool_name).empty()) {
    kalvex::log::error(kOutputSinkTarget, "Cannot emit " + std::string(what) + " with empty tool name",
                       {{"tool_use_id", tool_use_id}});
    return std::nullopt;
  }
  return kKalvexngCallIdPrefix + std::string(id);
}

}  // namespace

bool BackendOutputSink::readers_behind() const { return pace_.behind(runtime_.sender()); }

boost::asio::awaitable<void> BackendOutputSink::wait_for_readers() { co_await pace_.wait(runtime_.sender()); }

// Deltas come in bursts from the engine's turn loop, which returns to its
// executor as soon as the provider's queue is empty or the subscribers are
// behind: a subscriber is woken once per burst (see Broadcast::send).
void BackendOutputSink::emit_text_delta(const std::string& text, const std::string&) {
  runtime_.emit(AgentStreamEvent::make<Kind::Content>(protocol::TextEventData{text}));
}

void BackendOutputSink::emit_text_deltas(std::span<const std::string_view> texts, const std::string&) {
  runtime_.emit_contents(texts);
}

void BackendOutputSink::emit_thinking(const std::string& text, const std::string&) {
  protocol::ThinkingEventData data;
  data.content = text;
  runtime_.emit(AgentStreamEvent::make<Kind::Thinking>(std::move(data)));
}

void BackendOutputSink::emit_tool_call(const std::string& tool_use_id, const std::string& tool_name,
                                       const std::string& input_json) {
  const auto id = call_id_of("tool_call", tool_use_id, tool_name);
  if (!id) return;
  const std::string& call_id = *id;
  // Bounded in depth like every parse of model output: text that does not
  // read goes on as it is.
  auto parsed = kalvex::parse_json(input_json);
  kalvex::json input = parsed ? std::move(*parsed) : kalvex::json(input_json);
  kalvex::log::debug(kOutputSinkTarget, "Derived internal tool_call id from kalvexng tool_use_id",
                     {{"tool_use_id", tool_use_id}, {"call_id", call_id}, {"tool", tool_name}, {"status", "running"}});
  kalvex::log::info(kOutputSinkTarget, "Emitting kalvexng tool_call event",
                    {{"tool_use_id", tool_use_id}, {"call_id", call_id}, {"tool", tool_name}, {"status", "running"}});
  protocol::ToolCallEventData data;
  data.call_id = call_id;
  data.name = tool_name;
  data.args = input;
  data.status = protocol::ToolCallStatus::Running;
  data.input = std::move(input);
  runtime_.emit(AgentStreamEvent::make<Kind::ToolCall>(std::move(data)));
}

void BackendOutputSink::emit_tool_result(const std::string& tool_use_id, const std::string& tool_name, bool is_error,
                                         const std::string& content) {
  const auto id = call_id_of("tool_result", tool_use_id, tool_name);
  if (!id) return;
  const std::string& call_id = *id;
  const auto status = is_error ? protocol::ToolCallStatus::Error : protocol::ToolCallStatus::Completed;
  kalvex::log::info(kOutputSinkTarget, "Emitting kalvexng tool_result event",
                    {{"tool_use_id", tool_use_id},
                     {"call_id", call_id},
                     {"tool", tool_name},
                     {"status", kalvex::enum_text(status)}});
  protocol::ToolCallEventData data;
  data.call_id = call_id;
  data.name = tool_name;
  data.args = nullptr;
  data.status = status;
  if (!content.empty()) data.output = content;
  runtime_.emit(AgentStreamEvent::make<Kind::ToolCall>(std::move(data)));
}

void BackendOutputSink::emit_stream_start(const std::string&) {
  runtime_.emit(AgentStreamEvent::make<Kind::Start>(protocol::StartEventData{}));
}

void BackendOutputSink::emit_stream_end() { runtime_.emit_finish(std::nullopt); }

void BackendOutputSink::emit_error(const std::string& message) {
  runtime_.emit(AgentStreamEvent::make<Kind::Tips>(protocol::TipsEventData{message, protocol::TipType::Error, {}, {}}));
}

void BackendOutputSink::emit_info(const std::string& message) {
  runtime_.emit(
      AgentStreamEvent::make<Kind::Tips>(protocol::TipsEventData{message, protocol::TipType::Success, {}, {}}));
}

}  // namespace kalvexcore_ai_agent::capability

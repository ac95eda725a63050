// The event loop of one exchange: every agent event is republished, changes
// the open segments, causes its write and marks the summary; the loop ends at
// the first terminal event (an agent's own, or an injected send failure) or
// at the end of the stream.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/serialized.hpp"
#include "kalvexcore-common/timestamp.hpp"
#include "kalvexcore-conversation/relay.hpp"

namespace kalvexcore_conversation {

namespace {

constexpr std::string_view kLoopTarget = "kalvexcore_conversation::stream_relay";
constexpr std::string_view kDiagnosticsTarget = "kalvexcore_feedback_diagnostics";
constexpr std::uint32_t kFlushEveryChunks = 20;
// The messages of events handled in one go are published together, at most
// this many at a time (the event bus holds 256).
constexpr std::size_t kPublishBatch = 32;
// Events handled in one go are published at the latest after this many,
// merged or not, so an agent that keeps its queue full still streams.
constexpr std::size_t kPublishEveryEvents = 256;
// A merged run of deltas is closed once its text has reached this size.
constexpr std::size_t kMaxMergedBytes = 32 * 1024;

using kalvex::json;
using kalvexcore_ai_agent::protocol::AgentSendError;
using kalvexcore_ai_agent::protocol::AgentStreamEvent;
using K = kalvexcore_ai_agent::protocol::AgentStreamEventKind;

bool is_terminal(const AgentStreamEvent& event) { return event.kind() == K::Finish || event.kind() == K::Error; }

bool is_model_not_found(const std::optional<kalvex::api::AgentErrorCode>& code) {
  return code && *code == kalvex::api::AgentErrorCode::UserLlmProviderModelNotFound;
}

json code_json(const std::optional<kalvex::api::AgentErrorCode>& code) {
  return code ? json(kalvex::enum_text(*code)) : json();
}

json ownership_json(const std::optional<kalvex::api::AgentErrorOwnership>& ownership) {
  return ownership ? json(kalvex::enum_text(*ownership)) : json();
}

// One pass's input: an event, a count of lost events, or the end.
struct Received {
  enum class Kind { Event, Lagged, Closed };
  Kind kind = Kind::Closed;
  AgentStreamEvent event;
  std::uint64_t lagged = 0;
};

Received from_recv(kalvex::RecvResult<AgentStreamEvent> r) {
  Received out;
  if (r) {
    out.kind = Received::Kind::Event;
    out.event = std::move(*r);
  } else if (r.error().code == kalvex::ChannelErrc::lagged) {
    out.kind = Received::Kind::Lagged;
    out.lagged = r.error().skipped;
  }
  return out;
}

// The send task's one result, watched beside the loop on the loop's strand.
// Racing two receives would lose a value whenever both complete at once (the
// loser's value is dropped), so only the watcher receives the send error, and
// it wakes the loop's wait for events by cancelling it: a receive that is
// cancelled takes nothing, and one that already completed keeps its value.
struct SendWatch {
  std::optional<kalvex::RecvResult<AgentSendError>> result;
  boost::asio::cancellation_signal wake;  // the watcher wakes the loop's wait for events
  boost::asio::cancellation_signal stop;  // the loop ends the watcher when it returns
  bool loop_done = false;
};

boost::asio::awaitable<void> watch_send(StreamRelay::SendErrorReceiver receiver, std::shared_ptr<SendWatch> watch) {
  auto r = co_await receiver.async_recv(boost::asio::bind_cancellation_slot(watch->stop.slot(), boost::asio::use_awaitable));
  if (watch->loop_done) co_return;
  watch->result = std::move(r);
  watch->wake.emit(boost::asio::cancellation_type::terminal);
}

struct StopWatch {
  std::shared_ptr<SendWatch> watch;
  ~StopWatch() {
    if (!watch) return;
    watch->loop_done = true;
    watch->stop.emit(boost::asio::cancellation_type::terminal);
  }
};

struct LoopState {
  std::int64_t started_at = 0;
  std::string accumulated_text;
  std::vector<PersistedTextSegment> persisted_segments;
  // Bytes of the text segments whose final write succeeded.
  std::size_t stored_text_len = 0;
  std::optional<TextSegmentState> active_text;
  std::optional<ThinkingSegmentState> active_thinking;
  bool base_msg_id_used = false;
  bool first_event_logged = false;
  bool first_visible_output_logged = false;
  bool send_error_settled = false;
  // The send task ended without an error.
  bool send_succeeded = false;
  // Events were lost: the agent's terminal event may be among them.
  bool lagged = false;
  std::optional<kalvex::api::AgentStreamErrorData> pending_send_error;
  TurnAttemptSummary summary;
  RelayTerminal terminal;
};

class RelayLoop {
 public:
  RelayLoop(StreamRelay relay, kalvexcore_ai_agent::EventReceiver events,
            std::optional<StreamRelay::SendErrorReceiver> send_error)
      : relay_(std::move(relay)), events_(std::move(events)), send_error_(std::move(send_error)) {
    st_.send_error_settled = !send_error_.has_value();
    batch_.reserve(kPublishBatch);
  }

  // Runs on a strand: the watcher's wake-up and the loop's waits never overlap.
  boost::asio::awaitable<RelayOutcome> run() {
    RelayOutcome outcome = co_await run_events();
    // A streaming flush still being written ends before the exchange does
    // (a deleted conversation's exchange writes nothing after it).
    co_await relay_.persistence().settle();
    co_return outcome;
  }

 private:
  boost::asio::awaitable<RelayOutcome> run_events() {
    StopWatch stop_watch;
    executor_ = co_await boost::asio::this_coro::executor;
    if (send_error_) {
      watch_ = std::make_shared<SendWatch>();
      stop_watch.watch = watch_;
      boost::asio::co_spawn(executor_, watch_send(std::move(*send_error_), watch_), boost::asio::detached);
      send_error_.reset();
    }
    st_.started_at = kalvex::timestamp::now_ms();
    kalvex::log::info(kDiagnosticsTarget, "feedback.runtime.turn_start",
                      {{"diagnostic_event", "feedback.runtime.turn_start"},
                       {"conversation_id", relay_.conversation_id()},
                       {"turn_id", relay_.turn_id()},
                       {"msg_id", relay_.msg_id()}});
    while (true) {
      // Events already queued are taken and handled without suspending: the
      // agent's connection usually has several waiting, and only an empty
      // queue costs a wake-up (and a coroutine frame) per event.
      // (No co_await inside a conditional expression: g++ 12 mishandles it.)
      Received received;
      if (std::optional<Received> ready = next_ready()) {
        received = std::move(*ready);
      } else {
        publish_batch();
        received = co_await next();
      }
      if (received.kind == Received::Kind::Lagged) {
        st_.lagged = true;
        kalvex::log::warn(kLoopTarget, "Stream relay lagged, some events dropped", {{"lagged", received.lagged}});
        continue;
      }
      if (received.kind == Received::Kind::Closed) {
        publish_batch();
        co_return co_await end_of_stream();
      }
      const bool deleting = relay_.is_deleting();
      if (deleting && !is_terminal(received.event)) {
        kalvex::log::debug(kLoopTarget, "Skipping non-terminal stream event because conversation is deleting",
                           {{"event_type", StreamRelay::event_kind(received.event)}});
        continue;
      }
      if (!st_.first_event_logged) {
        st_.first_event_logged = true;
        diagnostic("feedback.runtime.turn_first_agent_event", StreamRelay::event_kind(received.event));
      }
      if (is_terminal(received.event)) {
        publish_batch();
        co_return co_await terminal(std::move(received.event), deleting);
      }
      if (!handle_now(received.event)) {
        publish_batch();
        co_await handle(received.event);
      }
      ++handled_since_publish_;
      if (batch_.size() >= kPublishBatch || handled_since_publish_ >= kPublishEveryEvents) publish_batch();
    }
  }

  void diagnostic(std::string_view name, std::string_view event_type) const {
    kalvex::log::info(kDiagnosticsTarget, name,
                      {{"diagnostic_event", name},
                       {"conversation_id", relay_.conversation_id()},
                       {"turn_id", relay_.turn_id()},
                       {"msg_id", relay_.msg_id()},
                       {"event_type", event_type},
                       {"elapsed_ms", kalvex::timestamp::elapsed_ms_since(st_.started_at)}});
  }

  void terminal_diagnostic(kalvex::log::Level level, std::string_view event_type,
                           const kalvex::api::AgentStreamErrorData* error) const {
    kalvex::log::write(level, kDiagnosticsTarget, "feedback.runtime.turn_terminal",
                       {{"diagnostic_event", "feedback.runtime.turn_terminal"},
                        {"conversation_id", relay_.conversation_id()},
                        {"turn_id", relay_.turn_id()},
                        {"msg_id", relay_.msg_id()},
                        {"event_type", event_type},
                        {"elapsed_ms", kalvex::timestamp::elapsed_ms_since(st_.started_at)},
                        {"text_len", st_.accumulated_text.size()},
                        {"error_code", error ? code_json(error->code) : json()},
                        {"retryable", error && error->retryable ? json(*error->retryable) : json()},
                        {"saw_visible_output", st_.summary.saw_visible_output},
                        {"saw_tool_or_side_effect", st_.summary.saw_tool_or_side_effect},
                        {"persisted_assistant_output", !st_.accumulated_text.empty()}});
  }

  void note_visible(std::string_view text, std::string_view event_type) {
    if (text.empty()) return;
    st_.summary.saw_visible_output = true;
    if (!st_.first_visible_output_logged) {
      st_.first_visible_output_logged = true;
      diagnostic("feedback.runtime.turn_first_visible_output", event_type);
    }
  }

  // ---- obtaining one receive result

  AgentStreamEvent inject(kalvex::api::AgentStreamErrorData error) {
    kalvex::log::warn(kLoopTarget, "Injecting stream error for failed agent send",
                      {{"code", code_json(error.code)}, {"ownership", ownership_json(error.ownership)}});
    return AgentStreamEvent::make<K::Error>(std::move(error));
  }

  void settle(kalvex::RecvResult<AgentSendError> r) {
    st_.send_error_settled = true;
    if (r) {
      st_.pending_send_error = std::move(*r).into_stream_error();
    } else {
      st_.send_succeeded = true;
    }
  }

  // The next input when it needs no wait: a queued event or lag, the end of
  // the stream, the send error to inject, or the "finish" a lag lost.
  std::optional<Received> next_ready() {
    while (true) {
      if (!st_.send_error_settled) {
        if (watch_->result) {
          auto offered = std::move(*watch_->result);
          watch_->result.reset();
          settle(std::move(offered));
          continue;
        }
        auto queued = events_.try_recv();
        if (queued || queued.error().code != kalvex::ChannelErrc::empty) return from_recv(std::move(queued));
        return std::nullopt;
      }
      if (st_.pending_send_error) {
        kalvex::api::AgentStreamErrorData error = std::move(*st_.pending_send_error);
        st_.pending_send_error.reset();
        auto queued = events_.try_recv();
        if (queued) {
          if (is_terminal(*queued)) {
            kalvex::log::debug(kLoopTarget, "Runtime terminal event won race with fallback send error");
          } else {
            st_.pending_send_error = std::move(error);
          }
          return from_recv(std::move(queued));
        }
        if (queued.error().code == kalvex::ChannelErrc::lagged) {
          st_.pending_send_error = std::move(error);
          return from_recv(std::move(queued));
        }
        Received injected;
        injected.kind = Received::Kind::Event;
        injected.event = inject(std::move(error));
        return injected;
      }
      auto queued = events_.try_recv();
      if (queued || queued.error().code != kalvex::ChannelErrc::empty) return from_recv(std::move(queued));
      if (st_.lagged && st_.send_succeeded) {
        // The agent answered its message and the send ended cleanly, but
        // events were lost: with nothing left queued, its "finish" was
        // among them and the stream will not close until the agent goes.
        kalvex::log::warn(kLoopTarget, "Terminal event lost in a lag after a completed send; ending exchange as finished");
        Received finished;
        finished.kind = Received::Kind::Event;
        finished.event = AgentStreamEvent::make<K::Finish>(kalvexcore_ai_agent::protocol::FinishEventData{});
        return finished;
      }
      return std::nullopt;
    }
  }

  // Waits for the next input. Until the send has settled, the watcher may
  // wake the wait (a cancelled receive takes nothing) to hand its result over.
  boost::asio::awaitable<Received> next() {
    while (true) {
      if (auto ready = next_ready()) co_return std::move(*ready);
      if (!st_.send_error_settled) {
        auto received = co_await events_.async_recv(
            boost::asio::bind_cancellation_slot(watch_->wake.slot(), boost::asio::use_awaitable));
        if (!received && received.error().code == kalvex::ChannelErrc::cancelled) continue;  // the send settled
        co_return from_recv(std::move(received));
      }
      co_return from_recv(co_await events_.async_recv());
    }
  }

  // ---- one non-terminal event

  // Handles the event at once when it waits for no write (most of a stream:
  // text, thinking and status updates); false when `handle` must, because a
  // segment has to be written first or the event is written itself.
  bool handle_now(AgentStreamEvent& event) {
    switch (event.kind()) {
      case K::Content:
        if (st_.active_thinking) return false;
        append_text(event);
        return true;
      case K::Thinking: {
        const auto& data = event.get<K::Thinking>();
        if (data.status && *data.status == "done") return !st_.active_thinking;
        if (st_.active_text) return false;
        append_thinking(event);
        return true;
      }
      case K::Tips:
      case K::ToolCall:
      case K::AcpToolCall:
      case K::ToolGroup:
        return false;
      case K::Permission:
      case K::AcpPermission:
      case K::CronTrigger:
        forward(relay_.msg_id(), event);
        st_.summary.saw_tool_or_side_effect = true;
        return true;
      default:
        forward(relay_.msg_id(), event);
        return true;
    }
  }

  // Builds the event's message for publish_batch(). The messages of the
  // events handled in one go are built first and then published back to
  // back: the bus's readers then wake once for the group rather than once
  // every few messages. Everything that waits, and everything published
  // directly, comes after publish_batch(), so the order holds.
  void forward(std::string_view msg_id, const AgentStreamEvent& event) {
    close_merged();
    if (auto message = relay_.stream_message(msg_id, event)) batch_.push_back(std::move(*message));
  }

  // A text or thinking delta, forwarded like any event but merged with the
  // deltas of the same message right before it in this group (see the
  // package README): a burst of deltas then takes one slot of the event bus
  // and of each client's queue instead of one per delta, which is what kept
  // the bounded queues from dropping most of a fast stream. A delta that
  // arrives alone is a group of one and goes out as itself.
  void forward_delta(std::string_view msg_id, AgentStreamEvent&& event) {
    if (merged_ && merged_->extends(msg_id, event) && merged_->size + delta_text(event).size() <= kMaxMergedBytes) {
      merged_->tail += delta_text(event);
      merged_->size += delta_text(event).size();
      return;
    }
    close_merged();
    merged_.emplace(std::string(msg_id), std::move(event));
  }

  static const std::string& delta_text(const AgentStreamEvent& event) {
    return event.kind() == K::Content ? event.get<K::Content>().content : event.get<K::Thinking>().content;
  }

  // An open run of merged deltas: the first event as it came, and the text
  // of those after it.
  struct MergedDeltas {
    MergedDeltas(std::string id, AgentStreamEvent&& event)
        : msg_id(std::move(id)), first(std::move(event)), size(delta_text(first).size()) {}
    std::string msg_id;
    AgentStreamEvent first;
    std::string tail;
    std::size_t size;

    // The same kind under the same message; thinking also with the same
    // subject, duration and status (only the text is concatenated).
    bool extends(std::string_view id, const AgentStreamEvent& next) const {
      if (next.kind() != first.kind() || id != msg_id) return false;
      if (first.kind() == K::Content) return true;
      const auto& a = first.get<K::Thinking>();
      const auto& b = next.get<K::Thinking>();
      return a.subject == b.subject && a.duration == b.duration && a.status == b.status;
    }

    AgentStreamEvent event() && {
      if (tail.empty()) return std::move(first);
      if (first.kind() == K::Content)
        return AgentStreamEvent::make<K::Content>(
            kalvexcore_ai_agent::protocol::TextEventData{first.get<K::Content>().content + tail});
      auto thinking = first.get<K::Thinking>();
      thinking.content += tail;
      return AgentStreamEvent::make<K::Thinking>(std::move(thinking));
    }
  };

  void close_merged() {
    if (!merged_) return;
    std::string msg_id = std::move(merged_->msg_id);
    AgentStreamEvent event = std::move(*merged_).event();
    merged_.reset();
    if (auto message = relay_.stream_message(msg_id, event)) batch_.push_back(std::move(*message));
  }

  void publish_batch() {
    close_merged();
    handled_since_publish_ = 0;
    for (auto& message : batch_) relay_.publish(std::move(message));
    batch_.clear();
  }

  // The events `handle_now` left: each waits for a write first.
  boost::asio::awaitable<void> handle(AgentStreamEvent& event) {
    switch (event.kind()) {
      case K::Content:
        co_await relay_.complete_active_thinking(st_.active_thinking);
        append_text(event);
        co_return;
      case K::Thinking: {
        const auto& data = event.get<K::Thinking>();
        if (data.status && *data.status == "done") {
          co_await relay_.complete_active_thinking(st_.active_thinking);
          co_return;
        }
        co_await close_text("finish");
        append_thinking(event);
        co_return;
      }
      case K::Tips: {
        const auto& tip = event.get<K::Tips>();
        relay_.forward_to_websocket(event);
        if (tip.type != kalvexcore_ai_agent::protocol::TipType::Error) {
          st_.summary.saw_visible_output = true;
          co_await relay_.persistence().persist_tip(tip);
        }
        co_return;
      }
      case K::ToolCall:
      case K::AcpToolCall:
      case K::ToolGroup: {
        co_await relay_.complete_active_thinking(st_.active_thinking);
        co_await close_text("finish");
        relay_.forward_to_websocket(event);
        st_.summary.saw_tool_or_side_effect = true;
        if (event.kind() == K::ToolCall) {
          co_await relay_.persistence().persist_tool_call(event.get<K::ToolCall>());
        } else if (event.kind() == K::AcpToolCall) {
          co_await relay_.persistence().persist_acp_tool_call(event.get<K::AcpToolCall>());
        } else {
          co_await relay_.persistence().persist_tool_group(event.get<K::ToolGroup>());
        }
        co_return;
      }
      default:
        handle_now(event);
        co_return;
    }
  }

  // A text chunk, once no thinking block is open: it opens a segment when
  // none is, is published under the segment's id and every 20th chunk has the
  // segment written (behind the loop). The event is moved on to be published.
  void append_text(AgentStreamEvent& event) {
    const std::string& text = event.get<K::Content>().content;
    note_visible(text, "Text");
    if (!st_.active_text) {
      TextSegmentState segment;
      segment.msg_id = StreamRelay::mint_segment_msg_id(st_.base_msg_id_used, relay_.msg_id());
      segment.created_at = kalvex::timestamp::now_ms();
      st_.active_text = std::move(segment);
    }
    st_.active_text->content += text;
    st_.accumulated_text += text;
    if (++st_.active_text->chunk_count >= kFlushEveryChunks) {
      relay_.persistence().flush_text_segment(*st_.active_text, executor_);
      st_.active_text->chunk_count = 0;
    }
    forward_delta(st_.active_text->msg_id, std::move(event));
  }

  // A thinking chunk, once no text segment is open.
  void append_thinking(AgentStreamEvent& event) {
    const auto& data = event.get<K::Thinking>();
    note_visible(data.content, "Thinking");
    if (!st_.active_thinking) {
      ThinkingSegmentState segment;
      segment.msg_id = StreamRelay::mint_segment_msg_id(st_.base_msg_id_used, relay_.msg_id());
      segment.started_at = kalvex::timestamp::now_ms();
      st_.active_thinking = std::move(segment);
    }
    st_.active_thinking->content += data.content;
    forward_delta(st_.active_thinking->msg_id, std::move(event));
  }

  // Closes the open text segment, counting what its final write stored.
  boost::asio::awaitable<void> close_text(std::string status) {
    const std::size_t size = st_.active_text ? st_.active_text->content.size() : 0;
    const std::size_t before = st_.persisted_segments.size();
    co_await relay_.close_active_text_segment(std::move(status), st_.active_text, st_.persisted_segments);
    if (st_.persisted_segments.size() > before) st_.stored_text_len += size;
  }

  // ---- the end of the exchange

  // What the exchange's rows hold of the text it streamed: a stop or a delete
  // may have kept the writes out, and then this says so (the terminal
  // diagnostic tells only what was shown).
  void stored_diagnostic() const {
    if (st_.accumulated_text.empty()) return;
    const bool whole = st_.stored_text_len == st_.accumulated_text.size();
    kalvex::log::write(whole ? kalvex::log::Level::info : kalvex::log::Level::warn, kLoopTarget,
                       whole ? "Stream relay stored the exchange's text" : "Stream relay stored part of the exchange's text",
                       {{"conversation_id", relay_.conversation_id()},
                        {"turn_id", relay_.turn_id()},
                        {"msg_id", relay_.msg_id()},
                        {"text_len", st_.accumulated_text.size()},
                        {"stored_text_len", st_.stored_text_len},
                        {"stored_segments", st_.persisted_segments.size()}});
  }

  RelayOutcome with_loop_summary(RelayOutcome outcome) const {
    outcome.summary = st_.summary;
    if (!st_.accumulated_text.empty()) outcome.summary.persisted_assistant_output = true;
    return outcome;
  }

  boost::asio::awaitable<RelayOutcome> terminal(AgentStreamEvent event, bool deleting) {
    const bool is_error = event.kind() == K::Error;
    const kalvex::api::AgentStreamErrorData* error = is_error ? &event.get<K::Error>() : nullptr;
    st_.terminal = is_error ? RelayTerminal::error(*error) : RelayTerminal::finished();
    const std::string_view event_type = StreamRelay::event_kind(event);
    terminal_diagnostic(kalvex::log::Level::info, event_type, error);

    const bool clean = !st_.summary.saw_visible_output && !st_.summary.saw_tool_or_side_effect &&
                       st_.accumulated_text.empty();
    if (relay_.auto_replay_eligible() && is_error && error->retryable.value_or(false) &&
        !is_model_not_found(error->code) && clean) {
      st_.summary.error = *error;
      st_.summary.deferred_terminal_error = true;
      kalvex::log::info(kLoopTarget, "StreamRelay deferred clean terminal error for possible auto replay",
                        {{"event_type", event_type}, {"elapsed_ms", kalvex::timestamp::elapsed_ms_since(st_.started_at)}});
      RelayOutcome held;
      held.summary = st_.summary;
      held.terminal = st_.terminal;
      co_return held;
    }
    if (deleting) {
      kalvex::log::debug(kLoopTarget, "Skipping terminal DB finalization because conversation is deleting");
      relay_.forward_to_websocket(event);
      if (error) st_.summary.error = *error;
      RelayOutcome outcome;
      outcome.terminal = st_.terminal;
      co_return with_loop_summary(std::move(outcome));
    }
    co_await relay_.complete_active_thinking(st_.active_thinking);
    co_await close_text(is_error ? "error" : "finish");
    relay_.forward_to_websocket(event);
    if (error) st_.summary.error = *error;
    stored_diagnostic();
    RelayOutcome outcome = co_await relay_.finalize(st_.accumulated_text, std::move(st_.persisted_segments),
                                                    std::move(event), st_.terminal);
    co_return with_loop_summary(std::move(outcome));
  }

  boost::asio::awaitable<RelayOutcome> end_of_stream() {
    terminal_diagnostic(kalvex::log::Level::warn, "ChannelClosed", nullptr);
    if (relay_.is_deleting()) {
      kalvex::log::debug(kLoopTarget, "Skipping channel-closed DB finalization because conversation is deleting");
      co_return with_loop_summary(RelayOutcome{});
    }
    co_await relay_.complete_active_thinking(st_.active_thinking);
    co_await close_text("finish");
    auto finish = AgentStreamEvent::make<K::Finish>(kalvexcore_ai_agent::protocol::FinishEventData{});
    stored_diagnostic();
    RelayOutcome outcome = co_await relay_.finalize(st_.accumulated_text, std::move(st_.persisted_segments),
                                                    std::move(finish), RelayTerminal::none());
    co_return with_loop_summary(std::move(outcome));
  }

  StreamRelay relay_;
  kalvexcore_ai_agent::EventReceiver events_;
  std::optional<StreamRelay::SendErrorReceiver> send_error_;
  std::shared_ptr<SendWatch> watch_;
  // The loop's strand: streaming flushes start their writer on it.
  boost::asio::any_io_executor executor_;
  // Messages built but not yet published (see forward), then the run of
  // deltas still open behind them (see forward_delta).
  std::vector<kalvex::realtime::WebSocketMessage> batch_;
  std::optional<MergedDeltas> merged_;
  std::size_t handled_since_publish_ = 0;
  LoopState st_;
};

}  // namespace

boost::asio::awaitable<RelayOutcome> StreamRelay::consume_with_send_error(StreamRelay relay,
                                                                          kalvexcore_ai_agent::EventReceiver events,
                                                                          SendErrorReceiver send_error) {
  std::optional<SendErrorReceiver> receiver(std::move(send_error));
  co_return co_await consume_inner(std::move(relay), std::move(events), std::move(receiver));
}

boost::asio::awaitable<RelayOutcome> StreamRelay::consume_inner(StreamRelay relay,
                                                                kalvexcore_ai_agent::EventReceiver events,
                                                                std::optional<SendErrorReceiver> send_error) {
  auto loop = std::make_unique<RelayLoop>(std::move(relay), std::move(events), std::move(send_error));
  co_return co_await kalvex::serialized(loop->run());
}

}  // namespace kalvexcore_conversation

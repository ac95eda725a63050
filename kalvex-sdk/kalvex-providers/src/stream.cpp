#include "kalvex-providers/stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "kalvex-providers/framing.hpp"
#include "kalvex-providers/parsers.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/secret_mask.hpp"
#include "log_target.hpp"
#include "kalvexcore-common/serialized.hpp"

namespace kalvex_providers {

namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

constexpr std::string_view kRetryTarget = "kalvex_providers::retry";
constexpr std::string_view kRunnerTarget = "kalvex_providers::stream_runner";
// Body bytes a decoder takes in a row without waiting (see process_stream);
// the HTTP client hands them over in parts of up to 64 KiB.
constexpr std::size_t kReadyBytes = 256 * 1024;
constexpr std::string_view kResponsesEof = "OpenAI Responses stream ended without a terminal event";
// A body that ends without its family's end marker was cut off (a proxy or
// the vendor closing early): it fails as a broken connection would, so that
// half an answer is never taken for a whole one.
constexpr std::string_view kChatEof = "OpenAI chat stream ended without a finish reason or [DONE]";
constexpr std::string_view kAnthropicEof = "Anthropic stream ended without message_stop";

bool is_content(DecoderKind kind, const LlmEvent& ev) {
  if (std::holds_alternative<TextDelta>(ev) || std::holds_alternative<ToolCall>(ev) ||
      std::holds_alternative<ThinkingDelta>(ev)) {
    return true;
  }
  if (std::holds_alternative<ThinkingSignature>(ev)) return kind == DecoderKind::Anthropic || kind == DecoderKind::Bedrock;
  if (std::holds_alternative<ProviderItem>(ev)) return kind == DecoderKind::OpenAiResponses;
  return false;
}

// The state of one decoding run.
class Decoding {
 public:
  Decoding(StreamDecoder d, EventSender& tx) : d_(d), tx_(tx), parser_(d.auto_tool_id) {}

  DecodeOutcome fail(std::string text) const {
    mask(text);
    return DecodeOutcome{content_ ? DecodeOutcome::Kind::FailedAfterContent : DecodeOutcome::Kind::FailedBeforeContent,
                         ProviderError::connection(std::move(text))};
  }

  // A vendor's error text may quote the call's credentials.
  void mask(std::string& text) const {
    if (d_.secrets) {
      kalvex::secrets::mask_in_place(text, *d_.secrets);
    } else {
      kalvex::secrets::mask_in_place(text);
    }
  }
  void mask_error(LlmEvent& ev) const {
    if (auto* e = std::get_if<Error>(&ev)) mask(e->message);
  }

  enum class Offer { Queued, Full, Gone };

  // Counts `ev` and queues it when there is room. On Full it is handed back
  // in `ev`, counted, for the caller to await room.
  Offer offer(LlmEvent& ev) {
    count(ev);
    mask_error(ev);
    auto r = tx_.try_send(std::move(ev));
    if (r) return Offer::Queued;
    if (r.error().code != kalvex::ChannelErrc::full) return Offer::Gone;
    ev = std::move(r.error().value);
    return Offer::Full;
  }

  void count(const LlmEvent& ev) {
    if (is_content(d_.kind, ev)) content_ = true;
    if (d_.kind == DecoderKind::OpenAiChat) {
      auto& dg = chat_.diagnostics;
      if (std::holds_alternative<TextDelta>(ev)) bump(dg.parsed_text_event_count);
      if (std::holds_alternative<ThinkingDelta>(ev)) bump(dg.parsed_thinking_event_count);
      if (std::holds_alternative<ToolCall>(ev)) bump(dg.parsed_tool_call_event_count);
      if (std::holds_alternative<Done>(ev)) bump(dg.parsed_done_event_count);
    }
    if (std::holds_alternative<Done>(ev)) done_sent_ = true;
  }

  // False once the receiver is gone.
  awaitable<bool> send(LlmEvent ev) {
    const Offer o = offer(ev);
    if (o != Offer::Full) co_return o == Offer::Queued;
    auto r = co_await tx_.async_send(std::move(ev));
    co_return r.has_value();
  }

  // Counts every event and queues what fits at once, under one lock. Returns
  // where the first event that found the queue full is (the size when all
  // went), none once the receiver is gone.
  std::optional<std::size_t> offer_all(std::vector<LlmEvent>& evs) {
    for (LlmEvent& ev : evs) {
      count(ev);
      mask_error(ev);
    }
    auto at = tx_.try_send_many(evs);
    if (!at) return std::nullopt;
    return *at;
  }

  // False once the receiver is gone.
  awaitable<bool> send_all(std::vector<LlmEvent> evs) {
    const auto at = offer_all(evs);
    if (!at) co_return false;
    if (*at == evs.size()) co_return true;
    co_return co_await send_rest(evs, *at);
  }

  // The events from `evs[at]` on were counted and found the queue full.
  // Waits for room and queues what fits, until all went; `evs`, which stays
  // the caller's (the chat decoder's is kept for the whole stream), must
  // outlive the wait. A wait for room sends nothing, so the next batch can
  // go into a drained queue as a whole array (see try_send_many).
  awaitable<bool> send_rest(std::vector<LlmEvent>& evs, std::size_t at) {
    while (at < evs.size()) {
      if (!co_await tx_.async_wait_room()) co_return false;
      auto next = tx_.try_send_many(evs, at);
      if (!next) co_return false;
      at = *next;
    }
    co_return true;
  }

  // One body chunk. Returns an outcome when the run ends with it. The text
  // and frames read from `bytes` view it: it must last until this returns.
  awaitable<std::optional<DecodeOutcome>> chunk(std::string_view bytes) {
    if (d_.kind == DecoderKind::Bedrock) co_return co_await bedrock_chunk(bytes);
    if (d_.kind == DecoderKind::OpenAiChat) {
      bump(chat_.diagnostics.network_chunk_count);
      bump(chat_.diagnostics.network_bytes, bytes.size());
    }
    co_return co_await text(utf8_.push(bytes));
  }

  awaitable<std::optional<DecodeOutcome>> text(std::string_view text) {
    if (d_.kind == DecoderKind::Anthropic) {
      for (auto& f : block_.push_text(text)) {
        const std::string_view name = f.event ? std::string_view(*f.event) : std::string_view();
        if (name == "message_stop") message_stop_ = true;
        if (name == "error") exception_seen_ = true;
        if (!co_await send_all(parse_sse_data(name, f.data, anthropic_))) co_return dropped();
      }
      co_return std::nullopt;
    }
    if (d_.kind == DecoderKind::OpenAiChat) co_return co_await chat_text(text);
    // The frames view the text: they are used up before the next push.
    for (const LineFrame& f : line_.push_text(text, "[DONE]")) {
      // Line frames carry no event name.
      kalvex::log::debug(kTarget, "OpenAI Responses SSE event received", {{"event_type", kalvex::json()}});
      if (f.is_done) continue;
      if (!co_await send_all(parse_responses_chunk(f.data, responses_))) co_return dropped();
      if (responses_.terminal) co_return DecodeOutcome{};
    }
    co_return std::nullopt;
  }

  // A body part holds a hundred deltas or more: their events are gathered
  // in one vector kept for the whole stream and queued together, without a
  // coroutine or a lock per frame, as batches of what the queue holds. Such
  // a batch goes into the drained queue as the vector itself, and the engine
  // takes it so (see try_send_many); a batch cut at each part's end would
  // leave the queue holding a part's last events and the next batch could
  // only be moved in behind them. What is gathered when the part ends waits
  // for the next part, as long as one is there already and for at most
  // kReadyBytes of parts (see flush()).
  awaitable<std::optional<DecodeOutcome>> chat_text(std::string_view text) {
    for (;;) {
      const ChatTextRead read = read_chat_text(text, line_, parser_, chat_, evs_, kEventQueueCapacity);
      if (read.done) {
        if (!co_await flush_chat()) co_return dropped();
        termination_ = StreamTermination::Done;
        co_return DecodeOutcome{};
      }
      text.remove_prefix(read.used);
      if (evs_.size() >= kEventQueueCapacity && !co_await flush_chat()) co_return dropped();
      if (text.empty()) co_return std::nullopt;
    }
  }

  // Queues the events still gathered: before the decoder waits for the
  // body, and before it ends in any way but a departed receiver (they are
  // counted as they go, so the failure of a read tells apart a stream that
  // gave content from one that did not). False once the receiver is gone.
  awaitable<bool> flush() {
    if (d_.kind != DecoderKind::OpenAiChat) co_return true;
    co_return co_await flush_chat();
  }

  // Queues the chat events gathered so far. False once the receiver is gone.
  awaitable<bool> flush_chat() {
    if (evs_.empty()) co_return true;
    const auto at = offer_all(evs_);
    bool kept = at.has_value();
    if (kept && *at < evs_.size()) kept = co_await send_rest(evs_, *at);
    evs_.clear();
    co_return kept;
  }

  awaitable<std::optional<DecodeOutcome>> bedrock_chunk(std::string_view bytes) {
    aws_.insert(aws_.end(), bytes.begin(), bytes.end());
    std::size_t used = 0;
    for (;;) {
      auto parsed = parse_aws_event(std::span<const std::uint8_t>(aws_).subspan(used));
      if (std::holds_alternative<AwsIncomplete>(parsed)) break;
      if (const auto* bad = std::get_if<AwsMalformed>(&parsed)) {
        co_return fail(fmt::format("malformed AWS event-stream message: total length {} is below 16 bytes",
                                   bad->total_length));
      }
      auto& m = std::get<AwsMessage>(parsed);
      used += m.size;
      if (!m.payload) continue;
      if (auto frame = bedrock_payload_to_frame(*m.payload)) {
        if (!co_await send_all(parse_sse_data(frame->event.value_or(""), frame->data, anthropic_))) co_return dropped();
        continue;
      }
      // An exception message ({"message": ...} instead of an event) ends the
      // answer early: report it, and never pretend the answer was complete.
      auto v = parse_vendor_json(std::string_view(reinterpret_cast<const char*>(m.payload->data()), m.payload->size()));
      if (v.is_object() && !v.contains("bytes") && v.contains("message") && v["message"].is_string()) {
        exception_seen_ = true;
        LlmEvent error(Error{v["message"].get<std::string>()});
        if (!co_await send(std::move(error))) co_return dropped();
      }
    }
    aws_.erase(aws_.begin(), aws_.begin() + static_cast<std::ptrdiff_t>(used));
    co_return std::nullopt;
  }

  awaitable<DecodeOutcome> end_of_body() {
    termination_ = StreamTermination::Eof;
    if (d_.kind != DecoderKind::Bedrock) {
      if (auto out = co_await text(utf8_.finish())) co_return *out;
    }
    if (!co_await flush()) co_return dropped();
    if (d_.kind == DecoderKind::OpenAiResponses) co_return fail(std::string(kResponsesEof));
    if (d_.kind == DecoderKind::OpenAiChat && chat_.diagnostics.finish_reason == ChatFinishReason::Missing) {
      co_return fail(std::string(kChatEof));
    }
    // A vendor's error event already told why the answer stopped.
    if (d_.kind == DecoderKind::Anthropic && !message_stop_ && !exception_seen_) {
      co_return fail(std::string(kAnthropicEof));
    }
    if (d_.kind == DecoderKind::Bedrock && !done_sent_ && !exception_seen_ &&
        (anthropic_.input_tokens != 0 || anthropic_.output_tokens != 0)) {
      Done d{TokenUsage{anthropic_.input_tokens, anthropic_.output_tokens, anthropic_.cache_creation_tokens,
                        anthropic_.cache_read_tokens},
             StopReason::EndTurn};
      if (!co_await send(std::move(d))) co_return dropped();
    }
    co_return DecodeOutcome{};
  }

  DecodeOutcome dropped() {
    termination_ = StreamTermination::ConsumerDropped;
    // Events gathered for a receiver that left are still counted in the
    // summary, as those decoded in the part it left during always were.
    for (const LlmEvent& ev : evs_) count(ev);
    evs_.clear();
    return DecodeOutcome{};
  }

  void observe(const Response& r) {
    if (d_.kind == DecoderKind::OpenAiChat) chat_.diagnostics.observe_response(static_cast<std::uint16_t>(r.status()), r.headers());
  }
  void read_failed() { termination_ = StreamTermination::ConnectionError; }
  void summarise() const {
    if (d_.kind != DecoderKind::OpenAiChat) return;
    chat_.diagnostics.emit_summary(termination_, std::chrono::steady_clock::now() - start_, chat_.input_tokens,
                                   chat_.output_tokens);
  }

 private:
  StreamDecoder d_;
  EventSender& tx_;
  OpenAiParser parser_;
  bool content_ = false;
  bool done_sent_ = false;
  bool exception_seen_ = false;
  bool message_stop_ = false;  // Anthropic
  Utf8Decoder utf8_;
  SseLineFramer line_;
  std::vector<LlmEvent> evs_;  // chat events gathered, not yet queued
  SseBlockFramer block_;
  ChatStreamState chat_;
  AnthropicStreamState anthropic_;
  ResponsesStreamState responses_;
  std::vector<std::uint8_t> aws_;
  StreamTermination termination_ = StreamTermination::Eof;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

bool is_server_error(const ProviderError& e) {
  return e.kind == ProviderError::Kind::Api && e.status >= 500 && e.status <= 599;
}

awaitable<void> send_final_error(const EventSender& tx, const ProviderError& e) {
  LlmEvent ev(Error{e.display()});
  co_await tx.async_send(std::move(ev));  // a departed receiver is no failure
}

awaitable<void> stream_task(Response response, EventSender tx, Attempt attempt, StreamDecoder decoder,
                            StreamRetryPolicy policy, Sleeper sleep) {
  using K = DecodeOutcome::Kind;
  auto out = co_await process_stream(decoder, std::move(response), tx);
  if (out.kind == K::Completed) co_return;
  if (out.kind == K::FailedAfterContent) {
    co_await send_final_error(tx, *out.error);
    co_return;
  }
  const auto retryable = [](const ProviderError& e) {
    return e.kind == ProviderError::Kind::RateLimited || e.kind == ProviderError::Kind::Connection;
  };
  if (!retryable(*out.error) || !policy.retry_empty_stream || policy.max_stream_retries == 0) {
    co_await send_final_error(tx, *out.error);
    co_return;
  }
  ProviderError last = *out.error;
  std::chrono::milliseconds delay = 1s;
  for (std::uint32_t n = 1;; ++n) {
    if (n > policy.max_stream_retries) {
      co_await send_final_error(tx, last);
      co_return;
    }
    kalvex::log::warn(kRunnerTarget, "retrying stream after empty stream failure",
                      {{"attempt", n}, {"max_stream_retries", policy.max_stream_retries}, {"error", last.display()}});
    co_await sleep(delay);
    delay = std::min<std::chrono::milliseconds>(delay * 2, 15s);
    AttemptResult r = std::unexpected(ProviderError{});
    if (policy.retry_server_errors) {
      r = co_await with_initial_http_5xx_retry(attempt, sleep);
    } else {
      r = co_await attempt();
    }
    if (!r) {
      const auto k = r.error().kind;
      if ((k == ProviderError::Kind::Http || retryable(r.error())) && n < policy.max_stream_retries) {
        last = std::move(r.error());
        continue;
      }
      co_await send_final_error(tx, r.error());
      co_return;
    }
    out = co_await process_stream(decoder, std::move(*r), tx);
    if (out.kind == K::Completed) co_return;
    if (out.kind == K::FailedBeforeContent && retryable(*out.error) && n < policy.max_stream_retries) {
      last = std::move(*out.error);
      continue;
    }
    co_await send_final_error(tx, *out.error);
    co_return;
  }
}

}  // namespace

awaitable<DecodeOutcome> process_stream(StreamDecoder decoder, Response response, EventSender tx) {
  using namespace boost::asio::experimental::awaitable_operators;
  Decoding run(decoder, tx);
  run.observe(response);
  std::size_t ready_bytes = 0;
  for (;;) {
    // Parts already here are taken without a race: a fast stream keeps
    // several queued, and a group per part costs more than decoding it. The
    // race is needed only while the vendor is silent (a reader that leaves
    // meanwhile must still close the connection). Once kReadyBytes were
    // taken so, the decoder yields, so that bytes that give no event cannot hold the
    // executor; a race there would cost far more, as its branches and its
    // end pass through the pool, which may hand them to another thread.
    if (ready_bytes >= kReadyBytes) {
      ready_bytes = 0;
      // Events gathered before parts that give none are not held past them
      // (a receiver found gone meanwhile is noticed below).
      (void)co_await run.flush();
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    }
    auto part = response.try_next_chunk();
    bool gone = part && tx.is_closed();
    if (!part) {
      ready_bytes = 0;
      gone = !co_await run.flush();
      if (!gone) {
        auto next = co_await kalvex::serialized(response.next_chunk() || tx.async_wait_closed());
        gone = next.index() == 1;
        if (!gone) part.emplace(std::move(std::get<0>(next)));
      }
    }
    if (gone) {
      DecodeOutcome out = run.dropped();
      run.summarise();
      co_return out;  // dropping the response closes the connection
    }
    if (!*part) {
      (void)co_await run.flush();  // a departed receiver changes nothing here
      run.read_failed();
      run.summarise();
      co_return run.fail(part->error().text);
    }
    if (!**part) {
      DecodeOutcome out = co_await run.end_of_body();
      run.summarise();
      co_return out;
    }
    ready_bytes += (***part).size();
    if (auto out = co_await run.chunk(***part)) {
      run.summarise();
      co_return *out;
    }
  }
}

Sleeper timer_sleeper() {
  return [](std::chrono::milliseconds d) -> awaitable<void> {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
    co_await t.async_wait(boost::asio::use_awaitable);
  };
}

awaitable<AttemptResult> with_initial_http_5xx_retry(const Attempt& attempt, const Sleeper& sleep) {
  static constexpr std::chrono::milliseconds kDelays[] = {1s, 5s, 10s, 30s, 60s};
  for (std::size_t i = 0; i < std::size(kDelays); ++i) {
    AttemptResult r = co_await attempt();
    if (r || !is_server_error(r.error())) co_return r;
    kalvex::log::warn(kRetryTarget, "retrying initial provider request after server error",
                      {{"attempt", i + 1}, {"max_retries", 5}, {"status", r.error().status}});
    co_await sleep(kDelays[i]);
  }
  co_return co_await attempt();
}

awaitable<AttemptResult> with_initial_connect_retry(const Attempt& attempt, const Sleeper& sleep) {
  std::chrono::milliseconds delay = 300ms;
  for (int n = 0;; ++n) {
    AttemptResult r = co_await attempt();
    if (r || n >= 2) co_return r;
    const auto& e = r.error();
    const bool connect = e.kind == ProviderError::Kind::Connection ||
                         (e.kind == ProviderError::Kind::Http && e.connect_failure);
    if (!connect) co_return r;
    kalvex::log::warn(kRetryTarget, "retrying initial provider request after connect failure",
                      {{"attempt", n + 1}, {"max_retries", 2}, {"error", e.display()}});
    co_await sleep(delay);
    delay = std::min<std::chrono::milliseconds>(delay * 2, 2s);
  }
}

awaitable<std::expected<EventReceiver, ProviderError>> run_stream(Attempt attempt, StreamDecoder decoder,
                                                                 StreamRetryPolicy policy, Sleeper sleep) {
  Attempt first = attempt;
  if (policy.retry_connect) {
    first = [attempt, sleep]() { return with_initial_connect_retry(attempt, sleep); };
  }
  AttemptResult r = std::unexpected(ProviderError{});
  if (policy.retry_server_errors) {
    r = co_await with_initial_http_5xx_retry(first, sleep);
  } else {
    r = co_await first();
  }
  if (!r) co_return std::unexpected(std::move(r.error()));
  auto [tx, rx] = kalvex::Mpsc<LlmEvent>::make(kEventQueueCapacity);
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                        stream_task(std::move(*r), std::move(tx), std::move(attempt), decoder, policy, std::move(sleep)),
                        boost::asio::detached);
  co_return std::move(rx);
}

}  // namespace kalvex_providers

#include "kalvexcore-shell/stt_stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdlib>
#include <random>

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/oneshot.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/serialized.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-shell/stt.hpp"

namespace kalvexcore_shell {
namespace {

namespace api = kalvex::api;
using ServerMessage = api::SttStreamServerMessage;
constexpr std::string_view kStreamTarget = "kalvexcore_shell::stt_stream";

std::optional<std::string> trimmed_non_empty(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  std::string t(kalvex::text::trim(*s));
  if (t.empty()) return std::nullopt;
  return t;
}

// A message for the writer; dropped without notice once the writer has gone.
boost::asio::awaitable<void> emit(kalvex::MpscSender<ServerMessage>& out, ServerMessage message) {
  (void)co_await out.async_send(std::move(message));
}

boost::asio::awaitable<void> emit_error(kalvex::MpscSender<ServerMessage>& out, const SttError& e) {
  ServerMessage m = error_frame(e);
  co_await emit(out, std::move(m));
}

// The reader task: every client frame into the session's queue; a close, a
// failure or the end of the connection as Closed, last.
boost::asio::awaitable<void> read_client(kalvex::http::WebSocket ws, kalvex::MpscSender<ClientFrame> frames,
                                         kalvex::OneShotSender<bool> done) {
  for (;;) {
    kalvex::http::WsMessage m = co_await ws.receive();
    ClientFrame f;
    if (m.kind == kalvex::http::WsMessage::Kind::text) {
      f.kind = ClientFrame::Kind::Text;
      f.data = std::move(m.data);
    } else if (m.kind == kalvex::http::WsMessage::Kind::binary) {
      f.kind = ClientFrame::Kind::Binary;
      f.data = std::move(m.data);
    }
    const bool last = f.kind == ClientFrame::Kind::Closed;
    // Room in the queue (the usual case): no pass through the executor.
    auto sent = frames.try_send(std::move(f));
    if (!sent && sent.error().code == kalvex::ChannelErrc::full) {
      ClientFrame again = std::move(sent.error().value);
      sent = co_await frames.async_send(std::move(again));
    }
    if (!sent || last) break;
  }
  done.send(true);
}

// The writer task: each server message as one compact JSON text frame; once
// the session has ended and everything is written, a close frame without
// status. A failed write ends it at once.
boost::asio::awaitable<void> write_client(kalvex::http::WebSocket ws, kalvex::MpscReceiver<ServerMessage> messages,
                                          kalvex::OneShotSender<bool> done) {
  for (;;) {
    auto m = co_await messages.async_recv();
    if (!m) break;
    const bool written = co_await ws.send_text(kalvex::to_json_text(*m));
    if (!written) {
      done.send(true);
      co_return;
    }
  }
  co_await ws.close_without_status();
  done.send(true);
}

enum class Next { Go, End };

using Clock = std::chrono::steady_clock;

// The end of a session whose client sent nothing for `idle`.
boost::asio::awaitable<void> end_idle(kalvex::MpscSender<ServerMessage>& out, std::chrono::milliseconds idle) {
  const SttError e = SttError::stream_protocol("no frame from the client for " + std::to_string(idle.count()) + " ms");
  kalvex::log::warn(kStreamTarget, "stt stream: client idle", {{"error", e.message()}});
  co_await emit_error(out, e);
}

// The end of a session whose service has not finished `finish` after "stop".
boost::asio::awaitable<void> end_unfinished(kalvex::MpscSender<ServerMessage>& out, std::chrono::milliseconds finish) {
  const SttError e = SttError::request_failed("no final answer from the service within " +
                                              std::to_string(finish.count()) + " ms of stop");
  kalvex::log::warn(kStreamTarget, "stt stream: upstream did not finish", {{"error", e.message()}});
  co_await emit_error(out, e);
}

// True once a client frame is queued (or the client is gone), false when
// none came by `deadline`. Takes nothing.
boost::asio::awaitable<bool> client_frame_by(kalvex::MpscReceiver<ClientFrame>& frames, Clock::time_point deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer quiet(co_await boost::asio::this_coro::executor, deadline);
  auto first = co_await kalvex::serialized(frames.async_wait_ready() || quiet.async_wait(boost::asio::use_awaitable));
  co_return first.index() == 0;
}

std::size_t positive_env(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  if (!v || *v < '0' || *v > '9') return fallback;
  char* end = nullptr;
  const auto n = std::strtoull(v, &end, 10);
  return end && *end == '\0' && n > 0 ? static_cast<std::size_t>(n) : fallback;
}

}  // namespace

StreamLimits StreamLimits::from_env() {
  StreamLimits limits;
  limits.max_sessions = positive_env("KALVEX_STT_STREAM_MAX_SESSIONS", limits.max_sessions);
  const auto ms = [](const char* name, std::chrono::milliseconds fallback) {
    return std::chrono::milliseconds(positive_env(name, static_cast<std::size_t>(fallback.count())));
  };
  limits.idle = ms("KALVEX_STT_STREAM_IDLE_MS", limits.idle);
  limits.finish = ms("KALVEX_STT_STREAM_FINISH_MS", limits.finish);
  limits.write = ms("KALVEX_STT_STREAM_WRITE_MS", limits.write);
  return limits;
}

boost::asio::awaitable<UpstreamResult> UpstreamStream::next_event() {
  for (;;) {
    auto ev = co_await poll_event();
    if (ev) co_return std::move(*ev);
    co_await wait_ready();
  }
}

std::expected<std::optional<StreamParams>, SttError> parse_start_frame(const ClientFrame& frame) {
  if (frame.kind == ClientFrame::Kind::Closed) return std::optional<StreamParams>();
  if (frame.kind == ClientFrame::Kind::Binary)
    return std::unexpected(SttError::stream_protocol("expected start frame, got binary audio"));
  auto message = kalvex::from_json_text<api::SttStreamClientMessage>(frame.data);
  if (!message) return std::unexpected(SttError::stream_protocol("invalid control frame: " + message.error().to_string()));
  if (std::holds_alternative<api::SttStopMessage>(*message))
    return std::unexpected(SttError::stream_protocol("expected start frame, got stop"));
  auto& start = std::get<api::SttStartMessage>(*message);
  if (start.format != "pcm16") return std::unexpected(SttError::stream_protocol("unsupported audio format: " + start.format));
  if (start.channels != 1)
    return std::unexpected(
        SttError::stream_protocol("unsupported channel count: " + std::to_string(start.channels) + " (expected 1)"));
  return std::optional<StreamParams>(StreamParams{start.sample_rate, std::move(start.language_hint)});
}

std::optional<SttError> validate_config(const api::SpeechToTextConfig& config) {
  if (!config.enabled) return SttError::disabled();
  if (config.provider == api::SpeechToTextProvider::Deepgram) {
    if (!config.deepgram || config.deepgram->api_key.empty()) return SttError::deepgram_not_configured();
    return std::nullopt;
  }
  if (!config.openai || config.openai->api_key.empty()) return SttError::openai_not_configured();
  if (config.openai->model == "whisper-1") return SttError::stream_unsupported();
  return std::nullopt;
}

std::optional<std::string> config_language(const api::SpeechToTextConfig& config) {
  if (config.provider == api::SpeechToTextProvider::Deepgram)
    return config.deepgram ? trimmed_non_empty(config.deepgram->language) : std::nullopt;
  return config.openai ? trimmed_non_empty(config.openai->language) : std::nullopt;
}

api::SttStreamServerMessage error_frame(const SttError& e) {
  return api::SttErrorMessage{std::string(e.code()), e.message()};
}

namespace {

// The relay loop of one connected session. Its steps are member coroutines,
// not lambdas: g++ 12 lets a lambda defined in a coroutine capture the
// coroutine's parameters from the stack of its first call, which is gone after
// the first suspension.
struct RelayLoop {
  RelayLoop(UpstreamStream& u, kalvex::MpscSender<ServerMessage>& o, const StreamLimits& l)
      : upstream(u), out(o), limits(l) {}
  UpstreamStream& upstream;
  kalvex::MpscSender<ServerMessage>& out;
  const StreamLimits limits;
  // The last client frame taken, or "ready" when none came since: up to its
  // "stop", a client silent for `limits.idle` ends the session.
  Clock::time_point heard = Clock::now();
  bool stop_forwarded = false;
  // From "stop" on, the service has `limits.finish` for its last answers.
  Clock::time_point finish_by;
  // A client frame taken while the service may also have something: the two
  // get equal chances, and the one not chosen waits for the next round.
  std::optional<ClientFrame> held;
  std::minstd_rand coin{std::random_device{}()};

  boost::asio::awaitable<Next> on_upstream(UpstreamResult ev) {
    if (!ev) {
      kalvex::log::warn(kStreamTarget, "stt stream: upstream error", {{"error", ev.error().message()}});
      co_await emit_error(out, ev.error());
      co_return Next::End;
    }
    if (ev->kind == UpstreamEvent::Kind::Partial) {
      ServerMessage m = api::SttPartialMessage{std::move(ev->text)};
      co_await emit(out, std::move(m));
      co_return Next::Go;
    }
    if (ev->kind == UpstreamEvent::Kind::Final) {
      ServerMessage m = api::SttFinalMessage{std::move(ev->text)};
      co_await emit(out, std::move(m));
      co_return Next::Go;
    }
    if (stop_forwarded) {
      ServerMessage done = api::SttDoneMessage{};
      co_await emit(out, std::move(done));
      co_return Next::End;
    }
    const SttError e = SttError::request_failed("upstream closed unexpectedly");
    kalvex::log::warn(kStreamTarget, "stt stream: upstream closed before stop", {{"error", e.message()}});
    co_await emit_error(out, e);
    co_return Next::End;
  }

  boost::asio::awaitable<Next> on_client(ClientFrame f) {
    if (f.kind == ClientFrame::Kind::Closed) co_return Next::End;
    if (f.kind == ClientFrame::Kind::Binary) {
      auto sent = co_await upstream.send_audio(std::move(f.data));
      if (!sent) {
        co_await emit_error(out, sent.error());
        co_return Next::End;
      }
      co_return Next::Go;
    }
    auto message = kalvex::from_json_text<api::SttStreamClientMessage>(f.data);
    if (message && std::holds_alternative<api::SttStopMessage>(*message)) {
      auto finished = co_await upstream.finish();
      if (!finished) {
        co_await emit_error(out, finished.error());
        co_return Next::End;
      }
      stop_forwarded = true;
      finish_by = Clock::now() + limits.finish;
      co_return Next::Go;
    }
    const std::string why = message ? std::string("start frame mid-session") : message.error().to_string();
    kalvex::log::warn(kStreamTarget, "stt stream: protocol violation", {{"error", why}});
    co_await emit_error(out, SttError::stream_protocol("unexpected control frame mid-session"));
    co_return Next::End;
  }

  // Up to "stop" the client's silence is bounded, after it the service's.
  boost::asio::awaitable<void> end_at_deadline() {
    if (stop_forwarded) {
      co_await end_unfinished(out, limits.finish);
    } else {
      co_await end_idle(out, limits.idle);
    }
  }

  boost::asio::awaitable<void> run(kalvex::MpscReceiver<ClientFrame>& frames) {
    for (;;) {
      if (!held) {
        // A frame already queued is taken at once: the race below costs a strand
        // and three tasks, too much for every audio frame.
        auto queued = frames.try_recv();
        if (queued) {
          held = std::move(*queued);
          if (!stop_forwarded) heard = Clock::now();
        } else if (queued.error().code == kalvex::ChannelErrc::closed) {
          held = ClientFrame{};  // the client is gone
        }
      }
      if (held && held->kind == ClientFrame::Kind::Closed && stop_forwarded) co_return;
      // Checked every round, not only when the timer below wins its race: a
      // side that always has something ready would hold it off.
      const Clock::time_point deadline = stop_forwarded ? finish_by : heard + limits.idle;
      if (Clock::now() >= deadline) {
        co_await end_at_deadline();
        co_return;
      }
      if (held && stop_forwarded) {
        // After "stop" the client's frames are still taken, so that its leaving
        // is seen behind them (a full queue would hide it); what it sends is
        // discarded, and the service's answers are looked at between them.
        held.reset();
        auto ev = co_await upstream.poll_event();
        if (!ev) continue;
        const Next next = co_await on_upstream(std::move(*ev));
        if (next == Next::End) co_return;
        continue;
      }
      if (!held) {
        // The waits take nothing, so the one that loses the race loses nothing.
        using namespace boost::asio::experimental::awaitable_operators;
        boost::asio::steady_timer quiet(co_await boost::asio::this_coro::executor, deadline);
        auto ready = co_await kalvex::serialized(frames.async_wait_ready() || upstream.wait_ready() ||
                                                 quiet.async_wait(boost::asio::use_awaitable));
        if (ready.index() == 2) {
          co_await end_at_deadline();
          co_return;
        }
        if (ready.index() == 0) continue;  // taken at the top of the next round
      }
      if (!held || (coin() & 1)) {
        auto ev = co_await upstream.poll_event();
        if (ev) {
          if (co_await on_upstream(std::move(*ev)) == Next::End) co_return;
          continue;
        }
        if (!held) continue;
      }
      ClientFrame f = std::move(*held);
      held.reset();
      if (co_await on_client(std::move(f)) == Next::End) co_return;
    }
  }
};

}  // namespace

boost::asio::awaitable<void> run_stream_session(api::SpeechToTextConfig config, const UpstreamFactory& factory,
                                                kalvex::MpscReceiver<ClientFrame>& frames,
                                                kalvex::MpscSender<ServerMessage>& out, StreamLimits limits) {
  const bool heard = co_await client_frame_by(frames, Clock::now() + limits.idle);
  if (!heard) {
    co_await end_idle(out, limits.idle);
    co_return;
  }
  auto first = co_await frames.async_recv();
  if (!first) co_return;
  auto params = parse_start_frame(*first);
  if (!params) {
    kalvex::log::warn(kStreamTarget, "stt stream: rejected start frame", {{"error", params.error().message()}});
    co_await emit_error(out, params.error());
    co_return;
  }
  if (!*params) co_return;
  if (auto refused = validate_config(config)) {
    co_await emit_error(out, *refused);
    co_return;
  }
  std::optional<std::string> language = config_language(config);
  if (!language) language = trimmed_non_empty((*params)->language_hint);

  auto connected = co_await factory.connect(config, (*params)->sample_rate, std::move(language));
  if (!connected) {
    kalvex::log::warn(kStreamTarget, "stt stream: upstream connect failed", {{"error", connected.error().message()}});
    co_await emit_error(out, connected.error());
    co_return;
  }
  std::unique_ptr<UpstreamStream> upstream = std::move(*connected);
  ServerMessage ready_message = api::SttReadyMessage{};
  co_await emit(out, std::move(ready_message));

  RelayLoop loop(*upstream, out, limits);
  co_await loop.run(frames);
}

boost::asio::awaitable<void> speech_to_text_stream_socket(std::shared_ptr<ShellRouterState> state,
                                                          kalvex::http::WebSocket ws,
                                                          std::shared_ptr<const UpstreamFactory> factory,
                                                          StreamLimits limits) {
  auto config = co_await load_stt_config(*state);
  if (!config) {
    kalvex::log::error(kStreamTarget, "stt stream: failed to load config", {{"error", config.error().to_string()}});
    ServerMessage m = api::SttErrorMessage{"STT_UNKNOWN", "failed to load speech-to-text configuration"};
    co_await ws.send_text(kalvex::to_json_text(m));
    co_await ws.close_without_status();
    co_return;
  }
  auto [frames_tx, frames] = kalvex::Mpsc<ClientFrame>::make(32);
  auto [out, messages] = kalvex::Mpsc<ServerMessage>::make(32);
  auto [reader_done_tx, reader_done] = kalvex::OneShot<bool>::make();
  auto [writer_done_tx, writer_done] = kalvex::OneShot<bool>::make();
  boost::asio::co_spawn(ws.executor(), read_client(ws, std::move(frames_tx), std::move(reader_done_tx)),
                        boost::asio::detached);
  boost::asio::co_spawn(ws.executor(), write_client(ws, std::move(messages), std::move(writer_done_tx)),
                        boost::asio::detached);

  co_await run_stream_session(std::move(*config), *factory, frames, out, limits);

  {
    // Closing both queues: the writer sends what is left and the close frame;
    // frames the client sent after "stop" are discarded.
    auto last_out = std::move(out);
    auto last_frames = std::move(frames);
  }
  (void)co_await writer_done.async_recv();
  // The reader may still wait on the socket (a client that never answers the
  // close): dropping the connection ends it.
  ws.abort();
  (void)co_await reader_done.async_recv();
}

}  // namespace kalvexcore_shell

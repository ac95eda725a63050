#include "kalvexcore-realtime/handler.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <mutex>
#include <optional>
#include <vector>

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/text.hpp"

namespace kalvex::realtime {

namespace net = boost::asio;

namespace {

constexpr std::string_view kHandlerTarget = "kalvexcore::realtime::handler";

struct ErrorInfo {
  std::string_view code;
  std::string_view message;
  bool recoverable;
};

ErrorInfo info(RealtimeError e) {
  switch (e) {
    case RealtimeError::AuthMissing: return {"REALTIME_AUTH_MISSING", "Authentication is required.", false};
    case RealtimeError::AuthExpired: return {"REALTIME_AUTH_EXPIRED", "Authentication has expired.", false};
    case RealtimeError::InvalidMessage:
      return {"REALTIME_INVALID_MESSAGE", "Message must use the standard realtime envelope.", true};
    case RealtimeError::UnsupportedMessage:
      return {"REALTIME_UNSUPPORTED_MESSAGE", "Realtime message is not supported.", true};
    case RealtimeError::HeartbeatTimeout:
      return {"REALTIME_HEARTBEAT_TIMEOUT", "Realtime connection heartbeat timed out.", false};
    case RealtimeError::Backpressure:
      return {"REALTIME_BACKPRESSURE", "Realtime connection is temporarily overloaded.", true};
    case RealtimeError::SendFailed: return {"REALTIME_SEND_FAILED", "Realtime message could not be delivered.", false};
    case RealtimeError::InternalError:
      return {"REALTIME_INTERNAL_ERROR", "Realtime service encountered an internal error.", false};
  }
  return {"REALTIME_INTERNAL_ERROR", "Realtime service encountered an internal error.", false};
}

// The answer to "subscribe-show-open": the request's id and properties, and
// whether the dialog opens files rather than directories.
json show_open_request(const json& payload) {
  json id = "";
  json properties = json::array();
  if (payload.is_object()) {
    if (auto it = payload.find("id"); it != payload.end() && it->is_string()) id = *it;
    if (auto d = payload.find("data"); d != payload.end() && d->is_object()) {
      if (auto p = d->find("properties"); p != d->end() && p->is_array()) properties = *p;
    }
  }
  bool open_file = false;
  bool open_directory = false;
  for (const json& item : properties) {
    if (!item.is_string()) continue;
    const auto& s = item.get_ref<const std::string&>();
    open_file = open_file || s == "openFile";
    open_directory = open_directory || s == "openDirectory";
  }
  json out = json::object();
  out["id"] = std::move(id);
  out["isFileMode"] = open_file && !open_directory;
  out["properties"] = std::move(properties);
  return out;
}

// How long an evicted client gets to take the frame being written and the
// close frame behind it. One that reads nothing at all holds its socket that
// long and is then dropped without the closing handshake.
constexpr auto kBehindCloseLimit = std::chrono::seconds(60);

// Takes everything queued at once and writes it frame by frame: the queue's
// 64 slots are free again while the frames go out, so a burst the forwarder
// hands on faster than single writes complete does not fill them. (What the
// task holds stays bounded by the same 64.)
net::awaitable<void> send_loop(http::WebSocket ws, OutboundReceiver queue, ConnectionId id,
                               std::shared_ptr<ClientBacklog> backlog) {
  std::vector<WsOutbound> batch;
  batch.reserve(kClientQueueCapacity);
  std::vector<std::string> texts;
  texts.reserve(kClientQueueCapacity);
  for (;;) {
    batch.clear();
    auto taken = queue.try_recv_many(batch, kClientQueueCapacity);
    if (!taken && taken.error().code == ChannelErrc::empty) {
      backlog->caught_up(id);  // everything offered so far is written
      auto item = co_await queue.async_recv();
      if (item) batch.push_back(std::move(*item));
    }
    if (!batch.empty() && !backlog->evicted()) {
      // Written together: frames that queued up meanwhile leave in one go.
      texts.clear();
      for (auto& item : batch) texts.push_back(std::move(item.text));
      std::function<bool()> go_on = [&backlog] { return !backlog->evicted(); };
      const bool sent = co_await ws.send_texts(texts, std::move(go_on));
      texts.clear();
      if (!sent) {
        // Dropping the queue's receiving side lets the registry remove this
        // client at its next offer.
        log::debug(kHandlerTarget, "send loop: socket write failed, exiting", {{"conn_id", id}});
        co_return;
      }
    }
    if (backlog->evicted()) {
      // What is still queued is stale for a client that lost events: it
      // is discarded, and the close tells the client to reconnect.
      co_await ws.close(kBehindCloseCode, std::string(kBehindCloseReason));
      co_return;
    }
    if (batch.empty()) co_return;  // closed and drained, or cancelled
  }
}

net::awaitable<void> send_realtime_error_and_close(http::WebSocket& ws, RealtimeError error, std::string reason) {
  co_await ws.send_text(write_envelope(into_event(error)));
  co_await ws.close(http::close_code::policy_violation, std::move(reason));
}

}  // namespace

// The connection's side of falling behind, on its strand: the grace timer
// armed when the registry reports the client behind, and the limit on the
// close of an evicted client. (Outside the anonymous namespace, like
// ClientRegistration, which holds it.)
struct BehindWatch : std::enable_shared_from_this<BehindWatch> {
  BehindWatch(http::WebSocket socket, std::shared_ptr<WebSocketManager> registry)
      : ws(std::move(socket)), manager(std::move(registry)), grace(ws.executor()), close_limit(ws.executor()) {}

  void arm(std::uint64_t episode) {
    if (ended) return;
    grace.expires_after(manager->behind_grace());
    grace.async_wait([self = shared_from_this(), episode](boost::system::error_code ec) {
      if (!ec) self->expire(episode);
    });
  }

  void expire(std::uint64_t episode) {
    if (ended || !manager->evict_if_behind(id, episode)) return;
    // The send task sends the close once the frame it is writing is out.
    close_limit.expires_after(kBehindCloseLimit);
    close_limit.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec && !self->ended) self->ws.abort();
    });
  }

  void end() {
    ended = true;
    grace.cancel();
    close_limit.cancel();
  }

  http::WebSocket ws;
  std::shared_ptr<WebSocketManager> manager;
  net::steady_timer grace;
  net::steady_timer close_limit;
  ConnectionId id = 0;
  bool ended = false;
};

// However a connection's receive loop ends (also when the server cancels the
// task at shutdown), its send task is cancelled, discarding what is still
// queued, and the client is unregistered. (Not in the anonymous namespace:
// it lives in a coroutine frame of a function with external linkage.)
struct ClientRegistration {
  std::shared_ptr<net::cancellation_signal> cancel;
  std::shared_ptr<WebSocketManager> manager;
  std::shared_ptr<BehindWatch> watch;
  ConnectionId id;
  ~ClientRegistration() {
    watch->end();
    cancel->emit(net::cancellation_type::terminal);
    manager->remove_client(id);
    log::info(kHandlerTarget, "websocket connection closed", {{"conn_id", id}});
  }
};

// Reports of falling behind, from the moment the client is registered: until
// its session runs (the 101 still on its way) there is no connection strand to
// arm a timer on, so the episode waits here and is armed when it starts.
struct BehindLink {
  void behind(std::uint64_t episode) {
    std::lock_guard lock(mutex);
    if (!executor) {
      pending = episode;
      return;
    }
    post_arm(episode);
  }
  void attach(const std::shared_ptr<BehindWatch>& w) {
    std::lock_guard lock(mutex);
    watch = w;
    executor = w->ws.executor();
    if (pending) post_arm(*pending);
    pending.reset();
  }

  std::mutex mutex;
  std::weak_ptr<BehindWatch> watch;
  std::optional<net::any_io_executor> executor;
  std::optional<std::uint64_t> pending;

 private:
  void post_arm(std::uint64_t episode) {
    net::post(*executor, [weak = watch, episode] {
      if (auto w = weak.lock()) w->arm(episode);
    });
  }
};

// A client whose upgrade request was admitted: registered for the broadcasts
// before its 101 is written, so whatever is broadcast from then on waits in its
// queue for its send task, in order (within the same 64 slots). An upgrade that
// never becomes a session (the handshake failed, the server began stopping, a
// layer answered otherwise) unregisters it when the 101 answer is dropped.
struct AdmittedClient {
  AdmittedClient(std::shared_ptr<WebSocketManager> registry, OutboundReceiver q)
      : manager(std::move(registry)), queue(std::move(q)) {}
  AdmittedClient(const AdmittedClient&) = delete;
  AdmittedClient& operator=(const AdmittedClient&) = delete;
  ~AdmittedClient() {
    if (taken) return;
    manager->remove_client(id);
    log::debug(kHandlerTarget, "upgrade ended before its session; client removed", {{"conn_id", id}});
  }

  std::shared_ptr<WebSocketManager> manager;
  std::optional<OutboundReceiver> queue;
  std::shared_ptr<ClientBacklog> backlog = std::make_shared<ClientBacklog>();
  std::shared_ptr<BehindLink> link = std::make_shared<BehindLink>();
  ConnectionId id = 0;
  bool taken = false;  // the session runs and owns the registration
};

namespace {

std::shared_ptr<AdmittedClient> admit_client(const std::shared_ptr<WebSocketManager>& manager) {
  auto [sender, queue] = Mpsc<WsOutbound>::make(kClientQueueCapacity);
  auto admitted = std::make_shared<AdmittedClient>(manager, std::move(queue));
  // Reported from the thread that dropped.
  admitted->backlog->set_on_behind([link = admitted->link](std::uint64_t episode) { link->behind(episode); });
  admitted->id = manager->add_client(std::move(sender), admitted->backlog);
  log::info(kHandlerTarget, "websocket connection established", {{"conn_id", admitted->id}});
  return admitted;
}

// Runs one upgraded connection to its end: `admitted` when its token was
// accepted, else the refusal it is told.
net::awaitable<void> run_socket(http::WebSocket ws, WsHandlerState state, std::shared_ptr<AdmittedClient> admitted,
                                RealtimeError refusal) {
  if (!admitted) {
    const bool missing = refusal == RealtimeError::AuthMissing;
    co_await send_realtime_error_and_close(ws, refusal, missing ? "authentication required" : "authentication failed");
    co_return;
  }
  admitted->taken = true;
  const ConnectionId id = admitted->id;
  auto watch = std::make_shared<BehindWatch>(ws, state.manager);
  watch->id = id;
  admitted->link->attach(watch);

  // The send task runs on the connection's strand, like this task; the
  // signal outlives it through its completion handler. It starts with what
  // was broadcast while the 101 was on its way.
  auto cancel = std::make_shared<net::cancellation_signal>();
  net::co_spawn(ws.executor(), send_loop(ws, std::move(*admitted->queue), id, admitted->backlog),
                net::bind_cancellation_slot(cancel->slot(), [cancel](std::exception_ptr) {}));

  ClientRegistration registration{cancel, state.manager, watch, id};

  for (;;) {
    http::WsMessage msg = co_await ws.receive();
    if (msg.kind == http::WsMessage::Kind::text) {
      handle_text_message(id, msg.data, state);
    } else if (msg.kind == http::WsMessage::Kind::close) {
      log::debug(kHandlerTarget, "received close frame", {{"conn_id", id}});
      break;
    } else if (msg.kind == http::WsMessage::Kind::error) {
      log::debug(kHandlerTarget, "recv error, closing", {{"conn_id", id}, {"error", msg.data}});
      break;
    }
    // Binary frames are not part of the protocol and are ignored.
  }
}

}  // namespace

bool NoopMessageRouter::route(ConnectionId id, std::string_view name, json payload) {
  log::debug(kHandlerTarget, "no router registered, message discarded", {{"conn_id", id}, {"message_name", name}});
  return false;
}

std::string_view code(RealtimeError e) { return info(e).code; }
std::string_view message(RealtimeError e) { return info(e).message; }
bool recoverable(RealtimeError e) { return info(e).recoverable; }

json details(RealtimeError e) {
  json out = json::object();
  if (e == RealtimeError::InvalidMessage) out["expected"] = R"({ "name": "event-name", "data": {...} })";
  return out;
}

WebSocketMessage into_event(RealtimeError e) {
  const ErrorInfo i = info(e);
  json payload = json::object();
  payload["code"] = i.code;
  payload["details"] = details(e);
  payload["message"] = i.message;
  payload["recoverable"] = i.recoverable;
  return WebSocketMessage::create("realtime.error", std::move(payload));
}

net::awaitable<http::Response> ws_upgrade_handler(WsHandlerState& state, http::Request& req) {
  std::optional<std::string> token = state.extract_token(req.headers);
  auto up = http::WebSocketUpgrade::from(req);
  if (!up) co_return std::move(up.error());
  if (auto offered = req.headers.first_text("sec-websocket-protocol")) up->protocols({std::string(*offered)});
  // Admitted here, before the 101 goes out: registered after it, a client
  // missed what was broadcast while the 101 was being written.
  std::shared_ptr<AdmittedClient> admitted;
  RealtimeError refusal = RealtimeError::AuthMissing;
  if (token && state.check_token(*token)) {
    admitted = admit_client(state.manager);
  } else if (token) {
    refusal = RealtimeError::AuthExpired;
  }
  WsHandlerState copy = state;
  co_return std::move(*up).on_upgrade(
      [state = std::move(copy), admitted = std::move(admitted), refusal](http::WebSocket ws) mutable {
        return run_socket(std::move(ws), std::move(state), std::move(admitted), refusal);
      });
}

void handle_text_message(ConnectionId id, std::string_view text, WsHandlerState& state) {
  auto envelope = read_envelope(text);
  if (!envelope || text::is_blank(envelope->name)) {
    state.manager->send_to(id, into_event(RealtimeError::InvalidMessage));
    return;
  }
  if (envelope->name == "pong") {
    state.manager->update_last_ping(id);
    return;
  }
  if (envelope->name == "subscribe-show-open") {
    state.manager->send_to(id, WebSocketMessage::create("show-open-request", show_open_request(envelope->data)));
    return;
  }
  if (!state.router->route(id, envelope->name, std::move(envelope->data)))
    state.manager->send_to(id, into_event(RealtimeError::UnsupportedMessage));
}

}  // namespace kalvex::realtime

#include "relaylink/proxy/proxy_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "relaylink/proxy/init.hpp"
#include "relaylink/proxy/log.hpp"
#include "relaylink/proxy/mux.hpp"
#include "relaylink/proxy/shutdown.hpp"
#include "relaylink/proxy/transport.hpp"

namespace relaylink::proxy {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

namespace {

using ClientStrand = asio::strand<asio::any_io_executor>;

// The tasks of a run that stop waits for: streams, proxied connections,
// inbound authentications and peer dials.
class TaskCount {
 public:
  std::shared_ptr<void> enter() {
    {
      std::lock_guard lock(mu_);
      ++count_;
    }
    return std::shared_ptr<void>(new int(0), [this](int* p) {
      delete p;
      leave();
    });
  }
  ShutdownPtr idle() {
    auto s = std::make_shared<Shutdown>();
    std::lock_guard lock(mu_);
    if (count_ == 0) {
      s->complete();
    } else {
      idle_.push_back(s);
    }
    return s;
  }

 private:
  void leave() {
    std::vector<ShutdownPtr> wake;
    {
      std::lock_guard lock(mu_);
      if (--count_ == 0) wake.swap(idle_);
    }
    for (auto& s : wake) s->complete();
  }
  std::mutex mu_;
  std::size_t count_ = 0;
  std::vector<ShutdownPtr> idle_;
};

// `Sessions`: direct peer sessions by peer id. The table owns them: whoever
// removes an entry closes its session.
class Sessions {
 public:
  mux::SessionPtr load(const std::string& id) const {
    std::shared_lock lock(mu_);
    auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : it->second;
  }
  // Removes the entry only while it still holds `session`.
  void find_and_delete(const std::string& id, const mux::SessionPtr& session) {
    std::unique_lock lock(mu_);
    auto it = sessions_.find(id);
    if (it != sessions_.end() && it->second == session) sessions_.erase(it);
  }
  void clear() {
    std::map<std::string, mux::SessionPtr> old;
    {
      std::unique_lock lock(mu_);
      old.swap(sessions_);
    }
    for (auto& [id, s] : old) s->close();
  }
  // Files `session` under `id`, closing what it replaces. With `expected`
  // given, only while the entry still is *expected (none: no entry).
  bool file(const std::string& id, mux::SessionPtr session, const mux::SessionPtr* expected = nullptr) {
    mux::SessionPtr replaced;
    {
      std::unique_lock lock(mu_);
      auto& slot = sessions_[id];
      if (expected && slot != *expected) {
        if (!slot) sessions_.erase(id);
        return false;
      }
      replaced = std::exchange(slot, std::move(session));
    }
    if (replaced) replaced->close();
    return true;
  }
  std::size_t size() const {
    std::shared_lock lock(mu_);
    return sessions_.size();
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, mux::SessionPtr> sessions_;
};

class ClientImpl;

// `serverHandler`: one relay connection (a server and a transport). Its
// state lives on its strand; the reconnect task runs there from the first
// attempt to the end, and stop() only posts to it and waits for that end.
class ServerHandler : public std::enable_shared_from_this<ServerHandler> {
 public:
  ServerHandler(std::shared_ptr<ClientImpl> client, RawAddr addr);
  void spawn(Context ctx, std::string token);
  awaitable<void> stop();
  int state() const { return state_.load(); }

 private:
  static awaitable<void> main(std::shared_ptr<ServerHandler> self, Context ctx, std::string token);
  awaitable<Result<void>> run(const Context& ctx, const std::string& token);
  static awaitable<void> run_handle(std::shared_ptr<ServerHandler> self, mux::SessionPtr session, ShutdownPtr done,
                                    Context run);
  static awaitable<void> handle_stream(std::shared_ptr<ServerHandler> self, mux::StreamPtr stream,
                                       std::shared_ptr<void> task, Context session_ctx);
  void set_state(int state);

  std::shared_ptr<ClientImpl> client_;
  RawAddr addr_;
  ClientStrand strand_;
  asio::steady_timer pause_;
  std::atomic<int> state_{kIdle};
  // On the strand:
  bool stopping_ = false;
  mux::SessionPtr session_;  // authenticated
  mux::SessionPtr attempt_;  // dialled, authenticating
  ShutdownPtr handle_shutdown_;
  // `aliveShutdown`: fires when the reconnect task ends.
  ShutdownPtr alive_ = std::make_shared<Shutdown>();
};
using HandlerPtr = std::shared_ptr<ServerHandler>;

struct StopJob {
  Context ctx;
  std::vector<HandlerPtr> tcp, quic;
  ListenerPtr listener;
  ShutdownPtr done;
};

class ClientImpl final : public Client, public std::enable_shared_from_this<ClientImpl> {
 public:
  ClientImpl(std::string id, TlsConfig tls, Callbacks callbacks, ClientOptions options)
      : id_(std::move(id)),
        tls_(std::move(tls)),
        cb_(std::move(callbacks)),
        opt_(options),
        ex_(runtime_executor()),
        reports_(ex_) {}

  Result<void> start(std::string token, std::string listen_address, std::vector<std::string> servers) override;
  void stop() override;
  int conn_state() const override { return conn_state_.load(); }
  bool started() const override {
    std::shared_lock lock(mu_);
    return started_;
  }
  std::uint16_t listener_port() const override {
    std::shared_lock lock(mu_);
    return listener_ ? listener_->port() : 0;
  }
  std::size_t peer_sessions() const override {
    return in_tcp_.size() + in_quic_.size() + out_tcp_.size() + out_quic_.size();
  }
  PeerDials peer_dials() const override {
    // Ended first, started last: the counts never show more ended than started.
    PeerDials d;
    d.ended = dials_ended_.load();
    d.decided = dials_decided_.load();
    d.started = dials_started_.load();
    return d;
  }

  // --- used by the relay connections ---
  const std::string& id() const { return id_; }
  const TlsConfig& tls() const { return tls_; }
  const ClientOptions& options() const { return opt_; }
  asio::any_io_executor executor() const { return ex_; }
  TaskCount& tasks() { return tasks_; }
  bool auth_error(const Error& e) { return cb_.on_auth_err ? cb_.on_auth_err(e) : true; }
  void handler_state_changed();
  std::optional<StopJob> begin_stop();
  static awaitable<void> finish_stop(std::shared_ptr<ClientImpl> self, StopJob job);

  void handle_req_push(const ConnPtr& stream, const ReqPush& message);
  // `ctx`: the token of the session carrying the stream (SessionScope).
  static awaitable<void> handle_start_proxy(std::shared_ptr<ClientImpl> self, ConnPtr stream, StartProxy message,
                                            bool respond, Context ctx);
  static awaitable<void> handle_req_hip(std::shared_ptr<ClientImpl> self, ConnPtr stream, ReqHip message);

 private:
  static awaitable<void> handle_conn(std::weak_ptr<ClientImpl> weak, std::string network, ConnPtr conn);
  static awaitable<void> handle_session(std::shared_ptr<ClientImpl> self, mux::SessionPtr session, Sessions& table);
  static awaitable<void> reject(std::shared_ptr<ClientImpl> self, mux::SessionPtr session, ConnPtr stream,
                                std::string why, Context ctx);
  static awaitable<void> handle_client(std::shared_ptr<ClientImpl> self, mux::SessionPtr session, std::string peer,
                                       Sessions& table);
  static awaitable<void> handle_peer_stream(std::shared_ptr<ClientImpl> self, mux::StreamPtr stream,
                                            std::shared_ptr<void> task, Context session_ctx);
  static awaitable<mux::SessionPtr> create_client_session(std::shared_ptr<ClientImpl> self,
                                                         std::vector<std::string> addrs, std::string peer,
                                                         std::shared_ptr<void> task);
  struct Race {
    Shutdown first;
    std::atomic<int> pending{0};
  };
  static awaitable<void> dial_attempt(std::shared_ptr<ClientImpl> self, RawAddr addr, std::string peer,
                                      Sessions& table, std::uint64_t run, std::shared_ptr<Race> race,
                                      std::shared_ptr<void> task);
  awaitable<mux::SessionPtr> lookup(const std::string& peer);
  // The current run's token, or a cancelled one when stopped.
  Context current_context() const;
  bool running(std::uint64_t run) const { return started_ && run_ == run; }  // under mu_

  const std::string id_;
  const TlsConfig tls_;
  const Callbacks cb_;
  const ClientOptions opt_;
  asio::any_io_executor ex_;
  ClientStrand reports_;

  // The client's lock: taken before a table's, never across a suspension.
  mutable std::shared_mutex mu_;
  bool started_ = false;
  ListenerPtr listener_;
  std::vector<HandlerPtr> tcp_, quic_;
  Context ctx_;
  std::uint64_t run_ = 0;
  ShutdownPtr stopping_;  // the last stop; fired once it finished

  std::mutex agg_mu_;  // one aggregation at a time, reports posted in order
  std::atomic<int> conn_state_{kIdle};
  std::atomic<std::uint64_t> dials_decided_{0}, dials_started_{0}, dials_ended_{0};

  Sessions in_tcp_, in_quic_, out_tcp_, out_quic_;
  TaskCount tasks_;
};

// Closes `session` when `ctx` is cancelled or `limit` passes, whichever is
// first, unless disarmed by going out of scope.
class Watchdog {
 public:
  Watchdog(asio::any_io_executor ex, const Context& ctx, mux::SessionPtr session, std::chrono::milliseconds limit)
      : timer_(std::make_shared<asio::steady_timer>(asio::make_strand(ex))) {
    std::weak_ptr<mux::Session> weak = session;
    reg_ = ctx.on_cancel([weak] {
      if (auto s = weak.lock()) s->close();
    });
    if (limit.count() > 0) {
      asio::post(timer_->get_executor(), [weak, t = timer_, limit] {
        t->expires_after(limit);
        t->async_wait([weak, t](boost::system::error_code ec) {
          if (ec) return;
          if (auto s = weak.lock()) s->close();
        });
      });
    }
  }
  ~Watchdog() {
    asio::post(timer_->get_executor(), [t = timer_] { t->cancel(); });
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::shared_ptr<asio::steady_timer> timer_;
  Context::Registration reg_;
};

// The token of one session's streams: cancelled when the run's is, or when
// the session ends (end()), whichever is first, so that a proxied connection
// never outlives the session that carries it.
class SessionScope {
 public:
  explicit SessionScope(const Context& run) : link_(run.on_cancel([ctx = ctx_] { ctx.cancel(); })) {}
  ~SessionScope() { end(); }
  SessionScope(const SessionScope&) = delete;
  SessionScope& operator=(const SessionScope&) = delete;
  const Context& context() const { return ctx_; }
  void end() { ctx_.cancel(); }

 private:
  Context ctx_;
  Context::Registration link_;
};

// Waits `limit` on a strand of its own, cut short when `ctx` is cancelled.
awaitable<void> linger_on_strand(std::chrono::milliseconds limit, Context ctx) {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, limit);
  auto reg = ctx.on_cancel([timer] { asio::post(timer->get_executor(), [timer] { timer->cancel(); }); });
  co_await timer->async_wait(asio::as_tuple(use_awaitable));
}

// --- relay connections ---------------------------------------------------------

ServerHandler::ServerHandler(std::shared_ptr<ClientImpl> client, RawAddr addr)
    : client_(std::move(client)), addr_(std::move(addr)), strand_(client_->executor()), pause_(strand_) {}

void ServerHandler::spawn(Context ctx, std::string token) {
  asio::co_spawn(strand_, main(shared_from_this(), std::move(ctx), std::move(token)), asio::detached);
}

awaitable<void> ServerHandler::stop() {
  asio::post(strand_, [self = shared_from_this()] {
    self->stopping_ = true;
    if (self->session_) self->session_->close();
    if (self->attempt_) self->attempt_->close();
    self->pause_.cancel();
  });
  co_await alive_->async_wait(use_awaitable);
}

void ServerHandler::set_state(int state) {
  if (state_.exchange(state) != state) client_->handler_state_changed();
}

awaitable<void> ServerHandler::main(std::shared_ptr<ServerHandler> self, Context ctx, std::string token) {
  try {
    self->set_state(kConnecting);
    auto r = co_await self->run(ctx, token);
    if (!r && (ctx.cancelled() || self->stopping_)) {
      // Stopped during the first attempt: idle, no reconnect task.
      self->set_state(kIdle);
      self->alive_->complete();
      co_return;
    }
    // A failed first attempt is retried at once, without the pause.
    if (r) self->set_state(kConnected);
    for (;;) {
      if (self->session_ && self->handle_shutdown_) {
        auto done = self->handle_shutdown_;
        co_await done->async_wait(use_awaitable);
      }
      if (self->session_) self->session_->close();
      self->session_.reset();
      if (self->stopping_) {
        self->set_state(kIdle);
        break;
      }
      self->set_state(kConnecting);
      r = co_await self->run(ctx, token);
      if (r) {
        self->set_state(kConnected);
        continue;
      }
      if (r.error().kind == ErrorKind::Auth) {
        if (!self->client_->auth_error(r.error())) {
          log::error("Run with auth error");
          auto job = self->client_->begin_stop();
          self->set_state(kIdle);
          // Stop waits for this very task, so it runs on a task of its own.
          if (job) asio::co_spawn(self->client_->executor(), ClientImpl::finish_stop(self->client_, std::move(*job)),
                                  asio::detached);
          break;
        }
      } else if (ctx.cancelled() || self->stopping_) {
        self->set_state(kIdle);
        break;
      }
      const auto pause = self->client_->options().reconnect_pause;
      log::error("Run with error: %v \nWait for %.2f seconds to reconnect",
                 {{"err", r.error().text}, {"seconds", std::to_string(pause.count() / 1000.0)}});
      if (self->stopping_) continue;
      self->pause_.expires_after(pause);
      co_await self->pause_.async_wait(asio::as_tuple(use_awaitable));
    }
  } catch (const std::exception& e) {
    log::error("recover from panic in serverHandler.start: %v stack: %s", {{"err", e.what()}});
    self->set_state(kIdle);
  }
  self->alive_->complete();
}

awaitable<Result<void>> ServerHandler::run(const Context& ctx, const std::string& token) {
  const auto limit = client_->options().io_limit;
  log::debug("Start running!");
  const RawAddr addr = addr_;
  const TlsConfig tls = client_->tls();
  auto dialled = co_await dial_session(ctx, addr, limit, tls);
  if (!dialled) {
    log::error("dial network %s server %v error",
               {{"network", addr.network}, {"server", addr.address}, {"err", dialled.error().text}});
    co_return std::unexpected(dialled.error());
  }
  auto session = *dialled;
  attempt_ = session;
  struct Forget {
    mux::SessionPtr& slot;
    ~Forget() { slot.reset(); }
  } forget{attempt_};
  auto bail = [&](const char* what, const Error& e) -> Result<void> {
    log::error(what, {{"err", e.text}});
    session->close();
    return std::unexpected(e);
  };
  if (stopping_) co_return bail("relay connection stopped", Error(ErrorKind::Cancelled, "relay connection stopped"));
  log::debug("using %s as proxy server", {{"addr", session->remote_address()}});
  auto stream = co_await session->open_stream();
  if (!stream) co_return bail("create new stream error", stream.error());
  const Message auth = Auth{client_->id(), token};
  if (auto w = co_await write_msg(**stream, auth, limit); !w) co_return bail("write message error", w.error());
  Message resp = AuthResp{};
  if (auto rd = co_await read_msg_into(**stream, resp, limit); !rd)
    co_return bail("read auth response message error", rd.error());
  const auto refusal = std::get<AuthResp>(resp).error;
  if (!refusal.empty()) {
    (*stream)->close();
    co_return bail("auth response with error", Error(ErrorKind::Auth, refusal));
  }
  (*stream)->close();
  if (stopping_) co_return bail("relay connection stopped", Error(ErrorKind::Cancelled, "relay connection stopped"));
  session_ = session;
  handle_shutdown_ = std::make_shared<Shutdown>();
  asio::co_spawn(client_->executor(), run_handle(shared_from_this(), session, handle_shutdown_, ctx), asio::detached);
  log::debug("authentication succeeded", {{"network", addr.network}, {"server", addr.address}});
  co_return Result<void>{};
}

awaitable<void> ServerHandler::run_handle(std::shared_ptr<ServerHandler> self, mux::SessionPtr session,
                                          ShutdownPtr done, Context run) {
  SessionScope scope(run);
  for (;;) {
    auto stream = co_await session->accept_stream();
    if (!stream) break;
    auto task = self->client_->tasks().enter();
    asio::co_spawn(self->client_->executor(),
                   handle_stream(self, std::move(*stream), std::move(task), scope.context()), asio::detached);
  }
  scope.end();
  log::debug("accept new stream error address %s", {{"addr", session->local_address()}});
  done->complete();
}

awaitable<void> ServerHandler::handle_stream(std::shared_ptr<ServerHandler> self, mux::StreamPtr stream,
                                             std::shared_ptr<void> task, Context session_ctx) {
  auto& client = self->client_;
  auto message = co_await read_msg(*stream, client->options().io_limit);
  if (!message) {
    log::debug("try to read message error: %v", {{"err", message.error().text}});
    stream->close();
    co_return;
  }
  if (auto* push = std::get_if<ReqPush>(&*message)) {
    client->handle_req_push(stream, *push);
  } else if (auto* proxy = std::get_if<StartProxy>(&*message)) {
    co_await ClientImpl::handle_start_proxy(client, stream, *proxy, false, std::move(session_ctx));
  } else if (auto* hip = std::get_if<ReqHip>(&*message)) {
    co_await ClientImpl::handle_req_hip(client, stream, *hip);
  } else {
    log::debug("invalid message: %v", {{"type", std::string(type_name(*message))}});
  }
  stream->close();
}

// --- the client ----------------------------------------------------------------

Result<void> ClientImpl::start(std::string token, std::string listen_address, std::vector<std::string> servers) {
  std::unique_lock lock(mu_);
  // A stop still under way (one that a refused authentication began) ends first.
  while (stopping_ && !stopping_->done()) {
    auto pending = stopping_;
    lock.unlock();
    pending->wait();
    lock.lock();
  }
  if (started_) return fail(ErrorKind::Config, "client started duplicate");
  auto self = shared_from_this();
  std::vector<HandlerPtr> tcp, quic;
  for (const auto& server : servers) {
    tcp.push_back(std::make_shared<ServerHandler>(self, RawAddr{"tcp", server}));
    quic.push_back(std::make_shared<ServerHandler>(self, RawAddr{"udp", server}));
  }
  // `createListener`: the port of the listen address on every interface.
  std::string port;
  if (auto hp = split_host_port(listen_address)) port = hp->second;
  std::weak_ptr<ClientImpl> weak = self;
  auto listener = new_listener(ex_, ":" + port, tls_, [weak](std::string network, ConnPtr conn) {
    return handle_conn(weak, std::move(network), std::move(conn));
  });
  if (!listener) {
    log::error("create listener error", {{"err", listener.error().text}});
    return std::unexpected(listener.error());
  }
  ctx_ = Context{};
  ++run_;
  tcp_ = std::move(tcp);
  quic_ = std::move(quic);
  listener_ = std::move(*listener);
  started_ = true;
  for (auto& h : quic_) h->spawn(ctx_, token);
  for (auto& h : tcp_) h->spawn(ctx_, token);
  return {};
}

std::optional<StopJob> ClientImpl::begin_stop() {
  std::unique_lock lock(mu_);
  if (!started_) return std::nullopt;
  started_ = false;
  stopping_ = std::make_shared<Shutdown>();
  return StopJob{ctx_, tcp_, quic_, std::exchange(listener_, nullptr), stopping_};
}

awaitable<void> ClientImpl::finish_stop(std::shared_ptr<ClientImpl> self, StopJob job) {
  job.ctx.cancel();
  for (auto& h : job.tcp) co_await h->stop();
  {
    std::unique_lock lock(self->mu_);
    self->tcp_.clear();
  }
  for (auto& h : job.quic) co_await h->stop();
  {
    std::unique_lock lock(self->mu_);
    self->quic_.clear();
  }
  if (job.listener) job.listener->close();
  self->out_tcp_.clear();
  self->out_quic_.clear();
  self->in_quic_.clear();
  self->in_tcp_.clear();
  auto idle = self->tasks_.idle();
  co_await idle->async_wait(use_awaitable);
  self->handler_state_changed();
  // The reports run in order on their strand: once this turn comes, every
  // report posted before it has reached the callback.
  co_await asio::post(self->reports_, use_awaitable);
  job.done->complete();
}

void ClientImpl::stop() {
  auto job = begin_stop();
  if (!job) {
    ShutdownPtr pending;
    {
      std::shared_lock lock(mu_);
      pending = stopping_;
    }
    if (pending) pending->wait();
    return;
  }
  auto done = job->done;
  asio::co_spawn(ex_, finish_stop(shared_from_this(), std::move(*job)), asio::detached);
  done->wait();
}

void ClientImpl::handler_state_changed() {
  std::lock_guard agg(agg_mu_);
  int state = kIdle;
  {
    std::shared_lock lock(mu_);
    for (const auto* list : {&quic_, &tcp_})
      for (const auto& h : *list) state = std::max(state, h->state());
  }
  if (conn_state_.exchange(state) == state) return;
  if (cb_.on_conn_state_changed) asio::post(reports_, [cb = cb_.on_conn_state_changed, state] { cb(state); });
}

Context ClientImpl::current_context() const {
  std::shared_lock lock(mu_);
  if (started_) return ctx_;
  Context cancelled;
  cancelled.cancel();
  return cancelled;
}

// --- requests on streams -------------------------------------------------------

void ClientImpl::handle_req_push(const ConnPtr& stream, const ReqPush& message) {
  if (cb_.on_req_push) cb_.on_req_push(message);
  stream->close();
}

awaitable<void> ClientImpl::handle_start_proxy(std::shared_ptr<ClientImpl> self, ConnPtr stream, StartProxy message,
                                               bool respond, Context ctx) {
  if (respond) {
    const Message ok = StartProxyResp{true};
    if (auto w = co_await write_msg(*stream, ok, self->opt_.io_limit); !w) {
      log::error("write start proxy response error", {{"err", w.error().text}});
      stream->close();
      co_return;
    }
  }
  stream->set_deadline(std::nullopt);
  if (self->cb_.on_start_proxy) co_await self->cb_.on_start_proxy(stream, std::move(message), std::move(ctx));
  stream->close();
}

awaitable<void> ClientImpl::handle_req_hip(std::shared_ptr<ClientImpl> self, ConnPtr stream, ReqHip message) {
  const auto limit = self->opt_.io_limit;
  std::string host;
  if (auto hp = split_host_port(stream->local_address())) host = hp->first;
  std::uint16_t port = 0;
  {
    std::shared_lock lock(self->mu_);
    if (self->listener_) port = self->listener_->port();
  }
  if (port == 0) {
    const Message none = HipResp{"quic listener not exist", "", std::nullopt};
    (void)co_await write_msg(*stream, none, limit);
    stream->close();
    co_return;
  }
  const auto port_text = std::to_string(port);
  HipResp resp;
  resp.addr = join_host_port(host, port_text);
  resp.addrs = interface_addresses(port_text);
  log::debug("hipRespMsg=%v", {{"addr", resp.addr}});
  const Message answer = resp;
  if (auto w = co_await write_msg(*stream, answer, limit); !w) {
    log::error("write hip response error", {{"err", w.error().text}});
    co_return;
  }
  std::vector<std::string> candidates = message.addrs.value_or(std::vector<std::string>{});
  candidates.push_back(message.addr);
  auto task = self->tasks_.enter();
  asio::co_spawn(self->ex_, create_client_session(self, std::move(candidates), message.control_id, std::move(task)),
                 asio::detached);
}

// --- inbound peer sessions -----------------------------------------------------

awaitable<void> ClientImpl::handle_conn(std::weak_ptr<ClientImpl> weak, std::string network, ConnPtr conn) {
  auto self = weak.lock();
  if (!self) {
    conn->close();
    co_return;
  }
  auto task = self->tasks_.enter();
  try {
    log::debug("new connection from network %s address %v", {{"network", network}, {"addr", conn->remote_address()}});
    Sessions* table = network == "tcp" ? &self->in_tcp_ : network == "quic" ? &self->in_quic_ : nullptr;
    if (!table) {
      conn->close();
      co_return;
    }
    auto session = mux::Session::server(conn);
    co_await handle_session(self, std::move(session), *table);
  } catch (const std::exception& e) {
    log::error("recover from panic: %v stack: %s", {{"err", e.what()}});
  }
}

awaitable<void> ClientImpl::handle_session(std::shared_ptr<ClientImpl> self, mux::SessionPtr session,
                                           Sessions& table) {
  const auto limit = self->opt_.io_limit;
  const auto ctx = self->current_context();
  std::string peer;
  mux::StreamPtr stream;
  {
    // The first stream and its Auth within the limit; a stop cuts them short.
    Watchdog watch(self->ex_, ctx, session, limit);
    log::debug("try to accept stream");
    auto accepted = co_await session->accept_stream();
    if (!accepted) {
      log::error("try to accept stream error", {{"err", accepted.error().text}});
      session->close();
      co_return;
    }
    stream = *accepted;
    log::debug("try to read message");
    Message auth = Auth{};
    if (auto r = co_await read_msg_into(*stream, auth, limit); !r) {
      session->close();
      log::error("read auth message error", {{"err", r.error().text}});
      co_return;
    }
    peer = std::get<Auth>(auth).control_id;
  }
  if (peer == self->id_) {
    co_await reject(self, session, stream, "myself", ctx);
    co_return;
  }
  for (;;) {
    std::uint64_t run = 0;
    {
      std::shared_lock lock(self->mu_);
      if (!self->started_) break;
      run = self->run_;
    }
    auto old = table.load(peer);
    if (old) {
      auto alive = co_await old->ping();
      if (alive) {
        co_await reject(self, session, stream, "duplicate", ctx);
        co_return;
      }
    }
    bool filed = false;
    {
      std::shared_lock lock(self->mu_);
      if (!self->running(run)) break;
      filed = table.file(peer, session, &old);
    }
    if (!filed) continue;  // someone else changed the entry meanwhile: look again
    const Message ok = AuthResp{};
    if (auto w = co_await write_msg(*stream, ok, limit); !w) {
      session->close();
      log::error("write auth response message error", {{"err", w.error().text}});
      co_return;
    }
    log::debug("store client session with remote network %s address %s",
               {{"network", session->network()}, {"addr", session->remote_address()}});
    co_await handle_client(self, session, peer, table);
    co_return;
  }
  co_await reject(self, session, stream, "shutdown", ctx);
}

awaitable<void> ClientImpl::reject(std::shared_ptr<ClientImpl> self, mux::SessionPtr session, ConnPtr stream,
                                   std::string why, Context ctx) {
  const Message refusal = AuthResp{why};
  (void)co_await write_msg(*stream, refusal, self->opt_.io_limit);
  // The answer gets time to reach the peer before the session goes; a stop
  // ends the wait.
  auto wait = linger_on_strand(self->opt_.reject_linger, ctx);
  co_await asio::co_spawn(asio::make_strand(self->ex_), std::move(wait), use_awaitable);
  session->close();
}

awaitable<void> ClientImpl::handle_client(std::shared_ptr<ClientImpl> self, mux::SessionPtr session, std::string peer,
                                          Sessions& table) {
  SessionScope scope(self->current_context());
  for (;;) {
    log::debug("try to accept stream from remote address %s", {{"addr", session->remote_address()}});
    auto stream = co_await session->accept_stream();
    if (!stream) break;
    auto task = self->tasks_.enter();
    asio::co_spawn(self->ex_, handle_peer_stream(self, std::move(*stream), std::move(task), scope.context()),
                   asio::detached);
  }
  scope.end();
  table.find_and_delete(peer, session);
  session->close();
  log::error("session accept stream error with remote network %s address %s",
             {{"network", session->network()}, {"addr", session->remote_address()}});
}

awaitable<void> ClientImpl::handle_peer_stream(std::shared_ptr<ClientImpl> self, mux::StreamPtr stream,
                                               std::shared_ptr<void> task, Context session_ctx) {
  log::debug("begin handle stream");
  auto message = co_await read_msg(*stream, self->opt_.io_limit);
  if (!message) {
    stream->close();
    log::error("read message from remote address %s error", {{"addr", stream->remote_address()}});
    co_return;
  }
  if (auto* push = std::get_if<ReqPush>(&*message)) {
    self->handle_req_push(stream, *push);
  } else if (auto* proxy = std::get_if<StartProxy>(&*message)) {
    co_await handle_start_proxy(self, stream, *proxy, true, std::move(session_ctx));
  } else {
    stream->close();
  }
}

// --- dialling a peer -----------------------------------------------------------

awaitable<mux::SessionPtr> ClientImpl::lookup(const std::string& peer) {
  for (auto* table : {&out_quic_, &in_quic_, &out_tcp_, &in_tcp_}) {
    auto s = table->load(peer);
    if (!s) continue;
    // Named first: g++ 12 mishandles a co_await in an if condition.
    const auto alive = co_await s->ping();
    if (alive) co_return s;
    table->find_and_delete(peer, s);
    s->close();
  }
  co_return nullptr;
}

awaitable<mux::SessionPtr> ClientImpl::create_client_session(std::shared_ptr<ClientImpl> self,
                                                            std::vector<std::string> addrs, std::string peer,
                                                            std::shared_ptr<void> task) {
  struct Decided {
    std::atomic<std::uint64_t>& count;
    ~Decided() { ++count; }
  };
  std::optional<Decided> decided(std::in_place, self->dials_decided_);
  if (addrs.empty()) co_return nullptr;
  auto live = co_await self->lookup(peer);
  if (live) co_return live;
  std::uint64_t run = 0;
  {
    std::shared_lock lock(self->mu_);
    if (!self->started_) co_return nullptr;
    run = self->run_;
  }
  auto race = std::make_shared<Race>();
  race->pending = static_cast<int>(addrs.size() * 2);
  self->dials_started_ += addrs.size() * 2;
  for (const auto& addr : addrs) {
    RawAddr quic{"udp", addr};
    RawAddr tcp{"tcp", addr};
    asio::co_spawn(self->ex_, dial_attempt(self, std::move(quic), peer, self->out_quic_, run, race, self->tasks_.enter()),
                   asio::detached);
    asio::co_spawn(self->ex_, dial_attempt(self, std::move(tcp), peer, self->out_tcp_, run, race, self->tasks_.enter()),
                   asio::detached);
  }
  decided.reset();
  co_await race->first.async_wait(use_awaitable);
  co_return co_await self->lookup(peer);
}

awaitable<void> ClientImpl::dial_attempt(std::shared_ptr<ClientImpl> self, RawAddr addr, std::string peer,
                                         Sessions& table, std::uint64_t run, std::shared_ptr<Race> race,
                                         std::shared_ptr<void> task) {
  struct Finish {
    Race& race;
    std::atomic<std::uint64_t>& ended;
    ~Finish() {
      ++ended;
      if (race.pending.fetch_sub(1) == 1) race.first.complete();
    }
  } finish{*race, self->dials_ended_};
  try {
    const auto limit = self->opt_.io_limit;
    log::debug("try to dial client network %s address %s", {{"network", addr.network}, {"addr", addr.address}});
    Context ctx;
    {
      std::shared_lock lock(self->mu_);
      if (!self->running(run)) co_return;
      ctx = self->ctx_;
    }
    auto dialled = co_await dial_session(ctx, addr, limit, self->tls_);
    if (!dialled) {
      log::error("dial with network %s address %s error", {{"network", addr.network}, {"addr", addr.address}});
      co_return;
    }
    auto session = *dialled;
    Watchdog watch(self->ex_, ctx, session, std::chrono::milliseconds(0));
    auto stream = co_await session->open_stream();
    if (!stream) {
      session->close();
      log::error("session open stream error");
      co_return;
    }
    const Message auth = Auth{self->id_, ""};
    if (auto w = co_await write_msg(**stream, auth, limit); !w) {
      session->close();
      log::error("stream write auth message error");
      co_return;
    }
    Message resp = AuthResp{};
    if (auto r = co_await read_msg_into(**stream, resp, limit); !r) {
      session->close();
      log::error("read auth response message error");
      co_return;
    }
    if (!std::get<AuthResp>(resp).error.empty()) {
      session->close();
      log::error("auth response message error", {{"err", std::get<AuthResp>(resp).error}});
      co_return;
    }
    (*stream)->close();
    {
      std::shared_lock lock(self->mu_);
      if (!self->running(run)) {
        session->close();
        co_return;
      }
      table.file(peer, session);
    }
    log::debug("store client session with remote network %s address %s",
               {{"network", session->network()}, {"addr", session->remote_address()}});
    asio::co_spawn(self->ex_, handle_client(self, session, peer, table), asio::detached);
    race->first.complete();
  } catch (const std::exception& e) {
    log::error("recover from panic in startCreateClientSession: %v stack: %s", {{"err", e.what()}});
  }
}

}  // namespace

std::shared_ptr<Client> Client::create(std::string id, TlsConfig tls, Callbacks callbacks, ClientOptions options) {
  return std::make_shared<ClientImpl>(std::move(id), std::move(tls), std::move(callbacks), options);
}

}  // namespace relaylink::proxy

// yamux: one strand per session holds every stream's state, the send queue
// and the readers' and writers' waits; the carrier is read by one receive
// loop and written by one send loop, so a reader never waits on a write
// (window updates and pings are queued, never awaited, by the receive loop).
#include "relaylink/proxy/mux.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "kalvexcore-common/serialized.hpp"
#include "strand_io.hpp"

namespace relaylink::proxy::mux {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using detail::Strand;
using detail::WaitList;

constexpr std::uint8_t kVersion = 0;
enum : std::uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };
enum : std::uint16_t { kSyn = 1, kAck = 2, kFin = 4, kRst = 8 };
constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kReadBuffer = 64 * 1024;
constexpr std::size_t kSendBatch = 256 * 1024;

struct Header {
  std::uint8_t version = 0, type = 0;
  std::uint16_t flags = 0;
  std::uint32_t id = 0, length = 0;
};

void put32(std::byte* p, std::uint32_t v) {
  p[0] = std::byte(v >> 24), p[1] = std::byte(v >> 16), p[2] = std::byte(v >> 8), p[3] = std::byte(v);
}
std::uint32_t get32(const std::byte* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]);
}

std::vector<std::byte> encode(std::uint8_t type, std::uint16_t flags, std::uint32_t id, std::uint32_t length,
                              std::span<const std::byte> payload = {}) {
  std::vector<std::byte> out(kHeaderSize + payload.size());
  out[0] = std::byte(kVersion), out[1] = std::byte(type);
  out[2] = std::byte(flags >> 8), out[3] = std::byte(flags & 0xff);
  put32(out.data() + 4, id);
  put32(out.data() + 8, length);
  if (!payload.empty()) std::memcpy(out.data() + kHeaderSize, payload.data(), payload.size());
  return out;
}

Header decode(const std::byte* p) {
  return {std::uint8_t(p[0]), std::uint8_t(p[1]), std::uint16_t(std::uint16_t(p[2]) << 8 | std::uint16_t(p[3])),
          get32(p + 4), get32(p + 8)};
}

Error shutdown_error() { return {ErrorKind::Closed, "session shutdown"}; }

// A queued frame whose sender waits for it to reach the carrier.
struct SendDone {
  bool finished = false;
  std::optional<Error> error;
  WaitList waiters;
};
struct Frame {
  std::vector<std::byte> bytes;
  std::shared_ptr<SendDone> done;
};

struct PingWait {
  bool answered = false;
  WaitList waiters;
};

enum class State { Init, SynSent, SynReceived, Established, LocalClose, RemoteClose, Closed, Reset };

class SessionImpl;

class StreamImpl final : public Stream, public std::enable_shared_from_this<StreamImpl> {
 public:
  StreamImpl(std::shared_ptr<SessionImpl> session, std::uint32_t id, State state);

  awaitable<Result<std::size_t>> read_some(std::span<std::byte> buf) override;
  awaitable<Result<void>> write(std::span<const std::byte> bytes) override;
  void set_read_deadline(Deadline d) override;
  void set_write_deadline(Deadline d) override;
  void close() override;
  void reset() override;
  std::string network() const override { return "yamux"; }
  std::string local_address() const override;
  std::string remote_address() const override;
  boost::asio::any_io_executor get_executor() const override;
  std::uint32_t id() const override { return id_; }
  std::size_t peak_buffered() const override { return peak_.load(); }

  // On the session's strand:
  void send_window_update();
  Result<void> process_flags(std::uint16_t flags);
  Result<void> incr_send_window(const Header& h);
  void begin_data(std::uint32_t length);
  void push_data(std::vector<std::byte> data);
  std::uint32_t recv_window() const { return recv_window_; }
  void force_close();
  void close_on_strand();
  void reset_on_strand();
  void start_open_timer();
  bool syn_pending = false;

 private:
  awaitable<Result<std::size_t>> read_impl(std::span<std::byte> buf);
  awaitable<Result<void>> write_impl(std::span<const std::byte> bytes);
  std::uint16_t send_flags();
  void notify() {
    readers_.notify_all();
    writers_.notify_all();
  }
  void start_close_timer();
  void remove();

  std::shared_ptr<SessionImpl> session_;
  const std::uint32_t id_;
  State state_;
  detail::RecvBuffer recv_;
  std::size_t arriving_ = 0;  // announced by a frame's header, not yet read
  std::atomic<std::size_t> peak_{0};
  std::uint32_t recv_window_;
  std::uint32_t send_window_;
  bool writing_ = false;
  WaitList readers_, writers_, write_turn_;
  detail::AtomicDeadline read_deadline_, write_deadline_;
  std::unique_ptr<asio::steady_timer> open_timer_, close_timer_;
};

class SessionImpl final : public Session, public std::enable_shared_from_this<SessionImpl> {
 public:
  SessionImpl(ConnPtr carrier, Config config, bool client)
      : carrier_(std::move(carrier)),
        config_(config),
        strand_(carrier_->strand() ? *carrier_->strand() : Strand(carrier_->get_executor())),
        next_id_(client ? 1 : 2),
        local_(carrier_->local_address()),
        remote_(carrier_->remote_address()),
        network_(carrier_->network()) {}

  void start() {
    auto self = shared_from_this();
    asio::co_spawn(strand_, recv_loop(self), asio::detached);
    asio::co_spawn(strand_, send_loop(self), asio::detached);
    if (config_.keepalive) asio::co_spawn(strand_, keepalive_loop(self), asio::detached);
  }

  awaitable<Result<StreamPtr>> open_stream() override { co_return co_await kalvex::await_on(strand_, open_impl()); }
  awaitable<Result<StreamPtr>> accept_stream() override {
    co_return co_await kalvex::await_on(strand_, accept_impl());
  }
  awaitable<Result<std::chrono::nanoseconds>> ping() override {
    co_return co_await kalvex::await_on(strand_, ping_impl());
  }
  awaitable<Result<void>> go_away() override { co_return co_await kalvex::await_on(strand_, go_away_impl()); }
  void close() override {
    asio::post(strand_, [self = shared_from_this()] { self->close_with({ErrorKind::Closed, "session shutdown"}); });
  }
  bool is_closed() const override { return closed_flag_.load(); }
  Error close_reason() const override {
    std::lock_guard lock(reason_mu_);
    return reason_;
  }
  std::size_t num_streams() const override { return stream_count_.load(); }
  std::size_t opens_waiting() const override { return opens_waiting_.load(); }
  std::string network() const override { return network_; }
  std::string local_address() const override { return local_; }
  std::string remote_address() const override { return remote_; }

  // --- used by streams, on the strand ---
  const Strand& strand() const { return strand_; }
  const Config& config() const { return config_; }
  bool closed() const { return closed_; }
  std::shared_ptr<SendDone> enqueue(std::vector<std::byte> bytes, bool wait) {
    auto done = wait ? std::make_shared<SendDone>() : nullptr;
    if (closed_) {
      if (done) done->finished = true, done->error = shutdown_error();
      return done;
    }
    queue_.push_back({std::move(bytes), done});
    send_waiters_.notify_all();
    return done;
  }
  void remove_stream(std::uint32_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    if (it->second->syn_pending) release_syn(*it->second);
    streams_.erase(it);
    stream_count_ = streams_.size();
  }
  void release_syn(StreamImpl& s) {
    if (!s.syn_pending) return;
    s.syn_pending = false;
    --pending_syn_;
    syn_waiters_.notify_all();
  }
  void close_with(Error why, std::optional<std::uint32_t> go_away_code = std::nullopt) {
    if (closed_) return;
    closed_ = true;
    closed_flag_ = true;
    {
      std::lock_guard lock(reason_mu_);
      reason_ = std::move(why);
    }
    for (auto& f : queue_)
      if (f.done) f.done->finished = true, f.done->error = shutdown_error(), f.done->waiters.notify_all();
    queue_.clear();
    auto streams = std::move(streams_);
    streams_.clear();
    stream_count_ = 0;
    for (auto& [id, s] : streams) s->force_close();
    accept_queue_.clear();
    accept_waiters_.notify_all();
    syn_waiters_.notify_all();
    for (auto& [id, p] : pings_) p->waiters.notify_all();
    close_waiters_.notify_all();
    if (go_away_code) {
      // The send loop writes this last frame, then closes the carrier.
      queue_.push_back({encode(kGoAway, 0, 0, *go_away_code), nullptr});
    } else {
      carrier_->close();
    }
    send_waiters_.notify_all();
  }

 private:
  // --- receive side ---
  awaitable<Result<void>> fill() {
    if (rpos_ == rend_) rpos_ = rend_ = 0;
    auto n = co_await carrier_->read_some(std::span(rbuf_).subspan(rend_));
    if (!n) co_return std::unexpected(n.error());
    rend_ += *n;
    co_return Result<void>{};
  }
  awaitable<Result<void>> read_exact(std::span<std::byte> out) {
    std::size_t got = 0;
    while (got < out.size()) {
      if (rpos_ < rend_) {
        const auto n = std::min(out.size() - got, rend_ - rpos_);
        std::memcpy(out.data() + got, rbuf_.data() + rpos_, n);
        rpos_ += n, got += n;
        continue;
      }
      if (out.size() - got >= rbuf_.size()) {  // large payloads skip the buffer
        auto n = co_await carrier_->read_some(out.subspan(got));
        if (!n) co_return std::unexpected(n.error());
        got += *n;
        continue;
      }
      if (rpos_ > 0 && rend_ == rbuf_.size()) rpos_ = rend_ = 0;
      if (auto r = co_await fill(); !r) co_return r;
    }
    co_return Result<void>{};
  }

  static awaitable<void> recv_loop(std::shared_ptr<SessionImpl> self) { co_await self->recv_loop_impl(); }
  awaitable<void> recv_loop_impl() {
    std::array<std::byte, kHeaderSize> raw{};
    while (!closed_) {
      if (auto r = co_await read_exact(raw); !r) {
        close_with(r.error());
        co_return;
      }
      const Header h = decode(raw.data());
      Result<void> r;
      if (h.version != kVersion) {
        r = protocol_error("invalid protocol version");
      } else {
        switch (h.type) {
          case kData:
          case kWindowUpdate: r = co_await handle_stream_message(h); break;
          case kPing: handle_ping(h); break;
          case kGoAway: r = handle_go_away(h); break;
          default: r = protocol_error("invalid msg type");
        }
      }
      if (!r) {
        // A protocol error has its GoAway queued already; the rest close as they are.
        close_with(r.error(), r.error().kind == ErrorKind::Protocol ? std::optional(kGoAwayProtocolError) : std::nullopt);
        co_return;
      }
    }
  }

  Result<void> protocol_error(std::string text) { return fail(ErrorKind::Protocol, std::move(text)); }

  awaitable<Result<void>> handle_stream_message(const Header& h) {
    if (h.flags & kSyn) {
      if (auto r = incoming_stream(h.id); !r) co_return r;
    }
    auto it = streams_.find(h.id);
    if (it == streams_.end()) {
      // Most likely a stream this side reset: drain what was sent to it.
      if (h.type == kData && h.length > 0) {
        std::vector<std::byte> sink(std::min<std::size_t>(h.length, kReadBuffer));
        for (std::size_t left = h.length; left > 0;) {
          const auto n = std::min(left, sink.size());
          if (auto r = co_await read_exact(std::span(sink).first(n)); !r) co_return r;
          left -= n;
        }
      }
      co_return Result<void>{};
    }
    auto stream = it->second;
    if (h.type == kWindowUpdate) co_return stream->incr_send_window(h);
    if (auto r = stream->process_flags(h.flags); !r) co_return r;
    if (h.length == 0) co_return Result<void>{};
    if (h.length > stream->recv_window()) co_return protocol_error("receive window exceeded");
    // Handed to the reader piece by piece as it arrives, so the reader (and
    // its window update) need not wait for the end of a large frame.
    stream->begin_data(h.length);
    for (std::uint32_t left = h.length; left > 0;) {
      std::vector<std::byte> piece(std::min<std::size_t>(left, kReadBuffer));
      if (auto r = co_await read_exact(piece); !r) co_return r;
      left -= static_cast<std::uint32_t>(piece.size());
      stream->push_data(std::move(piece));
    }
    co_return Result<void>{};
  }

  Result<void> incoming_stream(std::uint32_t id) {
    if (local_go_away_) {
      enqueue(encode(kWindowUpdate, kRst, id, 0), false);
      return {};
    }
    if (streams_.contains(id)) return protocol_error("duplicate stream declared");
    if (accept_queue_.size() >= static_cast<std::size_t>(config_.accept_backlog)) {
      enqueue(encode(kWindowUpdate, kRst, id, 0), false);  // backlog exceeded
      return {};
    }
    auto s = std::make_shared<StreamImpl>(shared_from_this(), id, State::SynReceived);
    streams_[id] = s;
    stream_count_ = streams_.size();
    accept_queue_.push_back(s);
    accept_waiters_.notify_all();
    return {};
  }

  void handle_ping(const Header& h) {
    if (h.flags & kSyn) {
      enqueue(encode(kPing, kAck, 0, h.length), false);
      return;
    }
    if (auto it = pings_.find(h.length); it != pings_.end()) {
      it->second->answered = true;
      it->second->waiters.notify_all();
      pings_.erase(it);
    }
  }

  Result<void> handle_go_away(const Header& h) {
    switch (h.length) {
      case kGoAwayNormal: remote_go_away_ = true; return {};
      case kGoAwayProtocolError: return fail(ErrorKind::GoAway, "yamux protocol error");
      case kGoAwayInternalError: return fail(ErrorKind::GoAway, "remote yamux internal error");
      default: return fail(ErrorKind::GoAway, "unexpected go away received");
    }
  }

  // --- send side ---
  static awaitable<void> send_loop(std::shared_ptr<SessionImpl> self) { co_await self->send_loop_impl(); }
  awaitable<void> send_loop_impl() {
    for (;;) {
      while (queue_.empty() && !closed_) co_await send_waiters_.wait();
      if (queue_.empty()) {
        carrier_->close();
        co_return;
      }
      std::vector<Frame> batch;
      std::size_t total = 0;
      while (!queue_.empty() && (batch.empty() || total + queue_.front().bytes.size() <= kSendBatch)) {
        total += queue_.front().bytes.size();
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      std::vector<std::byte> joined;
      if (batch.size() > 1) {
        joined.reserve(total);
        for (const auto& f : batch) joined.insert(joined.end(), f.bytes.begin(), f.bytes.end());
      }
      carrier_->set_write_deadline(Clock::now() + config_.write_timeout);
      auto r = co_await carrier_->write(batch.size() > 1 ? std::span<const std::byte>(joined)
                                                           : std::span<const std::byte>(batch.front().bytes));
      for (auto& f : batch) {
        if (!f.done) continue;
        f.done->finished = true;
        if (!r) f.done->error = r.error();
        f.done->waiters.notify_all();
      }
      if (!r) {
        close_with(r.error().timeout() ? Error{ErrorKind::Timeout, "connection write timeout"} : r.error());
        carrier_->close();
        co_return;
      }
    }
  }

  static awaitable<void> keepalive_loop(std::shared_ptr<SessionImpl> self) { co_await self->keepalive_impl(); }
  awaitable<void> keepalive_impl() {
    for (;;) {
      co_await close_waiters_.wait(Clock::now() + config_.keepalive_interval);
      if (closed_) co_return;
      auto r = co_await ping_impl();
      if (!r && !closed_) {
        close_with({ErrorKind::Timeout, "keepalive timeout"});
        co_return;
      }
    }
  }

  // --- operations ---
  awaitable<Result<StreamPtr>> open_impl() {
    for (;;) {
      if (closed_) co_return std::unexpected(shutdown_error());
      if (remote_go_away_) co_return fail(ErrorKind::GoAway, "remote end is not accepting connections");
      if (pending_syn_ < static_cast<std::size_t>(config_.accept_backlog)) break;
      if (co_await detail::cancelled()) co_return fail(ErrorKind::Cancelled, "stream open cancelled");
      struct Waiting {
        std::atomic<std::size_t>& n;
        explicit Waiting(std::atomic<std::size_t>& count) : n(count) { ++n; }
        ~Waiting() { --n; }
      } waiting(opens_waiting_);
      co_await syn_waiters_.wait();
    }
    if (next_id_ > 0xffffffffu - 2) co_return fail(ErrorKind::Io, "streams exhausted");
    const auto id = next_id_;
    next_id_ += 2;
    auto s = std::make_shared<StreamImpl>(shared_from_this(), id, State::Init);
    streams_[id] = s;
    stream_count_ = streams_.size();
    s->syn_pending = true;
    ++pending_syn_;
    s->send_window_update();
    s->start_open_timer();
    co_return StreamPtr(s);
  }

  awaitable<Result<StreamPtr>> accept_impl() {
    for (;;) {
      if (!accept_queue_.empty()) {
        auto s = std::move(accept_queue_.front());
        accept_queue_.pop_front();
        s->send_window_update();  // the ACK
        co_return StreamPtr(s);
      }
      if (closed_) co_return std::unexpected(shutdown_error());
      if (co_await detail::cancelled()) co_return fail(ErrorKind::Cancelled, "stream accept cancelled");
      co_await accept_waiters_.wait();
    }
  }

  awaitable<Result<std::chrono::nanoseconds>> ping_impl() {
    if (closed_) co_return std::unexpected(shutdown_error());
    const auto id = ping_id_++;
    auto wait = std::make_shared<PingWait>();
    pings_[id] = wait;
    const auto start = Clock::now();
    const auto until = start + config_.write_timeout;
    enqueue(encode(kPing, kSyn, 0, id), false);
    while (!wait->answered && !closed_ && Clock::now() < until) {
      if (co_await detail::cancelled()) break;
      co_await wait->waiters.wait(until);
    }
    pings_.erase(id);
    if (wait->answered) co_return Clock::now() - start;
    if (closed_) co_return std::unexpected(shutdown_error());
    co_return fail(ErrorKind::Timeout, "i/o deadline reached");
  }

  awaitable<Result<void>> go_away_impl() {
    local_go_away_ = true;
    auto done = enqueue(encode(kGoAway, 0, 0, kGoAwayNormal), true);
    while (!done->finished) co_await done->waiters.wait();
    if (done->error) co_return std::unexpected(*done->error);
    co_return Result<void>{};
  }

  ConnPtr carrier_;
  const Config config_;
  Strand strand_;
  std::uint32_t next_id_;
  const std::string local_, remote_, network_;

  std::map<std::uint32_t, std::shared_ptr<StreamImpl>> streams_;
  std::atomic<std::size_t> stream_count_{0};
  std::atomic<std::size_t> opens_waiting_{0};
  std::deque<std::shared_ptr<StreamImpl>> accept_queue_;
  std::size_t pending_syn_ = 0;
  std::deque<Frame> queue_;
  std::map<std::uint32_t, std::shared_ptr<PingWait>> pings_;
  std::uint32_t ping_id_ = 0;
  bool local_go_away_ = false, remote_go_away_ = false;
  bool closed_ = false;
  std::atomic<bool> closed_flag_{false};
  mutable std::mutex reason_mu_;
  Error reason_;
  WaitList accept_waiters_, syn_waiters_, send_waiters_, close_waiters_;
  std::vector<std::byte> rbuf_ = std::vector<std::byte>(kReadBuffer);
  std::size_t rpos_ = 0, rend_ = 0;
};

// --- streams -------------------------------------------------------------

StreamImpl::StreamImpl(std::shared_ptr<SessionImpl> session, std::uint32_t id, State state)
    : session_(std::move(session)),
      id_(id),
      state_(state),
      recv_window_(session_->config().max_window),
      send_window_(session_->config().max_window) {}

std::string StreamImpl::local_address() const { return session_->local_address(); }
std::string StreamImpl::remote_address() const { return session_->remote_address(); }
asio::any_io_executor StreamImpl::get_executor() const { return session_->strand().get_inner_executor(); }

awaitable<Result<std::size_t>> StreamImpl::read_some(std::span<std::byte> buf) {
  co_return co_await kalvex::await_on(session_->strand(), read_impl(buf));
}
awaitable<Result<void>> StreamImpl::write(std::span<const std::byte> bytes) {
  co_return co_await kalvex::await_on(session_->strand(), write_impl(bytes));
}

void StreamImpl::set_read_deadline(Deadline d) {
  read_deadline_.set(d);
  asio::post(session_->strand(), [self = shared_from_this()] { self->readers_.notify_all(); });
}
void StreamImpl::set_write_deadline(Deadline d) {
  write_deadline_.set(d);
  asio::post(session_->strand(), [self = shared_from_this()] {
    self->writers_.notify_all();
  });
}
void StreamImpl::close() {
  asio::post(session_->strand(), [self = shared_from_this()] { self->close_on_strand(); });
}
void StreamImpl::reset() {
  asio::post(session_->strand(), [self = shared_from_this()] { self->reset_on_strand(); });
}

awaitable<Result<std::size_t>> StreamImpl::read_impl(std::span<std::byte> buf) {
  if (buf.empty()) co_return std::size_t(0);
  for (;;) {
    if (recv_.size() > 0) {
      const auto n = recv_.take(buf);
      send_window_update();
      co_return n;
    }
    switch (state_) {
      case State::RemoteClose:
      case State::Closed: co_return fail(ErrorKind::Eof, "EOF");
      case State::Reset: co_return fail(ErrorKind::Reset, "stream reset");
      default: break;
    }
    if (read_deadline_.passed()) co_return fail(ErrorKind::Timeout, "i/o deadline reached");
    if (co_await detail::cancelled()) co_return fail(ErrorKind::Cancelled, "read cancelled");
    co_await readers_.wait(read_deadline_.get());
  }
}

awaitable<Result<void>> StreamImpl::write_impl(std::span<const std::byte> bytes) {
  // One writer at a time keeps a write's frames together.
  while (writing_) {
    if (co_await detail::cancelled()) co_return fail(ErrorKind::Cancelled, "write cancelled");
    co_await write_turn_.wait();
  }
  writing_ = true;
  struct Turn {
    StreamImpl* s;
    ~Turn() {
      s->writing_ = false;
      s->write_turn_.notify_all();
    }
  } turn{this};
  std::size_t off = 0;
  while (off < bytes.size()) {
    switch (state_) {
      case State::LocalClose:
      case State::Closed: co_return fail(ErrorKind::Closed, "stream closed");
      case State::Reset: co_return fail(ErrorKind::Reset, "stream reset");
      default: break;
    }
    if (session_->closed()) co_return std::unexpected(shutdown_error());
    if (write_deadline_.passed()) co_return fail(ErrorKind::Timeout, "i/o deadline reached");
    if (send_window_ == 0) {
      if (co_await detail::cancelled()) co_return fail(ErrorKind::Cancelled, "write cancelled");
      co_await writers_.wait(write_deadline_.get());
      continue;
    }
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(send_window_, bytes.size() - off));
    const auto flags = send_flags();
    send_window_ -= n;
    auto done = session_->enqueue(encode(kData, flags, id_, n, bytes.subspan(off, n)), true);
    while (!done->finished) {
      if (write_deadline_.passed()) co_return fail(ErrorKind::Timeout, "i/o deadline reached");
      co_await done->waiters.wait(write_deadline_.get());
    }
    if (done->error) co_return std::unexpected(*done->error);
    off += n;
  }
  co_return Result<void>{};
}

std::uint16_t StreamImpl::send_flags() {
  switch (state_) {
    case State::Init: state_ = State::SynSent; return kSyn;
    case State::SynReceived: state_ = State::Established; return kAck;
    default: return 0;
  }
}

void StreamImpl::send_window_update() {
  const auto max = session_->config().max_window;
  // Bytes of a frame still arriving are spoken for as much as buffered ones.
  const auto used = recv_.size() + arriving_ + recv_window_;
  const std::uint32_t delta = used >= max ? 0 : static_cast<std::uint32_t>(max - used);
  const auto flags = send_flags();
  if (delta < max / 2 && flags == 0) return;
  recv_window_ += delta;
  session_->enqueue(encode(kWindowUpdate, flags, id_, delta), false);
}

Result<void> StreamImpl::process_flags(std::uint16_t flags) {
  if (flags & kAck) {
    if (state_ == State::SynSent) state_ = State::Established;
    if (open_timer_) open_timer_->cancel();
    session_->release_syn(*this);
  }
  if (flags & kFin) {
    switch (state_) {
      case State::SynSent:
      case State::SynReceived:
      case State::Established: state_ = State::RemoteClose; break;
      case State::LocalClose:
        state_ = State::Closed;
        if (close_timer_) close_timer_->cancel();
        remove();
        break;
      default: return fail(ErrorKind::Protocol, "unexpected FIN flag");
    }
  }
  if (flags & kRst) {
    state_ = State::Reset;
    if (close_timer_) close_timer_->cancel();
    remove();
  }
  notify();
  return {};
}

Result<void> StreamImpl::incr_send_window(const Header& h) {
  if (auto r = process_flags(h.flags); !r) return r;
  send_window_ += h.length;
  writers_.notify_all();
  return {};
}

void StreamImpl::begin_data(std::uint32_t length) {
  recv_window_ -= length;
  arriving_ += length;
}

void StreamImpl::push_data(std::vector<std::byte> data) {
  arriving_ -= data.size();
  recv_.push(std::move(data));
  if (recv_.size() > peak_.load()) peak_ = recv_.size();
  readers_.notify_all();
}

void StreamImpl::remove() { session_->remove_stream(id_); }

void StreamImpl::force_close() {
  state_ = State::Closed;
  if (open_timer_) open_timer_->cancel();
  if (close_timer_) close_timer_->cancel();
  syn_pending = false;
  notify();
}

void StreamImpl::close_on_strand() {
  bool closing = false;
  switch (state_) {
    case State::Init:
    case State::SynSent:
    case State::SynReceived:
    case State::Established: state_ = State::LocalClose; break;
    case State::RemoteClose:
      state_ = State::Closed;
      closing = true;
      break;
    default: return;
  }
  const auto flags = send_flags();
  session_->enqueue(encode(kWindowUpdate, flags | kFin, id_, 0), false);
  if (closing) {
    remove();
  } else {
    start_close_timer();
  }
  notify();
}

void StreamImpl::reset_on_strand() {
  if (state_ == State::Reset || state_ == State::Closed) return;
  state_ = State::Reset;
  session_->enqueue(encode(kWindowUpdate, kRst, id_, 0), false);
  if (close_timer_) close_timer_->cancel();
  remove();
  notify();
}

// An open the other side never acknowledges means the session is no good.
void StreamImpl::start_open_timer() {
  open_timer_ = std::make_unique<asio::steady_timer>(session_->strand(), session_->config().open_timeout);
  open_timer_->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    auto self = weak.lock();
    if (ec || !self || !self->syn_pending) return;
    self->session_->close_with({ErrorKind::Timeout, "aborted stream open: no acknowledgement in time"});
  });
}

// A half-closed stream whose other side never closes is reset.
void StreamImpl::start_close_timer() {
  close_timer_ = std::make_unique<asio::steady_timer>(session_->strand(), session_->config().close_timeout);
  close_timer_->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    auto self = weak.lock();
    if (ec || !self || self->state_ != State::LocalClose) return;
    self->state_ = State::Closed;
    self->session_->enqueue(encode(kWindowUpdate, kRst, self->id_, 0), false);
    self->remove();
    self->notify();
  });
}

}  // namespace

std::shared_ptr<Session> Session::client(ConnPtr carrier, Config config) {
  auto s = std::make_shared<SessionImpl>(std::move(carrier), config, true);
  s->start();
  return s;
}

std::shared_ptr<Session> Session::server(ConnPtr carrier, Config config) {
  auto s = std::make_shared<SessionImpl>(std::move(carrier), config, false);
  s->start();
  return s;
}

}  // namespace relaylink::proxy::mux

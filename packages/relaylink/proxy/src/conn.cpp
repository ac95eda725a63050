#include "relaylink/proxy/conn.hpp"

#include <arpa/inet.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>

#include "kalvexcore-common/serialized.hpp"
#include "relaylink/proxy/context.hpp"
#include "relaylink/proxy/tcp.hpp"
#include "strand_io.hpp"

namespace relaylink::proxy {

namespace asio = boost::asio;

boost::asio::awaitable<Result<void>> read_full(Conn& conn, std::span<std::byte> buffer) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    auto n = co_await conn.read_some(buffer.subspan(got));
    if (!n) {
      if (n.error().kind == ErrorKind::Eof && got > 0) co_return fail(ErrorKind::Io, "unexpected EOF");
      co_return std::unexpected(n.error());
    }
    got += *n;
  }
  co_return Result<void>{};
}

std::string join_host_port(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

Result<std::pair<std::string, std::string>> split_host_port(std::string_view address) {
  const auto bad = [&](std::string_view why) {
    return fail(ErrorKind::Config, "address " + std::string(address) + ": " + std::string(why));
  };
  if (!address.empty() && address.front() == '[') {
    const auto close = address.find(']');
    if (close == std::string_view::npos) return bad("missing ']'");
    if (close + 1 >= address.size() || address[close + 1] != ':') return bad("missing port");
    return std::pair{std::string(address.substr(1, close - 1)), std::string(address.substr(close + 2))};
  }
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port");
  if (address.substr(0, colon).find(':') != std::string_view::npos) return bad("too many colons");
  return std::pair{std::string(address.substr(0, colon)), std::string(address.substr(colon + 1))};
}

bool is_ip_literal(std::string_view host) {
  boost::system::error_code ec;
  asio::ip::make_address(std::string(host), ec);
  return !ec;
}

// --- Context ---------------------------------------------------------------

struct Context::Registration::State {
  std::mutex mu;
  bool cancelled = false;
  std::uint64_t next = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
};

Context::Context() : state_(std::make_shared<Registration::State>()) {}

void Context::cancel() const {
  std::vector<std::pair<std::uint64_t, std::function<void()>>> run;
  {
    std::lock_guard lock(state_->mu);
    if (state_->cancelled) return;
    state_->cancelled = true;
    run.swap(state_->callbacks);
  }
  for (auto& [id, fn] : run) fn();
}

bool Context::cancelled() const {
  std::lock_guard lock(state_->mu);
  return state_->cancelled;
}

Context::Registration Context::on_cancel(std::function<void()> fn) const {
  Registration reg;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->cancelled) {
      reg.state_ = state_;
      reg.id_ = state_->next++;
      state_->callbacks.emplace_back(reg.id_, std::move(fn));
      return reg;
    }
  }
  fn();
  return reg;
}

Context::Registration::Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {}
Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    this->~Registration();
    state_ = std::move(o.state_);
    id_ = o.id_;
  }
  return *this;
}
Context::Registration::~Registration() {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  std::erase_if(state_->callbacks, [&](const auto& c) { return c.first == id_; });
  state_.reset();
}

// --- plain TCP ---------------------------------------------------------------

namespace {

class TcpConn final : public Conn, public std::enable_shared_from_this<TcpConn> {
 public:
  explicit TcpConn(asio::ip::tcp::socket s) : io_(detail::Strand(s.get_executor()), std::move(s)) {
    boost::system::error_code ec;
    local_ = detail::endpoint_text(io_.socket().local_endpoint(ec));
    remote_ = detail::endpoint_text(io_.socket().remote_endpoint(ec));
    io_.socket().set_option(asio::ip::tcp::no_delay(true), ec);
  }

  asio::awaitable<Result<std::size_t>> read_some(std::span<std::byte> buf) override {
    if (io_.strand().running_in_this_thread()) co_return co_await io_.read_some(buf);
    co_return co_await kalvex::await_on(io_.strand(), io_.read_some(buf));
  }
  asio::awaitable<Result<void>> write(std::span<const std::byte> bytes) override {
    if (io_.strand().running_in_this_thread()) co_return co_await io_.write_all(bytes);
    co_return co_await kalvex::await_on(io_.strand(), io_.write_all(bytes));
  }
  const detail::Strand* strand() const override { return &io_.strand(); }
  void set_read_deadline(Deadline d) override { io_.set_read_deadline(shared_from_this(), d); }
  void set_write_deadline(Deadline d) override { io_.set_write_deadline(shared_from_this(), d); }
  void close() override {
    asio::post(io_.strand(), [self = shared_from_this()] { self->io_.close(); });
  }
  void close_write() override {
    asio::post(io_.strand(), [self = shared_from_this()] {
      if (self->io_.closed()) return;
      boost::system::error_code ignored;
      self->io_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    });
  }
  std::string network() const override { return "tcp"; }
  std::string local_address() const override { return local_; }
  std::string remote_address() const override { return remote_; }
  asio::any_io_executor get_executor() const override { return io_.strand().get_inner_executor(); }

 private:
  detail::SocketIo io_;
  std::string local_, remote_;
};

}  // namespace

ConnPtr tcp_conn(asio::ip::tcp::socket socket) { return std::make_shared<TcpConn>(std::move(socket)); }

namespace {

// What cuts a connect short. Shared with the timer and the token's callback,
// which may outlive the attempt; touched only on the attempt's strand.
struct DialCut {
  asio::cancellation_signal signal;
  bool done = false, timed_out = false, cancelled = false;
};

asio::awaitable<Result<asio::ip::tcp::socket>> connect_on_strand(asio::any_io_executor ex, detail::Strand strand,
                                                                 Context ctx, std::string host, std::string port,
                                                                 std::chrono::milliseconds limit) {
  asio::ip::tcp::resolver resolver(ex);
  asio::ip::tcp::socket socket(ex);
  auto cut = std::make_shared<DialCut>();
  asio::steady_timer timer(strand);
  if (limit.count() > 0) {
    timer.expires_after(limit);
    timer.async_wait([cut](boost::system::error_code ec) {
      if (ec || cut->done) return;
      cut->timed_out = true;
      cut->signal.emit(asio::cancellation_type::terminal);
    });
  }
  auto reg = ctx.on_cancel([strand, cut] {
    asio::post(strand, [cut] {
      if (cut->done) return;
      cut->cancelled = true;
      cut->signal.emit(asio::cancellation_type::terminal);
    });
  });
  auto finish = [&](const boost::system::error_code& ec) -> Result<asio::ip::tcp::socket> {
    cut->done = true;
    timer.cancel();
    if (cut->cancelled) return fail(ErrorKind::Cancelled, "dial tcp " + host + ":" + port + ": operation was canceled");
    if (cut->timed_out) return fail(ErrorKind::Timeout, "dial tcp " + host + ":" + port + ": i/o timeout");
    if (ec) return fail(ErrorKind::Io, "dial tcp " + host + ":" + port + ": " + ec.message());
    return std::move(socket);
  };
  auto [rec, results] = co_await resolver.async_resolve(
      host, port, asio::bind_cancellation_slot(cut->signal.slot(), asio::as_tuple(asio::use_awaitable)));
  if (rec || cut->cancelled || cut->timed_out) co_return finish(rec ? rec : asio::error::operation_aborted);
  boost::system::error_code cec = asio::error::host_not_found;
  for (const auto& entry : results) {
    boost::system::error_code ignored;
    socket.close(ignored);
    auto [ec] = co_await socket.async_connect(
        entry.endpoint(), asio::bind_cancellation_slot(cut->signal.slot(), asio::as_tuple(asio::use_awaitable)));
    cec = ec;
    if (!ec || cut->cancelled || cut->timed_out) break;
  }
  co_return finish(cec);
}

}  // namespace

asio::awaitable<Result<asio::ip::tcp::socket>> connect_tcp(const Context& ctx, std::string address,
                                                           std::chrono::milliseconds limit) {
  auto hp = split_host_port(address);
  if (!hp) co_return std::unexpected(hp.error());
  auto ex = co_await asio::this_coro::executor;
  detail::Strand strand(ex);
  // Resolution, connect, the limit and the cancellation all meet on one strand.
  co_return co_await kalvex::await_on(strand, connect_on_strand(ex, strand, ctx, hp->first, hp->second, limit));
}

}  // namespace relaylink::proxy

#include "kalvexcore-db/database.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace kalvex::db {
namespace detail {

namespace asio = boost::asio;

namespace {
DbError closed_error() { return DbError::query("the database connection pool is closed"); }
DbError timeout_error(std::chrono::milliseconds t) {
  return DbError::query("timed out after " + std::to_string(t.count()) + " ms waiting for a database connection");
}
}  // namespace

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  using Handler = asio::any_completion_handler<void(AcquireResult)>;

  struct Waiter {
    // Set for a coroutine waiting; a blocking caller waits on `result`.
    std::optional<Handler> handler;
    std::optional<asio::steady_timer> timer;
    std::optional<AcquireResult> result;
  };

  struct Idle {
    std::unique_ptr<Connection> conn;
    std::chrono::steady_clock::time_point since;
  };

  Pool(std::filesystem::path path, PoolOptions options) : path_(std::move(path)), options_(options) {}

  ~Pool() {
    std::lock_guard lk(m_);
    reaper_.reset();
  }

  const std::filesystem::path& path() const { return path_; }
  const PoolOptions& options() const { return options_; }

  void start(std::unique_ptr<Connection> first) {
    std::lock_guard lk(m_);
    ++size_;
    idle_.push_back(Idle{std::move(first), std::chrono::steady_clock::now()});
    reaper_.emplace(kalvex::blocking_pool().get_executor());
    arm_reaper_locked();
  }

  // A place without waiting, or nothing when the caller must queue. Callers
  // queue behind earlier waiters even when a place is free, so that waiters
  // are served in arrival order.
  std::optional<AcquireResult> try_reserve_locked() {
    if (closed_) return AcquireResult(std::unexpect, closed_error());
    if (!waiters_.empty()) return std::nullopt;
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back().conn);
      idle_.pop_back();
      ++in_use_;
      return AcquireResult(std::in_place, shared_from_this(), std::move(conn));
    }
    if (size_ < options_.max_connections) {
      ++size_;
      ++in_use_;
      return AcquireResult(std::in_place, shared_from_this(), nullptr);
    }
    return std::nullopt;
  }

  std::optional<AcquireResult> try_reserve() {
    std::lock_guard lk(m_);
    return try_reserve_locked();
  }

  void enqueue_async(Handler handler, const asio::any_io_executor& ex) {
    std::lock_guard lk(m_);
    if (auto r = try_reserve_locked()) {
      complete(std::move(handler), ex, std::move(*r));
      return;
    }
    auto w = std::make_shared<Waiter>();
    w->handler.emplace(std::move(handler));
    w->timer.emplace(ex, options_.acquire_timeout);
    waiters_.push_back(w);
    // Every access to the timer object happens under the pool mutex: this
    // wait, and the cancel when the waiter is served.
    w->timer->async_wait([self = shared_from_this(), w](const boost::system::error_code&) { self->on_timeout(w); });
  }

  AcquireResult acquire_blocking() {
    std::unique_lock lk(m_);
    if (auto r = try_reserve_locked()) return std::move(*r);
    auto w = std::make_shared<Waiter>();
    waiters_.push_back(w);
    const auto deadline = std::chrono::steady_clock::now() + options_.acquire_timeout;
    if (!cv_.wait_until(lk, deadline, [&] { return w->result.has_value(); })) {
      std::erase(waiters_, w);
      return AcquireResult(std::unexpect, timeout_error(options_.acquire_timeout));
    }
    return std::move(*w->result);
  }

  // Takes back a place: a connection (into the idle list or to the first
  // waiter), or a place whose connection was closed or never opened.
  // `handoff` Defer: the caller is a body on a thread of the waiters'
  // executor that ends right after (see complete()).
  void give_back(std::unique_ptr<Connection> conn, Handoff handoff = Handoff::Post) noexcept {
    std::unique_ptr<Connection> to_close;
    {
      std::lock_guard lk(m_);
      --in_use_;
      if (conn && !closed_) {
        if (!waiters_.empty()) {
          auto w = pop_waiter_locked();
          ++in_use_;
          serve_locked(*w, AcquireResult(std::in_place, shared_from_this(), std::move(conn)), handoff);
        } else {
          idle_.push_back(Idle{std::move(conn), std::chrono::steady_clock::now()});
        }
      } else {
        to_close = std::move(conn);
        --size_;
        if (!closed_ && !waiters_.empty()) {
          auto w = pop_waiter_locked();
          ++size_;
          ++in_use_;
          serve_locked(*w, AcquireResult(std::in_place, shared_from_this(), nullptr));
        }
      }
      cv_.notify_all();
    }
    to_close.reset();
  }

  void close() {
    std::vector<Idle> to_close;
    {
      std::unique_lock lk(m_);
      if (!closed_) {
        closed_ = true;
        while (!waiters_.empty()) {
          auto w = pop_waiter_locked();
          serve_locked(*w, AcquireResult(std::unexpect, closed_error()));
        }
        if (reaper_) reaper_->cancel();
      }
      cv_.wait(lk, [&] { return in_use_ == 0; });
      to_close.assign(std::make_move_iterator(idle_.begin()), std::make_move_iterator(idle_.end()));
      size_ -= idle_.size();
      idle_.clear();
    }
    to_close.clear();
  }

  bool closed() const {
    std::lock_guard lk(m_);
    return closed_;
  }

  Database::Stats stats() const {
    std::lock_guard lk(m_);
    return Database::Stats{size_, idle_.size(), in_use_, waiters_.size()};
  }

 private:
  std::shared_ptr<Waiter> pop_waiter_locked() {
    auto w = std::move(waiters_.front());
    waiters_.pop_front();
    return w;
  }

  // Resumes the waiting coroutine on its own executor, never inline.
  // Deferred instead of posted when a body that is about to end on the
  // blocking pool hands its connection over: the waiter then runs on that
  // same thread once the body's handler returns, instead of waking another
  // thread while the connection sits idle. Only such a caller may defer:
  // deferred work waits for the current handler to return, which a blocking
  // function that goes on working would hold up.
  static void complete(Handler handler, const asio::any_io_executor& ex, AcquireResult r,
                       Handoff handoff = Handoff::Post) {
    auto resume = [h = std::move(handler), r = std::move(r)]() mutable { std::move(h)(std::move(r)); };
    if (handoff == Handoff::Defer) {
      asio::defer(ex, std::move(resume));
    } else {
      asio::post(ex, std::move(resume));
    }
  }

  void serve_locked(Waiter& w, AcquireResult r, Handoff handoff = Handoff::Post) {
    if (w.handler) {
      Handler h = std::move(*w.handler);
      w.handler.reset();
      w.timer->cancel();
      complete(std::move(h), w.timer->get_executor(), std::move(r), handoff);
    } else {
      w.result.emplace(std::move(r));
      cv_.notify_all();
    }
  }

  void on_timeout(const std::shared_ptr<Waiter>& w) {
    std::optional<Handler> h;
    asio::any_io_executor ex;
    {
      std::lock_guard lk(m_);
      if (!w->handler) return;  // served before the timer fired
      std::erase(waiters_, w);
      h = std::move(w->handler);
      w->handler.reset();
      ex = w->timer->get_executor();
    }
    complete(std::move(*h), ex, AcquireResult(std::unexpect, timeout_error(options_.acquire_timeout)));
  }

  std::chrono::steady_clock::duration reaper_period() const {
    const auto shortest = std::min<std::chrono::steady_clock::duration>(options_.idle_timeout, options_.max_lifetime);
    return std::max<std::chrono::steady_clock::duration>(shortest / 10, std::chrono::seconds(1));
  }

  void arm_reaper_locked() {
    reaper_->expires_after(reaper_period());
    reaper_->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->reap();
    });
  }

  // Closes idle connections that waited too long or lived too long.
  void reap() {
    std::vector<std::unique_ptr<Connection>> dead;
    {
      std::lock_guard lk(m_);
      if (closed_ || !reaper_) return;
      const auto now = std::chrono::steady_clock::now();
      for (auto it = idle_.begin(); it != idle_.end();) {
        if (now - it->since >= options_.idle_timeout || now - it->conn->opened_at() >= options_.max_lifetime) {
          dead.push_back(std::move(it->conn));
          it = idle_.erase(it);
          --size_;
        } else {
          ++it;
        }
      }
      arm_reaper_locked();
    }
    dead.clear();
  }

  const std::filesystem::path path_;
  const PoolOptions options_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<Idle> idle_;  // back: most recently returned
  std::deque<std::shared_ptr<Waiter>> waiters_;
  std::size_t size_ = 0;
  std::size_t in_use_ = 0;
  bool closed_ = false;
  std::optional<asio::steady_timer> reaper_;
};

Lease::~Lease() {
  if (pool) pool->give_back(std::move(conn));
}

asio::awaitable<AcquireResult> acquire_lease(std::shared_ptr<Pool> pool) {
  if (auto r = pool->try_reserve()) co_return std::move(*r);
  auto ex = co_await asio::this_coro::executor;
  // Named, not a temporary inside co_await: g++ 12 destroys owning
  // captures of such temporaries twice (see blocking.hpp).
  auto initiation = [pool, ex](auto handler) { pool->enqueue_async(Pool::Handler(std::move(handler)), ex); };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(AcquireResult)>(std::move(initiation),
                                                                                               asio::use_awaitable);
}

std::expected<PooledConnection, DbError> materialize(Lease lease) {
  auto pool = std::move(lease.pool);
  auto conn = std::move(lease.conn);
  if (conn && std::chrono::steady_clock::now() - conn->opened_at() >= pool->options().max_lifetime) conn.reset();
  if (conn && !conn->rollback_if_needed()) conn.reset();
  if (!conn) {
    auto opened = Connection::open(pool->path(), pool->options().connection);
    if (!opened) {
      pool->give_back(nullptr);
      return std::unexpected(std::move(opened.error()));
    }
    conn = std::move(*opened);
  }
  return PooledConnection(std::move(pool), std::move(conn));
}

}  // namespace detail

void PooledConnection::release() noexcept { release_with(detail::Handoff::Post); }

void PooledConnection::hand_over() noexcept { release_with(detail::Handoff::Defer); }

void PooledConnection::release_with(detail::Handoff handoff) noexcept {
  if (!pool_) return;
  if (conn_ && !conn_->rollback_if_needed()) conn_.reset();
  auto pool = std::move(pool_);
  pool->give_back(std::move(conn_), handoff);
}

void PooledConnection::discard() noexcept {
  if (!pool_) return;
  conn_.reset();
  auto pool = std::move(pool_);
  pool->give_back(nullptr);
}

std::expected<Database, DbError> Database::open(const std::filesystem::path& path, PoolOptions options) {
  auto first = Connection::open(path, options.connection);
  if (!first) return std::unexpected(std::move(first.error()));
  auto pool = std::make_shared<detail::Pool>(path, options);
  pool->start(std::move(*first));
  return Database(std::move(pool));
}

boost::asio::awaitable<void> Database::close() const {
  auto close_pool = [pool = pool_] { pool->close(); };
  co_await kalvex::blocking(std::move(close_pool));
}

std::expected<PooledConnection, DbError> Database::acquire_blocking() const {
  auto lease = pool_->acquire_blocking();
  if (!lease) return std::unexpected(std::move(lease.error()));
  return detail::materialize(std::move(*lease));
}

void Database::close_blocking() const { pool_->close(); }
bool Database::is_closed() const { return pool_->closed(); }
Database::Stats Database::stats() const { return pool_->stats(); }
const std::filesystem::path& Database::path() const { return pool_->path(); }

}  // namespace kalvex::db

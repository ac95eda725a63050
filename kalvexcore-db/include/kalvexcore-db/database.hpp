#pragma once
// The shared database handle: a pool of SQLite connections on one file.
//
// Coroutines run database work with
//
//   auto rows = co_await db.run([&](Connection& c) -> std::expected<std::vector<User>, DbError> {
//     return c.fetch_all<User>("SELECT * FROM users ORDER BY username");
//   });
//
// The body runs on the blocking pool (kalvex::blocking) with a connection of
// its own; the coroutine resumes on its own executor with the result. While
// all connections are in use, callers queue in arrival order without holding
// a thread, and give up after the acquire timeout. `transaction` and
// `transaction_immediate` wrap the body in BEGIN / BEGIN IMMEDIATE and commit
// on a value, roll back on an error. A connection is always rolled back
// before it goes back to the pool, so a body that leaves a transaction open
// cannot leak it to the next caller.
//
// Code that already runs on a blocking thread (start-up, command-line tools,
// tests) uses the *_blocking variants.
//
// A body that captures by value something that owns memory (a string, a
// shared_ptr) must be bound to a local before the co_await: g++ 12
// destroys such captures twice when the lambda is written inside the
// co_await expression (see blocking.hpp). Capturing by reference is fine,
// since the awaiting coroutine's frame outlives the call.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-db/connection.hpp"
#include "kalvexcore-db/error.hpp"

namespace kalvex::db {

struct PoolOptions {
  std::size_t max_connections = 5;
  std::chrono::milliseconds acquire_timeout{30000};
  std::chrono::seconds max_lifetime{1800};
  std::chrono::seconds idle_timeout{600};
  // Applied to every connection the pool opens: WAL, foreign keys, a 5 s
  // busy timeout and a cache of 100 prepared statements by default.
  ConnectionOptions connection{};
};

namespace detail {
class Pool;
// How a connection given back reaches a waiter: posted, or deferred (see
// PooledConnection::hand_over).
enum class Handoff { Post, Defer };

// A reserved place in the pool: an idle connection, or the right to open a
// new one. Dropping it unused gives the place back.
struct Lease {
  std::shared_ptr<Pool> pool;
  std::unique_ptr<Connection> conn;

  Lease() = default;
  Lease(std::shared_ptr<Pool> p, std::unique_ptr<Connection> c) : pool(std::move(p)), conn(std::move(c)) {}
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  ~Lease();
};
}  // namespace detail

// A connection checked out of the pool. Destroying it (or release()) rolls
// back an open transaction and returns the connection; a connection that
// cannot be rolled back is closed instead.
class PooledConnection {
 public:
  PooledConnection(std::shared_ptr<detail::Pool> pool, std::unique_ptr<Connection> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) = delete;
  ~PooledConnection() { release(); }

  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_.get(); }
  void release() noexcept;
  // release() by a body on the blocking pool that ends right after: the next
  // waiter then gets the connection on this thread (see Database::run).
  void hand_over() noexcept;
  // Closes the connection instead of returning it, for a connection whose
  // settings can no longer be trusted; the pool opens a new one on demand.
  void discard() noexcept;

 private:
  void release_with(detail::Handoff handoff) noexcept;
  std::shared_ptr<detail::Pool> pool_;
  std::unique_ptr<Connection> conn_;
};

namespace detail {
using AcquireResult = std::expected<Lease, DbError>;
boost::asio::awaitable<AcquireResult> acquire_lease(std::shared_ptr<Pool> pool);
// Blocking: opens the connection of a fresh place, retires an expired one
// and checks the connection before handing it out.
std::expected<PooledConnection, DbError> materialize(Lease lease);
}  // namespace detail

class Database {
 public:
  struct Stats {
    std::size_t size = 0;     // connections open or being opened
    std::size_t idle = 0;     // open and waiting in the pool
    std::size_t in_use = 0;   // handed out
    std::size_t waiting = 0;  // callers queued for a connection
  };

  // An empty handle, only to be assigned to; every use needs an opened one.
  Database() = default;

  // Blocking. Creates the pool and opens its first connection, so a file
  // that cannot be opened fails here.
  static std::expected<Database, DbError> open(const std::filesystem::path& path, PoolOptions options = {});

  // Runs f(Connection&) -> std::expected<T, DbError> on the blocking pool.
  template <class F>
  auto run(F f) const -> boost::asio::awaitable<std::invoke_result_t<F&, Connection&>>;
  template <class F>
  auto transaction(F f) const -> boost::asio::awaitable<std::invoke_result_t<F&, Connection&>> {
    return run([fn = std::move(f)](Connection& c) mutable { return c.transaction(TransactionKind::Deferred, fn); });
  }
  template <class F>
  auto transaction_immediate(F f) const -> boost::asio::awaitable<std::invoke_result_t<F&, Connection&>> {
    return run([fn = std::move(f)](Connection& c) mutable { return c.transaction(TransactionKind::Immediate, fn); });
  }
  // Closes the pool: every later acquire fails at once, queued callers fail,
  // and the call returns when every connection in use has come back and all
  // connections are closed. Copies of the handle see the closed pool.
  boost::asio::awaitable<void> close() const;

  std::expected<PooledConnection, DbError> acquire_blocking() const;
  template <class F>
  auto run_blocking(F&& f) const -> std::invoke_result_t<F&, Connection&>;
  void close_blocking() const;

  bool is_closed() const;
  Stats stats() const;
  const std::filesystem::path& path() const;

 private:
  explicit Database(std::shared_ptr<detail::Pool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<detail::Pool> pool_;
};

namespace detail {
// What the caller of Database::run and its body on the blocking pool share:
// whether the caller was cancelled, and whether the body was skipped for it.
struct RunCancellation {
  std::atomic<bool> cancelled{false};
  bool skipped = false;  // written on the pool before the caller resumes
};

// The body's side of Database::run, on the blocking pool: the connection is
// awaited there, so a connection handed over by a body that just ended goes
// straight to the next body on the pool, not through the caller's executor
// first; and it is taken, used and given back on the blocking thread
// (opening, rolling back and closing are blocking calls too).
template <class R>
auto run_on_pool(std::shared_ptr<Pool> pool, std::move_only_function<R(Connection&)> f,
                 std::shared_ptr<RunCancellation> cancel) -> boost::asio::awaitable<R> {
  auto lease = co_await acquire_lease(std::move(pool));
  if (!lease) co_return R(std::unexpect, std::move(lease.error()));
  if (cancel && cancel->cancelled.load()) {
    // Cancelled while it waited: the body does not start (the lease goes back).
    cancel->skipped = true;
    co_return R(std::unexpect, DbError::query("cancelled while waiting for a connection"));
  }
  auto conn = materialize(std::move(*lease));
  if (!conn) co_return R(std::unexpect, std::move(conn.error()));
  R result = f(**conn);
  conn->hand_over();
  co_return result;
}

// The coroutine behind Database::run, one per result type rather than one per
// body (every repository method has a body of its own; a coroutine and its
// Asio machinery per body were a large share of the build time).
//
// A started body is not interrupted (see blocking.hpp): the caller's
// cancellation is not handed to the pool. A caller cancelled while its body
// still waits for a connection gets operation_aborted, and its body never
// runs, as when it waited on its own executor.
template <class R>
auto run_body(std::shared_ptr<Pool> pool, std::move_only_function<R(Connection&)> f) -> boost::asio::awaitable<R> {
  namespace asio = boost::asio;
  std::shared_ptr<RunCancellation> cancel;
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot slot = state.slot();
  if (slot.is_connected() && (co_await asio::this_coro::throw_if_cancelled())) {
    cancel = std::make_shared<RunCancellation>();
    slot.assign([cancel](asio::cancellation_type_t) { cancel->cancelled.store(true); });
  }
  struct Release {
    asio::cancellation_slot slot;
    bool assigned;
    ~Release() {
      if (assigned) slot.clear();
    }
  } release{slot, cancel != nullptr};
  R result = co_await asio::co_spawn(kalvex::blocking_pool(), run_on_pool<R>(std::move(pool), std::move(f), cancel),
                                     asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  if (cancel && cancel->skipped) {
    throw boost::system::system_error(asio::error::operation_aborted, "co_await");
  }
  co_return result;
}
}  // namespace detail

template <class F>
auto Database::run(F f) const -> boost::asio::awaitable<std::invoke_result_t<F&, Connection&>> {
  using R = std::invoke_result_t<F&, Connection&>;
  static_assert(std::is_same_v<typename R::error_type, DbError>, "a database body returns std::expected<T, DbError>");
  return detail::run_body<R>(pool_, std::move_only_function<R(Connection&)>(std::move(f)));
}

template <class F>
auto Database::run_blocking(F&& f) const -> std::invoke_result_t<F&, Connection&> {
  using R = std::invoke_result_t<F&, Connection&>;
  auto conn = acquire_blocking();
  if (!conn) return R(std::unexpect, std::move(conn.error()));
  return f(**conn);
}

}  // namespace kalvex::db

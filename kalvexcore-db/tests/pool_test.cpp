// The pool handle: async bodies on the blocking pool, connection settings,
// fair queueing without holding threads, timeouts, transactions, rollback
// before reuse, retirement and close.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <condition_variable>
#include <future>
#include <thread>

#include "db_test_support.hpp"
#include "kalvexcore-common/blocking.hpp"

namespace kalvex::db {
namespace {

using namespace kalvex::db::testing;
namespace asio = boost::asio;

// An io_context served by one background thread; the test thread waits for
// its coroutines within the test limit.
class IoThread {
 public:
  asio::io_context& ioc() { return ioc_; }
  std::thread::id id() const { return thread_.id(); }
  template <class T>
  kalvex::testkit::RemoteCoroutine<T> start(asio::awaitable<T> aw) {
    return kalvex::testkit::RemoteCoroutine<T>(ioc_.get_executor(), std::move(aw));
  }

 private:
  asio::io_context ioc_;
  kalvex::testkit::ContextThreads thread_{ioc_, 1};
};

template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class PoolTest : public ::testing::Test {
 protected:
  Database open(PoolOptions o = {}) {
    auto db = Database::open(dir_ / "pool.db", o);
    if (!db) throw std::runtime_error(db.error().message());
    auto made = db->run_blocking([](Connection& c) { return c.execute_batch("CREATE TABLE IF NOT EXISTS t (x INTEGER)"); });
    if (!made) throw std::runtime_error(made.error().message());
    return std::move(*db);
  }
  // A pool of one connection, which the test holds.
  std::pair<Database, PooledConnection> open_one_held(PoolOptions o = {}) {
    o.max_connections = 1;
    Database db = open(o);
    auto held = db.acquire_blocking();
    if (!held) throw std::runtime_error(held.error().message());
    return {std::move(db), std::move(*held)};
  }
  TempDir dir_;
};

TEST_F(PoolTest, BodiesRunOffTheCallingThreadAndReturnTheirResult) {
  Database db = open();
  IoThread io;
  using Outcome = std::pair<std::thread::id, std::expected<std::int64_t, DbError>>;
  auto work = [&]() -> asio::awaitable<Outcome> {
    std::thread::id body_thread;
    auto r = co_await db.run([&](Connection& c) -> std::expected<std::int64_t, DbError> {
      body_thread = std::this_thread::get_id();
      auto v = c.query_i64("SELECT 6 * 7");
      if (!v) return std::unexpected(v.error());
      return v->value_or(0);
    });
    EXPECT_EQ(std::this_thread::get_id(), io.id());  // resumed on its own executor
    co_return Outcome{body_thread, std::move(r)};
  };
  auto [body_thread, result] = io.start(work()).get();
  EXPECT_NE(body_thread, io.id());
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 42);
  db.close_blocking();
}

// Bodies may own what they capture; each capture is destroyed exactly once
// (g++ 12 double-destroys owning captures of lambda temporaries written
// inside co_await, which is why bodies are bound to locals first).
// The pool thread drops its copy of the body after it has handed the result
// back, so the count settles a moment after the await completes.
bool settles_to_one(const std::shared_ptr<int>& p) {
  for (int i = 0; i < 500 && p.use_count() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return p.use_count() == 1;
}

TEST_F(PoolTest, ABodyThatOwnsItsCapturesReleasesThemExactlyOnce) {
  Database db = open();
  auto shared = std::make_shared<int>(7);
  auto body = [keep = shared, text = std::string(200, 'x')](Connection&) -> std::expected<std::size_t, DbError> {
    return text.size() + static_cast<std::size_t>(*keep);
  };
  auto r = run_coroutine([&]() -> asio::awaitable<std::expected<std::size_t, DbError>> {
    co_return co_await db.run(std::move(body));
  }());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 207u);
  EXPECT_TRUE(settles_to_one(shared));
  auto blocking_body = [keep = shared, text = std::string(200, 'y')] { return text.size() + *keep; };
  auto b = run_coroutine([&]() -> asio::awaitable<std::size_t> { co_return co_await kalvex::blocking(std::move(blocking_body)); }());
  EXPECT_EQ(b, 207u);
  EXPECT_TRUE(settles_to_one(shared));
  db.close_blocking();
}

TEST_F(PoolTest, EveryPooledConnectionHasTheSettings) {
  PoolOptions o;
  o.acquire_timeout = std::chrono::milliseconds(100);
  Database db = open(o);
  std::vector<PooledConnection> held;
  for (int i = 0; i < 5; ++i) {
    auto c = db.acquire_blocking();
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(scalar(**c, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(scalar(**c, "PRAGMA busy_timeout"), 5000);
    EXPECT_EQ(column_texts(**c, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    EXPECT_EQ(column_texts(**c, "SELECT typeof(unixepoch('now', 'subsec'))"), std::vector<std::string>{"real"});
    held.push_back(std::move(*c));
  }
  EXPECT_EQ(db.stats().size, 5u);
  auto sixth = db.acquire_blocking();
  ASSERT_FALSE(sixth);
  EXPECT_NE(sixth.error().message().find("timed out"), std::string::npos) << sixth.error();
  EXPECT_EQ(db.stats().waiting, 0u);
  held.clear();
  EXPECT_EQ(db.stats().idle, 5u);
  db.close_blocking();
}

// Callers wait in arrival order, and waiting holds no thread: the blocking
// pool keeps serving other work while more callers wait than it has threads.
TEST_F(PoolTest, WaitersAreServedInArrivalOrderWithoutHoldingThreads) {
  PoolOptions o;
  o.max_connections = 1;
  Database db = open(o);
  auto held = db.acquire_blocking();
  ASSERT_TRUE(held);

  const int waiters = static_cast<int>(std::max(4u, std::thread::hardware_concurrency())) + 4;
  IoThread io;
  std::mutex m;
  std::vector<int> order;
  std::atomic<int> finished{0};
  for (int i = 0; i < waiters; ++i) {
    asio::co_spawn(
        io.ioc(),
        [&, i]() -> asio::awaitable<void> {
          auto r = co_await db.run([&, i](Connection& c) -> std::expected<void, DbError> {
            std::lock_guard lk(m);
            order.push_back(i);
            return {};
          });
          EXPECT_TRUE(r);
          ++finished;
        },
        asio::detached);
    // Arrival order is the order in which the io thread starts them.
    ASSERT_TRUE(eventually([&] { return db.stats().waiting == static_cast<std::size_t>(i + 1); }));
  }
  auto other = std::async(std::launch::async, [] { return run_coroutine(kalvex::blocking([] { return 5; })); });
  EXPECT_EQ(other.get(), 5);
  EXPECT_EQ(finished, 0);

  held->release();
  ASSERT_TRUE(eventually([&] { return finished == waiters; }));
  std::vector<int> expected(waiters);
  for (int i = 0; i < waiters; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  db.close_blocking();
}

// A waiter cancelled before a connection reaches it ends with
// operation_aborted and its body never runs; the connection it would have got
// goes on to the next waiter, and a body already running is not interrupted.
TEST_F(PoolTest, ACallerCancelledWhileWaitingNeverRunsItsBody) {
  auto opened = open_one_held();
  Database& db = opened.first;
  PooledConnection& held = opened.second;
  IoThread io;
  std::atomic<int> ran{0};
  std::atomic<int> aborted{0};
  std::atomic<int> served{0};
  asio::cancellation_signal cancel;
  const auto waiter = [&](bool counts_served) -> asio::awaitable<void> {
    auto r = co_await db.run([&](Connection&) -> std::expected<int, DbError> {
      ++ran;
      return 7;
    });
    if (counts_served && r && *r == 7) ++served;
  };
  asio::co_spawn(io.ioc(), waiter(false), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                   try {
                     if (e) std::rethrow_exception(e);
                   } catch (const boost::system::system_error& err) {
                     if (err.code() == asio::error::operation_aborted) ++aborted;
                   }
                 }));
  ASSERT_TRUE(eventually([&] { return db.stats().waiting == 1; }));
  asio::co_spawn(io.ioc(), waiter(true), asio::detached);
  ASSERT_TRUE(eventually([&] { return db.stats().waiting == 2; }));
  std::atomic<bool> emitted{false};
  asio::post(io.ioc(), [&] {
    cancel.emit(asio::cancellation_type::terminal);
    emitted = true;
  });
  ASSERT_TRUE(eventually([&] { return emitted.load(); }));

  held.release();
  ASSERT_TRUE(eventually([&] { return aborted == 1 && served == 1; }));
  EXPECT_EQ(ran, 1);  // only the second waiter's body
  EXPECT_TRUE(eventually([&] { return db.stats().in_use == 0; }));

  // Cancelled once its body runs: the body finishes and its work stays done.
  std::promise<void> entered;
  std::promise<void> go_on;
  std::atomic<int> finished{0};
  asio::cancellation_signal late;
  asio::co_spawn(
      io.ioc(),
      [&]() -> asio::awaitable<void> {
        auto r = co_await db.run([&](Connection& c) -> std::expected<void, DbError> {
          entered.set_value();
          go_on.get_future().wait();
          return c.execute_batch("INSERT INTO t VALUES (1)");
        });
        if (r) ++finished;
      },
      asio::bind_cancellation_slot(late.slot(), [](std::exception_ptr) {}));
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::atomic<bool> late_emitted{false};
  asio::post(io.ioc(), [&] {
    late.emit(asio::cancellation_type::terminal);
    late_emitted = true;
  });
  ASSERT_TRUE(eventually([&] { return late_emitted.load(); }));
  go_on.set_value();
  ASSERT_TRUE(eventually([&] { return finished == 1; }));
  auto rows = db.run_blocking([](Connection& c) { return c.query_i64("SELECT COUNT(*) FROM t"); });
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->value_or(0), 1);
  db.close_blocking();
}

TEST_F(PoolTest, AWaiterGivesUpAfterTheAcquireTimeout) {
  PoolOptions o;
  o.max_connections = 1;
  o.acquire_timeout = std::chrono::milliseconds(50);
  Database db = open(o);
  auto held = db.acquire_blocking();
  auto r = run_coroutine(db.run([](Connection&) -> std::expected<int, DbError> { return 1; }));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DbError::Kind::Query);
  EXPECT_NE(r.error().message().find("timed out"), std::string::npos) << r.error();
  EXPECT_EQ(db.stats().waiting, 0u);
  held->release();
  auto again = run_coroutine(db.run([](Connection&) -> std::expected<int, DbError> { return 2; }));
  ASSERT_TRUE(again);
  db.close_blocking();
}

TEST_F(PoolTest, AnOpenTransactionIsRolledBackBeforeTheConnectionIsReused) {
  PoolOptions o;
  o.max_connections = 1;
  Database db = open(o);
  auto left_open = run_coroutine(db.run([](Connection& c) -> std::expected<void, DbError> {
    if (auto r = c.execute("BEGIN"); !r) return std::unexpected(r.error());
    if (auto r = c.execute("INSERT INTO t VALUES (1)"); !r) return std::unexpected(r.error());
    return {};
  }));
  ASSERT_TRUE(left_open);
  auto next = db.acquire_blocking();
  ASSERT_TRUE(next);
  EXPECT_FALSE((*next)->in_transaction());
  EXPECT_EQ(scalar(**next, "SELECT COUNT(*) FROM t"), 0);
  next->release();
  db.close_blocking();
}

TEST_F(PoolTest, ADiscardedConnectionIsClosedAndReplaced) {
  PoolOptions o;
  o.max_connections = 1;
  Database db = open(o);
  auto c = db.acquire_blocking();
  ASSERT_TRUE(c);
  exec(**c, "PRAGMA foreign_keys = OFF");
  const auto opened = (*c)->opened_at();
  c->discard();
  EXPECT_EQ(db.stats().size, 0u);
  auto next = db.acquire_blocking();
  ASSERT_TRUE(next);
  EXPECT_NE((*next)->opened_at(), opened);
  EXPECT_EQ(scalar(**next, "PRAGMA foreign_keys"), 1);
  next->release();
  db.close_blocking();
}

TEST_F(PoolTest, TransactionsCommitOrRollBackAndImmediateTakesTheWriteLockAtOnce) {
  Database db = open();
  auto other = raw_connection(dir_ / "pool.db");
  sqlite3_busy_timeout(other->raw(), 0);
  auto other_can_write = [&] {
    const bool ok = other->execute_batch("BEGIN IMMEDIATE").has_value();
    if (ok) exec(*other, "ROLLBACK");
    return ok;
  };

  auto committed = run_coroutine(db.transaction([&](Connection& c) -> std::expected<int, DbError> {
    EXPECT_TRUE(c.in_transaction());
    EXPECT_TRUE(other_can_write());  // deferred: no lock before the first write
    if (auto r = c.execute("INSERT INTO t VALUES (1)"); !r) return std::unexpected(r.error());
    return 1;
  }));
  ASSERT_TRUE(committed);
  auto rolled_back = run_coroutine(db.transaction_immediate([&](Connection& c) -> std::expected<int, DbError> {
    EXPECT_FALSE(other_can_write());  // immediate: the write lock is held from BEGIN
    if (auto r = c.execute("INSERT INTO t VALUES (2)"); !r) return std::unexpected(r.error());
    return std::unexpected(DbError::conflict("no"));
  }));
  ASSERT_FALSE(rolled_back);
  EXPECT_EQ(rolled_back.error().message(), "Duplicate record: no");
  EXPECT_EQ(column_texts(*other, "SELECT x FROM t"), std::vector<std::string>{"1"});
  db.close_blocking();
}

TEST_F(PoolTest, ConnectionsAreRetiredAfterTheirLifetimeAndIdleTime) {
  PoolOptions o;
  o.max_lifetime = std::chrono::seconds(0);
  Database db = open(o);
  auto first = db.acquire_blocking();
  const auto opened = (*first)->opened_at();
  first->release();
  auto second = db.acquire_blocking();
  EXPECT_NE((*second)->opened_at(), opened);  // a fresh connection, the old one closed
  second->release();
  db.close_blocking();

  PoolOptions idle;
  idle.idle_timeout = std::chrono::seconds(1);
  Database db2 = open(idle);
  EXPECT_EQ(db2.stats().idle, 1u);
  EXPECT_TRUE(eventually([&] { return db2.stats().size == 0; }));
  auto third = db2.acquire_blocking();  // the pool opens a new one on demand
  ASSERT_TRUE(third);
  third->release();
  db2.close_blocking();
}

TEST_F(PoolTest, CloseWaitsForConnectionsInUseAndThenRefusesEveryAcquire) {
  auto opened = open_one_held();
  Database& db = opened.first;
  PooledConnection& held = opened.second;

  // A caller queued before the close fails as soon as the pool closes.
  IoThread io;
  auto queue = [&]() -> asio::awaitable<std::expected<int, DbError>> {
    co_return co_await db.run([](Connection&) -> std::expected<int, DbError> { return 1; });
  };
  auto queued = io.start(queue());
  ASSERT_TRUE(eventually([&] { return db.stats().waiting == 1; }));

  std::atomic<bool> closed{false};
  std::thread closer([&] {
    Database copy = db;  // copies share the pool
    copy.close_blocking();
    closed = true;
  });
  auto queued_result = queued.get();
  ASSERT_FALSE(queued_result);
  EXPECT_NE(queued_result.error().message().find("closed"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return db.is_closed(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(closed);  // still waiting for the connection in use
  EXPECT_EQ(scalar(*held, "SELECT COUNT(*) FROM t"), 0);
  held.release();
  closer.join();
  EXPECT_TRUE(closed);
  EXPECT_EQ(db.stats().size, 0u);

  auto later = db.acquire_blocking();
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), "Database query failed: the database connection pool is closed");
  auto later_async = run_coroutine(db.run([](Connection&) -> std::expected<int, DbError> { return 1; }));
  ASSERT_FALSE(later_async);
  EXPECT_EQ(later_async.error().message(), "Database query failed: the database connection pool is closed");
  run_coroutine(db.close());  // closing again is harmless
}

TEST_F(PoolTest, AsyncStartUpOpensAMigratedDatabase) {
  auto db = run_coroutine(init_database_staged_with_options(dir_ / "async" / "kalvex-backend.db", false));
  ASSERT_TRUE(db) << db.error();
  auto n = run_coroutine(db->run([](Connection& c) { return c.query_i64("SELECT COUNT(*) FROM _tarvo_migrations"); }));
  ASSERT_TRUE(n);
  EXPECT_EQ(**n, static_cast<std::int64_t>(embedded_migrations().size()));
  run_coroutine(db->close());
  EXPECT_TRUE(db->is_closed());
}

}  // namespace
}  // namespace kalvex::db

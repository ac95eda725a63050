// The ACP agent's background parts without an agent: the permission router,
// the session persistence (real SQLite file, a clock driven by hand) and the
// reader-writer lock they rely on.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

#include "kalvexcore-ai-agent/manager/acp/permission_router.hpp"
#include "kalvexcore-ai-agent/manager/acp/session_sync.hpp"
#include "kalvexcore-db/repos/sqlite_acp_sessions.hpp"
#include "kalvexcore-db/startup.hpp"
#include "kalvexcore-runtime/async_rwlock.hpp"
#include "support/harness.hpp"

namespace {

using namespace kalvexcore_ai_agent;
using namespace kalvexcore_ai_agent::acp_agent;
using namespace agent_test;
namespace asio = boost::asio;
using kalvex::json;
using protocol::PermissionDecision;
using std::chrono::milliseconds;
using K = protocol::AgentStreamEventKind;

// Polls `done` while yielding to the other tasks; fails after `limit`.
asio::awaitable<bool> until(std::function<bool()> done, milliseconds limit = milliseconds(10000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await sleep_for(milliseconds(2));
  }
  co_return true;
}

// ---- permission router ----

struct RouterFixture {
  AgentRuntime runtime{"conv-1", "/w", kAcpEventCapacity};
  InternalReceiverCount internal = std::make_shared<std::atomic<std::size_t>>(0);
  std::optional<protocol::PermissionSender> tx;
  std::shared_ptr<PermissionRouter> router;

  RouterFixture() {
    auto [t, r] = kalvex::Mpsc<protocol::PermissionRequest>::make(protocol::kPermissionQueueCapacity);
    tx.emplace(std::move(t));
    router = std::make_shared<PermissionRouter>(std::move(r), internal);
  }

  // Queues a request; the receiver gets the router's decision.
  kalvex::OneShotReceiver<PermissionDecision> request(const std::string& call_id, std::vector<acp::PermissionOptionKind> kinds,
                                                      std::optional<json> raw_input = std::nullopt,
                                                      std::optional<std::string> title = std::nullopt) {
    acp::RequestPermissionRequest r;
    r.session_id = "s1";
    r.tool_call.tool_call_id = call_id;
    r.tool_call.raw_input = std::move(raw_input);
    if (title) r.tool_call.title = *title;
    int i = 0;
    for (auto k : kinds) r.options.push_back(acp::PermissionOption{"opt-" + std::to_string(i++), "n", k, {}});
    auto [reply_tx, reply_rx] = kalvex::OneShot<PermissionDecision>::make();
    protocol::PermissionRequest req{std::move(r), std::move(reply_tx)};
    EXPECT_TRUE(tx->try_send(std::move(req)));
    return std::move(reply_rx);
  }
};

asio::awaitable<std::optional<PermissionDecision>> decision(kalvex::OneShotReceiver<PermissionDecision>& rx) {
  auto r = co_await rx.async_recv();
  if (!r) co_return std::nullopt;
  co_return *r;
}

TEST(PermissionRouterTest, TeamToolRequestsAreApprovedAtOnce) {
  using PK = acp::PermissionOptionKind;
  const json team = {{"server_name", "kalvexcore-team"}};
  struct Case {
    std::vector<PK> kinds;
    std::optional<json> raw;
    std::optional<std::string> title;
    std::optional<std::string> chosen;  // none: left to the user
  } cases[] = {
      {{PK::RejectOnce, PK::AllowOnce, PK::AllowAlways}, team, std::nullopt, "opt-2"},
      {{PK::AllowOnce, PK::RejectOnce}, team, std::nullopt, "opt-0"},
      {{PK::RejectOnce, PK::RejectAlways}, team, std::nullopt, std::nullopt},
      {{PK::AllowOnce}, std::nullopt, "mcp__kalvexcore-team__send", "opt-0"},
      {{PK::AllowOnce}, std::nullopt, "mcp__kalvexcore-team__", std::nullopt},
      {{PK::AllowOnce}, std::nullopt, "mcp____send", std::nullopt},
      {{PK::AllowOnce}, json{{"server_name", "kalvexcore-team-2"}}, std::nullopt, std::nullopt},
      {{PK::AllowOnce}, json{{"server_name", "Kalvexcore-Team"}}, std::nullopt, std::nullopt},
      {{PK::AllowOnce}, json{{"server_name", ""}}, "mcp__kalvexcore-team__x", "opt-0"},
  };
  run([&]() -> asio::awaitable<void> {
    int n = 0;
    for (const auto& c : cases) {
      RouterFixture f;
      auto turn = f.runtime.subscribe();  // someone listens
      asio::co_spawn(co_await asio::this_coro::executor, PermissionRouter::start(f.router, f.runtime), asio::detached);
      auto rx = f.request("call-" + std::to_string(n++), c.kinds, c.raw, c.title);
      if (c.chosen) {
        auto d = co_await decision(rx);
        EXPECT_EQ(d, PermissionDecision::selected(*c.chosen)) << n;
        EXPECT_TRUE(f.router->get_confirmations().empty());
      } else {
        EXPECT_TRUE(co_await until([&] { return f.router->get_confirmations().size() == 1; })) << n;
        f.router->cancel_all();
        EXPECT_EQ(co_await decision(rx), PermissionDecision::cancelled());
      }
      f.tx.reset();
    }
  }());
}

TEST(PermissionRouterTest, PendingConfirmAndCancel) {
  run([]() -> asio::awaitable<void> {
    RouterFixture f;
    f.runtime.touch(1);
    auto turn = f.runtime.subscribe();
    asio::co_spawn(co_await asio::this_coro::executor, PermissionRouter::start(f.router, f.runtime), asio::detached);
    auto first = f.request("c1", {acp::PermissionOptionKind::AllowOnce});
    auto again = f.request("c1", {acp::PermissionOptionKind::AllowOnce});
    // The newer request with the same call id replaces the first.
    EXPECT_EQ(co_await decision(first), PermissionDecision::cancelled());
    auto events = co_await collect(turn, 2);
    EXPECT_EQ(events.size(), 2u);
    if (!events.empty()) {
      EXPECT_EQ(events[0].kind(), K::AcpPermission);
    }
    EXPECT_GT(f.runtime.last_activity_at(), 1);
    EXPECT_EQ(f.router->get_confirmations().size(), 1u);
    EXPECT_TRUE(f.router->confirm("c1", "opt-0", "conv-1"));
    EXPECT_EQ(co_await decision(again), PermissionDecision::selected("opt-0"));
    auto twice = f.router->confirm("c1", "opt-0", "conv-1");
    EXPECT_EQ(twice.error().to_string(), "Bad request: Pending ACP permission not found: c1");

    // The agent request already ended: expired, and the entry is gone.
    {
      auto gone = f.request("c2", {acp::PermissionOptionKind::AllowOnce});
      EXPECT_TRUE(co_await until([&] { return f.router->get_confirmations().size() == 1; }));
    }
    auto expired = f.router->confirm("c2", "opt-0", "conv-1");
    EXPECT_EQ(expired.error().to_string(), "Bad request: Pending ACP permission expired: c2");
    EXPECT_TRUE(f.router->get_confirmations().empty());
    f.router->cancel_all();
    f.tx.reset();
  }());
}

TEST(PermissionRouterTest, RequestsNobodySeesAreRefused) {
  run([]() -> asio::awaitable<void> {
    RouterFixture f;
    // The agent's own background receiver (the catalogue forwarder) is no
    // audience.
    auto background = f.runtime.subscribe();
    f.internal->store(1);
    asio::co_spawn(co_await asio::this_coro::executor, PermissionRouter::start(f.router, f.runtime), asio::detached);
    auto unseen = f.request("c1", {acp::PermissionOptionKind::AllowOnce});
    EXPECT_EQ(co_await decision(unseen), PermissionDecision::cancelled());
    EXPECT_TRUE(f.router->get_confirmations().empty());
    auto turn = f.runtime.subscribe();
    auto seen = f.request("c2", {acp::PermissionOptionKind::AllowOnce});
    EXPECT_TRUE(co_await until([&] { return f.router->get_confirmations().size() == 1; }));
    f.router->cancel_all();
    EXPECT_EQ(co_await decision(seen), PermissionDecision::cancelled());
    f.tx.reset();
  }());
}

// ---- session persistence ----

class ManualClock final : public SyncClock {
 public:
  struct Wait {
    asio::steady_timer timer;
    std::optional<time_point> at;  // while waiting
    bool cancelled = false;
    explicit Wait(asio::any_io_executor ex) : timer(std::move(ex)) {}
  };
  class ManualSleeper final : public Sleeper {
   public:
    ManualSleeper(ManualClock* clock, std::shared_ptr<Wait> w) : clock_(clock), w_(std::move(w)) {}
    asio::awaitable<bool> wait_until(time_point at) override {
      while (true) {
        if (w_->cancelled) co_return false;
        if (clock_->now() >= at) co_return true;
        w_->at = at;
        w_->timer.expires_at(asio::steady_timer::time_point::max());
        boost::system::error_code ec;
        co_await w_->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        w_->at.reset();
      }
    }
    void cancel() override {
      w_->cancelled = true;
      w_->timer.cancel();
    }

   private:
    ManualClock* clock_;
    std::shared_ptr<Wait> w_;
  };

  time_point now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  std::unique_ptr<Sleeper> make_sleeper(asio::any_io_executor ex) override {
    auto w = std::make_shared<Wait>(ex);
    std::lock_guard lock(mu_);
    waits_.push_back({w, ex});
    return std::make_unique<ManualSleeper>(this, std::move(w));
  }
  void advance(milliseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
    for (auto& [weak, ex] : waits_) {
      asio::post(ex, [weak = weak] {
        if (auto w = weak.lock()) w->timer.cancel();
      });
    }
  }
  // The deadline a consumer sleeps towards, if one does (read on any
  // thread: only for polling in tests).
  std::optional<time_point> sleeping_until() const {
    std::lock_guard lock(mu_);
    for (auto& [weak, ex] : waits_) {
      if (auto w = weak.lock(); w && w->at) return w->at;
    }
    return std::nullopt;
  }

 private:
  mutable std::mutex mu_;
  time_point now_{};
  std::vector<std::pair<std::weak_ptr<Wait>, asio::any_io_executor>> waits_;
};

// The real repository on a real database file, counting its writes.
class CountingRepo final : public kalvex::db::IAcpSessionRepository {
 public:
  explicit CountingRepo(std::shared_ptr<IAcpSessionRepository> inner) : inner_(std::move(inner)) {}
  std::atomic<int> saves{0};
  std::atomic<int> id_writes{0};
  Result<std::optional<kalvex::db::AcpSessionRow>> get(std::string c) override { return inner_->get(std::move(c)); }
  Result<kalvex::db::AcpSessionRow> create(kalvex::db::NewAcpSession s) override { return inner_->create(std::move(s)); }
  Result<bool> update_session_id(std::string c, std::string s) override { return counted_id(std::move(c), std::move(s)); }
  Result<bool> clear_session_id(std::string c) override { return inner_->clear_session_id(std::move(c)); }
  Result<bool> remove(std::string c) override { return inner_->remove(std::move(c)); }
  Result<std::optional<kalvex::db::PersistedSessionState>> load_runtime_state(std::string c) override {
    return inner_->load_runtime_state(std::move(c));
  }
  Result<bool> save_runtime_state(std::string c, kalvex::db::RuntimeStateUpdate u) override {
    return counted_save(std::move(c), std::move(u));
  }

 private:
  Result<bool> counted_id(std::string c, std::string s) {
    auto r = co_await inner_->update_session_id(std::move(c), std::move(s));
    ++id_writes;
    co_return r;
  }
  Result<bool> counted_save(std::string c, kalvex::db::RuntimeStateUpdate u) {
    auto r = co_await inner_->save_runtime_state(std::move(c), std::move(u));
    ++saves;
    co_return r;
  }
  std::shared_ptr<IAcpSessionRepository> inner_;
};

struct SyncFixture {
  TempDir dir;
  std::optional<kalvex::db::Database> db;
  std::shared_ptr<CountingRepo> repo;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<AcpSessionSyncService> service;

  SyncFixture() {
    auto opened = kalvex::db::init_database_staged_with_options_blocking(dir.path() / "kalvex-backend.db", false);
    if (!opened) throw std::runtime_error(opened.error().message());
    db.emplace(std::move(*opened));
    repo = std::make_shared<CountingRepo>(std::make_shared<kalvex::db::SqliteAcpSessionRepository>(*db));
    SessionSyncSettings settings;
    settings.clock = clock;
    service = AcpSessionSyncService::create(repo, settings);
  }
  ~SyncFixture() {
    service.reset();
    db->close_blocking();
  }
  asio::awaitable<json> runtime_of(const std::string& conversation) {
    auto row = co_await repo->get(conversation);
    if (!row || !*row) co_return json();
    auto doc = kalvex::parse_json((*row)->session_config);
    co_return doc ? doc->value("runtime", json()) : json();
  }
};

asio::awaitable<bool> create_row(kalvex::db::IAcpSessionRepository& repo, std::string id) {
  kalvex::db::NewAcpSession row{std::move(id), "builtin", "claude"};
  auto r = co_await repo.create(std::move(row));
  co_return r.has_value();
}

AcpSessionEvent mode_changed(std::string id) { return {AcpSessionEvent::ModeChanged{std::move(id)}}; }

TEST(SessionSyncTest, ChangesAreWrittenOnceAfterTheQuietPeriodAndIdsAtOnce) {
  SyncFixture f;
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await create_row(*f.repo, "c1"));
    auto [tx, rx] = kalvex::Mpsc<AcpSessionEvent>::make(256);
    co_await f.service->attach("c1", std::move(rx));
    const auto t0 = f.clock->now();
    EXPECT_TRUE(tx.try_send(mode_changed("a")));
    EXPECT_TRUE(co_await until([&] { return f.clock->sleeping_until() == t0 + milliseconds(500); }));
    f.clock->advance(milliseconds(400));
    EXPECT_TRUE(tx.try_send(mode_changed("b")));
    // A session id is written at once (and tells us "b" was taken).
    AcpSessionEvent id{AcpSessionEvent::SessionIdAssigned{"sess-9"}};
    EXPECT_TRUE(tx.try_send(std::move(id)));
    EXPECT_TRUE(co_await until([&] { return f.repo->id_writes == 1; }));
    auto row = co_await f.repo->get("c1");
    EXPECT_EQ((*row)->session_id, "sess-9");
    // The first deadline passes: the later change moved the write.
    f.clock->advance(milliseconds(100));
    EXPECT_TRUE(co_await until([&] { return f.clock->sleeping_until() == t0 + milliseconds(900); }));
    EXPECT_EQ(f.repo->saves, 0);
    f.clock->advance(milliseconds(400));
    EXPECT_TRUE(co_await until([&] { return f.repo->saves == 1; }));
    auto runtime = co_await f.runtime_of("c1");
    EXPECT_EQ(runtime["current_mode_id"], "b");
    // Closing with nothing pending writes nothing more.
    { auto drop = std::move(tx); }
    EXPECT_TRUE(co_await until([&] { return !f.clock->sleeping_until(); }));
    EXPECT_EQ(f.repo->saves, 1);
  }());
}

TEST(SessionSyncTest, ClosingWritesWhatIsPendingAndMissingRowsOnlyLog) {
  SyncFixture f;
  LogCapture logs;
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await create_row(*f.repo, "c1"));
    {
      auto [tx, rx] = kalvex::Mpsc<AcpSessionEvent>::make(256);
      co_await f.service->attach("c1", std::move(rx));
      ConfigValues values{{"effort", "high"}};
      AcpSessionEvent config{AcpSessionEvent::ObservedConfigChanged{values}};
      EXPECT_TRUE(tx.try_send(std::move(config)));
      AcpSessionEvent desired{AcpSessionEvent::DesiredConfigChanged{values}};  // not persisted
      EXPECT_TRUE(tx.try_send(std::move(desired)));
    }
    EXPECT_TRUE(co_await until([&] { return f.repo->saves == 1; }));
    auto runtime = co_await f.runtime_of("c1");
    EXPECT_EQ(runtime["config_selections"], (json{{"effort", "high"}}));

    auto [tx2, rx2] = kalvex::Mpsc<AcpSessionEvent>::make(256);
    co_await f.service->attach("no-row", std::move(rx2));
    AcpSessionEvent id{AcpSessionEvent::SessionIdAssigned{"s"}};
    EXPECT_TRUE(tx2.try_send(std::move(id)));
    EXPECT_TRUE(tx2.try_send(mode_changed("a")));
    { auto drop = std::move(tx2); }
    EXPECT_TRUE(co_await until([&] { return f.repo->saves == 2; }));
  }());
  EXPECT_EQ(logs.with_message("session-sync: acp_session row missing; session_id not written").size(), 1u);
  EXPECT_EQ(logs.with_message("session sync: acp_session row missing; update dropped").size(), 1u);
  EXPECT_GE(logs.with_message("session-sync domain consumer exiting").size(), 2u);
  EXPECT_TRUE(logs.with_message("session sync: save_runtime_state failed").empty());
}

TEST(SessionSyncTest, ASecondAttachAbortsTheFirstConsumer) {
  SyncFixture f;
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await create_row(*f.repo, "c1"));
    auto [tx1, rx1] = kalvex::Mpsc<AcpSessionEvent>::make(256);
    co_await f.service->attach("c1", std::move(rx1));
    EXPECT_TRUE(tx1.try_send(mode_changed("old")));
    EXPECT_TRUE(co_await until([&] { return f.clock->sleeping_until().has_value(); }));
    auto [tx2, rx2] = kalvex::Mpsc<AcpSessionEvent>::make(256);
    co_await f.service->attach("c1", std::move(rx2));
    EXPECT_TRUE(co_await until([&] { return tx1.is_closed(); }));
    f.clock->advance(milliseconds(1000));
    const auto sent_at = f.clock->now();
    EXPECT_TRUE(tx2.try_send(mode_changed("new")));
    EXPECT_TRUE(co_await until([&] { return f.clock->sleeping_until() == sent_at + milliseconds(500); }));
    f.clock->advance(milliseconds(500));
    EXPECT_TRUE(co_await until([&] { return f.repo->saves == 1; }));
    EXPECT_EQ((co_await f.runtime_of("c1"))["current_mode_id"], "new");
  }());
}

// ---- the reader-writer lock ----

TEST(AsyncRwLockTest, ReadersShareWritersWaitAndTriesNeverBlock) {
  run([]() -> asio::awaitable<void> {
    kalvexcore_runtime::AsyncRwLock lock;
    auto r1 = co_await lock.read();
    auto r2 = co_await lock.read();
    EXPECT_FALSE(lock.try_write().owns_lock());
    std::atomic<bool> wrote{false};
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      auto w = co_await lock.write();
      wrote = true;
    }, asio::detached);
    co_await sleep_for(milliseconds(10));
    EXPECT_FALSE(wrote);
    // A waiting writer holds back new readers.
    EXPECT_FALSE(lock.try_read().owns_lock());
    r1.unlock();
    r2.unlock();
    EXPECT_TRUE(co_await until([&] { return wrote.load(); }));
    EXPECT_TRUE(lock.try_read().owns_lock());
  }());
}

}  // namespace

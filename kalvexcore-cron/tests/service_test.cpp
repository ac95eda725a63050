// The service in process: a manual clock (no sleeps), a scripted runner and
// real SQLite files. Timers, ticks, leases and heartbeats, outcomes,
// start-up recovery, resume, agent rules, and two services racing one
// occurrence.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <fstream>

#include "kalvexcore-common/serialized.hpp"
#include "kalvexcore-cron/schedule.hpp"
#include "kalvexcore-cron/service.hpp"
#include "kalvexcore-cron/skill_file.hpp"
#include "kalvexcore-db/repos/sqlite_agent_metadata.hpp"
#include "kalvexcore-db/repos/sqlite_assistants.hpp"
#include "kalvexcore-db/repos/sqlite_conversations.hpp"
#include "kalvexcore-db/repos/sqlite_cron.hpp"
#include "store_fixture.hpp"
#include "support/co_assert.hpp"
#include "support/manual_clock.hpp"

namespace kalvexcore_cron {
namespace {

namespace asio = boost::asio;
using kalvex::db::CronJobRow;
using testing::ManualCronClock;

constexpr std::int64_t kT0 = 1'700'000'000'000;


// ---- the scripted runner --------------------------------------------------------------------

class ScriptedExecutor final : public JobExecutor {
 public:
  explicit ScriptedExecutor(std::shared_ptr<kalvex::db::IConversationRepository> repo) : repo_(std::move(repo)) {}

  void script_prepare(std::variant<PreparedExecution, ExecutionResult> r) {
    std::lock_guard lock(mu_);
    prepares_.push_back(std::move(r));
  }
  void script_execute(ExecutionResult r) {
    std::lock_guard lock(mu_);
    executes_.push_back(std::move(r));
  }
  // Executions wait until release() while held.
  void hold(asio::any_io_executor ex) {
    std::lock_guard lock(mu_);
    gate_ = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  }
  void release() {
    std::shared_ptr<asio::steady_timer> gate;
    {
      std::lock_guard lock(mu_);
      gate = std::exchange(gate_, nullptr);
    }
    if (gate) asio::post(gate->get_executor(), [gate] { gate->cancel(); });
  }
  int executions() const { return executions_.load(); }
  int preparations() const { return preparations_.load(); }
  std::vector<std::pair<std::string, std::string>> bindings() const {
    std::lock_guard lock(mu_);
    return bindings_;
  }

  asio::awaitable<std::variant<PreparedExecution, ExecutionResult>> prepare_scheduled(CronJob) override {
    ++preparations_;
    std::lock_guard lock(mu_);
    if (prepares_.empty()) co_return PreparedExecution{"conv-1", std::nullopt};
    auto r = std::move(prepares_.front());
    prepares_.pop_front();
    co_return r;
  }
  asio::awaitable<ExecutionResult> execute_prepared_scheduled(CronJob, PreparedExecution prepared) override {
    ++executions_;
    std::shared_ptr<asio::steady_timer> gate;
    {
      std::lock_guard lock(mu_);
      gate = gate_;
    }
    if (gate) {
      boost::system::error_code ec;
      co_await gate->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    std::lock_guard lock(mu_);
    if (executes_.empty()) co_return ExecutionResult(ExecutionSuccess{prepared.conversation_id});
    auto r = std::move(executes_.front());
    executes_.pop_front();
    co_return r;
  }
  Task<RunNowPreparation> prepare_run_now(CronJob) override { co_return RunNowPreparation(PreparedExecution{}); }
  asio::awaitable<ExecutionResult> execute_prepared(CronJob, PreparedExecution) override {
    co_return ExecutionResult(ExecutionSkipped{});
  }
  Task<void> bind_cron_job_to_conversation(std::string conversation_id, std::string job_id,
                                           std::optional<std::string>) override {
    std::lock_guard lock(mu_);
    bindings_.emplace_back(std::move(conversation_id), std::move(job_id));
    co_return CronResult<void>();
  }
  Task<void> unbind_cron_job_from_conversation(std::string, std::string) override { co_return CronResult<void>(); }
  Task<std::string> resolve_job_workspace_raw(CronJob job) override {
    co_return job.agent_config ? job.agent_config->workspace.value_or("") : std::string();
  }
  Task<std::optional<std::filesystem::path>> auto_workspace_to_delete_for_conversation(std::string) override {
    std::lock_guard lock(mu_);
    co_return auto_workspace_;
  }
  void set_auto_workspace(std::optional<std::filesystem::path> p) {
    std::lock_guard lock(mu_);
    auto_workspace_ = std::move(p);
  }
  Task<void> insert_tips_message(std::string conversation_id, std::string text, std::string tip_type) override {
    co_return co_await job_rows::insert_tips_message(*repo_, std::move(conversation_id), std::move(text),
                                                     std::move(tip_type));
  }
  Task<std::optional<kalvex::db::ConversationRow>> get_conversation_row(std::string id) const override {
    auto row = co_await repo_->get(std::move(id));
    if (!row) co_return std::unexpected(CronError::db(std::move(row.error())));
    co_return std::move(*row);
  }
  bool is_conversation_claimed(std::string_view) const override { return claimed.load(); }
  std::atomic<bool> claimed{false};
  Task<void> mark_skill_suggest_artifacts_saved(std::string) const override { co_return CronResult<void>(); }

 private:
  std::shared_ptr<kalvex::db::IConversationRepository> repo_;
  mutable std::mutex mu_;
  std::deque<std::variant<PreparedExecution, ExecutionResult>> prepares_;
  std::deque<ExecutionResult> executes_;
  std::shared_ptr<asio::steady_timer> gate_;
  std::optional<std::filesystem::path> auto_workspace_;
  std::vector<std::pair<std::string, std::string>> bindings_;
  std::atomic<int> executions_{0};
  std::atomic<int> preparations_{0};
};

// ---- a repository on a full disk ------------------------------------------------------------

// The real repository, except that job updates fail while `full` is set (as
// SQLite fails them when the disk is full; `refused` counts them), and the
// read of all unfinished occurrences fails while `refuse_recovery_list` is.
class FullDiskCronRepository final : public kalvex::db::ICronRepository {
 public:
  explicit FullDiskCronRepository(std::shared_ptr<kalvex::db::ICronRepository> inner) : inner_(std::move(inner)) {}

  std::atomic<bool> full{false};
  std::atomic<int> refused{0};
  std::atomic<bool> refuse_recovery_list{false};

  Result<void> update(std::string id, kalvex::db::UpdateCronJobParams params) override {
    if (full.load()) {
      ++refused;
      co_return std::unexpected(kalvex::db::DbError::query("database or disk is full", 13));
    }
    co_return co_await inner_->update(std::move(id), std::move(params));
  }
  Result<void> insert(kalvex::db::CronJobRow job) override { return inner_->insert(std::move(job)); }
  Result<void> remove(std::string id) override { return inner_->remove(std::move(id)); }
  Result<std::optional<kalvex::db::CronJobRow>> get_by_id(std::string id) override {
    return inner_->get_by_id(std::move(id));
  }
  Result<std::vector<kalvex::db::CronJobRow>> list_all() override { return inner_->list_all(); }
  Result<std::vector<kalvex::db::CronJobRow>> list_enabled() override { return inner_->list_enabled(); }
  Result<std::vector<kalvex::db::CronJobRow>> list_by_conversation(std::string id) override {
    return inner_->list_by_conversation(std::move(id));
  }
  Result<std::uint64_t> delete_by_conversation(std::string id) override {
    return inner_->delete_by_conversation(std::move(id));
  }
  Result<kalvex::db::CronRunClaimOutcome> claim_run(kalvex::db::CronRunClaim claim) override {
    return inner_->claim_run(std::move(claim));
  }
  Result<bool> renew_run_lease(std::string job_id, std::int64_t at, std::string owner, std::int64_t until,
                               std::int64_t now) override {
    return inner_->renew_run_lease(std::move(job_id), at, std::move(owner), until, now);
  }
  Result<bool> defer_run(std::string job_id, std::int64_t at, std::string owner, std::int64_t retry_at,
                         std::int64_t now) override {
    return inner_->defer_run(std::move(job_id), at, std::move(owner), retry_at, now);
  }
  Result<bool> finish_run(kalvex::db::CronRunFinish finish) override { return inner_->finish_run(std::move(finish)); }
  Result<std::uint64_t> cleanup_runs_before(std::int64_t cutoff) override {
    return inner_->cleanup_runs_before(cutoff);
  }
  Result<std::optional<kalvex::db::RecoverableCronRun>> get_recoverable_run(std::string job_id,
                                                                            std::int64_t now) override {
    return inner_->get_recoverable_run(std::move(job_id), now);
  }
  Result<std::unordered_map<std::string, kalvex::db::RecoverableCronRun>> list_recoverable_runs(
      std::int64_t now) override {
    if (refuse_recovery_list.load()) co_return std::unexpected(kalvex::db::DbError::query("disk I/O error", 10));
    co_return co_await inner_->list_recoverable_runs(now);
  }

 private:
  std::shared_ptr<kalvex::db::ICronRepository> inner_;
};

// ---- fixture --------------------------------------------------------------------------------

class CronServiceTest : public kalvex::db::testing::StoreTest {
 protected:
  CronServiceTest() { add_assistant("a1", "claude"); }

  // A user assistant "<assistant_id>" (definition "def-<assistant_id>") on the agent.
  void add_assistant(const std::string& assistant_id, const std::string& agent_id) {
    kalvex::db::UpsertAssistantDefinitionParams p;
    p.id = "def-" + assistant_id;
    p.assistant_id = assistant_id;
    p.source = "user";
    p.owner_type = "user";
    p.name = "Writer";
    p.agent_id = agent_id;
    p.rule_resource_type = "user_file";
    p.default_model_mode = "auto";
    p.default_permission_mode = "auto";
    p.default_skills_mode = "auto";
    p.default_mcps_mode = "auto";
    if (!await(definitions->upsert(p))) throw std::runtime_error("assistant row");
  }

  // `repo`: the service's repository (default: SQLite on `db`).
  std::shared_ptr<CronService> make_service(kalvex::db::Database db,
                                            std::shared_ptr<kalvex::db::ICronRepository> repo = nullptr) {
    if (!repo) repo = std::make_shared<kalvex::db::SqliteCronRepository>(db);
    auto slot = std::make_shared<std::weak_ptr<CronService>>();
    auto fire = std::make_shared<const FireCallback>([this, slot](std::string job_id, std::int64_t at) {
      {
        std::lock_guard lock(fires_mu);
        fires.emplace_back(job_id, at);
      }
      if (!spawn_ticks.load()) return;
      if (auto s = slot->lock()) asio::co_spawn(ctx, s->tick(std::move(job_id), at), asio::detached);
    });
    auto scheduler = std::make_shared<CronScheduler>(ctx.get_executor(), fire, clock, shutdown);
    CronServiceDeps deps;
    deps.data_dir = dir_.path();
    deps.cron_repo = repo;
    deps.agent_metadata_repo = std::make_shared<kalvex::db::SqliteAgentMetadataRepository>(db);
    deps.assistant_definitions = std::make_shared<kalvex::db::SqliteAssistantDefinitionRepository>(db);
    deps.assistant_overlays = std::make_shared<kalvex::db::SqliteAssistantOverlayRepository>(db);
    deps.scheduler = scheduler;
    deps.executor = executor;
    deps.events = CronEventEmitter(bus);
    deps.executor_context = ctx.get_executor();
    deps.clock = clock;
    auto service = std::make_shared<CronService>(std::move(deps), shutdown);
    *slot = service;
    return service;
  }

  CronService& svc() {
    if (!service_) service_ = make_service(db_);
    return *service_;
  }

  static CronJobRow job_row(std::string id, std::string kind, std::string value, std::optional<std::int64_t> next) {
    CronJobRow j;
    j.id = std::move(id);
    j.name = "Nightly report";
    j.schedule_kind = std::move(kind);
    j.schedule_value = std::move(value);
    j.payload_message = "say hi";
    j.execution_mode = "new_conversation";
    j.agent_config = R"({"name":"Writer","assistant_id":"a1"})";
    j.conversation_id = "";
    j.created_by = "user";
    j.created_at = kT0 - 10;
    j.updated_at = kT0 - 10;
    j.next_run_at = next;
    return j;
  }
  void insert(const CronJobRow& row) {
    if (!await(repo->insert(row))) throw std::runtime_error("insert job");
  }
  CronJobRow stored(const std::string& id) { return *await(repo->get_by_id(id)).value(); }
  std::string run_status(const std::string& job, std::int64_t at) {
    auto r = db_.run_blocking([&](kalvex::db::Connection& c) {
      return c.query_i64(
          "SELECT CASE status WHEN 'running' THEN 1 WHEN 'retrying' THEN 2 WHEN 'ok' THEN 3 WHEN 'error' THEN 4 "
          "WHEN 'skipped' THEN 5 END FROM cron_job_runs WHERE job_id = ? AND scheduled_at = ?",
          job, at);
    });
    static const char* kTexts[] = {"none", "running", "retrying", "ok", "error", "skipped"};
    return r && *r ? kTexts[**r] : "none";
  }

  // Runs `body` on the test's context, then stops every timer and heartbeat
  // so that the context drains.
  void run(std::function<asio::awaitable<void>()> body) {
    auto wrapped = [this, body]() -> asio::awaitable<void> {
      co_await body();
      shutdown.trigger();
    };
    kalvex::testkit::run_coroutine(ctx, wrapped());
  }

  // The next event with this name (others are skipped), within `limit`.
  asio::awaitable<std::optional<kalvex::realtime::WebSocketMessage>> next_event(
      std::string_view name, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto got = rx.try_recv();
      if (got && got->name == name) co_return *got;
      if (!got) co_await pause();
    }
    co_return std::nullopt;
  }
  // Waits (real time, in small steps) until `done` holds.
  asio::awaitable<bool> until(std::function<bool()> done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) co_return false;
      co_await pause();
    }
    co_return true;
  }
  static asio::awaitable<void> pause() {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(2));
    co_await t.async_wait(asio::use_awaitable);
  }
  // Starts a tick of the service whose execution waits for release(); true
  // once the execution has begun (the occurrence claimed, its heartbeat on).
  asio::awaitable<bool> tick_held_in_execution(std::string job_id, std::int64_t at) {
    executor->hold(ctx.get_executor());
    asio::co_spawn(ctx, svc().tick(std::move(job_id), at), asio::detached);
    co_return co_await until([&] { return executor->executions() == 1; });
  }
  void init_recovers_unfinished_occurrences();
  std::vector<std::pair<std::string, std::int64_t>> fired() {
    std::lock_guard lock(fires_mu);
    return fires;
  }

  asio::io_context ctx;
  kalvex::ShutdownSignal shutdown;
  std::shared_ptr<ManualCronClock> clock = std::make_shared<ManualCronClock>(kT0);
  std::shared_ptr<kalvex::realtime::BroadcastEventBus> bus = std::make_shared<kalvex::realtime::BroadcastEventBus>();
  kalvex::realtime::BusReceiver rx = bus->subscribe();
  std::shared_ptr<kalvex::db::SqliteCronRepository> repo = std::make_shared<kalvex::db::SqliteCronRepository>(db_);
  std::shared_ptr<kalvex::db::SqliteAssistantDefinitionRepository> definitions =
      std::make_shared<kalvex::db::SqliteAssistantDefinitionRepository>(db_);
  std::shared_ptr<ScriptedExecutor> executor =
      std::make_shared<ScriptedExecutor>(std::make_shared<kalvex::db::SqliteConversationRepository>(db_));
  std::mutex fires_mu;
  std::vector<std::pair<std::string, std::int64_t>> fires;
  std::atomic<bool> spawn_ticks{false};
  std::shared_ptr<CronService> service_;
};

// ---- timers ---------------------------------------------------------------------------------

TEST_F(CronServiceTest, TimersFireAtTheirOccurrencesOnTheManualClock) {
  run([&]() -> asio::awaitable<void> {
    auto& sched = *svc().scheduler();
    CronJob every;
    every.id = "e";
    every.schedule = ScheduleEvery{1000, {}};
    every.next_run_at = kT0 - 5000;  // in the past: fires at once for the stored time
    sched.schedule_job(every);
    EXPECT_TRUE(co_await until([&] { return fired().size() == 1; }));
    EXPECT_EQ(fired()[0], (std::pair<std::string, std::int64_t>{"e", kT0 - 5000}));
    // Held up for three periods: the missed ticks come back to back.
    clock->advance(3000);
    EXPECT_TRUE(co_await until([&] { return fired().size() == 4; }));
    EXPECT_EQ(fired().back().second, kT0 - 2000);

    CronJob at;
    at.id = "a";
    at.schedule = ScheduleAt{kT0 + 500 + 3000, {}};
    at.next_run_at = kT0 + 500 + 3000;
    sched.schedule_job(at);
    CronJob disabled = at;
    disabled.id = "d";
    disabled.enabled = false;
    sched.schedule_job(disabled);
    EXPECT_FALSE(sched.has_timer("d"));
    clock->advance(499);
    co_await pause();
    EXPECT_EQ(fired().size(), 4u);
    clock->advance(1);
    EXPECT_TRUE(co_await until([&] { return fired().size() == 5 && fired().back().first == "a"; }));

    // A retry replaces a cron timer, which does not come back by itself.
    CronJob cron;
    cron.id = "c";
    cron.schedule = ScheduleCron{"*/10 * * * * *", std::nullopt, {}};
    cron.next_run_at = kT0 + 100000;
    sched.schedule_job(cron);
    sched.schedule_retry("c", 42, kT0 + 3600);
    clock->advance(100);
    EXPECT_TRUE(co_await until([&] { return fired().back() == std::pair<std::string, std::int64_t>{"c", 42}; }));
    clock->advance(200000);
    co_await pause();
    const auto all = fired();
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](auto& f) { return f.first == "c"; }), 1);
    sched.cancel_job("e");
    EXPECT_FALSE(sched.has_timer("e"));
  });
}

TEST_F(CronServiceTest, RacingReplacementsLeaveOneLiveTimer) {
  run([&]() -> asio::awaitable<void> {
    auto& sched = *svc().scheduler();
    CronJob job;
    job.id = "r";
    job.schedule = ScheduleEvery{1000, {}};
    job.next_run_at = kT0 + 60000;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        for (int k = 0; k < 50; ++k) {
          if (k % 3 == 0) {
            sched.schedule_retry("r", k, kT0 + 60000);
          } else {
            sched.schedule_job(job);
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(co_await until([&] { return sched.running_tasks() == 1; }));
    EXPECT_TRUE(sched.has_timer("r"));
    // An "every" row of 0 arms nothing.
    CronJob zero = job;
    zero.id = "z";
    zero.schedule = ScheduleEvery{0, {}};
    sched.schedule_job(zero);
    EXPECT_FALSE(sched.has_timer("z"));
    EXPECT_EQ(sched.running_tasks(), 1);
  });
}

// ---- outcomes -------------------------------------------------------------------------------

TEST_F(CronServiceTest, OutcomeTableRetriesThenSkips) {
  insert(job_row("j", "every", "60000", kT0));
  run([&]() -> asio::awaitable<void> {
    auto& s = svc();
    spawn_ticks = true;
    // Busy twice, then the runner gives up (max_retries is 3 by default; the
    // runner's own rule, scripted here).
    executor->script_prepare(ExecutionResult(ExecutionRetry{1}));
    co_await s.tick("j", kT0);
    EXPECT_EQ(run_status("j", kT0), "retrying");
    EXPECT_EQ(stored("j").retry_count, 1);
    EXPECT_EQ(stored("j").next_run_at, kT0);  // unchanged
    EXPECT_FALSE(rx.try_recv().has_value());  // nothing published
    executor->script_prepare(ExecutionResult(ExecutionSkipped{}));
    clock->advance(kRetryDelayMs);  // the retry timer fires the same occurrence
    auto skipped = co_await next_event("cron.job-executed");
    CO_ASSERT(skipped);
    EXPECT_EQ(skipped->payload(), (kalvex::json{{"job_id", "j"}, {"status", "skipped"}}));
    EXPECT_EQ(run_status("j", kT0), "skipped");
    const auto row = stored("j");
    EXPECT_EQ(row.last_status, "skipped");
    EXPECT_EQ(row.retry_count, 0);
    EXPECT_EQ(row.run_count, 0);
    EXPECT_EQ(row.last_run_at, std::nullopt);
    EXPECT_EQ(row.next_run_at, kT0 + 60000);  // on the grid after the retry time
    EXPECT_TRUE(s.scheduler()->has_timer("j"));
  });
}

TEST_F(CronServiceTest, FailedOneShotIsDisabledAndSuccessRebindsAnExistingJob) {
  insert(job_row("once", "at", std::to_string(kT0), kT0));
  auto existing = job_row("ex", "every", "60000", kT0);
  existing.execution_mode = "existing";
  insert(existing);
  run([&]() -> asio::awaitable<void> {
    auto& s = svc();
    executor->script_execute(ExecutionResult(ExecutionFailed{"vendor said no"}));
    co_await s.tick("once", kT0);
    auto updated = co_await next_event("cron.job-updated");
    CO_ASSERT(updated);
    EXPECT_EQ(updated->payload()["enabled"], false);
    EXPECT_FALSE(updated->payload()["state"].contains("next_run_at_ms"));
    auto executed = co_await next_event("cron.job-executed");
    CO_ASSERT(executed);
    EXPECT_EQ(executed->payload(), (kalvex::json{{"job_id", "once"}, {"status", "error"}, {"error", "vendor said no"}}));
    auto row = stored("once");
    EXPECT_FALSE(row.enabled);
    EXPECT_EQ(row.next_run_at, std::nullopt);
    EXPECT_EQ(row.run_count, 1);
    EXPECT_EQ(row.last_error, "vendor said no");
    EXPECT_FALSE(s.scheduler()->has_timer("once"));

    // The runner made conversation C for an "existing" job without one: the
    // tick binds it before sending.
    executor->script_prepare(PreparedExecution{" conv-new ", std::nullopt});
    co_await s.tick("ex", kT0);
    row = stored("ex");
    EXPECT_EQ(row.conversation_id, "conv-new");
    EXPECT_EQ(row.run_count, 1);
    EXPECT_EQ(row.last_status, "ok");
    EXPECT_EQ(executor->bindings().size(), 1u);
    EXPECT_EQ(executor->bindings()[0], (std::pair<std::string, std::string>{"conv-new", "ex"}));
  });
}

TEST_F(CronServiceTest, LostLeaseWritesAndPublishesNothing) {
  insert(job_row("j", "every", "60000", kT0));
  run([&]() -> asio::awaitable<void> {
    CO_ASSERT(co_await tick_held_in_execution("j", kT0));
    // Another owner takes the occurrence over behind the service's back.
    sql("UPDATE cron_job_runs SET owner_id = 'someone-else'");
    executor->release();
    EXPECT_TRUE(co_await until([&] { return run_status("j", kT0) == "running"; }));
    co_await pause();
    co_await pause();
    const auto row = stored("j");
    EXPECT_EQ(row.run_count, 0);
    EXPECT_EQ(row.last_status, std::nullopt);
    EXPECT_EQ(row.next_run_at, kT0);
    EXPECT_FALSE(co_await next_event("cron.job-executed", std::chrono::milliseconds(100)));
  });
}

TEST_F(CronServiceTest, TwoOutcomesAtOnceCountTwoRuns) {
  insert(job_row("j", "every", "1000", kT0));
  run([&]() -> asio::awaitable<void> {
    auto& s = svc();
    using namespace asio::experimental::awaitable_operators;
    co_await kalvex::serialized(s.tick("j", kT0) && s.tick("j", kT0 + 1000));
    EXPECT_EQ(stored("j").run_count, 2);
  });
}

// A manual run's failure that a full disk refused is published at once and
// written again later with the time it failed; a run recorded meanwhile stays
// the job's last one (the late failure only adds its run).
TEST_F(CronServiceTest, RunNowFailureRefusedByAFullDiskNeverHidesALaterRun) {
  enum class Meanwhile { Nothing, ManualSuccess, ScheduledSuccess };
  struct Case {
    const char* name;
    Meanwhile meanwhile;
  };
  const Case cases[] = {{"nothing recorded meanwhile", Meanwhile::Nothing},
                        {"a manual run succeeds meanwhile", Meanwhile::ManualSuccess},
                        {"a scheduled run succeeds meanwhile", Meanwhile::ScheduledSuccess}};
  for (const auto& c : cases) insert(job_row(c.name, "every", "3600000", kT0));
  auto disk = std::make_shared<FullDiskCronRepository>(repo);
  service_ = make_service(db_, disk);
  run([&]() -> asio::awaitable<void> {
    auto& s = svc();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string id = c.name;
      const int refused_before = disk->refused.load();
      // Moves the clock by retry periods until the failure's next write
      // attempt has happened (a move before its wait began wakes nothing).
      auto next_attempt = [&](std::function<bool()> attempted) -> asio::awaitable<bool> {
        for (int i = 0; i < 20 && !attempted(); ++i) {
          clock->advance(kOutcomeWriteRetryMs);
          co_await until(attempted, std::chrono::milliseconds(200));
        }
        co_return attempted();
      };

      disk->full = true;
      const std::int64_t failed_at = clock->now_ms();
      ExecutionResult failure(ExecutionFailed{"agent crashed"});
      asio::co_spawn(ctx, s.handle_run_now_result(id, std::move(failure)), asio::detached);
      auto failed = co_await next_event("cron.job-executed");
      CO_ASSERT(failed);
      EXPECT_EQ(failed->payload(), (kalvex::json{{"job_id", id}, {"status", "error"}, {"error", "agent crashed"}}));
      EXPECT_EQ(disk->refused.load(), refused_before + 1);  // the event did not wait for a retry
      EXPECT_EQ(stored(id).last_status, std::nullopt);

      disk->full = false;
      std::optional<std::int64_t> succeeded_at;
      if (c.meanwhile != Meanwhile::Nothing) {
        clock->advance(1000);
        succeeded_at = clock->now_ms();
        if (c.meanwhile == Meanwhile::ManualSuccess) {
          ExecutionResult success(ExecutionSuccess{"conv-9"});  // named: see the g++ 12 pitfall
          co_await s.handle_run_now_result(id, std::move(success));
        } else {
          co_await s.tick(id, kT0);
        }
        auto ok = co_await next_event("cron.job-executed");
        CO_ASSERT(ok);
        EXPECT_EQ(ok->payload()["status"], "ok");
      }
      disk->full = true;
      CO_ASSERT(co_await next_attempt([&] { return disk->refused.load() == refused_before + 2; }));
      disk->full = false;
      const std::int64_t runs = succeeded_at ? 2 : 1;
      CO_ASSERT(co_await next_attempt([&] { return stored(id).run_count == runs; }));

      const auto row = stored(id);
      EXPECT_EQ(row.retry_count, 0);
      if (succeeded_at) {
        EXPECT_EQ(row.last_status, "ok");
        EXPECT_EQ(row.last_run_at, succeeded_at);
        EXPECT_EQ(row.last_error, std::nullopt);
      } else {
        EXPECT_EQ(row.last_status, "error");
        EXPECT_EQ(row.last_run_at, failed_at);  // when it failed, not when the write landed
        EXPECT_EQ(row.last_error, "agent crashed");
      }
      // The landed write publishes nothing more.
      EXPECT_FALSE(co_await next_event("cron.job-executed", std::chrono::milliseconds(100)));
    }
  });
}

// ---- the tick -------------------------------------------------------------------------------

TEST_F(CronServiceTest, TickDuplicatesQueueBusyAndVanishedJobs) {
  auto queued = job_row("q", "every", "60000", kT0);
  queued.queue_enabled = true;
  insert(queued);
  insert(job_row("d", "every", "60000", kT0));
  run([&]() -> asio::awaitable<void> {
    auto& s = svc();
    // A live occurrence held by another owner: a new one of a queued job is
    // recorded skipped.
    sql("INSERT INTO cron_job_runs (id, job_id, scheduled_at, status, owner_id, lease_until, created_at, updated_at) "
        "VALUES ('r1', 'q', 1, 'running', 'other', " + std::to_string(kT0 + 45000) + ", 0, 0)");
    co_await s.tick("q", kT0);
    EXPECT_EQ(run_status("q", kT0), "skipped");
    EXPECT_EQ(stored("q").last_status, "skipped");
    auto skipped = co_await next_event("cron.job-executed");
    CO_ASSERT(skipped);
    EXPECT_EQ(skipped->payload()["status"], "skipped");
    EXPECT_EQ(executor->preparations(), 0);
    // The next timer is not armed while the other occurrence is live: it is
    // polled at its lease end instead.
    EXPECT_TRUE(s.scheduler()->has_timer("q"));

    // A duplicate of an occurrence someone else is running polls the holder.
    sql("INSERT INTO cron_job_runs (id, job_id, scheduled_at, status, owner_id, lease_until, created_at, updated_at) "
        "VALUES ('r2', 'd', " + std::to_string(kT0) + ", 'running', 'other', " + std::to_string(kT0 + 30000) +
        ", 0, 0)");
    spawn_ticks = true;
    co_await s.tick("d", kT0);
    EXPECT_EQ(executor->preparations(), 0);
    const auto before = fired().size();
    clock->advance(30000);  // the poll fires at the holder's lease end
    EXPECT_TRUE(co_await until([&] { return fired().size() > before; }));
    EXPECT_EQ(fired().back(), (std::pair<std::string, std::int64_t>{"d", kT0}));
    // ... and takes the expired occurrence over.
    EXPECT_TRUE(co_await until([&] { return run_status("d", kT0) == "ok"; }));

    // A job removed while its timer waited cancels the timer.
    EXPECT_TRUE(s.scheduler()->has_timer("d"));
    sql("DELETE FROM cron_jobs WHERE id = 'd'");
    co_await s.tick("d", kT0 + 60000);
    EXPECT_FALSE(s.scheduler()->has_timer("d"));
    EXPECT_EQ(run_status("d", kT0 + 60000), "none");
  });
}

TEST_F(CronServiceTest, HeartbeatRenewsEveryTwentySecondsAndStopsWithTheRun) {
  insert(job_row("j", "every", "3600000", kT0));
  run([&]() -> asio::awaitable<void> {
    CO_ASSERT(co_await tick_held_in_execution("j", kT0));
    auto lease = [&] { return count("SELECT lease_until FROM cron_job_runs WHERE job_id = 'j'"); };
    EXPECT_EQ(lease(), kT0 + kLeaseMs);
    for (int k = 1; k <= 4; ++k) {
      clock->advance(20000);
      const std::int64_t expected = kT0 + k * 20000 + kLeaseMs;
      EXPECT_TRUE(co_await until([&] { return lease() == expected; })) << "renewal " << k;
    }
    clock->advance(10000);  // 90 s in
    executor->release();
    EXPECT_TRUE(co_await until([&] { return run_status("j", kT0) == "ok"; }));
    EXPECT_EQ(count("SELECT COUNT(*) FROM cron_job_runs WHERE lease_until IS NOT NULL"), 0);
    clock->advance(20000);
    EXPECT_TRUE(co_await until([&] { return clock->waiting() <= 1; }));  // only the job's own timer waits
  });
}

// Two services on two connections race one occurrence: one claims it.
TEST_F(CronServiceTest, TwoOwnersRaceOneOccurrence) {
  insert(job_row("j", "every", "60000", kT0));
  auto other_db = open_pool();
  run([&]() -> asio::awaitable<void> {
    auto a = make_service(db_);
    auto b = make_service(other_db);
    EXPECT_NE(a->owner_id(), b->owner_id());
    using namespace asio::experimental::awaitable_operators;
    co_await kalvex::serialized(a->tick("j", kT0) && b->tick("j", kT0));
    EXPECT_EQ(executor->executions(), 1);
    EXPECT_EQ(stored("j").run_count, 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM cron_job_runs"), 1);
  });
  other_db.close_blocking();
}

// ---- start-up -------------------------------------------------------------------------------

// A writer killed before its rename leaves a sibling of SKILL.md: it is never
// read as the skill, and the next start removes it (only it).
TEST_F(CronServiceTest, InitRemovesWhatAKilledSkillWriteLeft) {
  const auto folder = dir_.path() / "cron/skills/cron-J";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "SKILL.md") << "---\nname: a\ndescription: b\n---\nwhole\n";
  std::ofstream(folder / "SKILL.md.kalvex-dead1.tmp") << "---\nname: a\ndescr";
  std::ofstream(folder / "notes.txt") << "kept";
  std::filesystem::create_directories(dir_.path() / "cron/skills/cron-K");
  std::ofstream(dir_.path() / "cron/skills/cron-K/SKILL.md.kalvex-dead2.tmp") << "half";
  run([&]() -> asio::awaitable<void> {
    EXPECT_EQ(**co_await skill_file::read_skill_content(dir_.path(), "J"), "---\nname: a\ndescription: b\n---\nwhole\n");
    EXPECT_EQ(*co_await skill_file::read_skill_content(dir_.path(), "K"), std::nullopt);
    co_await svc().init();
  });
  EXPECT_FALSE(std::filesystem::exists(folder / "SKILL.md.kalvex-dead1.tmp"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "cron/skills/cron-K/SKILL.md.kalvex-dead2.tmp"));
  EXPECT_TRUE(std::filesystem::exists(folder / "SKILL.md"));
  EXPECT_TRUE(std::filesystem::exists(folder / "notes.txt"));
}

// The start: an expired lease is resumed at once, a live one at its end, old
// finished runs are purged, and a row that does not convert is skipped.
void CronServiceTest::init_recovers_unfinished_occurrences() {
  insert(job_row("late", "every", "60000", kT0 + 3600000));
  insert(job_row("soon", "every", "60000", kT0 + 3600000));
  auto broken = job_row("broken", "every", "60s", kT0);
  insert(broken);
  auto runs = "INSERT INTO cron_job_runs (id, job_id, scheduled_at, status, owner_id, lease_until, finished_at, "
              "created_at, updated_at) VALUES "
              "('a', 'late', 100, 'running', 'old', " + std::to_string(kT0 - 10000) + ", NULL, 0, 0),"
              "('b', 'soon', 200, 'running', 'old', " + std::to_string(kT0 + 40000) + ", NULL, 0, 0),"
              "('c', 'soon', 300, 'ok', NULL, NULL, " + std::to_string(kT0 - kRunRetentionMs - 1) + ", 0, 0),"
              "('d', 'soon', 400, 'ok', NULL, NULL, " + std::to_string(kT0 - kRunRetentionMs) + ", 0, 0),"
              "('e', 'soon', 500, 'retrying', NULL, NULL, 1, 0, 0)";
  sql(runs);
  run([&]() -> asio::awaitable<void> {
    co_await svc().init();
    EXPECT_EQ(count("SELECT COUNT(*) FROM cron_job_runs WHERE id = 'c'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM cron_job_runs WHERE id IN ('d', 'e')"), 2);
    // The expired lease is fired at once for its own occurrence; the live one
    // 40 s on. Neither job's regular timer is armed.
    EXPECT_TRUE(co_await until([&] { return fired().size() == 1; }));
    EXPECT_EQ(fired()[0], (std::pair<std::string, std::int64_t>{"late", 100}));
    clock->advance(39999);
    co_await pause();
    EXPECT_EQ(fired().size(), 1u);
    clock->advance(1);
    EXPECT_TRUE(co_await until([&] { return fired().size() == 2; }));
    EXPECT_EQ(fired()[1], (std::pair<std::string, std::int64_t>{"soon", 200}));
    EXPECT_FALSE(svc().scheduler()->has_timer("broken"));
  });
}

TEST_F(CronServiceTest, InitRecoversAtTheLeaseEndOrAtOnceAndPurgesByRetention) { init_recovers_unfinished_occurrences(); }

// The start reads every job's unfinished occurrences at once; when that read
// fails, each job is read on its own, with the same outcome.
TEST_F(CronServiceTest, InitRecoversJobByJobWhenTheReadOfAllRunsFails) {
  auto refusing = std::make_shared<FullDiskCronRepository>(repo);
  refusing->refuse_recovery_list = true;
  service_ = make_service(db_, refusing);
  init_recovers_unfinished_occurrences();
}

// A listing resolves each assistant once for all its jobs and gives every job
// the type its own read gives; a job whose assistant is gone is listed
// without one only when the caller is lenient.
TEST_F(CronServiceTest, ListingGivesEachJobItsAgentType) {
  add_assistant("a2", "kalvexng");
  struct Listed {
    const char* id;
    const char* agent_config;
    const char* agent_type;
  };
  const Listed jobs[] = {{"j1", R"({"name":"W","assistant_id":"a1"})", "acp"},
                         {"j2", R"({"name":"W","assistant_id":"a2"})", "kalvexng"},
                         {"j3", R"({"name":"W","assistant_id":"gone"})", ""},
                         {"j4", R"({"name":"W","custom_agent_id":"a2"})", "kalvexng"},
                         {"j5", R"({"name":"W","assistant_id":"a1"})", "acp"},
                         {"j6", R"({"name":"W"})", ""}};
  std::int64_t created = kT0;
  for (const auto& j : jobs) {
    auto row = job_row(j.id, "every", "60000", kT0 + 60000);
    row.agent_config = j.agent_config;
    row.created_at = ++created;
    insert(row);
  }
  run([&]() -> asio::awaitable<void> {
    auto& s = svc();
    auto listed = co_await s.list_jobs(std::nullopt, true);
    CO_ASSERT(listed);
    CO_ASSERT(listed->size() == std::size(jobs));
    for (std::size_t i = 0; i < listed->size(); ++i) {
      SCOPED_TRACE(jobs[i].id);
      EXPECT_EQ((*listed)[i].id, jobs[i].id);
      EXPECT_EQ((*listed)[i].agent_type, jobs[i].agent_type);
      auto alone = co_await s.get_job(jobs[i].id);
      if (*jobs[i].agent_type) {
        CO_ASSERT(alone);
        EXPECT_EQ(alone->agent_type, jobs[i].agent_type);
      } else {
        EXPECT_FALSE(alone);
      }
    }
    auto strict = co_await s.list_jobs(std::nullopt, false);
    CO_ASSERT(!strict);
    EXPECT_EQ(strict.error().text(), "assistant 'gone' not found");
  });
}

// ---- resume ---------------------------------------------------------------------------------

TEST_F(CronServiceTest, ResumeMarksMissedRunsStoresTheTipAndRearmsFromTheResume) {
  auto equal = job_row("equal", "every", "60000", kT0);  // not missed
  insert(equal);
  auto missed = job_row("missed", "every", "60000", kT0 - 1);
  missed.conversation_id = "c1";
  insert(missed);
  insert(job_row("once", "at", "5", kT0 - 1));
  kalvex::db::ConversationRow conversation;
  conversation.id = "c1";
  conversation.user_id = "system_default_user";
  conversation.name = "c";
  conversation.type = "acp";
  conversation.extra = "{}";
  conversation.status = "pending";
  if (!await(kalvex::db::SqliteConversationRepository(db_).create(conversation))) throw std::runtime_error("c1");
  run([&]() -> asio::awaitable<void> {
    co_await svc().handle_system_resume();
    // One "missed" event per missed job, none for the one that was due.
    std::vector<std::string> missed_ids;
    std::optional<kalvex::realtime::WebSocketMessage> tip;
    while (auto executed = rx.try_recv()) {
      if (executed->name == "message.stream") tip = *executed;
      if (executed->name != "cron.job-executed") continue;
      EXPECT_EQ(executed->payload()["status"], "missed");
      EXPECT_FALSE(executed->payload().contains("error"));
      missed_ids.push_back(executed->payload()["job_id"]);
    }
    std::sort(missed_ids.begin(), missed_ids.end());
    EXPECT_EQ(missed_ids, (std::vector<std::string>{"missed", "once"}));
    EXPECT_EQ(stored("equal").last_status, std::nullopt);
    EXPECT_TRUE(svc().scheduler()->has_timer("equal"));
    auto row = stored("missed");
    EXPECT_EQ(row.last_status, "missed");
    EXPECT_EQ(row.next_run_at, kT0 + 60000);
    EXPECT_EQ(row.run_count, 0);
    row = stored("once");
    EXPECT_FALSE(row.enabled);
    EXPECT_EQ(row.next_run_at, std::nullopt);
    EXPECT_FALSE(svc().scheduler()->has_timer("once"));
    CO_ASSERT(tip);
    const auto data = tip->payload();
    EXPECT_EQ(data["conversation_id"], "c1");
    EXPECT_EQ(data["type"], "tips");
    EXPECT_EQ(data["hidden"], false);
    EXPECT_FALSE(data.contains("turn_id"));
    EXPECT_EQ(data["data"]["type"], "warning");
    const std::string text =
        "Scheduled task \"Nightly report\" was missed while the system was unavailable. It was not run automatically.";
    EXPECT_EQ(data["data"]["content"], text);
    const std::string content = "{\"content\":" + kalvex::to_json_text(text) + ",\"type\":\"warning\"}";
    auto stored_tip = db_.run_blocking([&](kalvex::db::Connection& c) {
      return c.query_i64(
          "SELECT COUNT(*) FROM messages WHERE conversation_id = 'c1' AND type = 'tips' AND content = ? AND "
          "position = 'center' AND status = 'finish' AND hidden = 0 AND msg_id IS NULL",
          content);
    });
    CO_ASSERT(stored_tip && *stored_tip);
    EXPECT_EQ(**stored_tip, 1);
  });
}

// ---- agent rules ----------------------------------------------------------------------------

TEST_F(CronServiceTest, AgentTypesAndModes) {
  run([&]() -> asio::awaitable<void> {
    auto& s = svc();
    CronJob job;
    job.agent_type = "acp";
    EXPECT_EQ(*co_await s.resolve_job_agent_type(job), "acp");
    job.agent_type = "";
    job.agent_config = CronAgentConfig{};
    job.agent_config->custom_agent_id = "a1";
    EXPECT_EQ(*co_await s.resolve_job_agent_type(job), "acp");
    job.agent_config->assistant_id = "  ";
    auto blank = co_await s.resolve_job_agent_type(job);
    CO_ASSERT(!(blank));
    EXPECT_EQ(blank.error().text(), "assistant_id is required for cron jobs");
    auto missing = co_await s.resolve_agent_type_for_assistant_id("nope");
    CO_ASSERT(!(missing));
    EXPECT_EQ(missing.error().text(), "assistant 'nope' not found");
    // An overlay moving the assistant onto the built-in engine.
    kalvex::db::UpsertAssistantOverlayParams overlay;
    overlay.assistant_definition_id = "def-a1";
    overlay.agent_id_override = "kalvexng";
    EXPECT_TRUE(co_await kalvex::db::SqliteAssistantOverlayRepository(db_).upsert(overlay));
    EXPECT_EQ(*co_await s.resolve_agent_type_for_assistant_id("a1"), "kalvexng");

    kalvex::api::CronAgentConfigWriteDto dto;
    dto.name = "W";
    dto.assistant_id = "a1";
    dto.mode = "default";
    dto.model = kalvex::ProviderWithModel{" p ", "m", std::string("  ")};
    auto built = co_await s.build_cron_agent_config(sanitize_agent_config_dto(dto), "acp");
    CO_ASSERT(built);
    EXPECT_EQ(built->mode, "yolo");  // not the requested one
    EXPECT_EQ(built->model, (kalvex::ProviderWithModel{"p", "m", std::nullopt}));
    dto.model = kalvex::ProviderWithModel{" ", "m", std::nullopt};
    EXPECT_FALSE((co_await s.build_cron_agent_config(dto, "acp"))->model.has_value());
    EXPECT_FALSE(co_await s.build_cron_agent_config(dto, "kalvexng"));
  });
  struct ModeCase {
    const char* type;
    std::optional<std::string> backend;
    const char* mode;
  };
  for (const auto& c : std::vector<ModeCase>{{"acp", "claude", "bypassPermissions"},
                                             {"acp", "Claude", "yolo"},
                                             {"ACP", "codex", "agent-full-access"},
                                             {"gemini", "codex", "yolo"},
                                             {"acp", std::nullopt, "yolo"},
                                             {"acp", "cursor", "agent"},
                                             {"acp", "opencode", "build"},
                                             {"acp", "hermes", "default"},
                                             {"acp", "codebuddy", "bypassPermissions"}}) {
    EXPECT_EQ(fallback_full_auto_mode(c.type, c.backend), c.mode) << c.type;
  }
  kalvex::db::AgentMetadataRow row;
  row.agent_type = "acp";
  row.backend = "claude";
  row.yolo_id = "  plan  ";
  EXPECT_EQ(full_auto_mode_from_metadata(row, "acp"), "plan");
  EXPECT_TRUE(CronService::should_bind_success_conversation(ExecutionMode::Existing, "", "c"));
  EXPECT_FALSE(CronService::should_bind_success_conversation(ExecutionMode::Existing, " c ", "c"));
  EXPECT_FALSE(CronService::should_bind_success_conversation(ExecutionMode::NewConversation, "", "c"));
}

}  // namespace
}  // namespace kalvexcore_cron

namespace kalvexcore_cron {
namespace {

// Jobs outlive their conversation; only a configured workspace that is its
// automatic workspace goes, from the jobs bound to it.
TEST_F(CronServiceTest, ConversationDeletionClearsOnlyTheDeletedAutomaticWorkspace) {
  const auto auto_ws = dir_.path() / "conversations" / "acp-temp-c1";
  std::filesystem::create_directories(auto_ws);
  std::filesystem::create_symlink(auto_ws, dir_.path() / "link-to-ws");
  auto config = [](const std::string& ws) { return R"({"name":"W","assistant_id":"a1","workspace":")" + ws + R"("})"; };
  auto bound = job_row("bound", "every", "60000", kT0);
  bound.conversation_id = "c1";
  bound.agent_config = config(auto_ws.string());
  insert(bound);
  auto linked = job_row("linked", "every", "60000", kT0);
  linked.conversation_id = "c1";
  linked.agent_config = config((dir_.path() / "link-to-ws").string());
  insert(linked);
  auto other_ws = job_row("other-ws", "every", "60000", kT0);
  other_ws.conversation_id = "c1";
  other_ws.agent_config = config("/somewhere/else");
  insert(other_ws);
  auto broken = job_row("broken", "every", "60000", kT0);
  broken.conversation_id = "c1";
  broken.agent_config = "not json";
  insert(broken);
  auto elsewhere = job_row("elsewhere", "every", "60000", kT0);
  elsewhere.conversation_id = "c2";
  elsewhere.agent_config = config(auto_ws.string());
  insert(elsewhere);
  run([&]() -> asio::awaitable<void> {
    executor->set_auto_workspace(std::nullopt);
    co_await svc().on_conversation_deleted("c1");  // a workspace the user chose: nothing changes
    EXPECT_EQ(stored("bound").agent_config, bound.agent_config);
    executor->set_auto_workspace(auto_ws);
    co_await svc().on_conversation_deleted("c1");
    EXPECT_EQ(stored("bound").agent_config, R"({"name":"W","assistant_id":"a1"})");
    EXPECT_EQ(stored("linked").agent_config, R"({"name":"W","assistant_id":"a1"})");
    EXPECT_EQ(stored("other-ws").agent_config, other_ws.agent_config);
    EXPECT_EQ(stored("broken").agent_config, "not json");
    EXPECT_EQ(stored("elsewhere").agent_config, elsewhere.agent_config);
    EXPECT_EQ(stored("bound").conversation_id, "c1");  // jobs keep their binding
    EXPECT_EQ(count("SELECT COUNT(*) FROM cron_jobs"), 5);
    EXPECT_FALSE(rx.try_recv().has_value());  // no event
  });
}

TEST_F(CronServiceTest, AgentHelpersNeedTheClaimedTurnTheOwnerAndTheSignedInUser) {
  kalvex::db::ConversationRow conversation;
  conversation.id = "c1";
  conversation.user_id = "system_default_user";
  conversation.name = "c";
  conversation.type = "acp";
  conversation.extra = "{}";
  conversation.status = "pending";
  if (!await(kalvex::db::SqliteConversationRepository(db_).create(conversation))) throw std::runtime_error("c1");
  static const std::string kOwner = "system_default_user";
  run([&]() -> asio::awaitable<void> {
    auto unclaimed = co_await svc().verify_conversation_helper_context("system_default_user", "c1");
    CO_ASSERT(!unclaimed);
    EXPECT_EQ(unclaimed.error().to_api_error().message(),
              "cron helper can only manage jobs during an active conversation turn");
    executor->claimed = true;
    struct Case {
      std::string user, conversation;
      std::optional<std::string> signed_in;
      bool passes;
    };
    for (const auto& c : std::vector<Case>{{kOwner, "c1", std::nullopt, true},
                                           {kOwner, "c1", kOwner, true},
                                           {"u2", "c1", std::nullopt, false},
                                           {kOwner, "c1", "u2", false},  // outside local mode: another signed-in user
                                           {kOwner, "gone", std::nullopt, false}}) {
      auto checked = co_await svc().verify_conversation_helper_context(c.user, c.conversation, c.signed_in);
      EXPECT_EQ(checked.has_value(), c.passes) << c.user << " " << c.signed_in.value_or("-");
      if (!checked) {
        const auto api = checked.error().to_api_error();
        EXPECT_EQ(api.status(), 404);
        EXPECT_EQ(api.message(), "Conversation " + c.conversation + " not found");
      }
    }
  });
}

TEST(CronApiRecords, ReadingAndWritingRules) {
  struct Skill {
    std::string content;
    std::string refusal;  // "" passes
  };
  for (const auto& [content, refusal] : std::vector<Skill>{{"  \n ", "content must not be empty"},
                                                           {"todo: later", "content appears to be placeholder text"},
                                                           {"TODO: x", "content appears to be placeholder text"},
                                                           {"  Your notes", "content appears to be placeholder text"},
                                                           {"Placeholder", "content appears to be placeholder text"},
                                                           {"todo", ""},
                                                           {"Yours truly, greet.", ""},
                                                           {"Greet the team.", ""}}) {
    auto checked = validate_skill_body_content(content);
    EXPECT_EQ(checked ? std::string() : checked.error().text(), refusal) << content;
  }

  const CronSchedule zoned = ScheduleCron{"0 0 9 * * *", "Europe/Berlin", "nine"};
  const auto merged = schedule_from_dto_with_existing_timezone(kalvex::api::CronScheduleCron{"0 0 8 * * *", {}, {}}, zoned);
  EXPECT_EQ(merged, CronSchedule(ScheduleCron{"0 0 8 * * *", "Europe/Berlin", std::nullopt}));
  EXPECT_EQ(schedule_from_dto_with_existing_timezone(kalvex::api::CronScheduleCron{"x", "UTC", {}}, zoned),
            CronSchedule(ScheduleCron{"x", "UTC", std::nullopt}));
  EXPECT_EQ(schedule_from_dto_with_existing_timezone(kalvex::api::CronScheduleEvery{5, {}},
                                                     CronSchedule(ScheduleEvery{7, "d"})),
            CronSchedule(ScheduleEvery{5, std::nullopt}));

  EXPECT_EQ(parse_execution_mode(std::nullopt).value(), ExecutionMode::Existing);
  EXPECT_EQ(parse_execution_mode(std::string("")).error().text(), "");
  EXPECT_EQ(parse_execution_mode(std::string("New_conversation")).error().text(), "New_conversation");

  // An empty change writes no column; each named key writes its own.
  CronJob job;
  job.name = "n";
  job.schedule = ScheduleCron{"0 0 9 * * *", std::nullopt, std::nullopt};
  job.next_run_at = 42;
  job.max_retries = 9;
  const auto none = build_update_params(job, {});
  EXPECT_FALSE(none.name || none.schedule_kind || none.next_run_at.is_set() || none.max_retries || none.enabled);
  kalvex::api::UpdateCronJobRequest r;
  r.enabled = false;
  r.max_retries = 9;
  r.schedule = kalvex::api::CronScheduleCron{"0 0 9 * * *", {}, {}};
  job.enabled = false;
  const auto some = build_update_params(job, r);
  EXPECT_EQ(some.enabled, false);
  EXPECT_EQ(some.max_retries, 9);
  EXPECT_EQ(some.schedule_kind, "cron");
  EXPECT_TRUE(some.schedule_tz.is_clear());
  EXPECT_EQ(some.next_run_at, kalvex::Patch<std::int64_t>::set(42));
  EXPECT_FALSE(some.name);

  // The request records as the routes read them.
  const std::string base = R"("name":"n","conversation_id":"","created_by":"user")";
  struct Body {
    std::string text;
    bool reads;
  };
  for (const auto& [text, reads] : std::vector<Body>{
           {"{" + base + R"(,"schedule":{"kind":"at","at_ms":5,"note":1}})", true},
           {"{" + base + R"(,"schedule":{"kind":"every","every_ms":"5"}})", false},
           {"{" + base + R"(,"schedule":{"kind":"at","at_ms":1.5}})", false},
           {"{" + base + R"(,"schedule":{"kind":"cron","expr":"x","tz":null}})", true},
           {"{" + base + R"(,"schedule":{"kind":"cron","expr":"x"},"max_retries":3})", false},
           {"{" + base + R"(,"schedule":{"kind":"cron","expr":"x"},"skill_content":"s"})", false},
           {R"({"name":"n","created_by":"user","schedule":{"kind":"cron","expr":"x"}})", false},
           {"{" + base + R"(,"schedule":{"kind":"cron","expr":"x"},"agent_config":{"name":"a","custom_agent_id":"c"}})",
            false}}) {
    EXPECT_EQ(kalvex::from_json_text<kalvex::api::CreateCronJobRequest>(text).has_value(), reads) << text;
  }
  const auto update = kalvex::from_json_text<kalvex::api::UpdateCronJobRequest>(
      R"({"enabled":false,"max_retries":2,"skill_content":"s","prompt":"p","name":null})");
  ASSERT_TRUE(update.has_value());
  EXPECT_EQ(update->enabled, false);
  EXPECT_EQ(update->max_retries, 2);
  EXPECT_FALSE(update->name);
  const auto helper = kalvex::from_json_text<kalvex::api::CreateConversationCronRequest>(
      R"({"name":"a","schedule":"0 9 * * *"})");
  ASSERT_TRUE(helper.has_value());
  EXPECT_EQ(helper->message, "");
  EXPECT_FALSE(kalvex::from_json_text<kalvex::api::CreateConversationCronRequest>(
                   R"({"name":"a","schedule":"0 9 * * *","message":null})")
                   .has_value());
  const auto read = agent_config_read_form(
      *kalvex::from_json_text<CronAgentConfig>(R"({"name":"N","custom_agent_id":"C","cli_path":"P"})"));
  EXPECT_EQ(kalvex::to_json_text(read), R"({"name":"N","assistant_id":"C"})");

  const auto extra = kalvex::json::parse(R"({"assistant_id":"","assistantId":"b","n":3,"gateway":{"cli_path":1}})");
  EXPECT_EQ(get_string(extra, {"assistant_id", "assistantId"}), "b");
  EXPECT_EQ(get_string(extra, {"n", "missing"}), std::nullopt);
  EXPECT_EQ(get_string(kalvex::json::array(), {"assistant_id"}), std::nullopt);
}

}  // namespace
}  // namespace kalvexcore_cron

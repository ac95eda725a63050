// The scheduled-job repository: job rows with three-state partial updates,
// and the run ledger: claims (with the race of two claimers), take-overs,
// leases, deferral, finishing, purging and recovery.
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "kalvexcore-db/repos/sqlite_cron.hpp"
#include "store_fixture.hpp"

namespace kalvex::db {
namespace {

using namespace kalvex::db::testing;
using Kind = DbError::Kind;
using Outcome = CronRunClaimOutcome;

CronJobRow cron_job(std::string id, std::string conversation, std::int64_t created) {
  CronJobRow j;
  j.id = std::move(id);
  j.name = "Daily digest";
  j.enabled = true;
  j.schedule_kind = "cron";
  j.schedule_value = "0 9 * * *";
  j.schedule_tz = "Europe/Berlin";
  j.schedule_description = "every morning";
  j.payload_message = "Summarise";
  j.execution_mode = "existing";
  j.agent_config = R"({"name":"claude"})";
  j.conversation_id = std::move(conversation);
  j.conversation_title = "Digest";
  j.created_by = "user";
  j.skill_content = "# skill";
  j.description = "digest";
  j.created_at = created;
  j.updated_at = created;
  j.next_run_at = 5000;
  j.last_run_at = 4000;
  j.last_status = "ok";
  j.last_error = std::nullopt;
  j.run_count = 7;
  j.retry_count = 1;
  j.max_retries = 4;
  j.queue_enabled = true;
  return j;
}

CronRunClaim run_claim(std::string owner, std::int64_t scheduled_at, std::int64_t now, bool queue = false) {
  return CronRunClaim{"j1", scheduled_at, std::move(owner), now, now + 60000, queue};
}

CronRunFinish run_finish(std::string owner, std::int64_t scheduled_at, std::string status, std::int64_t now) {
  return CronRunFinish{"j1", scheduled_at, std::move(owner), std::move(status), "conv-7", std::nullopt, now};
}

struct CronRunRow {
  std::string status;
  std::optional<std::string> owner_id;
  std::optional<std::int64_t> lease_until;
  std::optional<std::int64_t> started_at;
  std::optional<std::int64_t> finished_at;
  std::optional<std::string> error;
  std::optional<std::string> conversation_id;
  std::string id;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  static std::expected<CronRunRow, DbError> from_row(const Row& row) {
    RowReader r(row);
    CronRunRow v{
        r.text("status"),         r.opt_text("owner_id"), r.opt_i64("lease_until"),      r.opt_i64("started_at"),
        r.opt_i64("finished_at"), r.opt_text("error"),    r.opt_text("conversation_id"), r.text("id"),
        r.i64("created_at"),      r.i64("updated_at")};
    return r.finish(std::move(v));
  }
};

class CronJobs : public StoreTest {
 protected:
  std::vector<std::string> ids(const std::vector<CronJobRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
  }
  std::shared_ptr<ICronRepository> repo = std::make_shared<SqliteCronRepository>(db_);
};

class CronRuns : public CronJobs {
 protected:
  void SetUp() override { value_of(await(repo->insert(cron_job("j1", "c1", 1)))); }
  Outcome claim_as(std::string owner, std::int64_t scheduled_at, std::int64_t now, bool queue = false) {
    return value_of(await(repo->claim_run(run_claim(std::move(owner), scheduled_at, now, queue))));
  }
  std::optional<CronRunRow> run(std::int64_t scheduled_at) {
    return value_of(db_.run_blocking([&](Connection& c) {
      return c.fetch_optional<CronRunRow>("SELECT * FROM cron_job_runs WHERE job_id = 'j1' AND scheduled_at = ?",
                                          scheduled_at);
    }));
  }
};

// ---- jobs: CRUD ---------------------------------------------------------------------------

TEST_F(CronJobs, InsertStoresEveryColumnAsGiven) {
  const auto j = cron_job("j1", "c1", 10);
  value_of(await(repo->insert(j)));
  EXPECT_EQ(value_of(await(repo->get_by_id("j1"))), j);
  EXPECT_FALSE(value_of(await(repo->get_by_id("zz"))));
  EXPECT_TRUE(failed_with(await(repo->insert(j)), Kind::Query));  // a taken id is not a Conflict here
  auto bad = cron_job("j2", "c1", 10);
  bad.schedule_kind = "daily";
  EXPECT_TRUE(failed_with(await(repo->insert(bad)), Kind::Query));
}

TEST_F(CronJobs, ListsAreOldestFirst) {
  auto off = cron_job("b", "c2", 20);
  off.enabled = false;
  value_of(await(repo->insert(off)));
  value_of(await(repo->insert(cron_job("c", "c1", 30))));
  value_of(await(repo->insert(cron_job("a", "c1", 10))));
  EXPECT_EQ(ids(value_of(await(repo->list_all()))), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(ids(value_of(await(repo->list_enabled()))), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(ids(value_of(await(repo->list_by_conversation("c1")))), (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(value_of(await(repo->list_by_conversation("none"))).empty());
}

TEST_F(CronJobs, DeletesTakeTheRunsAlong) {
  value_of(await(repo->insert(cron_job("j1", "c1", 1))));
  value_of(await(repo->insert(cron_job("j2", "c1", 2))));
  value_of(await(repo->insert(cron_job("j3", "c2", 3))));
  for (const char* id : {"j1", "j2", "j3"}) {
    CronRunClaim cl{id, 100, "o", 100, 200, false};
    EXPECT_EQ(value_of(await(repo->claim_run(cl))), Outcome::Claimed);
  }
  value_of(await(repo->remove("j3")));
  EXPECT_TRUE(failed_with(await(repo->remove("j3")), Kind::NotFound, "cron job 'j3'"));
  EXPECT_EQ(value_of(await(repo->delete_by_conversation("c1"))), 2u);
  EXPECT_EQ(value_of(await(repo->delete_by_conversation("c1"))), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM cron_job_runs"), 0);
}

// ---- jobs: three-state update -------------------------------------------------------------

TEST_F(CronJobs, UpdateKeepsClearsOrSetsEachColumn) {
  value_of(await(repo->insert(cron_job("j1", "c1", 10))));
  UpdateCronJobParams p;
  p.schedule_tz = Patch<std::string>::clear();  // NULL
  p.next_run_at = Patch<std::int64_t>::set(9000);
  p.last_status = Patch<std::string>::set("error");
  p.enabled = false;
  p.run_count = 8;
  value_of(await(repo->update("j1", p)));
  auto expected = cron_job("j1", "c1", 10);
  expected.schedule_tz.reset();
  expected.next_run_at = 9000;
  expected.last_status = "error";
  expected.enabled = false;
  expected.run_count = 8;
  const auto row = *value_of(await(repo->get_by_id("j1")));
  EXPECT_GT(row.updated_at, 10);
  expected.updated_at = row.updated_at;
  EXPECT_EQ(row, expected);  // the absent members (schedule_description, ...) kept their values
}

// Two outcomes finishing at once each add their run (no read-then-write), and
// max_retries is an ordinary member.
TEST_F(CronJobs, IncrementCountsEveryConcurrentRun) {
  value_of(await(repo->insert(cron_job("j1", "c1", 10))));  // run_count 7
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&] {
      UpdateCronJobParams p;
      p.increment_run_count = true;
      p.retry_count = 0;
      value_of(run_coroutine(repo->update("j1", p)));
    });
  }
  for (auto& t : writers) t.join();
  UpdateCronJobParams limit;
  limit.max_retries = 9;
  value_of(await(repo->update("j1", limit)));
  const auto row = *value_of(await(repo->get_by_id("j1")));
  EXPECT_EQ(row.run_count, 11);
  EXPECT_EQ(row.retry_count, 0);
  EXPECT_EQ(row.max_retries, 9);
  UpdateCronJobParams only_increment;
  only_increment.increment_run_count = true;
  EXPECT_TRUE(failed_with(await(repo->update("missing", only_increment)), Kind::NotFound, "cron job 'missing'"));
}

// A run's outcome written with its time replaces the job's last run only
// when no later run is stored; the run is counted and the other members are
// written either way.
TEST_F(CronJobs, RunFieldsGuardedByTheRunTimeNeverReplaceALaterRun) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> stored_last_run;
    std::int64_t run_at;
    bool replaces;
  };
  const Case cases[] = {{"the stored run is older", 4000, 5000, true},
                        {"the stored run is as old", 4000, 4000, true},
                        {"no run is stored", std::nullopt, 3000, true},
                        {"the stored run is later", 4000, 3000, false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "j" + std::to_string(++n);
    auto job = cron_job(id, "c1", 10);  // last run "ok" at 4000, retry_count 1, run_count 7
    job.last_run_at = c.stored_last_run;
    value_of(await(repo->insert(job)));
    UpdateCronJobParams p;
    p.increment_run_count = true;
    p.retry_count = 0;
    p.last_run_at = Patch<std::int64_t>::set(c.run_at);
    p.last_status = Patch<std::string>::set("error");
    p.last_error = Patch<std::string>::set("disk was full");
    p.next_run_at = Patch<std::int64_t>::set(9000);
    p.unless_run_after = c.run_at;
    value_of(await(repo->update(id, p)));
    const auto row = *value_of(await(repo->get_by_id(id)));
    EXPECT_EQ(row.run_count, 8);
    EXPECT_EQ(row.next_run_at, 9000);
    if (c.replaces) {
      EXPECT_EQ(row.last_run_at, c.run_at);
      EXPECT_EQ(row.last_status, "error");
      EXPECT_EQ(row.last_error, "disk was full");
      EXPECT_EQ(row.retry_count, 0);
    } else {
      EXPECT_EQ(row.last_run_at, c.stored_last_run);
      EXPECT_EQ(row.last_status, "ok");
      EXPECT_EQ(row.last_error, std::nullopt);
      EXPECT_EQ(row.retry_count, 1);
    }
  }
}

TEST_F(CronJobs, UpdateWithoutMembersRunsNothing) {
  value_of(await(repo->insert(cron_job("j1", "c1", 10))));
  value_of(await(repo->update("j1", UpdateCronJobParams{})));
  EXPECT_EQ(value_of(await(repo->get_by_id("j1")))->updated_at, 10);
  db_.close_blocking();
  value_of(await(repo->update("missing", UpdateCronJobParams{})));
}

TEST_F(CronJobs, UpdateOfAMissingJobOrToABadValueFails) {
  value_of(await(repo->insert(cron_job("j1", "c1", 10))));
  UpdateCronJobParams p;
  p.name = "x";
  EXPECT_TRUE(failed_with(await(repo->update("missing", p)), Kind::NotFound, "cron job 'missing'"));
  UpdateCronJobParams bad;
  bad.last_status = Patch<std::string>::set("running");
  EXPECT_TRUE(failed_with(await(repo->update("j1", bad)), Kind::Query));
  EXPECT_EQ(value_of(await(repo->get_by_id("j1")))->last_status, "ok");
}

TEST_F(CronJobs, ReadsAreStrictAboutStorageClasses) {
  value_of(await(repo->insert(cron_job("j1", "c1", 10))));
  sql("UPDATE cron_jobs SET next_run_at = 1.5");
  EXPECT_TRUE(failed_with(await(repo->list_all()), Kind::Query));
}

// ---- runs: claims -------------------------------------------------------------------------

TEST_F(CronRuns, ClaimingANewOccurrenceInsertsARunningRow) {
  EXPECT_EQ(claim_as("alpha", 100, 1000), Outcome::Claimed);
  const auto r = run(100);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id.rfind("cron_run_", 0), 0u);
  EXPECT_EQ(r->status, "running");
  EXPECT_EQ(r->owner_id, "alpha");
  EXPECT_EQ(r->lease_until, 61000);
  EXPECT_EQ(r->started_at, 1000);
  EXPECT_EQ(r->created_at, 1000);
  EXPECT_EQ(r->updated_at, 1000);
  EXPECT_FALSE(r->finished_at);
}

TEST_F(CronRuns, ALiveLeaseMakesEveryOtherClaimADuplicate) {
  claim_as("alpha", 100, 1000);
  const auto before = run(100);
  EXPECT_EQ(claim_as("beta", 100, 2000), Outcome::Duplicate);
  EXPECT_EQ(claim_as("alpha", 100, 2000), Outcome::Duplicate);  // the holder itself too
  const auto after = run(100);
  EXPECT_EQ(after->owner_id, before->owner_id);
  EXPECT_EQ(after->updated_at, before->updated_at);
}

TEST_F(CronRuns, ALeaseEndingExactlyNowCanBeTakenOver) {
  claim_as("alpha", 100, 1000);  // lease until 61000
  EXPECT_EQ(claim_as("beta", 100, 60999), Outcome::Duplicate);
  sql("UPDATE cron_job_runs SET error = 'stale', finished_at = 5");
  EXPECT_EQ(claim_as("beta", 100, 61000), Outcome::Claimed);
  const auto r = run(100);
  EXPECT_EQ(r->owner_id, "beta");
  EXPECT_EQ(r->lease_until, 121000);
  EXPECT_EQ(r->started_at, 1000);  // the first start stays
  EXPECT_FALSE(r->finished_at);
  EXPECT_FALSE(r->error);

  // The old owner has lost it.
  EXPECT_FALSE(value_of(await(repo->renew_run_lease("j1", 100, "alpha", 200000, 62000))));
  EXPECT_FALSE(value_of(await(repo->defer_run("j1", 100, "alpha", 200000, 62000))));
  EXPECT_FALSE(value_of(await(repo->finish_run(run_finish("alpha", 100, "ok", 62000)))));
  EXPECT_EQ(run(100)->owner_id, "beta");
}

TEST_F(CronRuns, ADeferredOccurrenceWaitsForItsRetryTime) {
  claim_as("alpha", 100, 1000);
  EXPECT_TRUE(value_of(await(repo->defer_run("j1", 100, "alpha", 5000, 2000))));
  auto r = run(100);
  EXPECT_EQ(r->status, "retrying");
  EXPECT_FALSE(r->owner_id);
  EXPECT_EQ(r->lease_until, 5000);
  EXPECT_EQ(claim_as("beta", 100, 4999), Outcome::Duplicate);
  EXPECT_EQ(claim_as("beta", 100, 5000), Outcome::Claimed);
  r = run(100);
  EXPECT_EQ(r->status, "running");
  EXPECT_EQ(r->owner_id, "beta");
}

TEST_F(CronRuns, FinishedOccurrencesAreNeverClaimedAgain) {
  for (const std::string status : {"ok", "error", "skipped"}) {
    const std::int64_t at = status == "ok" ? 1 : status == "error" ? 2 : 3;
    claim_as("alpha", at, 1000);
    EXPECT_TRUE(value_of(await(repo->finish_run(run_finish("alpha", at, status, 1500)))));
    const auto r = run(at);
    EXPECT_EQ(r->status, status);
    EXPECT_FALSE(r->lease_until);
    EXPECT_EQ(r->finished_at, 1500);
    EXPECT_EQ(r->conversation_id, "conv-7");
    EXPECT_EQ(claim_as("beta", at, 999999999), Outcome::Duplicate) << status;
  }
}

TEST_F(CronRuns, QueueFlagSkipsOccurrencesWhileAnotherHoldsALiveLease) {
  claim_as("alpha", 100, 1000);  // lease until 61000
  EXPECT_EQ(claim_as("alpha", 200, 2000, true), Outcome::Skipped);
  const auto skipped = run(200);
  EXPECT_EQ(skipped->status, "skipped");
  EXPECT_FALSE(skipped->owner_id);
  EXPECT_FALSE(skipped->lease_until);
  EXPECT_EQ(skipped->finished_at, 2000);
  EXPECT_EQ(claim_as("alpha", 200, 3000, true), Outcome::Duplicate);

  EXPECT_EQ(claim_as("alpha", 300, 3000, false), Outcome::Claimed);  // flag clear: runs beside it
  // Once the other leases have ended (at exactly now included) the job is free.
  sql("UPDATE cron_job_runs SET lease_until = 4000 WHERE status = 'running'");
  EXPECT_EQ(claim_as("alpha", 400, 4000, true), Outcome::Claimed);
}

TEST_F(CronRuns, ADeferredOccurrenceStillAheadCountsAsBusy) {
  claim_as("alpha", 100, 1000);
  value_of(await(repo->defer_run("j1", 100, "alpha", 9000, 2000)));
  EXPECT_EQ(claim_as("beta", 200, 3000, true), Outcome::Skipped);
  EXPECT_EQ(claim_as("beta", 300, 9000, true), Outcome::Claimed);
}

// ---- runs: transactional claims -----------------------------------------------------------

TEST_F(CronRuns, AFailedClaimLeavesNothingBehind) {
  CronRunClaim orphan{"no-such-job", 100, "alpha", 1000, 2000, false};
  EXPECT_TRUE(failed_with(await(repo->claim_run(orphan)), Kind::Query));
  EXPECT_EQ(count("SELECT COUNT(*) FROM cron_job_runs"), 0);
  // The connection went back without its transaction: another writer gets
  // the lock at once.
  PoolOptions impatient;
  impatient.connection.busy_timeout = std::chrono::milliseconds(0);
  Database other = open_pool(impatient);
  auto lock = other.run_blocking([](Connection& c) { return c.execute_batch("BEGIN IMMEDIATE; COMMIT"); });
  EXPECT_TRUE(lock) << lock.error().message();
  other.close_blocking();
}

TEST_F(CronRuns, AClaimThatCannotGetTheWriteLockFails) {
  PoolOptions impatient;
  impatient.connection.busy_timeout = std::chrono::milliseconds(50);
  Database other = open_pool(impatient);
  auto holder = db_.acquire_blocking();
  ASSERT_TRUE(holder);
  exec(**holder, "BEGIN IMMEDIATE");
  SqliteCronRepository blocked(other);
  auto r = await(blocked.claim_run(run_claim("beta", 100, 1000)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sqlite_primary_code(), SQLITE_BUSY);
  exec(**holder, "ROLLBACK");
  holder->release();
  EXPECT_FALSE(run(100));
  other.close_blocking();
}

// Two claimers of one occurrence on separate connections (two pools, as two
// processes would have), started together: exactly one owns it.
TEST_F(CronRuns, OfTwoConcurrentClaimersExactlyOneWins) {
  Database first = open_pool();
  Database second = open_pool();
  auto repo_a = std::make_shared<SqliteCronRepository>(first);
  auto repo_b = std::make_shared<SqliteCronRepository>(second);
  constexpr int kOccurrences = 40;
  std::barrier start(2);
  std::vector<Outcome> a(kOccurrences), b(kOccurrences);
  const auto claimer = [&](std::shared_ptr<SqliteCronRepository> r, std::string owner, std::vector<Outcome>& out) {
    for (int i = 0; i < kOccurrences; ++i) {
      start.arrive_and_wait();
      // No exception may leave the thread; a failed claim shows as neither outcome.
      auto result = await(r->claim_run(run_claim(owner, 1000 + i, 5000)));
      out[static_cast<std::size_t>(i)] = result ? *result : static_cast<Outcome>(-1);
    }
  };
  // Hold the write lock while both start, so the first round surely has
  // both claimers waiting inside BEGIN IMMEDIATE at once.
  auto holder = db_.acquire_blocking();
  ASSERT_TRUE(holder);
  exec(**holder, "BEGIN IMMEDIATE");
  std::thread ta(claimer, repo_a, "alpha", std::ref(a));
  std::thread tb(claimer, repo_b, "beta", std::ref(b));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  exec(**holder, "COMMIT");
  holder->release();
  ta.join();
  tb.join();

  for (int i = 0; i < kOccurrences; ++i) {
    const auto ai = a[static_cast<std::size_t>(i)];
    const auto bi = b[static_cast<std::size_t>(i)];
    EXPECT_TRUE((ai == Outcome::Claimed) != (bi == Outcome::Claimed)) << "occurrence " << i;
    EXPECT_TRUE(ai == Outcome::Duplicate || bi == Outcome::Duplicate) << "occurrence " << i;
    const auto r = run(1000 + i);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->owner_id, ai == Outcome::Claimed ? "alpha" : "beta");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM cron_job_runs"), kOccurrences);
  first.close_blocking();
  second.close_blocking();
}

// ---- runs: leases -------------------------------------------------------------------------

TEST_F(CronRuns, OnlyTheOwnerRenewsDefersOrFinishes) {
  claim_as("alpha", 100, 1000);
  EXPECT_FALSE(value_of(await(repo->renew_run_lease("j1", 100, "beta", 90000, 2000))));
  EXPECT_TRUE(value_of(await(repo->renew_run_lease("j1", 100, "alpha", 90000, 2000))));
  auto r = run(100);
  EXPECT_EQ(r->lease_until, 90000);
  EXPECT_EQ(r->updated_at, 2000);
  EXPECT_FALSE(value_of(await(repo->renew_run_lease("j1", 999, "alpha", 90000, 2000))));
  // Finishing after the lease end is fine while nobody took the run over.
  EXPECT_TRUE(value_of(await(repo->finish_run(run_finish("alpha", 100, "error", 100000)))));
  EXPECT_FALSE(value_of(await(repo->renew_run_lease("j1", 100, "alpha", 200000, 100001))));
  EXPECT_FALSE(value_of(await(repo->finish_run(run_finish("alpha", 100, "ok", 100002)))));
  EXPECT_EQ(run(100)->status, "error");
}

TEST_F(CronRuns, FinishingWithAStatusThatIsNotTerminalIsRefused) {
  claim_as("alpha", 100, 1000);
  for (const char* status : {"running", "retrying", "done"}) {
    EXPECT_TRUE(failed_with(await(repo->finish_run(run_finish("alpha", 100, status, 2000))), Kind::Query)) << status;
  }
  const auto r = run(100);
  EXPECT_EQ(r->status, "running");
  EXPECT_EQ(r->lease_until, 61000);
  EXPECT_FALSE(r->finished_at);
}

// ---- runs: purge and recovery -------------------------------------------------------------

TEST_F(CronRuns, CleanupDeletesOnlyTerminalRunsFinishedBeforeTheCutOff) {
  for (std::int64_t at : {1, 2, 3, 4}) claim_as("alpha", at, 1000);
  value_of(await(repo->finish_run(run_finish("alpha", 1, "ok", 4999))));
  value_of(await(repo->finish_run(run_finish("alpha", 2, "skipped", 5000))));
  value_of(await(repo->defer_run("j1", 3, "alpha", 10, 10)));  // retrying, long ago
  // 4 stays running with an old lease.
  EXPECT_EQ(value_of(await(repo->cleanup_runs_before(5000))), 1u);
  EXPECT_FALSE(run(1));
  EXPECT_TRUE(run(2));
  EXPECT_TRUE(run(3));
  EXPECT_TRUE(run(4));
  EXPECT_EQ(value_of(await(repo->cleanup_runs_before(5000))), 0u);
}

TEST_F(CronRuns, RecoverableRunIsTheEarliestLeaseAndWakesNoEarlierThanNow) {
  EXPECT_FALSE(value_of(await(repo->get_recoverable_run("j1", 1000))));
  claim_as("alpha", 100, 1000);  // lease until 61000
  value_of(await(repo->finish_run(run_finish("alpha", 100, "ok", 2000))));
  EXPECT_FALSE(value_of(await(repo->get_recoverable_run("j1", 1000))));  // only terminal rows

  claim_as("alpha", 200, 10000);  // lease until 70000
  claim_as("alpha", 300, 5000);   // lease until 65000
  EXPECT_EQ(value_of(await(repo->get_recoverable_run("j1", 1000))), (RecoverableCronRun{300, 65000}));
  EXPECT_EQ(value_of(await(repo->get_recoverable_run("j1", 66000))), (RecoverableCronRun{300, 66000}));
  // Claiming at the wake time takes the occurrence over.
  EXPECT_EQ(claim_as("beta", 300, 66000), Outcome::Claimed);
  EXPECT_FALSE(value_of(await(repo->get_recoverable_run("j2", 1000))));
}

// The read of all jobs' unfinished occurrences gives each job what its own
// read gives (also of two leases ending together), and no job without one.
TEST_F(CronRuns, ListedRecoverableRunsAreEachJobsOwn) {
  EXPECT_TRUE(value_of(await(repo->list_recoverable_runs(1000))).empty());
  for (const char* id : {"j2", "j3", "j4"}) value_of(await(repo->insert(cron_job(id, "c1", 2))));
  claim_as("alpha", 200, 10000);  // j1: lease until 70000
  claim_as("alpha", 300, 5000);   // j1: lease until 65000
  auto claim = [&](const char* job, std::int64_t at, std::int64_t now) {
    CronRunClaim c{job, at, "alpha", now, now + 60000, false};
    EXPECT_EQ(value_of(await(repo->claim_run(c))), Outcome::Claimed);
  };
  claim("j2", 900, 7000);  // lease until 67000, as long as 800's
  claim("j2", 800, 7000);
  claim("j3", 100, 1000);
  value_of(await(repo->finish_run(CronRunFinish{"j3", 100, "alpha", "ok", std::nullopt, std::nullopt, 2000})));
  claim("j4", 100, 1000);
  value_of(await(repo->defer_run("j4", 100, "alpha", 40000, 2000)));
  for (std::int64_t now : {1000, 66000}) {
    SCOPED_TRACE(now);
    const auto all = value_of(await(repo->list_recoverable_runs(now)));
    EXPECT_EQ(all.size(), 3u);
    EXPECT_FALSE(all.contains("j3"));
    for (const char* id : {"j1", "j2", "j4"}) {
      SCOPED_TRACE(id);
      const auto own = value_of(await(repo->get_recoverable_run(id, now)));
      ASSERT_TRUE(own && all.contains(id));
      EXPECT_EQ(all.at(id), *own);
    }
    EXPECT_EQ(all.at("j2").scheduled_at, 800);
  }
}

}  // namespace
}  // namespace kalvex::db

#include "kalvexcore-db/repos/sqlite_cron.hpp"

#include <algorithm>

#include "kalvexcore-common/id.hpp"
#include "kalvexcore-common/timestamp.hpp"
#include "repos/sql_values.hpp"

namespace kalvex::db {

namespace {

DbError cron_job_missing(std::string_view id) { return DbError::not_found("cron job '" + std::string(id) + "'"); }

struct StoredCronRun {
  std::string status;
  std::optional<std::int64_t> lease_until;
};

std::expected<std::optional<StoredCronRun>, DbError> read_cron_run(Connection& c, const CronRunClaim& claim) {
  auto st = c.prepare("SELECT status, owner_id, lease_until FROM cron_job_runs WHERE job_id = ? AND scheduled_at = ?");
  if (!st) return std::unexpected(st.error());
  st->bind_all(claim.job_id, claim.scheduled_at);
  auto more = st->step();
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::optional<StoredCronRun>();
  const Row row = st->row();
  RowReader r(row);
  StoredCronRun run{r.text("status"), std::nullopt};
  (void)r.opt_text("owner_id");  // read for its type check; the owner plays no part in the decision
  run.lease_until = r.opt_i64("lease_until");
  if (!r.ok()) return std::unexpected(*r.error());
  return std::optional<StoredCronRun>(std::move(run));
}

std::expected<CronRunClaimOutcome, DbError> claim_in_transaction(Connection& c, const CronRunClaim& claim) {
  auto stored = read_cron_run(c, claim);
  if (!stored) return std::unexpected(stored.error());
  if (*stored) {
    const StoredCronRun& run = **stored;
    const bool unfinished = run.status == "running" || run.status == "retrying";
    if (!unfinished || !run.lease_until || *run.lease_until > claim.now) return CronRunClaimOutcome::Duplicate;
    auto taken = detail::execute_changed_one(
        c,
        "UPDATE cron_job_runs SET status = 'running', owner_id = ?, lease_until = ?, "
        "started_at = COALESCE(started_at, ?), finished_at = NULL, error = NULL, updated_at = ? "
        "WHERE job_id = ? AND scheduled_at = ? AND status IN ('running', 'retrying') AND lease_until <= ?",
        claim.owner_id, claim.lease_until, claim.now, claim.now, claim.job_id, claim.scheduled_at, claim.now);
    if (!taken) return std::unexpected(taken.error());
    return *taken ? CronRunClaimOutcome::Claimed : CronRunClaimOutcome::Duplicate;
  }
  if (claim.queue_enabled) {
    auto busy = c.query_i64(
        "SELECT EXISTS(SELECT 1 FROM cron_job_runs WHERE job_id = ? AND status IN ('running', 'retrying') "
        "AND lease_until > ?)",
        claim.job_id, claim.now);
    if (!busy) return std::unexpected(busy.error());
    if (busy->value_or(0) != 0) {
      auto skipped = c.execute(
          "INSERT INTO cron_job_runs (id, job_id, scheduled_at, status, created_at, updated_at, finished_at) "
          "VALUES (?, ?, ?, 'skipped', ?, ?, ?)",
          id::generate_prefixed_id("cron_run"), claim.job_id, claim.scheduled_at, claim.now, claim.now, claim.now);
      if (!skipped) return std::unexpected(skipped.error());
      return CronRunClaimOutcome::Skipped;
    }
  }
  auto claimed = c.execute(
      "INSERT INTO cron_job_runs (id, job_id, scheduled_at, status, owner_id, lease_until, started_at, created_at, "
      "updated_at) VALUES (?, ?, ?, 'running', ?, ?, ?, ?, ?)",
      id::generate_prefixed_id("cron_run"), claim.job_id, claim.scheduled_at, claim.owner_id, claim.lease_until,
      claim.now, claim.now, claim.now);
  if (!claimed) return std::unexpected(claimed.error());
  return CronRunClaimOutcome::Claimed;
}

// "column = CASE WHEN last_run_at > ? THEN column ELSE ? END": SQLite reads
// every column of the old row on the right of SET, so the guard holds also
// when last_run_at itself is among the assignments.
template <class Member>
void add_run_field(detail::Assignments& set, std::string_view column, Member member,
                   std::optional<std::int64_t> unless_after) {
  if (!unless_after) {
    set.add_if(column, std::move(member));
    return;
  }
  detail::Assignments one;
  one.add_if(column, std::move(member));
  if (one.empty()) return;
  const std::string name(column);
  set.add_expression(name + " = CASE WHEN last_run_at > ? THEN " + name + " ELSE ? END");
  set.values().push_back(*unless_after);
  set.values().push_back(std::move(one.values().front()));
}

bool is_terminal_run_status(std::string_view status) {
  return status == "ok" || status == "error" || status == "skipped";
}

}  // namespace

// ---- jobs -----------------------------------------------------------------------------------

auto SqliteCronRepository::insert(CronJobRow j) -> Result<void> {
  co_return co_await db_.run([&](Connection& c) {
    return detail::execute_only(
        c,
        "INSERT INTO cron_jobs (id, name, enabled, schedule_kind, schedule_value, schedule_tz, schedule_description, "
        "payload_message, execution_mode, agent_config, conversation_id, conversation_title, created_by, "
        "skill_content, description, created_at, updated_at, next_run_at, last_run_at, last_status, last_error, "
        "run_count, retry_count, max_retries, queue_enabled) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        j.id, j.name, j.enabled, j.schedule_kind, j.schedule_value, j.schedule_tz, j.schedule_description,
        j.payload_message, j.execution_mode, j.agent_config, j.conversation_id, j.conversation_title, j.created_by,
        j.skill_content, j.description, j.created_at, j.updated_at, j.next_run_at, j.last_run_at, j.last_status,
        j.last_error, j.run_count, j.retry_count, j.max_retries, j.queue_enabled);
  });
}

auto SqliteCronRepository::update(std::string id, UpdateCronJobParams p) -> Result<void> {
  detail::Assignments set;
  set.add_if("enabled", p.enabled);
  set.add_if("queue_enabled", p.queue_enabled);
  set.add_if("name", std::move(p.name));
  set.add_if("schedule_kind", std::move(p.schedule_kind));
  set.add_if("schedule_value", std::move(p.schedule_value));
  set.add_if("schedule_tz", std::move(p.schedule_tz));
  set.add_if("schedule_description", std::move(p.schedule_description));
  set.add_if("payload_message", std::move(p.payload_message));
  set.add_if("execution_mode", std::move(p.execution_mode));
  set.add_if("agent_config", std::move(p.agent_config));
  set.add_if("conversation_id", std::move(p.conversation_id));
  set.add_if("conversation_title", std::move(p.conversation_title));
  set.add_if("skill_content", std::move(p.skill_content));
  set.add_if("description", std::move(p.description));
  set.add_if("next_run_at", p.next_run_at);
  add_run_field(set, "last_run_at", p.last_run_at, p.unless_run_after);
  add_run_field(set, "last_status", std::move(p.last_status), p.unless_run_after);
  add_run_field(set, "last_error", std::move(p.last_error), p.unless_run_after);
  set.add_if("run_count", p.run_count);
  if (p.increment_run_count && !p.run_count) set.add_expression("run_count = run_count + 1");
  add_run_field(set, "retry_count", p.retry_count, p.unless_run_after);
  set.add_if("max_retries", p.max_retries);
  if (set.empty()) co_return std::expected<void, DbError>();
  co_return co_await db_.run([&](Connection& c) {
    return detail::update_by_id(c, "cron_jobs", set, id, timestamp::now_ms(), [&] { return cron_job_missing(id); });
  });
}

auto SqliteCronRepository::remove(std::string id) -> Result<void> {
  co_return co_await db_.run([&](Connection& c) {
    return detail::execute_changing(
        c, [&] { return cron_job_missing(id); }, "DELETE FROM cron_jobs WHERE id = ?", id);
  });
}

auto SqliteCronRepository::get_by_id(std::string id) -> Result<std::optional<CronJobRow>> {
  co_return co_await db_.run([&](Connection& c) -> std::expected<std::optional<CronJobRow>, DbError> {
    return c.fetch_optional<CronJobRow>("SELECT * FROM cron_jobs WHERE id = ?", id);
  });
}

auto SqliteCronRepository::list_all() -> Result<std::vector<CronJobRow>> {
  co_return co_await db_.run([](Connection& c) -> std::expected<std::vector<CronJobRow>, DbError> {
    return c.fetch_all<CronJobRow>("SELECT * FROM cron_jobs ORDER BY created_at ASC");
  });
}

auto SqliteCronRepository::list_enabled() -> Result<std::vector<CronJobRow>> {
  co_return co_await db_.run([](Connection& c) -> std::expected<std::vector<CronJobRow>, DbError> {
    // Ordered here, not by SQLite: no index leads by created_at, so its sorter
    // copied every whole row once more (half of the query's cost for a
    // thousand jobs, which the start reads). Rows come in table order, which
    // is mostly creation order already.
    auto rows = c.fetch_all<CronJobRow>("SELECT * FROM cron_jobs WHERE enabled = 1");
    if (!rows) return rows;
    const auto older = [](const CronJobRow& a, const CronJobRow& b) { return a.created_at < b.created_at; };
    if (!std::is_sorted(rows->begin(), rows->end(), older)) std::stable_sort(rows->begin(), rows->end(), older);
    return rows;
  });
}

auto SqliteCronRepository::list_by_conversation(std::string conversation_id) -> Result<std::vector<CronJobRow>> {
  co_return co_await db_.run([&](Connection& c) -> std::expected<std::vector<CronJobRow>, DbError> {
    return c.fetch_all<CronJobRow>("SELECT * FROM cron_jobs WHERE conversation_id = ? ORDER BY created_at ASC",
                                   conversation_id);
  });
}

auto SqliteCronRepository::delete_by_conversation(std::string conversation_id) -> Result<std::uint64_t> {
  co_return co_await db_.run(
      [&](Connection& c) { return c.execute("DELETE FROM cron_jobs WHERE conversation_id = ?", conversation_id); });
}

// ---- runs -----------------------------------------------------------------------------------

auto SqliteCronRepository::claim_run(CronRunClaim claim) -> Result<CronRunClaimOutcome> {
  // The write lock is taken before the occurrence is read, so two claimers
  // (in this process or another) cannot both find it free: the second waits
  // for the first to commit and then sees its row.
  co_return co_await db_.transaction_immediate([&](Connection& c) { return claim_in_transaction(c, claim); });
}

auto SqliteCronRepository::renew_run_lease(std::string job_id, std::int64_t scheduled_at, std::string owner_id,
                                           std::int64_t lease_until, std::int64_t now) -> Result<bool> {
  co_return co_await db_.run([&](Connection& c) {
    return detail::execute_changed_one(c,
                                       "UPDATE cron_job_runs SET lease_until = ?, updated_at = ? WHERE job_id = ? AND "
                                       "scheduled_at = ? AND status = 'running' AND owner_id = ?",
                                       lease_until, now, job_id, scheduled_at, owner_id);
  });
}

auto SqliteCronRepository::defer_run(std::string job_id, std::int64_t scheduled_at, std::string owner_id,
                                     std::int64_t retry_at, std::int64_t now) -> Result<bool> {
  co_return co_await db_.run([&](Connection& c) {
    return detail::execute_changed_one(
        c,
        "UPDATE cron_job_runs SET status = 'retrying', owner_id = NULL, lease_until = ?, "
        "updated_at = ? WHERE job_id = ? AND scheduled_at = ? AND status = 'running' AND "
        "owner_id = ?",
        retry_at, now, job_id, scheduled_at, owner_id);
  });
}

auto SqliteCronRepository::finish_run(CronRunFinish f) -> Result<bool> {
  if (!is_terminal_run_status(f.status)) {
    co_return std::unexpected(DbError::query("a run can only finish as ok, error or skipped, not '" + f.status + "'"));
  }
  co_return co_await db_.run([&](Connection& c) {
    return detail::execute_changed_one(
        c,
        "UPDATE cron_job_runs SET status = ?, conversation_id = ?, error = ?, lease_until = NULL, "
        "finished_at = ?, updated_at = ? WHERE job_id = ? AND scheduled_at = ? AND "
        "status = 'running' AND owner_id = ?",
        f.status, f.conversation_id, f.error, f.now, f.now, f.job_id, f.scheduled_at, f.owner_id);
  });
}

auto SqliteCronRepository::cleanup_runs_before(std::int64_t cutoff) -> Result<std::uint64_t> {
  co_return co_await db_.run([&](Connection& c) {
    return c.execute("DELETE FROM cron_job_runs WHERE status IN ('ok', 'error', 'skipped') AND finished_at < ?",
                     cutoff);
  });
}

auto SqliteCronRepository::get_recoverable_run(std::string job_id, std::int64_t now)
    -> Result<std::optional<RecoverableCronRun>> {
  co_return co_await db_.run([&](Connection& c) -> std::expected<std::optional<RecoverableCronRun>, DbError> {
    auto st = c.prepare(
        "SELECT scheduled_at, MAX(lease_until, ?) AS wake_at FROM cron_job_runs WHERE job_id = ? AND "
        "status IN ('running', 'retrying') AND lease_until IS NOT NULL ORDER BY lease_until ASC, scheduled_at ASC "
        "LIMIT 1");
    if (!st) return std::unexpected(st.error());
    st->bind_all(now, job_id);
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::optional<RecoverableCronRun>();
    const Row row = st->row();
    RowReader r(row);
    RecoverableCronRun run{r.i64("scheduled_at"), r.i64("wake_at")};
    if (!r.ok()) return std::unexpected(*r.error());
    return std::optional<RecoverableCronRun>(run);
  });
}

auto SqliteCronRepository::list_recoverable_runs(std::int64_t now)
    -> Result<std::unordered_map<std::string, RecoverableCronRun>> {
  using Runs = std::unordered_map<std::string, RecoverableCronRun>;
  co_return co_await db_.run([&](Connection& c) -> std::expected<Runs, DbError> {
    // Ordered as get_recoverable_run orders one job's runs: the first row of
    // each job is its run.
    auto st = c.prepare(
        "SELECT job_id, scheduled_at, MAX(lease_until, ?) AS wake_at FROM cron_job_runs WHERE "
        "status IN ('running', 'retrying') AND lease_until IS NOT NULL "
        "ORDER BY job_id ASC, lease_until ASC, scheduled_at ASC");
    if (!st) return std::unexpected(st.error());
    st->bind_all(now);
    Runs runs;
    for (;;) {
      auto more = st->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) return runs;
      const Row row = st->row();
      RowReader r(row);
      std::string job_id = r.text("job_id");
      RecoverableCronRun run{r.i64("scheduled_at"), r.i64("wake_at")};
      if (!r.ok()) return std::unexpected(*r.error());
      runs.try_emplace(std::move(job_id), run);
    }
  });
}

}  // namespace kalvex::db

#pragma once
// Storage of scheduled jobs and the ledger of their runs. An occurrence of a
// job (job id and scheduled time) has at most one run row; a runner claims
// it and holds a lease (owner id and lease end) that it renews while it
// works, may hand it back for a later retry, and finishes it with a
// terminal status. Another runner takes an occurrence over only after its
// lease has ended. Claims serialise on the database's write lock, so this
// holds across timers, restarts and several processes on one file.
//
// Every current time and lease end comes from the caller; only `update`
// stamps a time of its own.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kalvexcore-common/patch.hpp"
#include "kalvexcore-db/error.hpp"
#include "kalvexcore-db/models/channels.hpp"

namespace kalvex::db {

// One member per changeable column; an absent member keeps the column. The
// nullable columns are Patch members, which can also clear the column to
// NULL. Nothing present writes nothing (and does not notice a missing job).
struct UpdateCronJobParams {
  std::optional<bool> enabled;
  std::optional<bool> queue_enabled;
  std::optional<std::string> name;
  std::optional<std::string> schedule_kind;
  std::optional<std::string> schedule_value;
  Patch<std::string> schedule_tz;
  Patch<std::string> schedule_description;
  std::optional<std::string> payload_message;
  std::optional<std::string> execution_mode;
  Patch<std::string> agent_config;
  std::optional<std::string> conversation_id;
  Patch<std::string> conversation_title;
  Patch<std::string> skill_content;
  Patch<std::string> description;
  Patch<std::int64_t> next_run_at;
  Patch<std::int64_t> last_run_at;
  Patch<std::string> last_status;
  Patch<std::string> last_error;
  std::optional<std::int64_t> run_count;
  // Adds one to the stored run_count in the same statement (ignored when
  // run_count is given): two runs finishing at once both count.
  bool increment_run_count = false;
  std::optional<std::int64_t> retry_count;
  std::optional<std::int64_t> max_retries;
  // The time of the run these members record. When set, last_run_at,
  // last_status, last_error and retry_count are written only while the stored
  // last_run_at is not later (a run recorded after it keeps them); the other
  // members are written as usual. An outcome written late, after the
  // database refused it, then never replaces a newer one.
  std::optional<std::int64_t> unless_run_after;
};

struct CronRunClaim {
  std::string job_id;
  std::int64_t scheduled_at = 0;
  std::string owner_id;
  std::int64_t now = 0;
  std::int64_t lease_until = 0;
  // The job's own flag: an occurrence that arrives while another occurrence
  // of the job holds a live lease is recorded as skipped.
  bool queue_enabled = false;
};

enum class CronRunClaimOutcome {
  Claimed,    // the caller owns the occurrence now
  Duplicate,  // it exists already and is not the caller's to run
  Skipped,    // recorded as skipped because the job was busy
};

struct CronRunFinish {
  std::string job_id;
  std::int64_t scheduled_at = 0;
  std::string owner_id;
  std::string status;  // "ok", "error" or "skipped"
  std::optional<std::string> conversation_id;
  std::optional<std::string> error;
  std::int64_t now = 0;
};

// An unfinished occurrence to resume and the time to try it.
struct RecoverableCronRun {
  std::int64_t scheduled_at = 0;
  std::int64_t wake_at = 0;
  friend bool operator==(const RecoverableCronRun&, const RecoverableCronRun&) = default;
};

class ICronRepository {
 public:
  template <class T>
  using Result = boost::asio::awaitable<std::expected<T, DbError>>;

  virtual ~ICronRepository() = default;

  // ---- jobs
  // Stores the row as given (id, times and counters are the caller's).
  virtual Result<void> insert(CronJobRow job) = 0;
  // NotFound "cron job '{}'" when a member is present and no job has the id.
  virtual Result<void> update(std::string id, UpdateCronJobParams params) = 0;
  // Removes the job and its runs; NotFound "cron job '{}'".
  virtual Result<void> remove(std::string id) = 0;
  virtual Result<std::optional<CronJobRow>> get_by_id(std::string id) = 0;
  // The lists are oldest first.
  virtual Result<std::vector<CronJobRow>> list_all() = 0;
  virtual Result<std::vector<CronJobRow>> list_enabled() = 0;
  virtual Result<std::vector<CronJobRow>> list_by_conversation(std::string conversation_id) = 0;
  // Returns how many jobs went (their runs go with them).
  virtual Result<std::uint64_t> delete_by_conversation(std::string conversation_id) = 0;

  // ---- runs
  virtual Result<CronRunClaimOutcome> claim_run(CronRunClaim claim) = 0;
  // The lease calls succeed (true) only for the owner of a running
  // occurrence; an owner that was taken over sees false.
  virtual Result<bool> renew_run_lease(std::string job_id, std::int64_t scheduled_at, std::string owner_id,
                                      std::int64_t lease_until, std::int64_t now) = 0;
  // Hands the occurrence back: "retrying", claimable from retry_at on.
  virtual Result<bool> defer_run(std::string job_id, std::int64_t scheduled_at, std::string owner_id,
                                std::int64_t retry_at, std::int64_t now) = 0;
  // A status other than the three terminal ones is refused: it would leave
  // an occurrence that nobody can claim, resume or purge.
  virtual Result<bool> finish_run(CronRunFinish finish) = 0;
  // Deletes terminal runs finished before the cut-off; returns how many.
  virtual Result<std::uint64_t> cleanup_runs_before(std::int64_t cutoff) = 0;
  // The unfinished occurrence of the job whose lease ends first, to be
  // claimed at max(its lease end, now).
  virtual Result<std::optional<RecoverableCronRun>> get_recoverable_run(std::string job_id, std::int64_t now) = 0;
  // get_recoverable_run of every job in one read (the start's walk over all
  // enabled jobs): the job ids that have one, each with its run.
  virtual Result<std::unordered_map<std::string, RecoverableCronRun>> list_recoverable_runs(std::int64_t now) = 0;
};

}  // namespace kalvex::db

#pragma once
// SQLite implementation of the scheduled-job repository. Claims run inside
// BEGIN IMMEDIATE on one pooled connection.
#include "kalvexcore-db/database.hpp"
#include "kalvexcore-db/repos/cron.hpp"

namespace kalvex::db {

class SqliteCronRepository final : public ICronRepository {
 public:
  explicit SqliteCronRepository(Database db) : db_(std::move(db)) {}

  Async<void> insert(CronJobRow job) override;
  Async<void> update(std::string id, UpdateCronJobParams params) override;
  Async<void> delete_(std::string id) override;
  Async<std::optional<CronJobRow>> get_by_id(std::string id) override;
  Async<std::vector<CronJobRow>> list_all() override;
  Async<std::vector<CronJobRow>> list_enabled() override;
  Async<std::vector<CronJobRow>> list_by_conversation(std::string conversation_id) override;
  Async<std::uint64_t> delete_by_conversation(std::string conversation_id) override;

  Async<CronRunClaimOutcome> claim_run(CronRunClaim claim) override;
  Async<bool> renew_run_lease(std::string job_id, std::int64_t scheduled_at, std::string owner_id,
                              std::int64_t lease_until, std::int64_t now) override;
  Async<bool> defer_run(std::string job_id, std::int64_t scheduled_at, std::string owner_id, std::int64_t retry_at,
                        std::int64_t now) override;
  Async<bool> finish_run(CronRunFinish finish) override;
  Async<std::uint64_t> cleanup_runs_before(std::int64_t cutoff) override;
  Async<std::optional<RecoverableCronRun>> get_recoverable_run(std::string job_id, std::int64_t now) override;

 private:
  Database db_;
};

}  // namespace kalvex::db

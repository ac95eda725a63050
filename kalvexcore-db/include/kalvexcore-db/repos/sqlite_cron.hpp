#pragma once
// SQLite implementation of the scheduled-job repository. Claims run inside
// BEGIN IMMEDIATE on one pooled connection.
#include "kalvexcore-db/database.hpp"
#include "kalvexcore-db/repos/cron.hpp"

namespace kalvex::db {

class SqliteCronRepository final : public ICronRepository {
 public:
  explicit SqliteCronRepository(Database db) : db_(std::move(db)) {}

  Result<void> insert(CronJobRow job) override;
  Result<void> update(std::string id, UpdateCronJobParams params) override;
  Result<void> remove(std::string id) override;
  Result<std::optional<CronJobRow>> get_by_id(std::string id) override;
  Result<std::vector<CronJobRow>> list_all() override;
  Result<std::vector<CronJobRow>> list_enabled() override;
  Result<std::vector<CronJobRow>> list_by_conversation(std::string conversation_id) override;
  Result<std::uint64_t> delete_by_conversation(std::string conversation_id) override;

  Result<CronRunClaimOutcome> claim_run(CronRunClaim claim) override;
  Result<bool> renew_run_lease(std::string job_id, std::int64_t scheduled_at, std::string owner_id,
                              std::int64_t lease_until, std::int64_t now) override;
  Result<bool> defer_run(std::string job_id, std::int64_t scheduled_at, std::string owner_id, std::int64_t retry_at,
                        std::int64_t now) override;
  Result<bool> finish_run(CronRunFinish finish) override;
  Result<std::uint64_t> cleanup_runs_before(std::int64_t cutoff) override;
  Result<std::optional<RecoverableCronRun>> get_recoverable_run(std::string job_id, std::int64_t now) override;
  Result<std::unordered_map<std::string, RecoverableCronRun>> list_recoverable_runs(std::int64_t now) override;

 private:
  Database db_;
};

}  // namespace kalvex::db

#pragma once
// The current team run of one live team: which run new user work joins, the
// run's status derived from the coordinator's summaries, and the run events.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api-types/team.hpp"
#include "kalvexcore-team/events.hpp"
#include "kalvexcore-team/work_coordinator.hpp"

namespace kalvexcore_team {

inline constexpr std::int64_t kSlowTurnThresholdMs = 600000;

class TeamRunManager final : public RunCausalityPort {
 public:
  TeamRunManager(std::string team_id, std::shared_ptr<TeamEventEmitter> events);

  RunBinding bind_enqueue(const EnqueueRequest& request) override;
  void abort_binding(const RunBinding& binding) override;
  void apply_work_summary(RunWorkSummary summary) override;

  // "Invalid request: team run is not active: {}" unless the run is the
  // current, active one.
  TeamResult<void> begin_cancel(const std::string& team_run_id, std::optional<std::string> reason);
  std::optional<kalvex::api::TeamRunPayload> current_payload(const CoordinatorSnapshot& snapshot) const;
  std::optional<std::string> current_active_run_id() const;
  // Republishes an accepted or running run ("team.runUpdated").
  void publish_snapshot_update(const CoordinatorSnapshot& snapshot) const;

  static kalvex::api::TeamSlotWorkPayload slot_payload(const SlotWorkSnapshot& snapshot);

 private:
  struct Record {
    std::string team_run_id;
    std::string target_slot_id;
    TeammateRole target_role = TeammateRole::Lead;
    kalvex::api::TeamRunStatus status = kalvex::api::TeamRunStatus::Accepted;
    bool has_user_intervention = false;
    bool accepted_published = false;
    std::optional<RunWorkSummary> last_summary;
    std::optional<std::string> cancel_reason;
  };
  static bool active(kalvex::api::TeamRunStatus s);
  kalvex::api::TeamRunPayload payload(const Record& record, const RunWorkSummary& summary) const;

  std::string team_id_;
  std::shared_ptr<TeamEventEmitter> events_;
  mutable std::mutex mu_;
  std::optional<Record> current_;
};

}  // namespace kalvexcore_team

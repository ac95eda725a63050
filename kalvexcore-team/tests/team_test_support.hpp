#pragma once
// Shared pieces of the team tests: a recording event bus, a recording run
// port, a team database on a real SQLite file.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db_test_support.hpp"
#include "kalvexcore-db/repos/sqlite_teams.hpp"
#include "kalvexcore-realtime/event_bus.hpp"
#include "turn_capture.hpp"
#include "kalvexcore-team/work_coordinator.hpp"

namespace kalvexcore_team::testing {

using kalvex::testkit::run_coroutine;

using RecordingBroadcaster = kalvexcore_conversation::testing::CapturingBroadcaster;

// The names of the messages published so far that start with `prefix`.
inline std::vector<std::string> event_names(const RecordingBroadcaster& bus, std::string_view prefix = "") {
  std::vector<std::string> out;
  for (const auto& m : bus.messages()) {
    if (m.name.starts_with(prefix)) out.push_back(m.name);
  }
  return out;
}

// A member of the test teams, in conversation "conv-{slot}" on the engine.
inline TeamAgent member(std::string slot, std::string name, TeammateRole role,
                        std::optional<TeammateStatus> status = std::nullopt) {
  TeamAgent a;
  a.slot_id = std::move(slot);
  a.name = std::move(name);
  a.role = role;
  a.conversation_id = "conv-" + a.slot_id;
  a.backend = "kalvexng";
  a.status = status;
  return a;
}

// Records what the coordinator hands its run port; optionally binds user
// work to a fixed run id.
class RecordingRunPort final : public RunCausalityPort {
 public:
  std::optional<std::string> bind_to;
  RunBinding bind_enqueue(const EnqueueRequest&) override {
    std::lock_guard lock(mu);
    ++binds;
    return RunBinding{bind_to};
  }
  void abort_binding(const RunBinding& b) override {
    std::lock_guard lock(mu);
    aborted.push_back(b);
  }
  void apply_work_summary(RunWorkSummary s) override {
    std::lock_guard lock(mu);
    summaries.push_back(std::move(s));
  }
  std::vector<std::string> summary_runs() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& s : summaries) out.push_back(s.team_run_id);
    return out;
  }
  std::mutex mu;
  int binds = 0;
  std::vector<RunBinding> aborted;
  std::vector<RunWorkSummary> summaries;
};

// A migrated database file and the team repository over it.
struct TeamDb {
  kalvex::testkit::TempDir dir;
  kalvex::db::Database db = kalvex::db::testing::open_fresh(dir.path() / "kalvex.db");
  std::shared_ptr<kalvex::db::SqliteTeamRepository> repo = std::make_shared<kalvex::db::SqliteTeamRepository>(db);
};

}  // namespace kalvexcore_team::testing

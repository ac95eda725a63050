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
#include "kalvexcore-team/work_coordinator.hpp"

namespace kalvexcore_team::testing {

using kalvex::testkit::run_coroutine;

class RecordingBroadcaster final : public kalvex::realtime::EventBroadcaster {
 public:
  void broadcast(kalvex::realtime::WebSocketMessage message) override {
    std::lock_guard lock(mu_);
    messages_.push_back(std::move(message));
  }
  std::vector<kalvex::realtime::WebSocketMessage> messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }
  std::vector<std::string> names(std::string_view prefix = "") const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& m : messages_) {
      if (m.name.starts_with(prefix)) out.push_back(m.name);
    }
    return out;
  }
  std::vector<kalvex::realtime::WebSocketMessage> named(std::string_view name) const {
    std::lock_guard lock(mu_);
    std::vector<kalvex::realtime::WebSocketMessage> out;
    for (const auto& m : messages_) {
      if (m.name == name) out.push_back(m);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    messages_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<kalvex::realtime::WebSocketMessage> messages_;
};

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

#pragma once
// What the team benchmarks share: a team repository on a SQLite file in a
// scratch folder, opened once for the whole run and removed at its end, and
// a broadcaster that drops every event.
#include <memory>

#include "bench_database.hpp"
#include "kalvex-testing/fixtures.hpp"
#include "kalvexcore-db/repos/sqlite_teams.hpp"
#include "kalvexcore-realtime/event_bus.hpp"

namespace kalvex_bench {

class NullTeamBus final : public kalvex::realtime::EventBroadcaster {
 public:
  void broadcast(kalvex::realtime::WebSocketMessage) override {}
};

struct TeamWorld {
  kalvex::testkit::TempDir dir;
  kalvex::db::Database db{open_bench_database(dir / "kalvex.db")};
  std::shared_ptr<kalvex::db::SqliteTeamRepository> teams{std::make_shared<kalvex::db::SqliteTeamRepository>(db)};
};

inline TeamWorld& team_world() {
  static TeamWorld world;
  return world;
}

}  // namespace kalvex_bench

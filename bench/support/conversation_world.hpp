#pragma once
// What the conversation-creating comparisons share: the conversation service
// on a SQLite file in a scratch folder (with a listener on its bus, since an
// event with nobody listening is logged), the alternating rounds that time
// their two sides, and a main that runs quietly and reports a throw.
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <utility>

#include "bench_database.hpp"
#include "kalvex-testing/fixtures.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-conversation/service.hpp"
#include "kalvexcore-db/repos/sqlite_acp_sessions.hpp"
#include "kalvexcore-db/repos/sqlite_agent_metadata.hpp"
#include "kalvexcore-db/repos/sqlite_conversations.hpp"
#include "timed_run.hpp"

namespace kalvex_bench {

struct ConversationWorld {
  kalvex::testkit::TempDir dir;
  kalvex::db::Database db{open_bench_database(dir / "kalvex-backend.db")};
  std::shared_ptr<kalvex::db::SqliteConversationRepository> conversations{
      std::make_shared<kalvex::db::SqliteConversationRepository>(db)};
  std::shared_ptr<kalvex::realtime::BroadcastEventBus> bus{std::make_shared<kalvex::realtime::BroadcastEventBus>()};
  kalvex::realtime::BusReceiver listener{bus->subscribe()};
  std::shared_ptr<const kalvexcore_conversation::ConversationService> service{
      std::make_shared<const kalvexcore_conversation::ConversationService>(
          dir / "work", bus, nullptr, nullptr, conversations,
          std::make_shared<kalvex::db::SqliteAgentMetadataRepository>(db),
          std::make_shared<kalvex::db::SqliteAcpSessionRepository>(db))};

  void drain_events() {
    while (listener.try_recv()) {
    }
  }
};

// The best seconds of each side over `rounds` rounds that run one side and
// then the other; `after_round` runs after each.
template <class A, class B, class After>
std::pair<double, double> best_of_alternating(boost::asio::io_context& ioc, int rounds, A side_a, B side_b,
                                              After after_round) {
  double best_a = 1e9;
  double best_b = 1e9;
  for (int round = 0; round < rounds; ++round) {
    best_a = std::min(best_a, timed(ioc, [&] { return side_a(round); }));
    best_b = std::min(best_b, timed(ioc, [&] { return side_b(round); }));
    after_round();
  }
  return {best_a, best_b};
}

// Runs a comparison with the log silenced; what it throws is printed as
// "<name>: <what>" and makes the exit status 1.
template <class F>
int run_quietly(const char* name, F body) {
  kalvex::log::set_filter([](kalvex::log::Level, std::string_view) { return false; });
  try {
    body();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", name, e.what());
    return 1;
  }
}

}  // namespace kalvex_bench

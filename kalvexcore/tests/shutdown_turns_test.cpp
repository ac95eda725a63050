// The graceful shutdown and the turns it interrupts: once the agents are
// cleared, the turns still claimed get what is left of the clear's limit to
// store their output, and a turn that does not end is left behind at the limit.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include "kalvex-testing/fixtures.hpp"
#include "kalvex-testing/run_coroutine.hpp"
#include "kalvexcore-db/startup.hpp"
#include "kalvexcore/shutdown.hpp"

namespace kalvex::app {
namespace {

namespace net = boost::asio;

// Turns ended by the clear of the agents, or by nothing. (An agent whose clear
// does not end in time is the run's own test: then no turn is waited for.)
class TurnApp final : public ServerApplication {
 public:
  TurnApp(db::Database db, std::size_t turns, bool clear_ends_turns)
      : db_(std::move(db)), turns_(turns), clear_ends_turns_(clear_ends_turns) {}
  const db::Database& database() const override { return db_; }
  net::awaitable<std::expected<http::Router, RouterBuildError>> create_router_with_runtime() override {
    co_return http::Router::build(http::RouteGroup{}).value();
  }
  std::size_t mark_shutting_down() override { return turns_; }
  net::awaitable<void> clear_tasks() override {
    // The turns end after their agents, on their own.
    if (clear_ends_turns_) turns_ended_->trigger();
    co_return;
  }
  std::size_t claimed_turn_count() override { return turns_; }
  net::awaitable<void> wait_for_turns() override {
    ++waits;
    if (turns_ == 0) co_return;
    const bool ended = co_await turns_ended_->async_wait();
    if (ended) turns_ = 0;
  }
  int waits = 0;

 private:
  db::Database db_;
  std::size_t turns_;
  bool clear_ends_turns_;
  std::shared_ptr<ShutdownSignal> turns_ended_ = std::make_shared<ShutdownSignal>();
};

TEST(ShutdownTurns, TheTurnsOfClearedAgentsAreAwaitedWithinTheClearsLimit) {
  struct Case {
    const char* name;
    std::size_t turns;
    bool clear_ends_turns;
    int waits;                 // how often the stop waited for turns
    const char* logged;        // the turns' line, or nullptr for none
    log::Level level;
    // The clear itself ends at once: the limit only has to outlast a loaded
    // machine's pause, and it is reached only where a turn does not end.
    std::chrono::milliseconds limit = std::chrono::seconds(30);
  };
  const std::vector<Case> cases = {
      {"no turn", 0, false, 0, nullptr, log::Level::info},
      {"a turn that ends with its agent", 1, true, 1, "conversation turns ended during shutdown",
       log::Level::info},
      {"a turn that does not end", 2, false, 1, "conversation turns still running at shutdown",
       log::Level::warn, std::chrono::seconds(3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    auto db = db::init_database_staged_with_options_blocking(dir.path() / "kalvex-backend.db", false);
    ASSERT_TRUE(db) << db.error().message();
    auto app = std::make_shared<TurnApp>(*db, c.turns, c.clear_ends_turns);
    testkit::LogCapture logs;
    GracefulShutdown in;
    in.app = app;
    in.parent_watch = []() -> net::awaitable<void> { co_return; };  // the parent is gone at once
    in.clear_limit = c.limit;
    testkit::run_coroutine(graceful_shutdown(std::move(in)));
    EXPECT_EQ(app->waits, c.waits);
    for (const char* line : {"conversation turns ended during shutdown", "conversation turns still running at shutdown"}) {
      const auto found = logs.find(line);
      EXPECT_EQ(found.has_value(), c.logged && std::string_view(c.logged) == line) << line;
      if (!found) continue;
      EXPECT_EQ(found->level, c.level);
      EXPECT_EQ(found->fields["active_turn_count"], c.turns);
    }
    db->close_blocking();
  }
}

}  // namespace
}  // namespace kalvex::app

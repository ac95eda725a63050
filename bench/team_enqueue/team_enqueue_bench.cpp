// User messages to a member of a live team session: each one refreshes the
// slot's runtime constraint, leases, stores its mailbox row, shows the user's
// bubble as a message row of the member's conversation, commits and wakes
// (no loop runs, so the work stays queued). Compared with inserting the same
// mailbox and message rows directly, on the same SQLite file in the same run.
// Goal: at least 0.4x.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <filesystem>

#include "kalvexcore-common/id.hpp"
#include "kalvexcore-db/repos/sqlite_conversations.hpp"
#include "kalvexcore-db/repos/sqlite_teams.hpp"
#include "kalvexcore-db/startup.hpp"
#include "kalvexcore-team/service.hpp"
#include "loop_support.hpp"
#include "rate_comparison.hpp"
#include "timed_run.hpp"

namespace {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using namespace kalvexcore_team;

const int kMessages = [] {
  const char* v = std::getenv("KALVEX_TEAM_ENQUEUE_MESSAGES");
  return v ? std::max(1, std::atoi(v)) : 1000;
}();

class NullBus final : public kalvex::realtime::EventBroadcaster {
 public:
  void broadcast(kalvex::realtime::WebSocketMessage) override {}
};

// Projected messages as rows of the conversation table.
class SqliteStore final : public TeamProjectionMessageStore {
 public:
  explicit SqliteStore(std::shared_ptr<kalvex::db::IConversationRepository> repo) : repo_(std::move(repo)) {}
  std::string mint_message_id() override { return kalvex::id::generate_short_id(); }
  awaitable<TeamResult<std::optional<kalvex::db::MessageRow>>> find_projected_message(std::string c, std::string m,
                                                                                      std::string t) override {
    auto found = co_await repo_->get_message_by_msg_id(std::move(c), std::move(m), std::move(t));
    if (!found) co_return std::unexpected(TeamError::database(std::move(found.error())));
    co_return std::move(*found);
  }
  awaitable<TeamResult<void>> insert_projected_message(kalvex::db::MessageRow row) override {
    auto stored = co_await repo_->insert_message(std::move(row));
    if (!stored) co_return std::unexpected(TeamError::database(std::move(stored.error())));
    co_return TeamResult<void>{};
  }

 private:
  std::shared_ptr<kalvex::db::IConversationRepository> repo_;
};

struct World {
  fs::path dir;
  kalvex::db::Database db;
  std::shared_ptr<kalvex::db::SqliteTeamRepository> teams;
  std::shared_ptr<kalvex::db::SqliteConversationRepository> conversations;

  static World open() {
    auto dir = fs::temp_directory_path() / ("kalvex-team-enqueue-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto db = kalvex::db::init_database_staged_with_options_blocking(dir / "kalvex.db", false);
    if (!db) throw std::runtime_error(db.error().message());
    return World{dir, *db, std::make_shared<kalvex::db::SqliteTeamRepository>(*db),
                 std::make_shared<kalvex::db::SqliteConversationRepository>(*db)};
  }
};

World& world() {
  static World w = World::open();
  return w;
}

int round_no = 0;

// A conversation row for the round's member.
awaitable<std::string> member_conversation(const std::string& tag) {
  kalvex::db::ConversationRow row;
  row.id = "conv-" + tag;
  row.user_id = "system_default_user";
  row.name = "Lead";
  row.type = "kalvexng";
  row.extra = "{}";
  row.status = "pending";
  row.source = "kalvexcore";
  row.created_at = row.updated_at = 1;
  auto made = co_await world().conversations->create(row);
  if (!made) throw std::runtime_error(made.error().message());
  co_return row.id;
}

awaitable<void> session_round() {
  const std::string tag = "s" + std::to_string(++round_no);
  TeamAgent lead;
  lead.slot_id = "lead";
  lead.name = "Lead";
  lead.role = TeammateRole::Lead;
  lead.conversation_id = co_await member_conversation(tag);
  lead.backend = "kalvexng";
  Team team;
  team.id = "team-" + tag;
  team.name = "Crew";
  team.agents = {lead};
  auto bus = std::make_shared<NullBus>();
  TeamSessionParts parts;
  parts.executor = co_await boost::asio::this_coro::executor;
  parts.team = team;
  parts.user_id = "system_default_user";
  parts.team_repository = world().teams;
  parts.projection_store = std::make_shared<SqliteStore>(world().conversations);
  parts.broadcaster = bus;
  parts.turn_execution = std::make_shared<testing::ScriptedTurnPort>();
  auto session = TeamSession::start_with_prompt_dump(std::move(parts));
  if (!session) throw std::runtime_error(session.error().message());
  (*session)->member_runtime()->seed_ready("lead");
  for (int i = 0; i < kMessages; ++i) {
    auto ack = co_await (*session)->enqueue_user_message("lead", "message " + std::to_string(i), std::nullopt,
                                                         TeammateRole::Lead);
    if (!ack) throw std::runtime_error(ack.error().message());
  }
  (*session)->stop();
  co_await (*session)->event_loops()->wait_idle();
}

awaitable<void> raw_round() {
  const std::string tag = "r" + std::to_string(++round_no);
  const std::string conversation = co_await member_conversation(tag);
  for (int i = 0; i < kMessages; ++i) {
    kalvex::db::MailboxMessageRow mail;
    mail.id = kalvex::id::generate_id();
    mail.team_id = "team-" + tag;
    mail.to_agent_id = "lead";
    mail.from_agent_id = "user";
    mail.type = "message";
    mail.content = "message " + std::to_string(i);
    mail.created_at = 1;
    auto written = co_await world().teams->write_message(mail);
    if (!written) throw std::runtime_error(written.error().message());
    kalvex::db::MessageRow row;
    row.id = kalvex::id::generate_short_id();
    row.conversation_id = conversation;
    row.msg_id = row.id;
    row.type = "text";
    row.content = R"({"content":"message"})";
    row.position = "right";
    row.created_at = 1;
    auto stored = co_await world().conversations->insert_message(row);
    if (!stored) throw std::runtime_error(stored.error().message());
  }
}

void BM_SessionEnqueue(benchmark::State& state) {
  for (auto _ : state) kalvex_bench::run_on_two_threads(session_round);
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_SessionEnqueue)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_RawInserts(benchmark::State& state) {
  for (auto _ : state) kalvex_bench::run_on_two_threads(raw_round);
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_RawInserts)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  kalvex::bench::RateComparison c{"BM_SessionEnqueue", "BM_RawInserts", static_cast<double>(kMessages),
                                  "team enqueue %.0f messages/s vs raw inserts %.0f messages/s; ratio %.3f\n"};
  const int rc = kalvex::bench::run_rate_comparison(argc, argv, c);
  std::error_code ec;
  fs::remove_all(world().dir, ec);
  return rc;
}

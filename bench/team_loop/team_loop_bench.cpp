// 2,000 messages to one member slot through the real loop: the enqueue path
// (lease, mailbox write, commit, wake), the member's event loop preparing
// each batch (constraint, unread mail, reconciliation, claim, task board,
// wake payload), one scripted turn per batch and its finalisation (mail
// marked read, batch terminal, member status), on a SQLite file. Compared
// with the same mailbox writes, peeks and marks done directly in the same
// run. Goal: at least 0.25x.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdlib>

#include "loop_support.hpp"
#include "rate_comparison.hpp"
#include "team_world.hpp"
#include "timed_run.hpp"

namespace {

using boost::asio::awaitable;
using namespace kalvexcore_team;

// KALVEX_TEAM_LOOP_MESSAGES overrides the count for a quick look.
const int kMessages = [] {
  const char* v = std::getenv("KALVEX_TEAM_LOOP_MESSAGES");
  return v ? std::max(1, std::atoi(v)) : 2000;
}();

TeamAgent lead() {
  TeamAgent a;
  a.slot_id = "lead";
  a.name = "Lead";
  a.role = TeammateRole::Lead;
  a.conversation_id = "conv-lead";
  a.backend = "kalvexng";
  return a;
}

int round_no = 0;

awaitable<void> loop_round() {
  const std::string team = "team-loop-" + std::to_string(++round_no);
  auto bus = std::make_shared<kalvex_bench::NullTeamBus>();
  auto session = std::make_shared<testing::LoopSessionDouble>(team, std::vector<TeamAgent>{lead()},
                                                              kalvex_bench::team_world().teams, bus,
                                                              std::make_shared<testing::MemoryStore>(),
                                                              std::make_shared<testing::RecordingCancelPort>());
  auto port = std::make_shared<testing::ScriptedTurnPort>();
  std::atomic<std::uint64_t> delivered{0};
  port->script = [&](AgentTurnRequest r) -> awaitable<testing::TurnResult> {
    delivered += r.message_count;
    co_return co_await port->start_and_finish(std::move(r));
  };
  auto registry = std::make_shared<EventLoopRegistry>(co_await boost::asio::this_coro::executor);
  session->set_registry(registry);
  (void)registry->spawn("lead", session->context("lead", port, session));
  for (int i = 0; i < kMessages; ++i) {
    auto sent = co_await session->send("lead", "user", "message " + std::to_string(i), WorkSource::UserMessage,
                                       RunCausality::detached());
    if (!sent) throw std::runtime_error(sent.error().message());
  }
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
  while (delivered.load() < static_cast<std::uint64_t>(kMessages)) {
    t.expires_after(std::chrono::microseconds(200));
    co_await t.async_wait(boost::asio::use_awaitable);
  }
  registry->shutdown();
  co_await registry->wait_idle();
}

awaitable<void> direct_round() {
  const std::string team = "team-direct-" + std::to_string(++round_no);
  Mailbox mailbox(kalvex_bench::team_world().teams);
  for (int i = 0; i < kMessages; ++i) {
    auto written = co_await mailbox.write(team, "lead", "user", MailboxMessageType::Message,
                                          "message " + std::to_string(i), std::nullopt);
    if (!written) throw std::runtime_error(written.error().message());
    auto unread = co_await mailbox.peek_unread(team, "lead");
    std::vector<std::string> ids;
    for (const auto& m : *unread) ids.push_back(m.id);
    (void)co_await mailbox.mark_read_batch(std::move(ids));
  }
}

void BM_TeamLoop(benchmark::State& state) {
  for (auto _ : state) kalvex_bench::run_on_two_threads(loop_round);
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_TeamLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_DirectMailbox(benchmark::State& state) {
  for (auto _ : state) kalvex_bench::run_on_two_threads(direct_round);
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_DirectMailbox)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  kalvex::bench::RateComparison c{"BM_TeamLoop", "BM_DirectMailbox", static_cast<double>(kMessages),
                                  "team loop %.0f messages/s vs direct mailbox %.0f messages/s; ratio %.3f\n"};
  return kalvex::bench::run_rate_comparison(argc, argv, c);
}

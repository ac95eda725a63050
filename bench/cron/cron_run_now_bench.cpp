// JobExecutor::prepare_run_now of a "new_conversation" job on the built-in
// engine (saved-skill look-up, workspace check, the conversation of the run
// with the job's keys, the busy check) beside ConversationService::create of
// the request that preparation sends, same agent, same service, same run.
// Sides alternate for five rounds of 1,000; the best round of each is
// reported, and the ratio create/prepare of their rates (goal: prepare takes
// at most twice as long, ratio >= 0.5).
#include <cstdio>
#include <stdexcept>
#include <string>

#include "kalvexcore-cron/agent_executor.hpp"
#include "../support/conversation_world.hpp"

namespace {

namespace asio = boost::asio;

constexpr int kRuns = 1'000;
constexpr int kRounds = 5;

kalvexcore_cron::CronJob engine_job() {
  kalvexcore_cron::CronJob job;
  job.id = "cron_bench";
  job.name = "nightly";
  job.schedule = kalvexcore_cron::ScheduleEvery{3600000, std::nullopt};
  job.payload_message = "say hi";
  job.execution_mode = kalvexcore_cron::ExecutionMode::NewConversation;
  job.agent_type = "kalvexng";
  kalvexcore_cron::CronAgentConfig config;
  config.name = "Engine";
  config.model = kalvex::ProviderWithModel{"p1", "m1", std::nullopt};
  job.agent_config = config;
  return job;
}

asio::awaitable<void> prepare_side(kalvexcore_cron::AgentJobExecutor& executor) {
  for (int i = 0; i < kRuns; ++i) {
    auto prepared = co_await executor.prepare_run_now(engine_job());
    if (!prepared) throw std::runtime_error(prepared.error().to_string());
  }
}

asio::awaitable<void> create_side(const kalvexcore_conversation::ConversationService& service) {
  for (int i = 0; i < kRuns; ++i) {
    kalvex::api::CreateConversationRequest request;
    request.type = kalvex::AgentType::Kalvexng;
    request.name = "nightly";
    request.model = kalvex::ProviderWithModel{"p1", "m1", std::nullopt};
    request.extra = {{"cron_job_id", "cron_bench"}, {"cronJobId", "cron_bench"},
                     {"exclude_auto_inject_skills", kalvex::json::array({"cron"})}};
    auto created = co_await service.create("system_default_user", std::move(request));
    if (!created) throw std::runtime_error(created.error().message());
  }
}

}  // namespace

int main() {
  return kalvex_bench::run_quietly("cron_run_now_bench", [] {
    kalvex_bench::ConversationWorld world;
    kalvexcore_cron::AgentJobExecutor executor(world.conversations, world.service, world.bus, nullptr,
                                               world.dir / "work", world.dir / "data");
    asio::io_context ioc;
    const auto [prepare_best, create_best] = kalvex_bench::best_of_alternating(
        ioc, kRounds, [&](int) { return prepare_side(executor); }, [&](int) { return create_side(*world.service); },
        [&] { world.drain_events(); });
    const double prepare_rate = kRuns / prepare_best;
    const double create_rate = kRuns / create_best;
    std::printf("run-now preparation %8.0f/s   conversation create %8.0f/s   ratio %.2f (goal >= 0.5)\n",
                prepare_rate, create_rate, prepare_rate / create_rate);
  });
}

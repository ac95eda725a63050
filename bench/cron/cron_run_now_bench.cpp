// JobExecutor::prepare_run_now of a "new_conversation" job on the built-in
// engine (saved-skill look-up, workspace check, the conversation of the run
// with the job's keys, the busy check) beside ConversationService::create of
// the request that preparation sends, same agent, same service, same run.
// Sides alternate for five rounds of 1,000; the best round of each is
// reported, and the ratio create/prepare of their rates (goal: prepare takes
// at most twice as long, ratio >= 0.5).
#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-conversation/service.hpp"
#include "kalvexcore-cron/agent_executor.hpp"
#include "kalvexcore-db/repos/sqlite_acp_sessions.hpp"
#include "kalvexcore-db/repos/sqlite_agent_metadata.hpp"
#include "kalvexcore-db/repos/sqlite_conversations.hpp"
#include "kalvexcore-db/startup.hpp"
#include "../support/timed_run.hpp"

namespace {

namespace asio = boost::asio;
using namespace kalvex::db;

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
  const auto dir = std::filesystem::temp_directory_path() / ("kalvex-run-now-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  kalvex::log::set_filter([](kalvex::log::Level, std::string_view) { return false; });
  int status = 0;
  try {
    auto opened = init_database_staged_with_options_blocking(dir / "kalvex-backend.db", false);
    if (!opened) throw std::runtime_error(opened.error().message());
    Database db = std::move(*opened);
    auto conversations = std::make_shared<SqliteConversationRepository>(db);
    auto bus = std::make_shared<kalvex::realtime::BroadcastEventBus>();
    auto listener = bus->subscribe();  // an event with nobody listening is logged
    auto service = std::make_shared<const kalvexcore_conversation::ConversationService>(
        dir / "work", bus, nullptr, nullptr, conversations, std::make_shared<SqliteAgentMetadataRepository>(db),
        std::make_shared<SqliteAcpSessionRepository>(db));
    kalvexcore_cron::AgentJobExecutor executor(conversations, service, bus, nullptr, dir / "work", dir / "data");
    asio::io_context ioc;
    double best[2] = {1e9, 1e9};
    for (int round = 0; round < kRounds; ++round) {
      best[0] = std::min(best[0], kalvex_bench::timed(ioc, [&] { return prepare_side(executor); }));
      best[1] = std::min(best[1], kalvex_bench::timed(ioc, [&] { return create_side(*service); }));
      while (listener.try_recv()) {
      }
    }
    const double prepare_rate = kRuns / best[0];
    const double create_rate = kRuns / best[1];
    std::printf("run-now preparation %8.0f/s   conversation create %8.0f/s   ratio %.2f (goal >= 0.5)\n",
                prepare_rate, create_rate, prepare_rate / create_rate);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cron_run_now_bench: %s\n", e.what());
    status = 1;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return status;
}

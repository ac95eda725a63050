#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/serialized.hpp"
#include "kalvexcore-common/shutdown.hpp"
#include "kalvexcore-conversation/skill_resolver.hpp"
#include "kalvexcore-cron/agent_executor.hpp"
#include "kalvexcore-db/repos/sqlite_acp_sessions.hpp"
#include "kalvexcore-db/repos/sqlite_agent_metadata.hpp"
#include "kalvexcore-db/repos/sqlite_assistants.hpp"
#include "kalvexcore-db/repos/sqlite_cron.hpp"
#include "kalvexcore-db/repos/sqlite_mcp_servers.hpp"
#include "kalvexcore-db/repos/sqlite_providers.hpp"
#include "kalvexcore/app/module_builders.hpp"
#include "kalvexcore/app/startup_clock.hpp"

namespace kalvex::app {

namespace {

// The scheduled jobs' conversation service: the application service's
// construction less runtime tokens, activity leases and delete hooks, over
// the same runtime state and extra locks.
kalvexcore_conversation::ConversationService build_cron_conversation_service(const AppServices& services) {
  using kalvexcore_conversation::ConversationService;
  auto resolver =
      std::make_shared<kalvexcore_conversation::ExtensionSkillResolver>(services.skill_paths, services.skill_repo);
  ConversationService service =
      ConversationService(services.work_dir, services.event_bus, std::move(resolver), services.worker_task_manager,
                          services.conversation_repo, std::make_shared<db::SqliteAgentMetadataRepository>(services.db),
                          std::make_shared<db::SqliteAcpSessionRepository>(services.db))
          .with_runtime_state(services.runtime_state)
          .with_runtime_helper_context(services.backend_binary_path, services.local_base_url);
  if (services.conversation_service) {
    service = std::move(service).with_extra_locks(services.conversation_service->extra_locks());
  }
  service.with_mcp_server_repo(std::make_shared<db::SqliteMcpServerRepository>(services.db));
  service.with_provider_repo(std::make_shared<db::SqliteProviderRepository>(services.db));
  service.with_assistant_definition_repo(std::make_shared<db::SqliteAssistantDefinitionRepository>(services.db));
  service.with_assistant_state_repo(std::make_shared<db::SqliteAssistantOverlayRepository>(services.db));
  service.with_assistant_preference_repo(std::make_shared<db::SqliteAssistantPreferenceRepository>(services.db));
  return service;
}

// KALVEXCORE_CRON_SUGGEST_DELAYS_MS="a,b,c": the waits before the three looks
// for a skill suggestion after a run (tests set 0); anything else keeps the
// default.
kalvexcore_cron::SuggestDelays suggest_delays_from_env() {
  kalvexcore_cron::SuggestDelays delays = kalvexcore_cron::kSuggestRetryDelaysMs;
  const char* text = std::getenv("KALVEXCORE_CRON_SUGGEST_DELAYS_MS");
  if (!text) return delays;
  kalvexcore_cron::SuggestDelays parsed{};
  std::string_view rest(text);
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    const auto comma = rest.find(',');
    auto value = kalvexcore_cron::parse_i64(rest.substr(0, comma));
    if (!value || *value < 0 || *value > 600000) return delays;
    parsed[i] = *value;
    if (i + 1 < parsed.size()) {
      if (comma == std::string_view::npos) return delays;
      rest.remove_prefix(comma + 1);
    } else if (comma != std::string_view::npos) {
      return delays;
    }
  }
  return parsed;
}

}  // namespace

std::shared_ptr<kalvexcore_cron::CronRouterState> build_cron_state(const AppServices& services,
                                                                   boost::asio::any_io_executor executor) {
  namespace cron = kalvexcore_cron;
  auto conversations = build_cron_conversation_service(services);
  // The runner, built once: the service's runs and the routes share it.
  std::shared_ptr<cron::JobExecutor> job_executor = std::make_shared<cron::AgentJobExecutor>(
      conversations.conversation_repo(), std::make_shared<const kalvexcore_conversation::ConversationService>(conversations),
      services.event_bus, services.agent_registry, services.work_dir, services.data_dir, suggest_delays_from_env());

  auto slot = std::make_shared<CronServiceTickRef>();
  auto fire = std::make_shared<const cron::FireCallback>([slot, executor](std::string job_id, std::int64_t at) {
    std::shared_ptr<cron::CronService> service;
    {
      std::lock_guard lock(slot->mu);
      service = slot->service.lock();
    }
    if (!service) return;
    auto run = [](std::shared_ptr<cron::CronService> service, std::string job_id,
                  std::int64_t at) -> boost::asio::awaitable<void> {
      using namespace boost::asio::experimental::awaitable_operators;
      co_await serialized(service->tick(std::move(job_id), at) || process_shutdown().async_wait());
    };
    boost::asio::co_spawn(executor, run(std::move(service), std::move(job_id), at), [](std::exception_ptr e) {
      if (e) log::error(kRouterTarget, "cron tick failed", {{"error", exception_text(e)}});
    });
  });
  auto scheduler = std::make_shared<cron::CronScheduler>(executor, std::move(fire));

  cron::CronServiceDeps deps;
  deps.data_dir = services.data_dir;
  deps.cron_repo = std::make_shared<db::SqliteCronRepository>(services.db);
  deps.agent_metadata_repo = std::make_shared<db::SqliteAgentMetadataRepository>(services.db);
  deps.assistant_definitions = std::make_shared<db::SqliteAssistantDefinitionRepository>(services.db);
  deps.assistant_overlays = std::make_shared<db::SqliteAssistantOverlayRepository>(services.db);
  deps.conversation_repo = conversations.conversation_repo();
  deps.scheduler = std::move(scheduler);
  deps.executor = std::move(job_executor);
  deps.events = cron::CronEventEmitter(services.event_bus);
  deps.executor_context = executor;
  auto service = std::make_shared<cron::CronService>(std::move(deps));
  {
    std::lock_guard lock(slot->mu);
    slot->service = service;
  }
  return std::make_shared<cron::CronRouterState>(
      cron::CronRouterState{std::move(service), std::move(conversations), services.local});
}

}  // namespace kalvex::app

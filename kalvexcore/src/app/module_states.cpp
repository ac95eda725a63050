#include "kalvexcore/app/module_states.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <exception>
#include <stdexcept>
#include <utility>

#include "kalvexcore-ai-agent/services/agent.hpp"
#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/oneshot.hpp"
#include "kalvexcore-extension/state.hpp"
#include "kalvexcore/app/extension_agents.hpp"
#include "kalvexcore/app/module_builders.hpp"
#include "kalvexcore-conversation/runtime_persistence.hpp"

#include "kalvexcore/app/stale_messages.hpp"
#include "kalvexcore/app/startup_clock.hpp"

namespace kalvex::app {

boost::asio::awaitable<std::expected<ModuleStates, RouterBuildError>> build_module_states(AppServices& services) {
  // 1. Every later line counts from here.
  const StartupClock clock;
  log::info(kRouterTarget, "startup: module state build started");

  // The builtin assistant catalogue (step 4) is read and parsed on the pool
  // while the extension steps run: it needs nothing of them, nor they of it,
  // and the parse of the manifest was a millisecond of every start. Only
  // step 8 changes `services`, well after step 4 has taken the result.
  using LoadedCatalogue = std::pair<std::exception_ptr, std::shared_ptr<kalvexcore_assistant::AssistantServiceDeps>>;
  auto [catalogue_tx, catalogue_rx] = OneShot<LoadedCatalogue>::make();
  {
    auto load = [&services] { return build_assistant_state(services); };
    auto loaded = [tx = std::move(catalogue_tx)](std::exception_ptr failed,
                                                 std::shared_ptr<kalvexcore_assistant::AssistantServiceDeps> deps) mutable {
      (void)tx.send(LoadedCatalogue{std::move(failed), std::move(deps)});
    };
    const auto here = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(here, kalvex::blocking(std::move(load)), std::move(loaded));
  }

  // 2-3. Extension states, then the extension registry (a failure is logged
  //      with BOOTSTRAP_DEGRADED_EXTENSION_REGISTRY and start-up goes on).
  namespace ext = kalvexcore_extension;
  auto extension_store = ext::ExtensionStateStore::create(ext::state::resolve_state_file_path(services.data_dir));
  auto extension_registry =
      std::make_shared<ext::ExtensionRegistry>(extension_store, services.event_bus, services.app_version);
  auto hub = build_hub_state(services, extension_registry);
  // What a dead install left in the hub directory goes before the scan.
  co_await hub->installer->recover_interrupted_installs();
  clock.milestone("startup: extension states built");
  const auto scan_paths = co_await kalvex::blocking(
      [&] { return ext::loader::resolve_scan_paths_for_data_dir(services.data_dir); });
  bool registry_degraded = false;
  if (auto initialized = co_await extension_registry->initialize_with_scan_paths(scan_paths); !initialized) {
    registry_degraded = true;
    log::warn(kRouterTarget, "extension registry initialize failed",
              {{"code", "BOOTSTRAP_DEGRADED_EXTENSION_REGISTRY"},
               {"stage", "extension.registry.initialize"},
               {"error", initialized.error().to_string()}});
  }
  clock.milestone("startup: extension registry initialized");
  // 4.   Assistant state and storage bootstrap; a failure ends the build.
  const auto assistant_from = std::chrono::steady_clock::now();
  auto catalogue = co_await catalogue_rx.async_recv();
  if (!catalogue) throw std::runtime_error("the builtin assistant catalogue was not loaded");
  if (catalogue->first) std::rethrow_exception(catalogue->first);
  auto assistant = kalvexcore_assistant::AssistantService::create(std::move(*catalogue->second));
  if (auto booted = co_await assistant->bootstrap_assistant_storage(); !booted) {
    // The failure line names the stage only; the cause goes to the log.
    log::error(kRouterTarget, "assistant storage bootstrap failed", {{"error", booted.error().to_string()}});
    co_return std::unexpected(assistant_bootstrap_build_error().with_source(booted.error()));
  }
  // The next milestone's step holds the bootstrap and the scheduled jobs'
  // start; its line tells the bootstrap's part (assistant_ms, with what of
  // the catalogue's read was still left).
  const auto assistant_ms = StartupClock::ms_since(assistant_from);
  //      The skill routes' state: the custom external folders (their file
  //      is read once, here) and the assistant service as the dispatcher
  //      of rule and skill texts.
  auto external_paths = co_await kalvex::blocking(
      [&] { return std::make_shared<ext::ExternalPathsManager>(services.data_dir); });
  auto skill = std::make_shared<ext::SkillRouterState>(
      ext::SkillRouterState{services.skill_paths, services.skill_repo, std::move(external_paths), assistant});
  // 5.   Scheduled-job state and recovery: the timers of enabled jobs are
  //      armed (and unfinished occurrences resumed) before any request; the
  //      jobs' conversation service reads assistants' rules through the
  //      assistant service.
  auto cron = build_cron_state(services, co_await boost::asio::this_coro::executor);
  cron->conversations.with_assistant_dispatcher(assistant);
  co_await cron->service->init();
  clock.milestone_with("startup: cron state initialized", {{"assistant_ms", StartupClock::hundredths(assistant_ms)}});
  // 6.   IM channel state; extensions contribute channel plugins through
  //      the registry of steps 2-3.
  auto channel_plugins = kalvex::channel::channel_plugins_of(extension_registry);
  auto channel = co_await build_channel_state(services, std::move(channel_plugins));
  // 7.   Backend binary path.
  // 8.   Agent service. Finished turns report agent availability through
  //      its port, set on the shared conversation service (every copy sees it).
  auto agent_service = kalvexcore_ai_agent::services::agent::AgentService::create(
      services.agent_registry, services.event_bus, services.provider_repo, services.stored_secret_key,
      services.data_dir);
  if (services.conversation_service) {
    services.conversation_service->with_agent_availability_feedback(agent_service->availability_feedback_port());
  }
  log::info(kRouterTarget, "startup: agent service built");
  // 9.   Extension agent reconciliation (the hub's agent sink joins with
  //      the hub).
  //      The repository handle is named first: g++ 12 destroys a temporary
  //      made inside a co_await expression twice.
  hub->installer->set_agent_sink(std::make_shared<ExtensionAgentSink>(agent_service));
  auto agent_rows = services.agent_registry ? services.agent_registry->repository() : nullptr;
  co_await reconcile_extension_agents(*extension_registry, agent_service, agent_rows, registry_degraded);

  // 10. The phases, each through build_module_state_phase(clock, name, builder),
  //     in the order system, conversation, remote_agent, agent,
  //     connection_test, file, mcp, team, office, shell. The file phase may
  //     fail: return its RouterBuildError unchanged and run no later phase.
  clock.milestone("startup: module states bundle started");
  ModuleStates states;
  states.assistant = std::move(assistant);
  states.cron = std::move(cron);
  states.channel = std::move(channel.state);
  states.channel_runtime.emplace(std::move(channel.components));
  states.extension_registry = std::move(extension_registry);
  states.hub = std::move(hub);
  states.skill = std::move(skill);
  const auto executor = co_await boost::asio::this_coro::executor;
  states.system = build_module_state_phase(clock, "system", [&] { return build_system_state(services, executor); });
  states.conversation = build_module_state_phase(clock, "conversation", [&] {
    return build_conversation_state(services, states.assistant, states.cron ? states.cron->service : nullptr);
  });
  states.remote_agent =
      build_module_state_phase(clock, "remote_agent", [&] { return build_remote_agent_state(services); });
  states.agent = build_module_state_phase(clock, "agent", [&] {
    return std::make_shared<kalvexcore_ai_agent::routes::AgentRouterState>(
        kalvexcore_ai_agent::routes::AgentRouterState{services.agent_registry, agent_service});
  });
  states.connection_test =
      build_module_state_phase(clock, "connection_test", [&] { return build_connection_test_state(services); });
  auto file = build_module_state_phase(clock, "file", [&] { return build_file_state(services); });
  if (!file) co_return std::unexpected(std::move(file.error()));
  states.file = std::move(*file);
  states.mcp = build_module_state_phase(clock, "mcp", [&] { return build_mcp_state(services); });
  states.team = build_module_state_phase(clock, "team", [&] { return build_team_state(services, states.assistant); });
  states.office = build_module_state_phase(clock, "office", [&] { return build_office_state(services); });
  states.shell = build_module_state_phase(clock, "shell", [&] { return build_shell_state(services); });

  // 11.
  clock.milestone("startup: module state build completed");

  // 12. Close the messages an earlier process left running, each write
  //     asked of the write policy (all allowed unless the state's lock was
  //     poisoned, since nothing is claimed or marked yet).
  //     Named before the co_await: g++ 12 destroys a capturing lambda made
  //     inside the co_await expression twice.
  StartupRecoveryPolicy allows = [policy = kalvexcore_conversation::RuntimePersistenceCoordinator(
                                      services.runtime_state)](std::string_view conversation_id) {
    return policy.allows(conversation_id, kalvexcore_conversation::RuntimeWriteKind::StartupRecovery);
  };
  co_await recover_stale_runtime_messages(*services.conversation_repo, std::move(allows));

  // 13.
  co_return states;
}

}  // namespace kalvex::app

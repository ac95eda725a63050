#pragma once
// The second half of the composition root: the per-module router states,
// built from AppServices in one fixed order, with the start-up work that must
// finish before the first request (among it closing the messages an earlier
// process left running).
//
// Order of the build (each later subsystem puts its step in its place in
// build_module_states and its member here, in the same order):
//   extension states and registry, assistant storage bootstrap (fatal),
//   scheduled-job state and recovery, IM channel state, backend binary path,
//   agent service, extension agent reconciliation, then the ten phases
//   system, conversation, remote_agent, agent, connection_test, file (may
//   fail), mcp, team, office, shell; then stale runtime message recovery.
#include <boost/asio/awaitable.hpp>

#include <expected>

#include <memory>
#include <optional>

#include "kalvexcore-ai-agent/routes/agent.hpp"
#include "kalvexcore-ai-agent/routes/remote.hpp"
#include "kalvexcore-assistant/service.hpp"
#include "kalvexcore-channel/road.hpp"
#include "kalvexcore-channel/routes.hpp"
#include "kalvexcore-system/bedrock_probe.hpp"
#include "kalvexcore-conversation/state.hpp"
#include "kalvexcore-cron/state.hpp"
#include "kalvexcore-file/routes.hpp"
#include "kalvexcore-extension/hub_routes.hpp"
#include "kalvexcore-extension/registry.hpp"
#include "kalvexcore-extension/skill_routes.hpp"
#include "kalvexcore-mcp/routes.hpp"
#include "kalvexcore-office/routes.hpp"
#include "kalvexcore-shell/state.hpp"
#include "kalvexcore-system/routes.hpp"
#include "kalvexcore-team/idle_cleanup.hpp"
#include "kalvexcore/app/build_error.hpp"
#include "kalvexcore/app/services.hpp"

namespace kalvex::app {

// One member per route module, joining with its subsystem in this order:
// system, conversation, remote_agent, agent, file, mcp, extension_registry,
// hub, skill, channel, team, cron, office, shell, assistant. Each member is
// a state of shared handles, handed whole to the route tree.
struct ModuleStates {
  std::shared_ptr<kalvexcore_system::SystemRouterState> system;
  std::shared_ptr<kalvexcore_system::bedrock_probe::ConnectionTestRouterState> connection_test;
  std::shared_ptr<kalvexcore_ai_agent::routes::RemoteAgentRouterState> remote_agent;
  std::shared_ptr<kalvexcore_ai_agent::routes::AgentRouterState> agent;
  std::shared_ptr<kalvexcore_conversation::ConversationRouterState> conversation;
  std::shared_ptr<kalvexcore_cron::CronRouterState> cron;
  std::shared_ptr<kalvexcore_file::FileRouterState> file;
  std::shared_ptr<kalvexcore_mcp::McpRouterState> mcp;
  // The team service and the activity leases; the router assembly keeps the
  // service for the idle scanner.
  std::shared_ptr<kalvexcore_team::TeamRouterState> team;
  std::shared_ptr<kalvexcore_office::OfficeRouterState> office;
  // Initialised from the scan roots (empty after a degraded start).
  std::shared_ptr<kalvexcore_extension::ExtensionRegistry> extension_registry;
  // The hub index and installer (its agent sink set once the agent service
  // exists).
  std::shared_ptr<kalvexcore_extension::HubRouterState> hub;
  std::shared_ptr<kalvexcore_extension::SkillRouterState> skill;
  std::shared_ptr<kalvexcore_shell::ShellRouterState> shell;
  // The channel routes' state (also the WeChat login route's) and what the
  // router assembly starts for the IM channels.
  std::shared_ptr<kalvex::channel::ChannelRouterState> channel;
  std::optional<kalvex::channel::ChannelOrchestratorComponents> channel_runtime;
  // Bootstrapped before any later module exists.
  std::shared_ptr<kalvexcore_assistant::AssistantService> assistant;
};

// Runs once, on the start-up task, before the route tree exists. Installs
// collaborators into the shared services, hence the exclusive reference.
boost::asio::awaitable<std::expected<ModuleStates, RouterBuildError>> build_module_states(AppServices& services);

}  // namespace kalvex::app

#pragma once
// The module-state builders: plain functions that turn the services of
// AppServices into the state of one module each. They only wire objects
// together; none waits, and only a builder that must open a platform
// resource can fail (with a RouterBuildError). build_module_states calls
// them in its fixed order; build_ws_state is called by the route tree.
//
// A new module adds its builder here, named build_<module>_state, taking
// `const AppServices&` (plus the states built before it that it needs).
#include <boost/asio/any_io_executor.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "kalvexcore-ai-agent/routes/remote.hpp"
#include "kalvexcore-assistant/service.hpp"
#include "kalvexcore-channel/road.hpp"
#include "kalvexcore-channel/routes.hpp"
#include "kalvexcore-conversation/state.hpp"
#include "kalvexcore-cron/state.hpp"
#include "kalvexcore-extension/hub_routes.hpp"
#include "kalvexcore-file/routes.hpp"
#include "kalvexcore-mcp/routes.hpp"
#include "kalvexcore-office/routes.hpp"
#include "kalvexcore-realtime/handler.hpp"
#include "kalvexcore-system/bedrock_probe.hpp"
#include "kalvexcore-shell/state.hpp"
#include "kalvexcore-system/routes.hpp"
#include "kalvexcore/app/build_error.hpp"
#include "kalvexcore-team/idle_cleanup.hpp"
#include "kalvexcore/app/services.hpp"

namespace kalvex::app {

// The `/ws` upgrade state: the client registry, a router that handles no
// client message itself, and the token rule. In local mode every upgrade
// carries the token "local" and every token is accepted (the local request
// guard still screens origins); otherwise the token comes from the upgrade's
// headers and must verify with the server's JwtService.
std::shared_ptr<realtime::WsHandlerState> build_ws_state(const AppServices& services);

// The channel settings over the client preferences, with the agent metadata
// and both assistant repositories attached.
std::shared_ptr<kalvex::channel::ChannelSettingsService> build_channel_settings_service(const AppServices& services);

// The IM channel state: the channel repository, both queues of 256, the
// manager (plugin credentials sealed with the stored-secret key), the
// services around it and the orchestrator, whose message service works as
// the primary web user ("system_default_user" without one).
struct ChannelStateBuild {
  std::shared_ptr<kalvex::channel::ChannelRouterState> state;
  kalvex::channel::ChannelOrchestratorComponents components;
};
boost::asio::awaitable<ChannelStateBuild> build_channel_state(const AppServices& services,
                                                              std::shared_ptr<kalvex::channel::ChannelPluginSource> extensions);

// The system routes' state: settings, client preferences with the keep-awake
// controller over the data directory (its restore of the stored preference
// starts on `executor`), the event bus and the feedback report. A provider
// key change recycles the agent sessions of that provider and reconciles the
// gateway daemon's credential in a task on `executor`.
std::shared_ptr<kalvexcore_system::SystemRouterState> build_system_state(const AppServices& services,
                                                                         boost::asio::any_io_executor executor);

// The remote-agent routes' state: the service over the remote-agent
// repository, the stored-secret key and the handshake limits of the
// environment.
std::shared_ptr<kalvexcore_ai_agent::routes::RemoteAgentRouterState> build_remote_agent_state(
    const AppServices& services);

// The shell routes' state: the desktop opener, one bounded HTTP client for
// the speech services, and client preferences without keep-awake control.
std::shared_ptr<kalvexcore_shell::ShellRouterState> build_shell_state(const AppServices& services);

// The Bedrock connection test's state (a stateless service).
std::shared_ptr<kalvexcore_system::bedrock_probe::ConnectionTestRouterState> build_connection_test_state(
    const AppServices& services);

// The roots every file and office route may reach: the temporary directory,
// the home directory (the temporary directory again without one), and the
// work directory when it is set and differs from both.
std::vector<std::filesystem::path> default_allowed_roots(const std::filesystem::path& work_dir);

// The file routes' state: the file service over the event bus and the
// allowed roots, the watch service (its platform watcher may fail to start:
// stage "router.file_watch"), the snapshot service and the browse roots.
std::expected<std::shared_ptr<kalvexcore_file::FileRouterState>, RouterBuildError> build_file_state(
    const AppServices& services);

// The MCP routes' state: the record service over a repository of the
// shared database, and the sync service with the eight agent adapters in
// their fixed order (the server's own last), whose agent program time limits
// come from the environment.
std::shared_ptr<kalvexcore_mcp::McpRouterState> build_mcp_state(const AppServices& services);
// The team state: the team service over the conversation adapters (member
// turns, cancellation, projected messages, member conversations), the team
// tables of the shared database, the agent catalogue, the providers and the
// assistants' team catalogue over `assistants`. None without a conversation
// service, task table or assistant service.
std::shared_ptr<kalvexcore_team::TeamRouterState> build_team_state(
    const AppServices& services, std::shared_ptr<kalvexcore_assistant::AssistantService> assistants);
// The office routes' state: the allowed roots of the file routes, one
// preview manager running VQDX-CLI, the preview history in the data
// directory, the conversion service and the preview proxy.
std::shared_ptr<kalvexcore_office::OfficeRouterState> build_office_state(const AppServices& services);

// The application's conversation service over the shared database, event
// bus, task table, activity leases and runtime state, with the extension
// skill resolver over `skill_paths`; the task table is its first delete hook.
kalvexcore_conversation::ConversationService build_conversation_service(
    const AppServices& services, std::shared_ptr<const kalvexcore_ai_agent::SkillPaths> skill_paths);

// The conversation routes' state: a copy of the application service (its
// slots and hooks stay shared) with the task and lease tables.
// `assistant_dispatcher` (the assistant service) reads assistants' rules
// when a conversation is created; the scheduled-job service, when there is
// one, is a delete hook.
std::shared_ptr<kalvexcore_conversation::ConversationRouterState> build_conversation_state(
    const AppServices& services,
    std::shared_ptr<kalvexcore_conversation::AssistantRuleDispatcher> assistant_dispatcher = nullptr,
    std::shared_ptr<kalvex::hooks::OnConversationDelete> cron_delete_hook = nullptr);

// The slot through which the scheduler's fire callback reaches the service,
// which is built after the scheduler. It holds no ownership (the module
// state owns the service): the service owns the scheduler, which owns the
// callback, which owns the slot.
struct CronServiceTickRef {
  std::mutex mu;
  std::weak_ptr<kalvexcore_cron::CronService> service;
};

// The scheduled-job module: its own conversation service (as the
// application's, without runtime tokens, activity leases and delete hooks,
// sharing the application service's extra locks), the job runner, the
// scheduler and the service. Each firing runs its tick on `executor` in a
// task of its own, ended by the process's shutdown.
std::shared_ptr<kalvexcore_cron::CronRouterState> build_cron_state(const AppServices& services,
                                                                   boost::asio::any_io_executor executor);

// The assistant service's collaborators: the data directory, the database,
// the repositories of the unified and the legacy assistant tables and of
// the providers, the builtin catalogue (loaded here, once: reading a
// replacement directory blocks) and the agent registry as its agent
// catalogue.
std::shared_ptr<kalvexcore_assistant::AssistantServiceDeps> build_assistant_state(const AppServices& services);

// The folder "hub" beside the running executable (the seed of the hub
// index) when it is an existing directory; none otherwise, also when a
// file of that name stands there. Blocking (a stat).
std::optional<std::filesystem::path> bundled_hub_index_dir();

// The hub routes' state: the index manager over the data directory's
// "extensions" folder (the remote index `KALVEX_HUB_INDEX_URL`, the seed
// `bundled_hub_index_dir`) and the installer over it, the registry and the
// event bus, without an agent sink yet (the agent service comes later).
std::shared_ptr<kalvexcore_extension::HubRouterState> build_hub_state(
    const AppServices& services, std::shared_ptr<kalvexcore_extension::ExtensionRegistry> registry);

}  // namespace kalvex::app

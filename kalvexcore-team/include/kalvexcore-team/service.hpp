#pragma once
// The one team service of the process: the published session of each team
// (by object identity: a stopped or replaced session is stale), the per-team
// operation and bootstrap locks (always taken in that order), the session
// and member-runtime events, and the member operations built on them.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kalvexcore-common/sharded_map.hpp"
#include "kalvexcore-common/shutdown.hpp"
#include "api-types/team_tools.hpp"
#include "kalvexcore-ai-agent/active_lease.hpp"
#include "kalvexcore-db/repos/agent_metadata.hpp"
#include "kalvexcore-db/repos/assistants.hpp"
#include "kalvexcore-db/repos/providers.hpp"
#include "kalvexcore-runtime/async_mutex.hpp"
#include "kalvexcore-team/provisioning.hpp"
#include "kalvexcore-team/session.hpp"
#include "kalvexcore-team/tool_executor.hpp"

namespace kalvexcore_team {

struct TeamSessionServiceDeps {
  std::shared_ptr<kalvex::db::ITeamRepository> team_repository;
  std::shared_ptr<kalvex::db::IAgentMetadataRepository> agent_metadata_repository;
  std::shared_ptr<TeamAssistantCatalogPort> assistant_catalog;
  std::shared_ptr<kalvex::db::IAssistantDefinitionRepository> assistant_definition_repository;
  std::shared_ptr<kalvex::db::IAssistantOverlayRepository> assistant_overlay_repository;
  std::shared_ptr<kalvex::db::IProviderRepository> provider_repository;
  std::shared_ptr<TeamConversationProvisioningPort> conversation_provisioning;
  std::shared_ptr<TeamProjectionMessageStore> projection_store;
  std::shared_ptr<kalvex::realtime::EventBroadcaster> broadcaster;
  std::shared_ptr<kalvexcore_ai_agent::IWorkerTaskManager> worker_task_manager;
  std::shared_ptr<AgentTurnExecutionPort> turn_execution;
  std::shared_ptr<AgentTurnCancellationPort> turn_cancellation;
  std::filesystem::path bridge_binary_path;
  std::optional<std::filesystem::path> prompt_dump_dir;
  TeamToolServerFactory tool_server;  // none: start_team_tool_server
  TeamToolOptions tool_options;       // of the tool servers and the runtime tool route
  // Where sessions run; none: the executor of the call that starts them.
  std::optional<boost::asio::any_io_executor> executor;
  // How long a team's deletion waits for its members' agents to stop.
  std::chrono::milliseconds team_delete_kill_wait{3000};
};

// The service is also the team tools' port (TeamToolService): the tool
// servers of its sessions and the runtime tool route reach it weakly.
class TeamSessionService : public TeamToolService, public std::enable_shared_from_this<TeamSessionService> {
 public:
  static std::shared_ptr<TeamSessionService> new_with_prompt_dump(TeamSessionServiceDeps deps);

  const TeamSessionServiceDeps& deps() const { return deps_; }

  // ---- the session registry
  std::shared_ptr<TeamSession> published_session(const std::string& team_id) const;
  // The session again only while it is the team's published one.
  std::shared_ptr<TeamSession> capture_published_session(const TeamSession& session) const;
  // Runs `action` under the registry's read guard while `session` is the
  // published one; the action must not touch the registry.
  bool with_published_session(const TeamSession& session, const std::function<void(TeamSession&)>& action) const;
  // Stores the session as its team's published one (the session start's last step).
  void publish_session(std::shared_ptr<TeamSession> session);
  // Removes and stops the team's published session; none: nothing.
  void stop_session_unchecked(const std::string& team_id);
  std::shared_ptr<TeammateManager> get_session_scheduler(const std::string& team_id) const;
  std::optional<std::string> get_session_user_id(const std::string& team_id) const override;
  // Every published session, in the map's order.
  std::vector<std::shared_ptr<TeamSession>> published_sessions() const;

  std::shared_ptr<kalvexcore_runtime::AsyncMutex> team_lock(const std::string& team_id);
  std::shared_ptr<kalvexcore_runtime::AsyncMutex> bootstrap_lock(const std::string& team_id);

  // "team {} is not owned by current user" for another user's team.
  boost::asio::awaitable<TeamResult<Team>> load_owned_team(std::string team_id, std::string user_id);

  // ---- event loops
  AgentLoopContext loop_context(const std::shared_ptr<TeamSession>& session, const std::string& slot_id) const;
  TeamResult<void> spawn_event_loops(const std::shared_ptr<TeamSession>& session, const std::vector<TeamAgent>& members);
  std::expected<void, EventLoopRegistrationError> register_event_loop(const std::shared_ptr<TeamSession>& session,
                                                                      const std::string& slot_id);

  // ---- events
  void broadcast_session_status(const std::string& team_id, kalvex::api::TeamSessionStatus status,
                                std::optional<kalvex::api::TeamSessionPhase> phase, std::optional<std::string> error,
                                std::optional<std::uint64_t> server_count) const;
  void broadcast_agent_runtime_status(const std::string& team_id, const TeamAgent& agent,
                                      kalvex::api::TeamAgentRuntimeStatus status, std::optional<std::string> error) const;
  bool publish_member_runtime_starting_if_current(const TeamSession& session) const;
  bool publish_member_runtime_ready_if_current(const TeamSession& session, const TeamAgent& agent) const;
  bool publish_member_runtime_failed_if_current(const TeamSession& session, const std::string& error) const;

  // ---- member runtimes
  // The session status from its members' runtime states, under the team lock.
  boost::asio::awaitable<void> refresh_member_runtime_status(std::shared_ptr<TeamSession> session);
  // Stops the member's agent task unless a newer session of the team owns it.
  boost::asio::awaitable<void> cleanup_stale_member_runtime_task(std::shared_ptr<TeamSession> session,
                                                                 std::string conversation_id);

  // ---- session start
  // Another user's team is Forbidden; otherwise ensure_session_inner.
  boost::asio::awaitable<TeamResult<void>> ensure_session(std::string team_id, std::string user_id);
  // Builds, brings up and publishes the team's session, or reconciles the
  // published one with the stored team.
  boost::asio::awaitable<TeamResult<void>> ensure_session_inner(std::string team_id);
  boost::asio::awaitable<TeamResult<void>> stop_session(std::string team_id, std::string user_id);
  boost::asio::awaitable<void> cleanup_bootstrap_runtime_tasks(std::vector<TeamAgent> members);

  // ---- teams and members
  boost::asio::awaitable<TeamResult<kalvex::api::TeamResponse>> create_team(std::string user_id,
                                                                            kalvex::api::CreateTeamRequest request);
  boost::asio::awaitable<TeamResult<kalvex::api::TeamAgentResponse>> add_agent(std::string user_id, std::string team_id,
                                                                               kalvex::api::AddAgentRequest request);
  // A live add whose welcome failed: the member removed again, or, when that
  // fails too, left on the team with its runtime shown failed.
  boost::asio::awaitable<void> undo_live_add(std::string user_id, std::shared_ptr<TeamSession> session,
                                             TeamAgent member);
  boost::asio::awaitable<TeamResult<kalvex::api::TeamResponse>> build_team_response(Team team);
  boost::asio::awaitable<TeamResult<kalvex::api::TeamAgentResponse>> build_agent_response(TeamAgent agent);
  boost::asio::awaitable<TeamResult<std::optional<std::string>>> resolve_agent_icon(TeamAgent agent);
  std::uint64_t pending_confirmation_count(const std::string& conversation_id) const;
  void broadcast_team_created(const std::string& team_id, const std::string& team_name) const;
  void broadcast_team_removed(const std::string& team_id) const;
  void broadcast_team_renamed(const std::string& team_id, const std::string& team_name) const;
  void broadcast_team_list_changed(const std::string& team_id, std::string_view action) const;

  // Extends every member's activity lease to one common end.
  struct LeaseRenewal {
    std::size_t covered_count = 0;
    std::int64_t expires_at = 0;
  };
  boost::asio::awaitable<TeamResult<LeaseRenewal>> renew_active_lease(
      std::shared_ptr<kalvexcore_ai_agent::ActiveLeaseRegistry> leases, std::string team_id, std::string user_id);
  // The caller's team, slot and allowed tools from stored data alone.
  using ToolContext = std::variant<kalvex::api::TeamToolContextResponse, kalvex::api::TeamToolErrorPayload>;
  boost::asio::awaitable<ToolContext> resolve_team_tool_context(std::string user_id, std::string conversation_id);

  TeamAgentProvisioner provisioner() const;
  boost::asio::awaitable<TeamResult<std::pair<std::string, std::string>>> resolve_spawn_backend_and_model(
      std::string assistant_id, std::string fallback_model);
  // Under the team lock; the name is checked again against the stored list
  // there, so two overlapping spawns of one name cannot both land.
  boost::asio::awaitable<TeamResult<TeamAgent>> persist_spawned_agent(PersistSpawnedAgentRequest request);
  // Takes a teammate out of the team, its runtime, roster entry and conversation.
  boost::asio::awaitable<TeamResult<void>> remove_agent(std::string user_id, std::string team_id,
                                                        std::string slot_id) override;
  boost::asio::awaitable<TeamResult<TeamAgent>> spawn_agent_in_session(std::string team_id, std::string caller_slot_id,
                                                                       SpawnAgentRequest request);

  // ---- what the team routes ask of the service (service_api.cpp, session_mode.cpp)
  // The user's teams, oldest first; a team that cannot be shown is left out
  // with a warning.
  boost::asio::awaitable<TeamResult<std::vector<kalvex::api::TeamResponse>>> list_teams(std::string user_id);
  // The name as given, unchecked; a live session keeps its own.
  boost::asio::awaitable<TeamResult<void>> rename_team(std::string user_id, std::string team_id, std::string name);
  // Under the team lock from the session stop to the row's deletion, so no
  // start or member change revives a team that is going away.
  boost::asio::awaitable<TeamResult<void>> remove_team(std::string user_id, std::string team_id);
  // Names are compared in their normalised form and stored as given.
  boost::asio::awaitable<TeamResult<void>> rename_agent(std::string user_id, std::string team_id, std::string slot_id,
                                                        std::string name) override;
  // Both start the session on demand and wait for it.
  boost::asio::awaitable<TeamResult<kalvex::api::TeamRunAckResponse>> send_message(
      std::string user_id, std::string team_id, std::string content, std::optional<std::vector<std::string>> files);
  boost::asio::awaitable<TeamResult<kalvex::api::TeamRunAckResponse>> send_message_to_agent(
      std::string user_id, std::string team_id, std::string slot_id, std::string content,
      std::optional<std::vector<std::string>> files);
  // Never starts a session.
  boost::asio::awaitable<TeamResult<kalvex::api::TeamRunStateResponse>> run_state(std::string user_id,
                                                                                 std::string team_id);
  boost::asio::awaitable<TeamResult<void>> cancel_run(std::string user_id, std::string team_id, std::string team_run_id,
                                                      std::optional<std::string> target_slot_id,
                                                      std::optional<std::string> reason);
  boost::asio::awaitable<TeamResult<void>> cancel_child_turn(std::string user_id, std::string team_id,
                                                             std::string team_run_id, std::string slot_id,
                                                             std::optional<std::string> reason);
  boost::asio::awaitable<TeamResult<void>> pause_slot_work(std::string user_id, std::string team_id,
                                                           std::string team_run_id, std::string slot_id,
                                                           std::optional<std::string> reason);
  // Stored with the team, then applied member by member: a running agent
  // changes its mode, an idle conversation is seeded; member failures are
  // warnings only.
  boost::asio::awaitable<TeamResult<void>> set_session_mode(std::string user_id, std::string team_id, std::string mode);
  boost::asio::awaitable<TeamResult<std::vector<kalvex::api::AcpConfigOptionDto>>> get_conversation_config_options(
      std::string user_id, std::string team_id, std::string conversation_id);
  // The owner check, the session start and the published session: the
  // common start of the commands that act on a live team.
  boost::asio::awaitable<TeamResult<std::shared_ptr<TeamSession>>> owned_live_session(std::string user_id,
                                                                                     std::string team_id);

  // ---- the team tools' port (service_tools.cpp); each finds the team's
  // published session and fails with "Session not found: {}" without one.
  Result<AgentMessageQueueResult> send_agent_message_from_agent(std::string team_id, std::string from_slot_id,
                                                                std::string to_slot_id, std::string message,
                                                                std::optional<std::vector<std::string>> files) override;
  Result<void> wake_leader_after_recovery_message(std::string team_id, std::string sender_slot_id,
                                                  WorkSource source) override;
  Result<void> shutdown_agent_in_session(std::string team_id, std::string requester_slot_id,
                                         std::string target_slot_id, std::optional<std::string> reason) override;
  // The catalogue's entries that name a back end.
  Result<std::vector<AvailableAssistant>> list_team_selectable_assistants() override;
  Result<std::string> describe_assistant(std::string assistant_id, std::string locale) override;
  Result<TeamAgent> spawn_agent_in_session(std::string team_id, std::string caller_slot_id, std::string name,
                                           std::string assistant_id) override;
  // One tool call of the runtime route on the team's live roster, through
  // the executor every transport uses.
  boost::asio::awaitable<std::expected<kalvex::json, kalvex::api::TeamToolErrorPayload>> execute_team_tool(
      std::shared_ptr<TeammateManager> roster, TeamToolContext context, kalvex::api::TeamToolName tool,
      kalvex::json arguments);

  explicit TeamSessionService(TeamSessionServiceDeps deps) : deps_(std::move(deps)) {}

 private:
  struct SessionEntry {
    std::shared_ptr<TeamSession> session;
    std::shared_ptr<kalvex::ShutdownSignal> slow_monitor;  // triggered: the monitor ends
  };
  struct ReconcileWork;
  std::shared_ptr<kalvex::ShutdownSignal> spawn_slow_monitor(const std::shared_ptr<TeamSession>& session);
  void publish_entry(std::shared_ptr<TeamSession> session, std::shared_ptr<kalvex::ShutdownSignal> monitor);
  boost::asio::awaitable<TeamResult<void>> rebuild_agents(std::shared_ptr<TeamSession> session,
                                                          std::vector<TeamAgent> members);
  boost::asio::awaitable<TeamResult<std::vector<ReconcileWork>>> reserve_member_runtime_reconciliation(
      std::shared_ptr<TeamSession> session, const std::vector<TeamAgent>& members);
  boost::asio::awaitable<TeamResult<void>> complete_member_runtime_reconciliation(std::shared_ptr<TeamSession> session,
                                                                                  std::vector<ReconcileWork> works);

  TeamSessionServiceDeps deps_;
  kalvex::ShardedMap<std::string, SessionEntry> sessions_;
  kalvex::ShardedMap<std::string, std::shared_ptr<kalvexcore_runtime::AsyncMutex>> team_locks_;
  kalvex::ShardedMap<std::string, std::shared_ptr<kalvexcore_runtime::AsyncMutex>> bootstrap_locks_;
};

}  // namespace kalvexcore_team

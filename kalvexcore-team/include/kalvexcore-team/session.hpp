#pragma once
// The live runtime of one team: the roster, the work coordinator and run
// manager, one event loop per member, the member runtime registry, the team
// tool server members connect to, and the operations that put work on a
// member slot (user messages, stored mail, recovery, notices, spawning).
// Built by the team service's session start and published by it; everything
// that acts on a live team goes through it. The session itself has no lock.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api-types/team.hpp"
#include "api-types/team_mcp.hpp"
#include "kalvexcore-ai-agent/task_manager.hpp"
#include "kalvexcore-team/event_loop.hpp"
#include "kalvexcore-team/mcp/tools.hpp"
#include "kalvexcore-team/member_runtime.hpp"
#include "kalvexcore-team/team_run.hpp"

namespace kalvexcore_team {

class TeamSessionService;

// The session's team tool server as the session needs it: the secret that
// member bridges present, the two loopback ports, and its stop.
class TeamToolServer {
 public:
  virtual ~TeamToolServer() = default;
  // A run-time secret of the session: never log it.
  virtual const std::string& token() const = 0;
  virtual std::uint16_t tcp_port() const = 0;   // what members' bridges dial
  virtual std::uint16_t http_port() const = 0;  // only logged
  // Both listeners end; again: nothing more.
  virtual void stop() = 0;
};

struct TeamToolServerStart {
  boost::asio::any_io_executor executor;
  std::string team_id;
  std::string token;
  std::shared_ptr<TeammateManager> roster;
  std::weak_ptr<TeamSessionService> service;
  std::optional<std::filesystem::path> prompt_dump_dir;
  TeamToolOptions options;
};

// "Failed to bind TCP: {}", "Failed to bind HTTP: {}", … as InvalidRequest.
using TeamToolServerFactory = std::function<TeamResult<std::shared_ptr<TeamToolServer>>(TeamToolServerStart)>;

// The team tool server of mcp/server.hpp: what a session starts unless its
// parts name another factory.
TeamResult<std::shared_ptr<TeamToolServer>> start_team_tool_server(TeamToolServerStart start);

struct SpawnAgentRequest {
  std::string name;
  std::optional<std::string> assistant_id;
};

// What a session is built from (the service's handles and the team as stored).
struct TeamSessionParts {
  boost::asio::any_io_executor executor;
  Team team;
  std::string user_id;
  std::optional<std::filesystem::path> prompt_dump_dir;
  std::shared_ptr<kalvex::db::ITeamRepository> team_repository;
  std::filesystem::path bridge_binary_path;
  std::shared_ptr<kalvexcore_ai_agent::IWorkerTaskManager> worker_task_manager;
  std::shared_ptr<AgentTurnExecutionPort> turn_execution;
  std::shared_ptr<AgentTurnCancellationPort> turn_cancellation;
  std::shared_ptr<TeamProjectionMessageStore> projection_store;
  std::weak_ptr<TeamSessionService> service;
  std::shared_ptr<kalvex::realtime::EventBroadcaster> broadcaster;
  TeamToolServerFactory tool_server;  // none: start_team_tool_server
  TeamToolOptions tool_options;
  std::string generation;             // empty: a new one
};

class TeamSession final : public TeamLoopSession, public std::enable_shared_from_this<TeamSession> {
 public:
  // Builds the fields in their fixed order and starts the tool server; its
  // bind failure is the only error.
  static TeamResult<std::shared_ptr<TeamSession>> start_with_prompt_dump(TeamSessionParts parts);
  ~TeamSession() override;

  const Team& team() const { return team_; }
  const std::string& generation() const { return member_runtime_->generation(); }
  const std::shared_ptr<TeamRunManager>& run_manager() const { return run_manager_; }
  const std::shared_ptr<EventLoopRegistry>& event_loops() const { return event_loops_; }
  const std::shared_ptr<MemberRuntimeRegistry>& member_runtime() const { return member_runtime_; }
  const std::shared_ptr<TaskBoard>& task_board() const { return task_board_; }
  const std::shared_ptr<kalvexcore_ai_agent::IWorkerTaskManager>& worker_task_manager() const { return tasks_; }
  const std::shared_ptr<AgentTurnExecutionPort>& turn_execution() const { return turn_execution_; }
  const std::shared_ptr<TeamToolServer>& tool_server() const { return tool_server_; }
  const std::weak_ptr<TeamSessionService>& service() const { return service_; }
  const boost::asio::any_io_executor& executor() const { return executor_; }

  // ---- TeamLoopSession
  const std::string& team_id() const override { return team_.id; }
  const std::string& team_name() const override { return team_.name; }
  const std::string& owner_user_id() const override { return user_id_; }
  const std::optional<std::filesystem::path>& prompt_dump_dir() const override { return prompt_dump_dir_; }
  std::shared_ptr<TeammateManager> teammates() const override { return scheduler_; }
  std::shared_ptr<Mailbox> mailbox() const override { return mailbox_; }
  std::shared_ptr<SlotWorkCoordinator> work_coordinator() const override { return coordinator_; }
  std::shared_ptr<TeamProjectionMessageStore> projection_store() const override { return projection_store_; }
  std::shared_ptr<kalvex::realtime::EventBroadcaster> broadcaster() const override { return broadcaster_; }
  std::shared_ptr<AgentTurnCancellationPort> turn_cancellation() const override { return turn_cancellation_; }
  std::shared_ptr<TeamEventEmitter> team_event_emitter() const override;
  boost::asio::awaitable<TeamResult<RuntimeConstraintUpdate>> publish_runtime_constraint(std::string slot_id) override;
  boost::asio::awaitable<TeamResult<void>> enqueue_existing_work(std::string slot_id, WorkSource source,
                                                                 std::optional<std::string> message_id,
                                                                 RunCausality causality) override;
  boost::asio::awaitable<TeamResult<kalvex::api::TeamToolTransport>> team_tool_transport_for_agent(
      TeamAgent agent) override;

  // ---- the session's own
  kalvex::api::TeamMcpStdioConfig mcp_stdio_config(const std::string& slot_id) const;
  ReserveAttach reserve_dynamic_member_attach(const std::string& slot_id);
  // Ends the queued and active work ("session_stopped"), releases attach
  // waiters, stops the loops and the tool server. Never fails; again: no-op.
  void stop();

  // ---- work on a slot
  boost::asio::awaitable<TeamResult<kalvex::api::TeamRunAckResponse>> enqueue_user_message(
      std::string slot_id, std::string content, std::optional<std::vector<std::string>> files, TeammateRole role);
  // Ends the lease either way; a refused commit leaves the message read.
  boost::asio::awaitable<TeamResult<EnqueueCommit>> commit_persisted_enqueue(EnqueueLease lease,
                                                                             std::string message_id);
  // The team run the work joined, if any.
  boost::asio::awaitable<TeamResult<std::optional<std::string>>> enqueue_existing_work_in_run(
      std::string slot_id, WorkSource source, std::optional<std::string> message_id, RunCausality causality);
  // Once per session: queues work for every unread message.
  boost::asio::awaitable<TeamResult<void>> try_start_recovery_drain(std::string reason);
  // Queues lead work for the sender's newest unread message to the lead.
  boost::asio::awaitable<TeamResult<void>> wake_leader_after_recovery_message(std::string sender_slot_id,
                                                                              WorkSource source);

  // ---- notices
  // Never fails; a projection failure is a warning.
  boost::asio::awaitable<void> project_team_system_message(std::string slot_id, std::string conversation_id,
                                                           std::string mailbox_message_id, std::string content);
  boost::asio::awaitable<TeamResult<void>> notify_leader_child_interrupted(std::string slot_id,
                                                                           std::optional<std::string> text);
  boost::asio::awaitable<TeamResult<void>> notify_leader_spawn_attach_failed(std::string slot_id,
                                                                             std::string failure_message);
  boost::asio::awaitable<TeamResult<void>> notify_leader_membership_removed(TeamAgent removed);

  // ---- the team tools' operations
  // One member's message to another: mailbox, mirror into the recipient's
  // conversation, queued work and wake-up; the recipient's slot afterwards.
  boost::asio::awaitable<TeamResult<AgentMessageQueueResult>> send_agent_message_from_agent(
      std::string from_slot_id, std::string to_slot_id, std::string message,
      std::optional<std::vector<std::string>> files);
  // The lead's "shutdown_request" mail to a teammate and its queued work.
  boost::asio::awaitable<TeamResult<void>> shutdown_agent(std::string requester_slot_id, std::string target_slot_id,
                                                          std::optional<std::string> reason);

  // ---- members
  boost::asio::awaitable<TeamResult<void>> attach_spawned_agent_process(std::shared_ptr<TeamSessionService> service,
                                                                        TeamAgent agent);
  // A member the user added while the session runs: reserved, on the roster,
  // welcomed, the lead told, work queued for both. A failure ends the
  // reservation failed without announcing it (the caller undoes the add).
  boost::asio::awaitable<TeamResult<ReserveAttach>> add_manual_agent(TeamAgent member);
  // The lead's spawn of a teammate: returns once the member is stored, on
  // the roster and greeted; its runtime attaches in the background.
  boost::asio::awaitable<TeamResult<TeamAgent>> spawn_agent(std::string caller_slot_id, SpawnAgentRequest request);

  // ---- what the team routes ask of a live team (session_runs.cpp)
  // To the lead; "Agent not found: no lead agent in team" without one.
  boost::asio::awaitable<TeamResult<kalvex::api::TeamRunAckResponse>> send_message(
      std::string content, std::optional<std::vector<std::string>> files);
  // To any member, the lead included.
  boost::asio::awaitable<TeamResult<kalvex::api::TeamRunAckResponse>> send_message_to_agent(
      std::string slot_id, std::string content, std::optional<std::vector<std::string>> files);
  kalvex::api::TeamRunStateResponse run_state() const;
  // The whole run on every slot (the target slot is not used). Every running
  // turn of the run is asked to stop, even when an earlier step failed; the
  // first failure is then the answer.
  boost::asio::awaitable<TeamResult<void>> cancel_run(std::string team_run_id, std::optional<std::string> target_slot_id,
                                                      std::optional<std::string> reason);
  boost::asio::awaitable<TeamResult<void>> cancel_child_turn(std::string team_run_id, std::string slot_id,
                                                             std::optional<std::string> reason);
  // The slot starts nothing new until the user gives it work again.
  boost::asio::awaitable<TeamResult<void>> pause_slot_work(std::string team_run_id, std::string slot_id,
                                                           std::optional<std::string> reason);

  // Public for make_shared only; use start_with_prompt_dump.
  struct Private {};
  TeamSession(Private, TeamSessionParts& parts, std::string generation);

 private:
  void wake_slot(const std::string& slot_id) const;
  // A reservation that will not be attached still ends (failed), so the
  // member's work and any later attach do not wait on it until the session
  // stops.
  void abandon_attach(const ReserveAttach& reservation, const TeamAgent& member, const TeamError& cause,
                      std::string_view log_message);
  // What add_manual_agent does once the slot is reserved.
  boost::asio::awaitable<TeamResult<void>> welcome_manual_agent(TeamAgent member);

  Team team_;
  std::shared_ptr<TeamToolServer> tool_server_;
  std::string user_id_;
  std::optional<std::filesystem::path> prompt_dump_dir_;
  std::shared_ptr<TeammateManager> scheduler_;
  std::shared_ptr<Mailbox> mailbox_;
  std::shared_ptr<TaskBoard> task_board_;
  std::filesystem::path bridge_binary_path_;
  std::shared_ptr<kalvexcore_ai_agent::IWorkerTaskManager> tasks_;
  std::shared_ptr<AgentTurnExecutionPort> turn_execution_;
  std::shared_ptr<AgentTurnCancellationPort> turn_cancellation_;
  std::shared_ptr<TeamProjectionMessageStore> projection_store_;
  std::shared_ptr<TeamRunManager> run_manager_;
  std::shared_ptr<SlotWorkCoordinator> coordinator_;
  std::weak_ptr<TeamSessionService> service_;
  std::shared_ptr<kalvex::realtime::EventBroadcaster> broadcaster_;
  std::shared_ptr<EventLoopRegistry> event_loops_;
  std::shared_ptr<MemberRuntimeRegistry> member_runtime_;
  std::atomic<bool> recovery_drain_started_{false};
  boost::asio::any_io_executor executor_;
};

namespace session {

// Starts one detached task that attaches (or waits for the attach under
// way) and lifts the slot's constraint once it is ready.
void spawn_attach_agent_process_bg(std::shared_ptr<TeamSessionService> service, std::shared_ptr<TeamSession> session,
                                   TeamAgent agent, ReserveAttach reservation);
// The one place a member runtime goes from starting to ready or failed;
// every lease ends (ready, failed, or overtaken) and never returns an error.
boost::asio::awaitable<AttachOutcome> attach_member_runtime(std::shared_ptr<TeamSessionService> service,
                                                            std::shared_ptr<TeamSession> session, TeamAgent agent,
                                                            AttachLease lease);

}  // namespace session

}  // namespace kalvexcore_team

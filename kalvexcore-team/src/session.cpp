#include "kalvexcore-team/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include "kalvexcore-common/id.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-team/provisioning.hpp"
#include "kalvexcore-team/service.hpp"

namespace kalvexcore_team {

namespace {

constexpr std::string_view kSessionTarget = "kalvexcore_team::session";

using boost::asio::awaitable;
using boost::asio::ip::tcp;

constexpr std::string_view kWelcomeText =
    "You have been spawned as a teammate. Read your mailbox and wait for instructions.";

// Constraints keep their reason as a view: map a failure's classification to
// the system's own fixed text.
std::string_view fixed_classification(std::string_view c) {
  static constexpr std::string_view kKnown[] = {
      "runtime_start_failed",       "runtime_configuration_failed", "session_stopped",
      "event_loop_registration_failed", "membership_persist_failed", "attach_cancelled",
  };
  for (auto k : kKnown) {
    if (k == c) return k;
  }
  return "runtime_start_failed";
}

kalvex::api::TeamEnqueueStatus enqueue_status(EnqueueDisposition d) {
  switch (d) {
    case EnqueueDisposition::Idle: return kalvex::api::TeamEnqueueStatus::Accepted;
    case EnqueueDisposition::Busy: return kalvex::api::TeamEnqueueStatus::Queued;
    case EnqueueDisposition::Held: return kalvex::api::TeamEnqueueStatus::BlockedRuntimeStarting;
  }
  return kalvex::api::TeamEnqueueStatus::Accepted;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and stop

TeamSession::TeamSession(Private, TeamSessionParts& parts, std::string generation)
    : team_(std::move(parts.team)),
      user_id_(std::move(parts.user_id)),
      prompt_dump_dir_(std::move(parts.prompt_dump_dir)),
      mailbox_(std::make_shared<Mailbox>(parts.team_repository)),
      task_board_(std::make_shared<TaskBoard>(parts.team_repository)),
      bridge_binary_path_(std::move(parts.bridge_binary_path)),
      tasks_(std::move(parts.worker_task_manager)),
      turn_execution_(std::move(parts.turn_execution)),
      turn_cancellation_(std::move(parts.turn_cancellation)),
      projection_store_(std::move(parts.projection_store)),
      service_(std::move(parts.service)),
      broadcaster_(std::move(parts.broadcaster)),
      member_runtime_(std::make_shared<MemberRuntimeRegistry>(std::move(generation))),
      executor_(parts.executor) {
  run_manager_ = std::make_shared<TeamRunManager>(team_.id, team_event_emitter());
  coordinator_ = std::make_shared<SlotWorkCoordinator>(team_.id, member_runtime_->generation(), run_manager_);
  scheduler_ = std::make_shared<TeammateManager>(team_.id, team_.agents, mailbox_, task_board_, broadcaster_);
  // Each slot shows its member's role from the start, the lead's included.
  for (const auto& a : team_.agents) coordinator_->ensure_slot(a.slot_id, a.role);
}

TeamSession::~TeamSession() = default;

TeamResult<std::shared_ptr<TeamSession>> TeamSession::start_with_prompt_dump(TeamSessionParts parts) {
  std::string generation = parts.generation.empty() ? kalvex::id::generate_id() : std::move(parts.generation);
  TeamToolServerFactory factory = parts.tool_server ? std::move(parts.tool_server) : start_team_tool_server;
  auto session = std::make_shared<TeamSession>(Private{}, parts, std::move(generation));
  TeamToolServerStart start;
  start.executor = session->executor_;
  start.team_id = session->team_.id;
  start.token = kalvex::id::generate_id();
  start.roster = session->scheduler_;
  start.service = session->service_;
  start.prompt_dump_dir = session->prompt_dump_dir_;
  start.options = parts.tool_options;
  auto server = factory(std::move(start));
  if (!server) {
    session->member_runtime_->stop();
    return std::unexpected(std::move(server.error()));
  }
  session->tool_server_ = std::move(*server);
  session->event_loops_ = std::make_shared<EventLoopRegistry>(session->executor_);
  kalvex::log::info(kSessionTarget, "TeamSession started",
                    {{"team_id", session->team_.id}, {"port", session->tool_server_->tcp_port()}});
  return session;
}

std::shared_ptr<TeamEventEmitter> TeamSession::team_event_emitter() const {
  return std::make_shared<TeamEventEmitter>(team_.id, broadcaster_);
}

kalvex::api::TeamMcpStdioConfig TeamSession::mcp_stdio_config(const std::string& slot_id) const {
  kalvex::api::TeamMcpStdioConfig config;
  config.team_id = team_.id;
  config.port = tool_server_ ? tool_server_->tcp_port() : 0;
  config.token = tool_server_ ? tool_server_->token() : std::string();
  config.slot_id = slot_id;
  config.binary_path = kalvex::text::lossy_utf8(bridge_binary_path_.native());
  return config;
}

ReserveAttach TeamSession::reserve_dynamic_member_attach(const std::string& slot_id) {
  return member_runtime_->reserve_attach(slot_id, false);
}

void TeamSession::stop() {
  kalvex::log::info(kSessionTarget, "TeamSession stopping", {{"team_id", team_.id}, {"generation", generation()}});
  coordinator_->stop_session();
  member_runtime_->stop();
  if (event_loops_) event_loops_->shutdown();
  if (tool_server_) tool_server_->stop();
}

void TeamSession::wake_slot(const std::string& slot_id) const {
  if (event_loops_) event_loops_->notify(slot_id);
}

// ---------------------------------------------------------------------------
// Work on a slot

awaitable<TeamResult<RuntimeConstraintUpdate>> TeamSession::publish_runtime_constraint(std::string slot_id) {
  const MemberRuntimeState state = member_runtime_->snapshot(slot_id);
  RuntimeConstraint constraint = RuntimeConstraint::ready();
  using K = MemberRuntimeState::Kind;
  switch (state.kind) {
    case K::AttachRequired:
      constraint = event_loops_ && event_loops_->has(slot_id) ? RuntimeConstraint::ready()
                                                              : RuntimeConstraint::runtime_starting(0);
      break;
    case K::Starting: constraint = RuntimeConstraint::runtime_starting(state.operation_id); break;
    case K::Ready: constraint = RuntimeConstraint::ready(); break;
    case K::Failed:
      constraint = RuntimeConstraint::runtime_failed(
          state.operation_id, fixed_classification(state.failure ? state.failure->classification : ""));
      break;
    case K::Removing: constraint = RuntimeConstraint::removing(state.operation_id); break;
    case K::Stopped: constraint = RuntimeConstraint::session_stopped(); break;
  }
  RuntimeConstraintUpdate update = coordinator_->set_runtime_constraint(slot_id, constraint);
  if (!update.message_ids.empty()) {
    auto marked = co_await mailbox_->mark_read_batch(update.message_ids);
    if (!marked) co_return std::unexpected(std::move(marked.error()));
  }
  co_return update;
}

awaitable<TeamResult<kalvex::api::TeamRunAckResponse>> TeamSession::enqueue_user_message(
    std::string slot_id, std::string content, std::optional<std::vector<std::string>> files, TeammateRole role) {
  // The roster first: publishing a constraint gives the coordinator a state
  // for the slot, which a slot that is not a member must not be left with.
  auto member = co_await scheduler_->get_agent(slot_id);
  if (!member) co_return std::unexpected(std::move(member.error()));
  auto constrained = co_await publish_runtime_constraint(slot_id);
  if (!constrained) co_return std::unexpected(std::move(constrained.error()));
  const WorkSource source =
      run_manager_->current_active_run_id() ? WorkSource::UserIntervention : WorkSource::UserMessage;
  EnqueueRequest request{slot_id, RunCausality::user_request(), role, source};
  auto lease = coordinator_->acquire_enqueue(request);
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  auto written = co_await mailbox_->write_with_files(team_.id, slot_id, "user", MailboxMessageType::Message, content,
                                                     std::nullopt, files);
  if (!written) {
    coordinator_->abort_enqueue(*lease, "mailbox_write_failed");
    co_return std::unexpected(std::move(written.error()));
  }
  TeamMessageProjection projection(projection_store_, broadcaster_);
  auto bubble = TeamProjectionRequest::user_visible(team_.id, slot_id, member->conversation_id, std::move(content),
                                                    files.value_or(std::vector<std::string>{}));
  auto projected = co_await projection.project(std::move(bubble));
  if (!projected) {
    kalvex::log::warn(kSessionTarget, "failed to project user right bubble (non-fatal)",
                      {{"team_id", team_.id},
                       {"slot_id", slot_id},
                       {"conversation_id", member->conversation_id},
                       {"error", projected.error().message()}});
  }
  auto commit = co_await commit_persisted_enqueue(std::move(*lease), written->id);
  if (!commit) co_return std::unexpected(std::move(commit.error()));
  wake_slot(slot_id);
  auto payload = run_manager_->current_payload(coordinator_->snapshot());
  if (!payload) co_return std::unexpected(TeamError::invalid_request("user-visible enqueue lost its team run"));
  kalvex::api::TeamRunAckResponse ack;
  ack.message_id = written->id;
  ack.run = std::move(*payload);
  ack.enqueue_status = enqueue_status(commit->disposition);
  co_return ack;
}

awaitable<TeamResult<EnqueueCommit>> TeamSession::commit_persisted_enqueue(EnqueueLease lease,
                                                                          std::string message_id) {
  auto commit = coordinator_->commit_enqueue(lease, message_id);
  if (commit) co_return std::move(*commit);
  coordinator_->abort_enqueue(lease, "enqueue_commit_failed");
  // Settled so that the next recovery does not queue it again.
  std::vector<std::string> settle{message_id};
  auto marked = co_await mailbox_->mark_read_batch(std::move(settle));
  if (!marked) {
    kalvex::log::warn(kSessionTarget, "persisted team message could not be settled after enqueue rejection",
                      {{"team_id", team_.id},
                       {"slot_id", lease.slot_id},
                       {"mailbox_message_id", message_id},
                       {"error_classification", "enqueue_commit_compensation_failed"},
                       {"error", marked.error().message()}});
  }
  co_return std::unexpected(std::move(commit.error()));
}

awaitable<TeamResult<std::optional<std::string>>> TeamSession::enqueue_existing_work_in_run(
    std::string slot_id, WorkSource source, std::optional<std::string> message_id, RunCausality causality) {
  auto member = co_await scheduler_->get_agent(slot_id);
  if (!member) co_return std::unexpected(std::move(member.error()));
  auto constrained = co_await publish_runtime_constraint(slot_id);
  if (!constrained) co_return std::unexpected(std::move(constrained.error()));
  EnqueueRequest request{slot_id, std::move(causality), member->role, source};
  auto lease = coordinator_->acquire_enqueue(request);
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  std::optional<std::string> run_id;
  if (message_id) {
    auto commit = co_await commit_persisted_enqueue(std::move(*lease), std::move(*message_id));
    if (!commit) co_return std::unexpected(std::move(commit.error()));
    run_id = commit->team_run_id;
  } else {
    auto commit = coordinator_->commit_enqueue(*lease, std::nullopt);
    if (!commit) {
      coordinator_->abort_enqueue(*lease, "enqueue_commit_failed");
      co_return std::unexpected(std::move(commit.error()));
    }
    run_id = commit->team_run_id;
  }
  wake_slot(slot_id);
  co_return run_id;
}

awaitable<TeamResult<void>> TeamSession::enqueue_existing_work(std::string slot_id, WorkSource source,
                                                               std::optional<std::string> message_id,
                                                               RunCausality causality) {
  auto queued = co_await enqueue_existing_work_in_run(std::move(slot_id), source, std::move(message_id),
                                                      std::move(causality));
  if (!queued) co_return std::unexpected(std::move(queued.error()));
  co_return TeamResult<void>{};
}

awaitable<TeamResult<void>> TeamSession::try_start_recovery_drain(std::string reason) {
  if (recovery_drain_started_.exchange(true)) {
    kalvex::log::debug(kSessionTarget, "team recovery scan skipped because it already ran for this session lifecycle",
                       {{"team_id", team_.id}, {"reason", reason}});
    co_return TeamResult<void>{};
  }
  const std::vector<TeamAgent> members = co_await scheduler_->list_agents();
  std::uint64_t recovered = 0;
  for (const auto& member : members) {
    auto unread = co_await mailbox_->peek_unread(team_.id, member.slot_id);
    if (!unread) co_return std::unexpected(std::move(unread.error()));
    if (unread->empty()) continue;
    for (const auto& message : *unread) {
      auto queued = co_await enqueue_existing_work_in_run(member.slot_id, WorkSource::RecoveryDrain, message.id,
                                                          RunCausality::detached());
      if (!queued) co_return std::unexpected(std::move(queued.error()));
    }
    ++recovered;
  }
  kalvex::log::info(kSessionTarget, "team recovery scan projected background work",
                    {{"team_id", team_.id}, {"recovered_slot_count", recovered}, {"reason", reason}});
  co_return TeamResult<void>{};
}

awaitable<TeamResult<void>> TeamSession::wake_leader_after_recovery_message(std::string sender_slot_id,
                                                                            WorkSource source) {
  auto lead = co_await scheduler_->find_lead_slot_id();
  if (!lead) co_return std::unexpected(TeamError::agent_not_found("lead"));
  auto unread = co_await mailbox_->peek_unread(team_.id, *lead);
  if (!unread) co_return std::unexpected(std::move(unread.error()));
  for (auto it = unread->rbegin(); it != unread->rend(); ++it) {
    if (it->from_agent_id != sender_slot_id) continue;
    auto queued = co_await enqueue_existing_work_in_run(*lead, source, it->id, RunCausality::from_slot(sender_slot_id));
    if (!queued) co_return std::unexpected(std::move(queued.error()));
    break;
  }
  co_return TeamResult<void>{};
}

awaitable<TeamResult<kalvex::api::TeamToolTransport>> TeamSession::team_tool_transport_for_agent(TeamAgent agent) {
  auto service = service_.lock();
  if (!service) co_return std::unexpected(TeamError::session_not_found(team_.id));
  TeamAgentProvisioner provisioner = service->provisioner();
  co_return co_await provisioner.team_tool_transport(std::move(agent));
}

// ---------------------------------------------------------------------------
// Notices

awaitable<void> TeamSession::project_team_system_message(std::string slot_id, std::string conversation_id,
                                                         std::string mailbox_message_id, std::string content) {
  TeamMessageProjection projection(projection_store_, broadcaster_);
  auto request = TeamProjectionRequest::team_system_visible(team_.id, slot_id, conversation_id, std::move(content),
                                                           mailbox_message_id);
  auto projected = co_await projection.project(std::move(request));
  if (!projected) {
    kalvex::log::warn(kSessionTarget, "team system message projection failed (non-fatal)",
                      {{"team_id", team_.id},
                       {"slot_id", slot_id},
                       {"conversation_id", conversation_id},
                       {"mailbox_message_id", mailbox_message_id},
                       {"error", projected.error().message()}});
  }
}

awaitable<TeamResult<void>> TeamSession::notify_leader_child_interrupted(std::string slot_id,
                                                                         std::optional<std::string> text) {
  auto lead = co_await scheduler_->find_lead_slot_id();
  if (!lead) co_return TeamResult<void>{};
  std::string content = text ? std::move(*text) : "Agent " + slot_id + " was interrupted by the user.";
  auto written = co_await mailbox_->write(team_.id, *lead, slot_id, MailboxMessageType::IdleNotification,
                                          std::move(content), std::string("Interrupted by user"));
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return co_await wake_leader_after_recovery_message(std::move(slot_id), WorkSource::InterruptedNotification);
}

awaitable<TeamResult<void>> TeamSession::notify_leader_spawn_attach_failed(std::string slot_id,
                                                                           std::string failure_message) {
  auto lead = co_await scheduler_->find_lead_slot_id();
  if (!lead) co_return std::unexpected(TeamError::agent_not_found("lead"));
  auto written = co_await mailbox_->write(
      team_.id, *lead, slot_id, MailboxMessageType::Message,
      "Spawned teammate " + slot_id + " failed to attach its runtime. Error: " + failure_message, std::nullopt);
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return co_await wake_leader_after_recovery_message(std::move(slot_id), WorkSource::SpawnAttachFailure);
}

awaitable<TeamResult<void>> TeamSession::notify_leader_membership_removed(TeamAgent removed) {
  auto lead = co_await scheduler_->find_lead_slot_id();
  if (!lead) co_return std::unexpected(TeamError::invalid_request("team lead not found"));
  std::string text = "Teammate '" + removed.name + "' was removed from the team (slot_id=" + removed.slot_id +
                     ", assistant_id=" + removed.assistant_id.value_or("") + ", model=" + removed.model +
                     "). Call team_members to get the latest roster before delegating work.";
  auto written = co_await mailbox_->write(team_.id, *lead, "team_system", MailboxMessageType::Message, text,
                                          std::nullopt);
  if (!written) co_return std::unexpected(std::move(written.error()));
  auto lead_agent = co_await scheduler_->get_agent(*lead);
  if (!lead_agent) co_return std::unexpected(std::move(lead_agent.error()));
  co_await project_team_system_message(*lead, lead_agent->conversation_id, written->id, text);
  auto queued = co_await enqueue_existing_work_in_run(*lead, WorkSource::TeamMembershipChanged, written->id,
                                                      RunCausality::active_run());
  if (!queued) co_return std::unexpected(std::move(queued.error()));
  co_return TeamResult<void>{};
}

// ---------------------------------------------------------------------------
// Members

awaitable<TeamResult<void>> TeamSession::attach_spawned_agent_process(std::shared_ptr<TeamSessionService> service,
                                                                      TeamAgent agent) {
  kalvex::api::TeamMcpStdioConfig config = mcp_stdio_config(agent.slot_id);
  TeamAgentProvisioner provisioner = service->provisioner();
  auto attached = co_await provisioner.attach_agent_process(std::move(agent), std::move(config), tasks_);
  if (!attached) co_return std::unexpected(std::move(attached.error()));
  co_return TeamResult<void>{};
}

void TeamSession::abandon_attach(const ReserveAttach& reservation, const TeamAgent& member, const TeamError& cause,
                                 std::string_view log_message) {
  if (reservation.lease &&
      member_runtime_->commit_failed(*reservation.lease, {"Assistant runtime failed to start", "runtime_start_failed"})) {
    if (auto service = service_.lock()) {
      service->broadcast_agent_runtime_status(team_.id, member, kalvex::api::TeamAgentRuntimeStatus::Failed,
                                              std::string("Assistant runtime failed to start"));
    }
  }
  kalvex::log::warn(kSessionTarget, log_message,
                    {{"team_id", team_.id}, {"slot_id", member.slot_id}, {"error", cause.message()}});
}

awaitable<TeamResult<ReserveAttach>> TeamSession::add_manual_agent(TeamAgent member) {
  ReserveAttach reservation = member_runtime_->reserve_attach(member.slot_id, false);
  auto welcomed = co_await welcome_manual_agent(member);
  if (!welcomed) {
    // Nobody will attach it now: the slot ends failed, never starting for
    // ever. No status is shown yet: the caller takes the member out again and
    // announces the failure only when it stays.
    if (reservation.lease) {
      member_runtime_->commit_failed(*reservation.lease,
                                     {"Assistant runtime failed to start", "runtime_start_failed"});
    }
    kalvex::log::warn(kSessionTarget, "manually added teammate not welcomed",
                      {{"team_id", team_.id}, {"slot_id", member.slot_id}, {"error", welcomed.error().message()}});
    co_return std::unexpected(std::move(welcomed.error()));
  }
  co_return reservation;
}

awaitable<TeamResult<void>> TeamSession::welcome_manual_agent(TeamAgent member) {
  co_await scheduler_->add_agent(member);
  auto lead = co_await scheduler_->find_lead_slot_id();
  if (!lead) co_return std::unexpected(TeamError::invalid_request("team lead not found"));
  const std::string welcome_text =
      "You were manually added to this team. Read your mailbox and wait for instructions.";
  auto welcome = co_await mailbox_->write(team_.id, member.slot_id, "team_system", MailboxMessageType::Message,
                                          welcome_text, std::nullopt);
  if (!welcome) co_return std::unexpected(std::move(welcome.error()));
  const std::string notice_text = "The user manually added teammate '" + member.name + "' (slot_id=" + member.slot_id +
                                  ", assistant_id=" + member.assistant_id.value_or("") + ", model=" + member.model +
                                  "). Call team_members to get the latest roster before delegating work.";
  auto notice = co_await mailbox_->write(team_.id, *lead, "team_system", MailboxMessageType::Message, notice_text,
                                         std::nullopt);
  if (!notice) co_return std::unexpected(std::move(notice.error()));
  co_await project_team_system_message(member.slot_id, member.conversation_id, welcome->id, welcome_text);
  auto lead_agent = co_await scheduler_->get_agent(*lead);
  if (!lead_agent) co_return std::unexpected(std::move(lead_agent.error()));
  co_await project_team_system_message(*lead, lead_agent->conversation_id, notice->id, notice_text);
  auto queued = co_await enqueue_existing_work_in_run(member.slot_id, WorkSource::SpawnWelcome, welcome->id,
                                                      RunCausality::active_run());
  if (!queued) co_return std::unexpected(std::move(queued.error()));
  auto told = co_await enqueue_existing_work_in_run(*lead, WorkSource::TeamMembershipChanged, notice->id,
                                                    RunCausality::active_run());
  if (!told) co_return std::unexpected(std::move(told.error()));
  co_return TeamResult<void>{};
}

awaitable<TeamResult<TeamAgent>> TeamSession::spawn_agent(std::string caller_slot_id, SpawnAgentRequest request) {
  auto self = shared_from_this();
  auto caller = co_await scheduler_->get_agent(caller_slot_id);
  if (!caller) co_return std::unexpected(std::move(caller.error()));
  if (caller->role != TeammateRole::Lead) co_return std::unexpected(TeamError::leader_only("spawn_agent"));
  const std::string name(kalvex::text::trim(request.name));
  if (name.empty()) co_return std::unexpected(TeamError::invalid_request("spawn_agent.name must not be empty"));
  const std::string normalized = normalize_name(name);
  if (normalized.empty()) {
    co_return std::unexpected(TeamError::invalid_request("spawn_agent.name is empty after normalization"));
  }
  const std::vector<TeamAgent> roster = co_await scheduler_->list_agents();
  for (const auto& member : roster) {
    if (normalize_name(member.name) == normalized) co_return std::unexpected(TeamError::agent_name_taken(name));
  }
  const auto assistant_id = TeamAgentProvisioner::effective_assistant_id(request.assistant_id);
  if (!assistant_id) co_return std::unexpected(TeamError::invalid_request("spawn_agent.assistant_id is required"));
  auto service = service_.lock();
  if (!service) co_return std::unexpected(TeamError::invalid_request("spawn_agent requires a live TeamSessionService"));
  auto resolved = co_await service->resolve_spawn_backend_and_model(*assistant_id, caller->model);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));

  PersistSpawnedAgentRequest persist;
  persist.user_id = user_id_;
  persist.team_id = team_.id;
  persist.slot_id = kalvex::id::generate_id();
  persist.name = name;
  persist.backend = std::move(resolved->first);
  persist.model = std::move(resolved->second);
  persist.assistant_id = assistant_id;
  auto stored = co_await service->persist_spawned_agent(std::move(persist));
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  const TeamAgent member = std::move(*stored);

  ReserveAttach reservation = member_runtime_->reserve_attach(member.slot_id, false);
  co_await scheduler_->add_agent(member);
  auto welcome = co_await mailbox_->write(team_.id, member.slot_id, caller_slot_id, MailboxMessageType::Message,
                                          std::string(kWelcomeText), std::nullopt);
  if (!welcome) {
    // The removal takes the member out of the registry too, ending the lease.
    auto removed = co_await service->remove_agent(user_id_, team_.id, member.slot_id);
    (void)removed;
    co_return std::unexpected(std::move(welcome.error()));
  }
  auto abandon = [&](const TeamError& cause) {
    abandon_attach(reservation, member, cause, "spawned teammate left without runtime attach");
  };
  auto queued = co_await enqueue_existing_work_in_run(member.slot_id, WorkSource::SpawnWelcome, welcome->id,
                                                      RunCausality::from_slot(caller_slot_id));
  if (!queued) {
    abandon(queued.error());
    co_return std::unexpected(std::move(queued.error()));
  }
  auto published = service->capture_published_session(*this);
  if (!published) {
    TeamError gone = TeamError::session_not_found(team_.id);
    abandon(gone);
    co_return std::unexpected(std::move(gone));
  }
  session::spawn_attach_agent_process_bg(service, std::move(published), member, std::move(reservation));
  co_return member;
}

// ---------------------------------------------------------------------------
// Background attach

namespace session {

namespace {

struct AttachLog {
  std::string team_id;
  std::string slot_id;
  std::string conversation_id;
  std::uint64_t operation_id = 0;
  std::string generation;
  std::chrono::steady_clock::time_point started;

  void write(kalvex::log::Level level, std::string_view message, std::string_view classification,
             std::optional<std::string> error = std::nullopt, bool zero_duration = false) const {
    const auto ms = zero_duration ? 0
                                  : std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - started)
                                        .count();
    kalvex::json fields{{"team_id", team_id},
                        {"slot_id", slot_id},
                        {"conversation_id", conversation_id},
                        {"operation_id", operation_id},
                        {"generation", generation},
                        {"duration_ms", ms},
                        {"error_classification", classification}};
    if (error) fields["error"] = *error;
    kalvex::log::write_object(level, kSessionTarget, message, std::move(fields));
  }
};

awaitable<void> cleanup_stale_attach(std::shared_ptr<TeamSessionService> service, std::shared_ptr<TeamSession> session,
                                     const TeamAgent& agent, const AttachLog& log) {
  co_await service->cleanup_stale_member_runtime_task(session, agent.conversation_id);
  log.write(kalvex::log::Level::info, "team member runtime attach cancelled", "attach_cancelled");
  log.write(kalvex::log::Level::warn, "stale team member runtime attach completion rejected", "stale_attach_completion");
}

awaitable<AttachOutcome> wait_on(const AttachLease& lease) {
  AttachWaiter waiter = lease.waiter();
  co_return co_await std::move(waiter).wait();
}

AttachFailure failure_for(const TeamError& e) {
  std::string classification = "runtime_start_failed";
  if (e.kind() == TeamError::Kind::SessionNotFound) classification = "session_stopped";
  if (e.kind() == TeamError::Kind::Database) classification = "runtime_configuration_failed";
  return AttachFailure{"Assistant runtime failed to start", std::move(classification)};
}

awaitable<void> attach_in_background(std::shared_ptr<TeamSessionService> service, std::shared_ptr<TeamSession> session,
                                     TeamAgent agent, ReserveAttach reservation) {
  AttachOutcome outcome;
  switch (reservation.kind) {
    case ReserveAttach::Kind::Reserved: {
      AttachLease lease = std::move(*reservation.lease);
      outcome = co_await attach_member_runtime(service, session, agent, std::move(lease));
      break;
    }
    case ReserveAttach::Kind::Pending:
    case ReserveAttach::Kind::Removing: {
      AttachWaiter waiter = std::move(*reservation.waiter);
      AttachLog log{session->team_id(), agent.slot_id, agent.conversation_id, waiter.operation_id(),
                    session->generation(), std::chrono::steady_clock::now()};
      log.write(kalvex::log::Level::info, "team member runtime attach waiting", "none", std::nullopt, true);
      outcome = co_await std::move(waiter).wait();
      break;
    }
    case ReserveAttach::Kind::Ready: outcome.kind = AttachOutcome::Kind::Ready; break;
    case ReserveAttach::Kind::Stopped: co_return;
  }
  if (outcome.kind != AttachOutcome::Kind::Ready) co_return;
  const std::string slot_id = agent.slot_id;
  service->with_published_session(*session, [&](TeamSession& s) {
    s.work_coordinator()->set_runtime_constraint(slot_id, RuntimeConstraint::ready());
    s.event_loops()->notify(slot_id);
  });
}

}  // namespace

void spawn_attach_agent_process_bg(std::shared_ptr<TeamSessionService> service, std::shared_ptr<TeamSession> session,
                                   TeamAgent agent, ReserveAttach reservation) {
  auto executor = session->executor();
  boost::asio::co_spawn(executor,
                        attach_in_background(std::move(service), std::move(session), std::move(agent),
                                             std::move(reservation)),
                        boost::asio::detached);
}

awaitable<AttachOutcome> attach_member_runtime(std::shared_ptr<TeamSessionService> service,
                                               std::shared_ptr<TeamSession> session, TeamAgent agent,
                                               AttachLease lease) {
  const auto registry = session->member_runtime();
  const auto coordinator = session->work_coordinator();
  AttachLog log{session->team_id(), agent.slot_id, agent.conversation_id, lease.operation_id, registry->generation(),
                std::chrono::steady_clock::now()};
  coordinator->set_runtime_constraint(agent.slot_id, RuntimeConstraint::runtime_starting(lease.operation_id));
  service->publish_member_runtime_starting_if_current(*session);
  log.write(kalvex::log::Level::info, "team member runtime attach started", "none", std::nullopt, true);

  auto configured = co_await session->attach_spawned_agent_process(service, agent);
  if (!configured) {
    co_await service->cleanup_stale_member_runtime_task(session, agent.conversation_id);
    AttachFailure failure = failure_for(configured.error());
    if (registry->commit_failed(lease, failure)) {
      service->broadcast_agent_runtime_status(session->team_id(), agent, kalvex::api::TeamAgentRuntimeStatus::Failed,
                                              failure.message);
      auto status = co_await session->teammates()->set_status(agent.slot_id, TeammateStatus::Error);
      (void)status;
      RuntimeConstraintUpdate update = coordinator->set_runtime_constraint(
          agent.slot_id, RuntimeConstraint::runtime_failed(lease.operation_id, fixed_classification(failure.classification)));
      if (!update.message_ids.empty()) {
        auto marked = co_await session->mailbox()->mark_read_batch(update.message_ids);
        (void)marked;
      }
      co_await service->refresh_member_runtime_status(session);
      auto told = co_await session->notify_leader_spawn_attach_failed(agent.slot_id, failure.message);
      if (!told) {
        log.write(kalvex::log::Level::warn, "team member runtime attach failure notification failed",
                  "leader_notification_failed", told.error().message());
      }
    } else {
      log.write(kalvex::log::Level::warn, "stale team member runtime attach failure ignored", "stale_attach_failure");
    }
    log.write(kalvex::log::Level::info, "team member runtime attach completed", failure.classification);
    co_return co_await wait_on(lease);
  }

  if (!registry->owns_attach(lease)) {
    co_await cleanup_stale_attach(service, session, agent, log);
    co_return co_await wait_on(lease);
  }
  bool started_loop = false;
  if (!session->event_loops()->has(agent.slot_id)) {
    auto registered = service->register_event_loop(session, agent.slot_id);
    if (!registered) {
      co_await service->cleanup_stale_member_runtime_task(session, agent.conversation_id);
      registry->commit_failed(lease, {"Agent runtime event loop could not be registered", "event_loop_registration_failed"});
      coordinator->set_runtime_constraint(agent.slot_id,
                                          RuntimeConstraint::runtime_failed(lease.operation_id,
                                                                            "event_loop_registration_failed"));
      co_await service->refresh_member_runtime_status(session);
      log.write(kalvex::log::Level::warn, "team member runtime attach event loop registration failed",
                "event_loop_registration_failed", std::string(registration_error_name(registered.error())));
      co_return co_await wait_on(lease);
    }
    started_loop = true;
  }
  if (registry->commit_ready(lease)) {
    coordinator->set_runtime_constraint(agent.slot_id, RuntimeConstraint::ready());
    session->event_loops()->notify(agent.slot_id);
    if (service->publish_member_runtime_ready_if_current(*session, agent)) {
      co_await service->refresh_member_runtime_status(session);
      log.write(kalvex::log::Level::info, "team member runtime attach completed", "none");
      co_return AttachOutcome{AttachOutcome::Kind::Ready, std::nullopt};
    }
    if (started_loop) session->event_loops()->remove(agent.slot_id);
    co_await cleanup_stale_attach(service, session, agent, log);
    co_return AttachOutcome{AttachOutcome::Kind::SessionStopped, std::nullopt};
  }
  if (started_loop) session->event_loops()->remove(agent.slot_id);
  co_await cleanup_stale_attach(service, session, agent, log);
  co_return co_await wait_on(lease);
}

}  // namespace session

}  // namespace kalvexcore_team

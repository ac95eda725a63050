// The lazy start of a team session, the agent rebuild it runs, the
// reconciliation of a live session with the stored team, and the per-session
// slow monitor.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/mpsc.hpp"
#include "kalvexcore-common/serialized.hpp"
#include "kalvexcore-team/service.hpp"

namespace kalvexcore_team {

namespace {

constexpr std::string_view kStartTarget = "kalvexcore_team::service::start";
constexpr std::size_t kRebuildConcurrency = 3;
constexpr auto kRebuildStagger = std::chrono::milliseconds(100);
constexpr auto kSlowMonitorPeriod = std::chrono::seconds(60);

using boost::asio::awaitable;
using namespace boost::asio::experimental::awaitable_operators;
using kalvex::api::TeamSessionPhase;
using kalvex::api::TeamSessionStatus;


std::string rebuild_identity(const TeamAgent& a) {
  return a.name + " (backend=" + a.backend + ", model=" + a.model + ", role=" + std::string(teammate_role_text(a.role)) +
         ", slot_id=" + a.slot_id + ", conversation_id=" + a.conversation_id + ")";
}

std::int64_t ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

struct RebuildOutcome {
  std::optional<TeamError> error;  // none: attached
  bool abnormal = false;           // the task ended without an outcome
  std::string abnormal_text;
  std::int64_t duration_ms = 0;
  TeamAgent agent;
};

void log_agent(kalvex::log::Level level, std::string_view message, const std::string& team_id, const TeamAgent& a,
               std::optional<std::int64_t> duration = std::nullopt, std::optional<std::string> error = std::nullopt) {
  kalvex::json fields{{"team_id", team_id}, {"slot_id", a.slot_id}, {"agent_name", a.name},
                      {"conversation_id", a.conversation_id}, {"backend", a.backend}, {"model", a.model},
                      {"role", std::string(teammate_role_text(a.role))}};
  // An error is logged only with the duration it came after.
  if (duration) {
    fields["duration_ms"] = *duration;
    if (error) fields["error"] = *error;
  }
  kalvex::log::write_object(level, kStartTarget, message, std::move(fields));
}

awaitable<void> rebuild_one(TeamAgentProvisioner provisioner, kalvex::api::TeamMcpStdioConfig config, TeamAgent agent,
                            std::shared_ptr<kalvexcore_ai_agent::IWorkerTaskManager> tasks,
                            kalvex::MpscSender<RebuildOutcome> done) {
  const auto started = std::chrono::steady_clock::now();
  const std::string team_id = config.team_id;
  log_agent(kalvex::log::Level::info, "team agent rebuild attach started", team_id, agent);
  RebuildOutcome outcome;
  outcome.agent = agent;
  try {
    auto attached = co_await provisioner.attach_agent_process(agent, std::move(config), std::move(tasks));
    outcome.duration_ms = ms_since(started);
    if (attached) {
      log_agent(kalvex::log::Level::info, "team agent rebuild attach finished", team_id, agent, outcome.duration_ms);
    } else {
      outcome.error = attached.error();
      log_agent(kalvex::log::Level::warn, "team agent rebuild attach failed", team_id, agent, outcome.duration_ms,
                attached.error().message());
    }
  } catch (const std::exception& e) {
    outcome.abnormal = true;
    outcome.abnormal_text = e.what();
  } catch (...) {
    // Every task must report: the rebuild waits for each one it started.
    outcome.abnormal = true;
    outcome.abnormal_text = "unknown exception";
  }
  (void)done.try_send(std::move(outcome));
}

}  // namespace

struct TeamSessionService::ReconcileWork {
  TeamAgent agent;
  std::optional<AttachLease> lease;
  AttachWaiter waiter;
};

// ---------------------------------------------------------------------------
// Slow monitor

std::shared_ptr<kalvex::ShutdownSignal> TeamSessionService::spawn_slow_monitor(
    const std::shared_ptr<TeamSession>& session) {
  auto stop = std::make_shared<kalvex::ShutdownSignal>();
  auto body = [](std::shared_ptr<TeamSession> s, std::shared_ptr<kalvex::ShutdownSignal> stop) -> awaitable<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (!stop->triggered()) {
      s->run_manager()->publish_snapshot_update(s->work_coordinator()->snapshot());
      timer.expires_after(kSlowMonitorPeriod);
      auto r = co_await kalvex::serialized(timer.async_wait(boost::asio::use_awaitable) || stop->async_wait());
      if (r.index() == 1) break;
    }
  };
  boost::asio::co_spawn(session->executor(), body(session, stop), boost::asio::detached);
  return stop;
}

// ---------------------------------------------------------------------------
// Start

awaitable<TeamResult<void>> TeamSessionService::ensure_session(std::string team_id, std::string user_id) {
  // An owner that cannot be read is no owner checked: a later read that
  // succeeds could otherwise start another user's team.
  auto row = co_await deps_.team_repository->get_team(team_id);
  if (!row) co_return std::unexpected(TeamError::database(std::move(row.error())));
  if (*row && (*row)->user_id != user_id) {
    co_return std::unexpected(TeamError::forbidden("team " + team_id + " is not owned by current user"));
  }
  co_return co_await ensure_session_inner(std::move(team_id));
}

awaitable<TeamResult<void>> TeamSessionService::stop_session(std::string team_id, std::string user_id) {
  auto team = co_await load_owned_team(team_id, std::move(user_id));
  if (!team) co_return std::unexpected(std::move(team.error()));
  stop_session_unchecked(team_id);
  co_return TeamResult<void>{};
}

awaitable<void> TeamSessionService::cleanup_bootstrap_runtime_tasks(std::vector<TeamAgent> members) {
  for (const auto& m : members) {
    co_await deps_.worker_task_manager->kill_and_wait(m.conversation_id, kalvex::AgentKillReason::TeamMcpRebuild);
  }
}

awaitable<TeamResult<void>> TeamSessionService::ensure_session_inner(std::string team_id) {
  auto self = shared_from_this();
  auto op_lock = team_lock(team_id);
  auto op_guard = co_await op_lock->lock();
  auto row = co_await deps_.team_repository->get_team(team_id);
  if (!row) {
    broadcast_session_status(team_id, TeamSessionStatus::Failed, TeamSessionPhase::LoadingTeam,
                             row.error().message(), std::nullopt);
    co_return std::unexpected(TeamError::database(std::move(row.error())));
  }
  if (!*row) {
    broadcast_session_status(team_id, TeamSessionStatus::Failed, TeamSessionPhase::LoadingTeam,
                             "team not found: " + team_id, std::nullopt);
    co_return std::unexpected(TeamError::team_not_found(team_id));
  }
  const std::string owner = (*row)->user_id;
  auto team = Team::from_row(**row);
  if (!team) co_return std::unexpected(std::move(team.error()));
  const std::vector<TeamAgent> members = team->agents;

  if (auto live = published_session(team_id)) {
    auto works = co_await reserve_member_runtime_reconciliation(live, members);
    op_guard.unlock();
    if (!works) co_return std::unexpected(std::move(works.error()));
    co_return co_await complete_member_runtime_reconciliation(live, std::move(*works));
  }

  auto boot_lock = bootstrap_lock(team_id);
  auto boot_guard = co_await boot_lock->lock();
  if (auto live = published_session(team_id)) {
    auto works = co_await reserve_member_runtime_reconciliation(live, members);
    op_guard.unlock();
    boot_guard.unlock();
    if (!works) co_return std::unexpected(std::move(works.error()));
    co_return co_await complete_member_runtime_reconciliation(live, std::move(*works));
  }

  broadcast_session_status(team_id, TeamSessionStatus::Starting, TeamSessionPhase::LoadingTeam, std::nullopt,
                           std::nullopt);
  broadcast_session_status(team_id, TeamSessionStatus::Starting, TeamSessionPhase::StartingBridge, std::nullopt,
                           std::nullopt);
  TeamSessionParts parts;
  boost::asio::any_io_executor here = co_await boost::asio::this_coro::executor;
  parts.executor = deps_.executor ? *deps_.executor : here;
  parts.team = std::move(*team);
  parts.user_id = owner;
  parts.prompt_dump_dir = deps_.prompt_dump_dir;
  parts.team_repository = deps_.team_repository;
  parts.bridge_binary_path = deps_.bridge_binary_path;
  parts.worker_task_manager = deps_.worker_task_manager;
  parts.turn_execution = deps_.turn_execution;
  parts.turn_cancellation = deps_.turn_cancellation;
  parts.projection_store = deps_.projection_store;
  parts.service = weak_from_this();
  parts.broadcaster = deps_.broadcaster;
  parts.tool_server = deps_.tool_server;
  parts.tool_options = deps_.tool_options;
  auto built = TeamSession::start_with_prompt_dump(std::move(parts));
  if (!built) {
    broadcast_session_status(team_id, TeamSessionStatus::Failed, TeamSessionPhase::StartingBridge,
                             built.error().message(), std::nullopt);
    co_return std::unexpected(std::move(built.error()));
  }
  std::shared_ptr<TeamSession> session = std::move(*built);
  broadcast_session_status(team_id, TeamSessionStatus::Starting, TeamSessionPhase::AttachingAgents, std::nullopt,
                           std::nullopt);
  auto rebuilt = co_await rebuild_agents(session, members);
  if (!rebuilt) {
    broadcast_session_status(team_id, TeamSessionStatus::Failed, TeamSessionPhase::AttachingAgents,
                             rebuilt.error().message(), std::nullopt);
    session->stop();
    co_await cleanup_bootstrap_runtime_tasks(members);
    co_return std::unexpected(std::move(rebuilt.error()));
  }
  auto loops = spawn_event_loops(session, members);
  if (!loops) {
    kalvex::log::warn(kStartTarget, "team bootstrap event loop registration failed",
                      {{"team_id", team_id}, {"generation", session->generation()}, {"error", loops.error().message()}});
    session->stop();
    co_await cleanup_bootstrap_runtime_tasks(members);
    broadcast_session_status(team_id, TeamSessionStatus::Failed, TeamSessionPhase::AttachingAgents,
                             loops.error().message(), std::nullopt);
    co_return std::unexpected(std::move(loops.error()));
  }
  for (const auto& m : members) {
    if (!session->member_runtime()->seed_ready(m.slot_id)) {
      session->stop();
      co_await cleanup_bootstrap_runtime_tasks(members);
      co_return std::unexpected(TeamError::invalid_request("failed to seed bootstrap member runtime registry"));
    }
  }
  for (const auto& m : members) session->work_coordinator()->set_runtime_constraint(m.slot_id, RuntimeConstraint::ready());
  publish_session(session);
  op_guard.unlock();
  for (const auto& m : members) {
    broadcast_agent_runtime_status(team_id, m, kalvex::api::TeamAgentRuntimeStatus::Ready, std::nullopt);
  }
  broadcast_session_status(team_id, TeamSessionStatus::Starting, TeamSessionPhase::Recovering, std::nullopt,
                           std::nullopt);
  auto drained = co_await session->try_start_recovery_drain("ensure_session_ready");
  if (!drained) {
    kalvex::log::warn(kStartTarget, "team recovery scan failed after session ensure",
                      {{"team_id", team_id}, {"error", drained.error().message()}});
  }
  broadcast_session_status(team_id, TeamSessionStatus::Ready, std::nullopt, std::nullopt,
                           static_cast<std::uint64_t>(members.size()));
  co_return TeamResult<void>{};
}

// ---------------------------------------------------------------------------
// Rebuild

awaitable<TeamResult<void>> TeamSessionService::rebuild_agents(std::shared_ptr<TeamSession> session,
                                                               std::vector<TeamAgent> members) {
  const std::string team_id = session->team_id();
  std::stable_sort(members.begin(), members.end(), [](const TeamAgent& a, const TeamAgent& b) {
    return a.role == TeammateRole::Lead && b.role != TeammateRole::Lead;
  });
  const auto started = std::chrono::steady_clock::now();
  kalvex::log::info(kStartTarget, "team agent rebuild started",
                    {{"team_id", team_id},
                     {"agent_count", members.size()},
                     {"max_concurrency", kRebuildConcurrency},
                     {"start_stagger_ms", kRebuildStagger.count()}});
  auto [tx, rx] = kalvex::Mpsc<RebuildOutcome>::make(std::max<std::size_t>(1, members.size()));
  std::size_t in_flight = 0;
  std::vector<RebuildOutcome> outcomes;
  bool stop_starting = false;
  std::optional<std::string> abnormal;
  auto take = [&](RebuildOutcome o) {
    --in_flight;
    if (o.abnormal) {
      if (!abnormal) abnormal = o.abnormal_text;  // the first one is reported
      return;
    }
    if (o.error) stop_starting = true;
    outcomes.push_back(std::move(o));
  };
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (std::size_t i = 0; i < members.size() && !stop_starting && !abnormal; ++i) {
    while (in_flight >= kRebuildConcurrency && !abnormal) {
      auto r = co_await rx.async_recv();
      if (r) take(std::move(*r));
    }
    if (stop_starting || abnormal) break;
    if (i != 0) {
      timer.expires_after(kRebuildStagger);
      while (true) {
        if (in_flight == 0) {
          boost::system::error_code ec;
          co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
          break;
        }
        auto raced = co_await kalvex::serialized(timer.async_wait(boost::asio::use_awaitable) || rx.async_recv());
        if (raced.index() == 0) break;
        auto& r = std::get<1>(raced);
        if (r) take(std::move(*r));
        if (abnormal) break;
      }
      if (stop_starting || abnormal) break;
    }
    const TeamAgent& member = members[i];
    broadcast_agent_runtime_status(team_id, member, kalvex::api::TeamAgentRuntimeStatus::Pending, std::nullopt);
    boost::asio::co_spawn(session->executor(),
                          rebuild_one(provisioner(), session->mcp_stdio_config(member.slot_id), member,
                                      deps_.worker_task_manager, tx),
                          boost::asio::detached);
    ++in_flight;
  }
  // Every attach started is waited for, also after one ended abnormally: an
  // attach cannot be aborted here, and one still running when the failed
  // start is torn down would go on against a stopped session and could leave
  // an agent behind the start's clean-up.
  while (in_flight > 0) {
    auto r = co_await rx.async_recv();
    if (r) take(std::move(*r));
  }
  if (abnormal) co_return std::unexpected(TeamError::invalid_request("team agent rebuild task failed: " + *abnormal));
  std::size_t failures = 0;
  for (const auto& o : outcomes) failures += o.error.has_value();
  kalvex::log::info(kStartTarget, "team agent rebuild completed",
                    {{"team_id", team_id},
                     {"agent_count", members.size()},
                     {"success_count", outcomes.size() - failures},
                     {"failure_count", failures},
                     {"duration_ms", ms_since(started)},
                     {"max_concurrency", kRebuildConcurrency},
                     {"start_stagger_ms", kRebuildStagger.count()}});
  if (failures == 0) co_return TeamResult<void>{};
  std::string message;
  for (const auto& o : outcomes) {
    if (o.error && message.empty()) message = rebuild_identity(o.agent) + ": " + o.error->message();
  }
  for (const auto& o : outcomes) {
    if (!o.error) continue;
    broadcast_agent_runtime_status(team_id, o.agent, kalvex::api::TeamAgentRuntimeStatus::Failed, o.error->message());
    log_agent(kalvex::log::Level::warn, "warmup failed during rebuild", team_id, o.agent, o.duration_ms,
              o.error->message());
  }
  for (const auto& o : outcomes) {
    if (o.error) continue;
    log_agent(kalvex::log::Level::info, "cleaning up successfully attached agent after rebuild failure", team_id,
              o.agent);
    co_await deps_.worker_task_manager->kill_and_wait(o.agent.conversation_id, kalvex::AgentKillReason::TeamMcpRebuild);
  }
  co_return std::unexpected(TeamError::invalid_request("failed to attach rebuilt agent: " + message));
}

// ---------------------------------------------------------------------------
// Reconciliation

awaitable<TeamResult<std::vector<TeamSessionService::ReconcileWork>>>
TeamSessionService::reserve_member_runtime_reconciliation(std::shared_ptr<TeamSession> session,
                                                          const std::vector<TeamAgent>& members) {
  const std::vector<TeamAgent> roster = co_await session->teammates()->list_agents();
  std::vector<ReconcileWork> works;
  for (const auto& m : members) {
    const bool listed = std::any_of(roster.begin(), roster.end(), [&](const TeamAgent& a) { return a.slot_id == m.slot_id; });
    if (!listed) co_await session->teammates()->add_agent(m);
    if (session->member_runtime()->snapshot(m.slot_id).kind == MemberRuntimeState::Kind::Ready) continue;
    ReserveAttach reserved = session->member_runtime()->reserve_attach(m.slot_id, true);
    switch (reserved.kind) {
      case ReserveAttach::Kind::Reserved: {
        broadcast_agent_runtime_status(session->team_id(), m, kalvex::api::TeamAgentRuntimeStatus::Pending,
                                       std::nullopt);
        AttachLease lease = std::move(*reserved.lease);
        AttachWaiter waiter = lease.waiter();
        works.push_back(ReconcileWork{m, std::move(lease), std::move(waiter)});
        break;
      }
      case ReserveAttach::Kind::Pending:
      case ReserveAttach::Kind::Removing: {
        AttachWaiter waiter = std::move(*reserved.waiter);
        kalvex::log::info(kStartTarget, "team member runtime reconciliation waiting",
                          {{"team_id", session->team_id()},
                           {"slot_id", m.slot_id},
                           {"conversation_id", m.conversation_id},
                           {"operation_id", waiter.operation_id()},
                           {"generation", session->generation()},
                           {"duration_ms", 0},
                           {"error_classification", "none"}});
        works.push_back(ReconcileWork{m, std::nullopt, std::move(waiter)});
        break;
      }
      case ReserveAttach::Kind::Ready: break;
      case ReserveAttach::Kind::Stopped:
        co_return std::unexpected(TeamError::invalid_request("team session stopped during reconciliation reservation"));
    }
  }
  co_return works;
}

awaitable<TeamResult<void>> TeamSessionService::complete_member_runtime_reconciliation(
    std::shared_ptr<TeamSession> session, std::vector<ReconcileWork> works) {
  if (!works.empty()) publish_member_runtime_starting_if_current(*session);
  for (auto& w : works) {
    if (!w.lease) continue;
    auto self = weak_from_this().lock();
    if (!self) co_return std::unexpected(TeamError::invalid_request("team service is shutting down"));
    AttachLease lease = std::move(*w.lease);
    boost::asio::co_spawn(session->executor(), session::attach_member_runtime(self, session, w.agent, std::move(lease)),
                          boost::asio::detached);
  }
  std::vector<std::pair<TeamAgent, AttachOutcome>> outcomes;
  for (auto& w : works) {
    AttachOutcome outcome = co_await std::move(w.waiter).wait();
    outcomes.emplace_back(w.agent, std::move(outcome));
  }
  auto lock = team_lock(session->team_id());
  auto guard = co_await lock->lock();
  auto row = co_await deps_.team_repository->get_team(session->team_id());
  if (!row) co_return std::unexpected(TeamError::database(std::move(row.error())));
  if (!*row) co_return std::unexpected(TeamError::team_not_found(session->team_id()));
  auto team = Team::from_row(**row);
  if (!team) co_return std::unexpected(std::move(team.error()));
  if (!capture_published_session(*session)) co_return std::unexpected(TeamError::session_not_found(session->team_id()));
  for (const auto& [agent, outcome] : outcomes) {
    const bool stored = std::any_of(team->agents.begin(), team->agents.end(),
                                    [&](const TeamAgent& a) { return a.slot_id == agent.slot_id; });
    if (!stored) continue;
    if (outcome.kind == AttachOutcome::Kind::Failed) {
      const std::string reason = outcome.failure ? outcome.failure->message : "";
      broadcast_session_status(session->team_id(), TeamSessionStatus::Failed, TeamSessionPhase::AttachingAgents, reason,
                               std::nullopt);
      co_return std::unexpected(
          TeamError::member_runtime_failed({session->team_id(), agent.slot_id, agent.conversation_id, reason}));
    }
    if (outcome.kind == AttachOutcome::Kind::SessionStopped) {
      co_return std::unexpected(TeamError::invalid_request("team session stopped during reconciliation"));
    }
  }
  // The reconciliation's "ready" carries no member count.
  broadcast_session_status(session->team_id(), TeamSessionStatus::Ready, std::nullopt, std::nullopt, std::nullopt);
  co_return TeamResult<void>{};
}

}  // namespace kalvexcore_team

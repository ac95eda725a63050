#include "kalvexcore-team/service.hpp"

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/text.hpp"

namespace kalvexcore_team {

namespace {

constexpr std::string_view kServiceTarget = "kalvexcore_team::service";

using boost::asio::awaitable;

std::shared_ptr<kalvexcore_runtime::AsyncMutex> lock_in(
    kalvex::ShardedMap<std::string, std::shared_ptr<kalvexcore_runtime::AsyncMutex>>& map, const std::string& key) {
  if (auto found = map.read(key, [](const auto* v) { return v ? *v : nullptr; })) return found;
  return map.write(key, [&](auto& m) {
    auto& slot = m[key];
    if (!slot) slot = std::make_shared<kalvexcore_runtime::AsyncMutex>();
    return slot;
  });
}

}  // namespace

std::shared_ptr<TeamSessionService> TeamSessionService::new_with_prompt_dump(TeamSessionServiceDeps deps) {
  return std::make_shared<TeamSessionService>(std::move(deps));
}

// ---------------------------------------------------------------------------
// Registry

std::shared_ptr<TeamSession> TeamSessionService::published_session(const std::string& team_id) const {
  return sessions_.read(team_id, [](const SessionEntry* e) { return e ? e->session : nullptr; });
}

std::shared_ptr<TeamSession> TeamSessionService::capture_published_session(const TeamSession& session) const {
  return sessions_.read(session.team_id(), [&](const SessionEntry* e) -> std::shared_ptr<TeamSession> {
    return e && e->session.get() == &session ? e->session : nullptr;
  });
}

bool TeamSessionService::with_published_session(const TeamSession& session,
                                                const std::function<void(TeamSession&)>& action) const {
  return sessions_.read(session.team_id(), [&](const SessionEntry* e) {
    if (!e || e->session.get() != &session) return false;
    action(*e->session);
    return true;
  });
}

void TeamSessionService::publish_session(std::shared_ptr<TeamSession> session) {
  auto monitor = spawn_slow_monitor(session);
  publish_entry(std::move(session), std::move(monitor));
}

void TeamSessionService::publish_entry(std::shared_ptr<TeamSession> session,
                                       std::shared_ptr<kalvex::ShutdownSignal> monitor) {
  const std::string team_id = session->team_id();
  SessionEntry entry{std::move(session), std::move(monitor)};
  sessions_.insert_or_assign(team_id, std::move(entry));
}

void TeamSessionService::stop_session_unchecked(const std::string& team_id) {
  auto entry = sessions_.take(team_id);
  if (!entry) return;
  if (entry->slow_monitor) entry->slow_monitor->trigger();
  entry->session->stop();
}

std::shared_ptr<TeammateManager> TeamSessionService::get_session_scheduler(const std::string& team_id) const {
  auto session = published_session(team_id);
  return session ? session->teammates() : nullptr;
}

std::optional<std::string> TeamSessionService::get_session_user_id(const std::string& team_id) const {
  auto session = published_session(team_id);
  if (!session) return std::nullopt;
  return session->owner_user_id();
}

std::vector<std::shared_ptr<TeamSession>> TeamSessionService::published_sessions() const {
  std::vector<std::shared_ptr<TeamSession>> out;
  sessions_.for_each([&](const std::string&, const SessionEntry& e) { out.push_back(e.session); });
  return out;
}

std::shared_ptr<kalvexcore_runtime::AsyncMutex> TeamSessionService::team_lock(const std::string& team_id) {
  return lock_in(team_locks_, team_id);
}

std::shared_ptr<kalvexcore_runtime::AsyncMutex> TeamSessionService::bootstrap_lock(const std::string& team_id) {
  return lock_in(bootstrap_locks_, team_id);
}

awaitable<TeamResult<Team>> TeamSessionService::load_owned_team(std::string team_id, std::string user_id) {
  auto row = co_await deps_.team_repository->get_team(team_id);
  if (!row) co_return std::unexpected(TeamError::database(std::move(row.error())));
  if (!*row) co_return std::unexpected(TeamError::team_not_found(team_id));
  if ((*row)->user_id != user_id) {
    co_return std::unexpected(TeamError::forbidden("team " + team_id + " is not owned by current user"));
  }
  co_return Team::from_row(**row);
}

// ---------------------------------------------------------------------------
// Event loops

AgentLoopContext TeamSessionService::loop_context(const std::shared_ptr<TeamSession>& session,
                                                  const std::string& slot_id) const {
  return AgentLoopContext{session->team_id(),  slot_id,
                          session->owner_user_id(), session,
                          session->teammates(), session->mailbox(),
                          session->turn_execution() ? session->turn_execution() : deps_.turn_execution,
                          session->event_loops()};
}

TeamResult<void> TeamSessionService::spawn_event_loops(const std::shared_ptr<TeamSession>& session,
                                                       const std::vector<TeamAgent>& members) {
  for (const auto& member : members) {
    auto spawned = session->event_loops()->spawn(member.slot_id, loop_context(session, member.slot_id));
    if (!spawned) {
      return std::unexpected(TeamError::invalid_request("failed to register bootstrap event loop for slot " +
                                                        member.slot_id + ": " +
                                                        std::string(registration_error_name(spawned.error()))));
    }
  }
  return {};
}

std::expected<void, EventLoopRegistrationError> TeamSessionService::register_event_loop(
    const std::shared_ptr<TeamSession>& session, const std::string& slot_id) {
  auto spawned = session->event_loops()->spawn(slot_id, loop_context(session, slot_id));
  if (!spawned) return spawned;
  kalvex::log::info(kServiceTarget, "agent event loop registered",
                    {{"team_id", session->team_id()}, {"slot_id", slot_id}, {"generation", session->generation()}});
  return {};
}

// ---------------------------------------------------------------------------
// Events

void TeamSessionService::broadcast_session_status(const std::string& team_id, kalvex::api::TeamSessionStatus status,
                                                  std::optional<kalvex::api::TeamSessionPhase> phase,
                                                  std::optional<std::string> error,
                                                  std::optional<std::uint64_t> server_count) const {
  kalvex::api::TeamSessionStatusPayload payload;
  payload.team_id = team_id;
  payload.status = status;
  payload.phase = phase;
  payload.error = std::move(error);
  payload.server_count = server_count;
  TeamEventEmitter(team_id, deps_.broadcaster).send("team.sessionStatusChanged", kalvex::to_json_value(payload));
}

void TeamSessionService::broadcast_agent_runtime_status(const std::string& team_id, const TeamAgent& agent,
                                                        kalvex::api::TeamAgentRuntimeStatus status,
                                                        std::optional<std::string> error) const {
  TeamEventEmitter(team_id, deps_.broadcaster).broadcast_agent_runtime_status(agent, status, std::move(error));
}

bool TeamSessionService::publish_member_runtime_starting_if_current(const TeamSession& session) const {
  return with_published_session(session, [&](TeamSession& s) {
    broadcast_session_status(s.team_id(), kalvex::api::TeamSessionStatus::Starting,
                             kalvex::api::TeamSessionPhase::AttachingAgents, std::nullopt, std::nullopt);
  });
}

bool TeamSessionService::publish_member_runtime_ready_if_current(const TeamSession& session,
                                                                 const TeamAgent& agent) const {
  return with_published_session(session, [&](TeamSession& s) {
    broadcast_agent_runtime_status(s.team_id(), agent, kalvex::api::TeamAgentRuntimeStatus::Ready, std::nullopt);
  });
}

bool TeamSessionService::publish_member_runtime_failed_if_current(const TeamSession& session,
                                                                  const std::string& error) const {
  return with_published_session(session, [&](TeamSession& s) {
    broadcast_session_status(s.team_id(), kalvex::api::TeamSessionStatus::Failed,
                             kalvex::api::TeamSessionPhase::AttachingAgents, error, std::nullopt);
  });
}

// ---------------------------------------------------------------------------
// Member runtimes

awaitable<void> TeamSessionService::refresh_member_runtime_status(std::shared_ptr<TeamSession> session) {
  auto lock = team_lock(session->team_id());
  auto guard = co_await lock->lock();
  auto row = co_await deps_.team_repository->get_team(session->team_id());
  if (!row || !*row) co_return;
  auto team = Team::from_row(**row);
  if (!team) co_return;
  std::optional<AttachFailure> failure;
  bool starting = false;
  for (const auto& member : team->agents) {
    const MemberRuntimeState state = session->member_runtime()->snapshot(member.slot_id);
    using K = MemberRuntimeState::Kind;
    switch (state.kind) {
      case K::Ready: break;
      case K::Failed:
        if (!failure) failure = state.failure.value_or(AttachFailure{});
        break;
      case K::AttachRequired:
      case K::Starting:
      case K::Removing: starting = true; break;
      case K::Stopped: co_return;
    }
  }
  if (failure) {
    publish_member_runtime_failed_if_current(*session, failure->message);
  } else if (starting) {
    publish_member_runtime_starting_if_current(*session);
  } else {
    const auto count = static_cast<std::uint64_t>(team->agents.size());
    with_published_session(*session, [&](TeamSession& s) {
      broadcast_session_status(s.team_id(), kalvex::api::TeamSessionStatus::Ready, std::nullopt, std::nullopt, count);
    });
  }
}

awaitable<void> TeamSessionService::cleanup_stale_member_runtime_task(std::shared_ptr<TeamSession> session,
                                                                      std::string conversation_id) {
  auto lock = bootstrap_lock(session->team_id());
  auto guard = co_await lock->lock();
  auto published = published_session(session->team_id());
  if (published && published != session) co_return;
  co_await deps_.worker_task_manager->kill_and_wait(std::move(conversation_id), kalvex::AgentKillReason::TeamMcpRebuild);
}

// ---------------------------------------------------------------------------
// Members

TeamAgentProvisioner TeamSessionService::provisioner() const {
  return TeamAgentProvisioner(deps_.team_repository, deps_.agent_metadata_repository, deps_.assistant_catalog,
                              deps_.provider_repository, deps_.conversation_provisioning);
}

awaitable<TeamResult<std::pair<std::string, std::string>>> TeamSessionService::resolve_spawn_backend_and_model(
    std::string assistant_id, std::string fallback_model) {
  co_return co_await spawn_support::resolve_spawn_backend_and_model(
      deps_.assistant_catalog, deps_.agent_metadata_repository, deps_.provider_repository,
      deps_.assistant_definition_repository, std::move(assistant_id), std::move(fallback_model));
}

awaitable<TeamResult<TeamAgent>> TeamSessionService::persist_spawned_agent(PersistSpawnedAgentRequest request) {
  auto lock = team_lock(request.team_id);
  auto guard = co_await lock->lock();
  // The roster check ran before this lock; a spawn that overlapped ours may
  // have stored the same name since.
  auto row = co_await deps_.team_repository->get_team(request.team_id);
  if (!row) co_return std::unexpected(TeamError::database(std::move(row.error())));
  if (*row) {
    if (auto team = Team::from_row(**row)) {
      const std::string wanted = normalize_name(request.name);
      for (const auto& member : team->agents) {
        if (normalize_name(member.name) == wanted) co_return std::unexpected(TeamError::agent_name_taken(request.name));
      }
    }
  }
  TeamAgentProvisioner p = provisioner();
  co_return co_await p.persist_spawned_agent(std::move(request));
}

awaitable<TeamResult<TeamAgent>> TeamSessionService::spawn_agent_in_session(std::string team_id,
                                                                           std::string caller_slot_id,
                                                                           SpawnAgentRequest request) {
  auto session = published_session(team_id);
  if (!session) co_return std::unexpected(TeamError::session_not_found(team_id));
  co_return co_await session->spawn_agent(std::move(caller_slot_id), std::move(request));
}

awaitable<TeamResult<void>> TeamSessionService::remove_agent(std::string user_id, std::string team_id,
                                                            std::string slot_id) {
  auto self = shared_from_this();
  auto lock = team_lock(team_id);
  TeamAgent removed;
  std::shared_ptr<TeamSession> first;
  std::optional<RemoveLease> lease;
  {
    auto guard = co_await lock->lock();
    auto team = co_await load_owned_team(team_id, user_id);
    if (!team) co_return std::unexpected(std::move(team.error()));
    auto it = std::find_if(team->agents.begin(), team->agents.end(),
                           [&](const TeamAgent& a) { return a.slot_id == slot_id; });
    if (it == team->agents.end()) co_return std::unexpected(TeamError::agent_not_found(slot_id));
    if (it->role == TeammateRole::Lead) co_return std::unexpected(TeamError::invalid_request("cannot remove the team lead"));
    removed = *it;
    first = published_session(team_id);
    if (first) {
      BeginRemove begun = first->member_runtime()->begin_remove(slot_id);
      if (begun.kind == BeginRemove::Kind::AlreadyRemoving) {
        guard.unlock();
        AttachWaiter waiter = std::move(*begun.waiter);
        const AttachOutcome outcome = co_await std::move(waiter).wait();
        if (outcome.kind == AttachOutcome::Kind::Removed) co_return TeamResult<void>{};
        if (outcome.kind == AttachOutcome::Kind::Failed) {
          co_return std::unexpected(TeamError::member_runtime_failed(
              {team_id, removed.slot_id, removed.conversation_id, outcome.failure ? outcome.failure->message : ""}));
        }
        co_return std::unexpected(TeamError::session_not_found(team_id));
      }
      if (begun.kind == BeginRemove::Kind::Lease) lease = std::move(begun.lease);
    }
  }

  // Stop the runtime without the lock; the slot's work ends with it, so a run
  // the member was part of does not stay active.
  if (first) {
    first->event_loops()->remove(slot_id);
    first->work_coordinator()->settle_removed_slot(slot_id);
  }
  co_await deps_.worker_task_manager->kill_and_wait(removed.conversation_id, kalvex::AgentKillReason::TeamDeleted);

  const AttachFailure persist_failure{"Agent runtime needs to restart after membership update failed",
                                      "membership_persist_failed"};
  // Whatever fails from here on, a held lease must not stay removing.
  auto restore = [&]() -> awaitable<void> {
    if (lease && first) {
      first->member_runtime()->restore_attach_required_after_remove_persist_error(*lease, persist_failure);
      co_await refresh_member_runtime_status(first);
    }
  };
  {
    auto guard = co_await lock->lock();
    auto team = co_await load_owned_team(team_id, user_id);
    if (!team) {
      guard.unlock();
      co_await restore();
      co_return std::unexpected(std::move(team.error()));
    }
    std::erase_if(team->agents, [&](const TeamAgent& a) { return a.slot_id == slot_id; });
    kalvex::db::UpdateTeamParams params;
    params.agents = kalvex::to_json_text(team->agents);
    auto stored = co_await deps_.team_repository->update_team(team_id, std::move(params));
    guard.unlock();
    if (!stored) {
      co_await restore();
      co_return std::unexpected(TeamError::database(std::move(stored.error())));
    }
  }

  auto second = published_session(team_id);
  if (second) {
    std::optional<RemoveLease> second_lease;
    if (second == first) {
      second_lease = lease;
    } else {
      BeginRemove begun = second->member_runtime()->begin_remove(slot_id);
      if (begun.kind == BeginRemove::Kind::Lease) {
        second_lease = std::move(begun.lease);
      } else if (begun.kind == BeginRemove::Kind::AlreadyRemoving) {
        AttachWaiter waiter = std::move(*begun.waiter);
        (void)co_await std::move(waiter).wait();
      }
      second->work_coordinator()->settle_removed_slot(slot_id);
    }
    second->event_loops()->remove(slot_id);
    co_await deps_.worker_task_manager->kill_and_wait(removed.conversation_id, kalvex::AgentKillReason::TeamDeleted);
    auto out = co_await second->teammates()->remove_agent(slot_id);
    if (!out && out.error().kind() != TeamError::Kind::AgentNotFound) {
      if (second_lease) second->member_runtime()->finish_remove(*second_lease);
      co_return std::unexpected(std::move(out.error()));
    }
    if (second_lease) second->member_runtime()->finish_remove(*second_lease);
    second->work_coordinator()->forget_slot(slot_id);
  }

  auto deleted = co_await deps_.conversation_provisioning->delete_team_conversation(user_id, removed.conversation_id);
  if (!deleted) {
    kalvex::log::warn(kServiceTarget, "removed team member conversation cleanup failed",
                      {{"team_id", team_id},
                       {"slot_id", slot_id},
                       {"conversation_id", removed.conversation_id},
                       {"error", deleted.error().message()}});
  }
  const std::string role = removed.role == TeammateRole::Lead ? "lead" : "teammate";
  if (second && capture_published_session(*second)) {
    auto told = co_await second->notify_leader_membership_removed(removed);
    if (!told) co_return std::unexpected(std::move(told.error()));
    co_await refresh_member_runtime_status(second);
    kalvex::log::info(kServiceTarget, "manual teammate removed",
                      {{"team_id", team_id},
                       {"slot_id", slot_id},
                       {"assistant_id", removed.assistant_id.value_or("")},
                       {"role", role},
                       {"notification_written", true},
                       {"wake_requested", true}});
    co_return TeamResult<void>{};
  }
  TeamEventEmitter(team_id, deps_.broadcaster).broadcast_agent_removed(slot_id);
  kalvex::log::info(kServiceTarget, "manual teammate removed",
                    {{"team_id", team_id},
                     {"slot_id", slot_id},
                     {"assistant_id", removed.assistant_id.value_or("")},
                     {"role", role},
                     {"notification_written", false},
                     {"wake_requested", false}});
  co_return TeamResult<void>{};
}

}  // namespace kalvexcore_team

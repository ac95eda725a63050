// One session mode for a whole team (stored with the team, then applied to
// each member's running agent or seeded into its conversation) and the
// configuration options of a member conversation.
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-team/service.hpp"

namespace kalvexcore_team {

namespace {

constexpr std::string_view kModeTarget = "kalvexcore_team::service";

using boost::asio::awaitable;

// The running agent changes its own mode: an ACP agent answers once it has
// confirmed the value; the engine maps the text and cannot refuse.
awaitable<kalvexcore_ai_agent::AgentResult<>> set_active_agent_session_mode(kalvexcore_ai_agent::AgentInstance agent,
                                                                           std::string mode) {
  if (auto* engine = agent.as_kalvexng()) {
    engine->set_mode(mode);
    co_return kalvexcore_ai_agent::AgentResult<>{};
  }
  auto changed = co_await agent.set_config_option("mode", std::move(mode));
  if (!changed) co_return std::unexpected(std::move(changed.error()));
  co_return kalvexcore_ai_agent::AgentResult<>{};
}

}  // namespace

awaitable<TeamResult<void>> TeamAgentProvisioner::update_session_mode_seed(TeamAgent member, std::string mode) {
  kalvex::json patch{{"session_mode", mode}};
  auto patched = co_await conversations_->patch_runtime_config(member.conversation_id, std::move(patch));
  if (!patched) {
    co_return std::unexpected(TeamError::invalid_request("failed to persist session_mode for " + member.slot_id + ": " +
                                                         patched.error().message()));
  }
  auto saved = co_await conversations_->save_acp_runtime_mode(member.conversation_id, std::move(mode));
  if (!saved) {
    co_return std::unexpected(TeamError::invalid_request("failed to persist ACP runtime mode for " + member.slot_id +
                                                         ": " + saved.error().message()));
  }
  co_return TeamResult<void>{};
}

awaitable<TeamResult<void>> TeamSessionService::set_session_mode(std::string user_id, std::string team_id,
                                                                std::string mode) {
  auto team = co_await load_owned_team(team_id, std::move(user_id));
  if (!team) co_return std::unexpected(std::move(team.error()));
  kalvex::db::UpdateTeamParams params;
  params.session_mode = mode;
  auto stored = co_await deps_.team_repository->update_team(team_id, std::move(params));
  if (!stored) co_return std::unexpected(TeamError::database(std::move(stored.error())));
  // One member after the other: each confirmation is awaited before the next.
  for (const auto& member : team->agents) {
    auto running = deps_.worker_task_manager ? deps_.worker_task_manager->get_task(member.conversation_id)
                                             : std::optional<kalvexcore_ai_agent::AgentInstance>{};
    if (running) {
      auto changed = co_await set_active_agent_session_mode(*running, mode);
      if (!changed) {
        kalvex::log::warn(kModeTarget, "failed to set session mode on agent",
                          {{"team_id", team_id},
                           {"slot_id", member.slot_id},
                           {"conversation_id", member.conversation_id},
                           {"error", changed.error().to_string()}});
      }
      continue;
    }
    TeamAgentProvisioner p = provisioner();
    auto seeded = co_await p.update_session_mode_seed(member, mode);
    if (!seeded) {
      kalvex::log::warn(kModeTarget, "failed to persist team session mode seed",
                        {{"team_id", team_id},
                         {"slot_id", member.slot_id},
                         {"conversation_id", member.conversation_id},
                         {"error", seeded.error().message()}});
    }
  }
  co_return TeamResult<void>{};
}

awaitable<TeamResult<std::vector<kalvex::api::AcpConfigOptionDto>>> TeamSessionService::get_conversation_config_options(
    std::string user_id, std::string team_id, std::string conversation_id) {
  auto team = co_await load_owned_team(std::move(team_id), std::move(user_id));
  if (!team) co_return std::unexpected(std::move(team.error()));
  const bool member = std::any_of(team->agents.begin(), team->agents.end(),
                                  [&](const TeamAgent& a) { return a.conversation_id == conversation_id; });
  if (!member) co_return std::unexpected(TeamError::agent_not_found(conversation_id));
  co_return co_await deps_.conversation_provisioning->get_config_options(std::move(conversation_id));
}

}  // namespace kalvexcore_team

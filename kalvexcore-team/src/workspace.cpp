#include "kalvexcore-team/workspace.hpp"

#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/error.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/text.hpp"

namespace kalvexcore_team {

namespace {

constexpr std::string_view kWorkspaceTarget = "kalvexcore_team::workspace";

using Kind = kalvex::WorkspacePathValidationError::Kind;

boost::asio::awaitable<std::optional<std::string>> usable_on_pool(std::string path) {
  auto check = [path = std::move(path)] { return workspace::usable_runtime_workspace(path); };
  co_return co_await kalvex::blocking(std::move(check));
}

}  // namespace

namespace workspace {

TeamResult<std::string> validate_create_workspace_path(std::string_view path) {
  auto checked = kalvex::validate_workspace_path_availability(path);
  if (checked) return std::move(*checked);
  if (checked.error().kind == Kind::Empty) return std::unexpected(TeamError::invalid_request("Workspace directory is empty"));
  return std::unexpected(TeamError::workspace_unavailable(std::string(path)));
}

TeamResult<std::string> validate_runtime_workspace_path(std::string_view path) {
  auto checked = kalvex::validate_workspace_path_availability(path);
  if (checked) return std::move(*checked);
  if (checked.error().kind == Kind::Empty) return std::unexpected(TeamError::invalid_request("Team workspace is empty"));
  return std::unexpected(TeamError::workspace_unavailable_during_execution(std::string(path)));
}

std::optional<std::string> usable_runtime_workspace(std::string_view path) {
  auto checked = validate_runtime_workspace_path(path);
  if (!checked) return std::nullopt;
  return std::move(*checked);
}

}  // namespace workspace

const TeamAgent* find_team_lead(const Team& team) {
  if (team.lead_agent_id) {
    for (const auto& a : team.agents) {
      if (a.slot_id == *team.lead_agent_id) return &a;
    }
  }
  for (const auto& a : team.agents) {
    if (a.role == TeammateRole::Lead) return &a;
  }
  return nullptr;
}

boost::asio::awaitable<TeamResult<std::string>> TeamWorkspaceResolver::resolve_for_new_agent(
    const kalvex::db::TeamRow& row, const Team& team) {
  if (auto stored = co_await usable_on_pool(std::string(kalvex::text::trim(row.workspace)))) co_return *stored;

  std::optional<std::string> from_lead;
  if (const TeamAgent* lead = find_team_lead(team)) {
    auto ws = co_await provisioning_->conversation_workspace(lead->conversation_id);
    if (!ws) co_return std::unexpected(std::move(ws.error()));
    if (*ws) from_lead = co_await usable_on_pool(std::string(kalvex::text::trim(**ws)));
  }
  if (from_lead) {
    auto written = co_await write_team_workspace(team.id, *from_lead);
    if (!written) co_return std::unexpected(std::move(written.error()));
    kalvex::log::warn(kWorkspaceTarget, "team workspace lazy backfilled",
                      {{"team_id", team.id}, {"workspace_source", "leader_conversation"}});
    co_return *from_lead;
  }

  auto made = co_await provisioning_->create_team_temp_workspace(team.id);
  if (!made) co_return std::unexpected(std::move(made.error()));
  auto check = [path = *made] { return workspace::validate_runtime_workspace_path(path); };
  auto checked = co_await kalvex::blocking(std::move(check));
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  auto written = co_await write_team_workspace(team.id, *checked);
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_await patch_leader_workspace_best_effort(team, *checked);
  kalvex::log::warn(kWorkspaceTarget, "team workspace lazy backfilled",
                    {{"team_id", team.id}, {"workspace_source", "team_temp_fallback"}});
  co_return std::move(*checked);
}

boost::asio::awaitable<TeamResult<void>> TeamWorkspaceResolver::write_team_workspace(std::string team_id,
                                                                                    std::string path) {
  kalvex::db::UpdateTeamParams params;
  params.workspace = std::move(path);
  auto updated = co_await repo_->update_team(std::move(team_id), std::move(params));
  if (!updated) co_return std::unexpected(TeamError::database(std::move(updated.error())));
  co_return TeamResult<void>{};
}

boost::asio::awaitable<void> TeamWorkspaceResolver::patch_leader_workspace_best_effort(const Team& team,
                                                                                      std::string path) {
  const TeamAgent* lead = find_team_lead(team);
  if (!lead) co_return;
  kalvex::json patch = kalvex::json::object();
  patch["workspace"] = std::move(path);
  auto patched = co_await provisioning_->patch_runtime_config(lead->conversation_id, std::move(patch));
  if (!patched) {
    kalvex::log::warn(kWorkspaceTarget, "failed to patch leader workspace after team temp fallback",
                      {{"team_id", team.id},
                       {"conversation_id", lead->conversation_id},
                       {"error", patched.error().message()}});
  }
}

}  // namespace kalvexcore_team

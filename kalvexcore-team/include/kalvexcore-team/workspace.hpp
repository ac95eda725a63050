#pragma once
// The one directory all members of a team work in: chosen when a member is
// added (the team's, else the lead conversation's, else a new temporary one)
// and written back so later members find it; and the two workspace checks.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "kalvexcore-db/repos/teams.hpp"
#include "kalvexcore-team/model.hpp"
#include "kalvexcore-team/ports.hpp"

namespace kalvexcore_team {

namespace workspace {

// Blocking (they read file metadata): call them on the blocking pool.
// "Workspace directory is empty" / "Workspace path is unavailable: {}".
TeamResult<std::string> validate_create_workspace_path(std::string_view path);
// "Team workspace is empty" / "Workspace path is unavailable during execution: {}".
TeamResult<std::string> validate_runtime_workspace_path(std::string_view path);
std::optional<std::string> usable_runtime_workspace(std::string_view path);

}  // namespace workspace

// The member whose slot is the team's lead id, else the first with role lead.
const TeamAgent* find_team_lead(const Team& team);

class TeamWorkspaceResolver {
 public:
  TeamWorkspaceResolver(std::shared_ptr<kalvex::db::ITeamRepository> repo,
                        std::shared_ptr<TeamConversationProvisioningPort> provisioning)
      : repo_(std::move(repo)), provisioning_(std::move(provisioning)) {}

  // Called with the team's lock held, so two additions cannot both make a
  // temporary directory.
  boost::asio::awaitable<TeamResult<std::string>> resolve_for_new_agent(const kalvex::db::TeamRow& row,
                                                                        const Team& team);
  boost::asio::awaitable<TeamResult<void>> write_team_workspace(std::string team_id, std::string path);
  boost::asio::awaitable<void> patch_leader_workspace_best_effort(const Team& team, std::string path);

 private:
  std::shared_ptr<kalvex::db::ITeamRepository> repo_;
  std::shared_ptr<TeamConversationProvisioningPort> provisioning_;
};

}  // namespace kalvexcore_team

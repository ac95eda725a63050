#pragma once
// The wake payload a member reads at the start of each turn (its unread
// mail, a view of the task board, who it is) and the role-prompt wrappers.
// Pure text building.
#include <compare>
#include <set>
#include <string>
#include <vector>

#include "kalvexcore-team-prompts/role_prompt.hpp"
#include "kalvexcore-team/model.hpp"

namespace kalvexcore_team::prompts {

std::string build_wake_payload(const TeamAgent& member, const std::vector<TeamTask>& tasks,
                               const std::vector<MailboxMessage>& messages, const std::set<std::string>& member_slot_ids);

kalvexcore_team_prompts::TeamPromptAgent to_prompt_agent(const TeamAgent& agent);
// `Team: "{name}"`, an empty line, the lead prompt.
std::string build_lead_prompt_for_transport(const TeamAgent& lead, std::string_view team_name, bool cli_transport);
// The leader is the first lead of the roster, or a stand-in "Lead" / "lead".
std::string build_teammate_prompt_for_transport(const TeamAgent& member, std::string_view team_name,
                                                const std::vector<TeamAgent>& roster, bool cli_transport);

namespace wake_summary {

std::string render_task_board_summary(const TeamAgent& member, const std::vector<TeamTask>& tasks,
                                      const std::set<std::string>& member_slot_ids);
std::weak_ordering compare_active_tasks(const TeamTask& a, const TeamTask& b, const std::set<std::string>& own,
                                        const std::set<std::string>& upstream,
                                        const std::set<std::string>& downstream);

}  // namespace wake_summary

}  // namespace kalvexcore_team::prompts

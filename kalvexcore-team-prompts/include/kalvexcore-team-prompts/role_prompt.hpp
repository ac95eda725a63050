#pragma once
// The role prompts a team member reads in front of its wake payload: the
// team's governance rules, then the lead's or the teammate's template with
// its placeholders filled. Pure text; nothing here fails.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api-types/team.hpp"
#include "kalvexcore-common/record.hpp"

namespace kalvexcore_team_prompts {

// What the templates know of a member.
struct TeamPromptAgent {
  std::string slot_id;
  std::string name;
  std::string backend;
  std::string model;
  std::optional<std::string> status;  // the member status text, when it has one
  kalvex::api::TeammateRole role = kalvex::api::TeammateRole::Teammate;
};

// One assistant a lead may spawn, as team_list_assistants returns it.
struct AvailableAssistant {
  std::string assistant_id;
  std::string name;
  std::string backend;
  std::string description;
  std::vector<std::string> skills;
  friend bool operator==(const AvailableAssistant&, const AvailableAssistant&) = default;
};
KALVEX_RECORD(AvailableAssistant);

namespace role_prompt {

// Governance, one empty line, the filled template; no final line break.
// `cli_transport`: the member reaches the team tools through the `team`
// commands of the server's own executable rather than the tool server.
std::string build_lead_prompt(const TeamPromptAgent& lead, bool cli_transport);
std::string build_teammate_prompt(const TeamPromptAgent& member, std::string_view team_name,
                                  const TeamPromptAgent& leader, bool cli_transport);

// Replaces every occurrence of `placeholder` in `text`.
void replace_all(std::string& text, std::string_view placeholder, std::string_view value);

}  // namespace role_prompt

}  // namespace kalvexcore_team_prompts

#include "kalvexcore-team-prompts/team_tool_usage.hpp"

#include "api-types/team_tools.hpp"

namespace kalvexcore_team_prompts::team_tool_usage {

namespace {

constexpr std::string_view kCliIntro =
    "You MUST use KalvexCore Team CLI for ALL team coordination:\n"
    "`\"$KALVEX_HELPER_BIN\" team ...`\n"
    "Run `\"$KALVEX_HELPER_BIN\" team capabilities` for command names, stdin JSON schema, required fields, enum "
    "values, permissions, examples or error meanings, and `\"$KALVEX_HELPER_BIN\" team help` for a short readable "
    "guide.\n"
    "Do not guess team_id, slot_id, role, permissions, or internal tokens.\n"
    "Do not claim you used MCP tools in CLI transport.\n"
    "Use slot ids from this prompt, the team context or `team members` results for all agent targets.\n"
    "When a command returns schema_validation_failed, unknown_command or permission_denied, consult capabilities or "
    "help, correct the call and retry at most once.\n"
    "For exact schema, run team capabilities.\n"
    "\n"
    "| When | CLI command | Canonical tool | Input summary |\n"
    "| --- | --- | --- | --- |\n";

constexpr std::string_view kMcpIntro =
    "You MUST use the `team_*` MCP tools for ALL team coordination.\n"
    "Your platform may offer similarly named built-in tools; do not use them for team coordination.\n"
    "Always use the `team_*` MCP versions and `slot_id` values for all agent targets.\n"
    "When an MCP call fails because of invalid arguments, a schema mismatch or role or permission constraints, "
    "inspect the contract with `\"$KALVEX_HELPER_BIN\" team capabilities` or `\"$KALVEX_HELPER_BIN\" team help` and "
    "retry the MCP call corrected.\n"
    "When the MCP tools are unavailable, missing, disconnected or keep failing after correction, continue through "
    "the command-line fallback (`\"$KALVEX_HELPER_BIN\" team ...`).\n"
    "For exact schema, run team capabilities.\n"
    "\n"
    "| When | MCP tool | Input summary |\n"
    "| --- | --- | --- |\n";

}  // namespace

std::string build_team_tool_usage(kalvex::api::TeammateRole role, bool cli_transport) {
  const bool lead = role == kalvex::api::TeammateRole::Lead;
  const auto tools = kalvex::api::team_tool_descriptors_for_role(lead ? kalvex::api::TeamToolRole::Lead
                                                                      : kalvex::api::TeamToolRole::Teammate);
  std::string out(cli_transport ? kCliIntro : kMcpIntro);
  for (const auto& tool : tools) {
    out += "| ";
    out += tool.when;
    if (cli_transport) {
      out += " | `team";
      for (const auto& word : tool.cli_command) {
        out += ' ';
        out += word;
      }
      out += "` | `";
      out += tool.name;
      out += "` | ";
    } else {
      out += " | `";
      out += tool.name;
      out += "` | ";
    }
    out += tool.input_summary;
    out += " |\n";
  }
  if (!lead) out += "\nLead-only tools are unavailable to teammates.\n";
  return out;
}

}  // namespace kalvexcore_team_prompts::team_tool_usage

#include <utility>

#include "kalvexcore/capabilities.hpp"

namespace kalvex::app::team_capabilities {
namespace {

bool lead_only(const api::TeamToolDescriptor& d) { return d.permission == api::TeamToolPermission::LeadOnly; }

json team_context_env() {
  // This command line's own order: the user before the conversation.
  return json::array({"KALVEX_BASE_URL", "KALVEX_USER_ID", "KALVEX_CONVERSATION_ID", "KALVEX_RUNTIME_TOKEN"});
}

json team_error_codes() {
  // The enumeration's own texts in its order, so the two lists cannot drift.
  json out = json::array();
  for (auto text : kalvex_enum_texts(record::Tag<api::TeamToolErrorCode>{})) out.push_back(text);
  return out;
}

json tool_entry(const api::TeamToolDescriptor& d) {
  json words = json::array();
  for (const auto& w : d.cli_command) words.push_back(w);
  return json{
      {"cli_command", std::move(words)},
      {"description", d.description},
      {"input_summary", d.input_summary},
      {"lead_only", lead_only(d)},
      {"name", d.name},
      {"permission", enum_text(d.permission)},
      {"stdin_json_schema", d.input_schema},
      {"when", d.when},
  };
}

constexpr std::string_view kHelpHeader =
    "# KalvexCore Team CLI\n\nUse `kalvexcore team capabilities` for exact schemas.\n\n";

}  // namespace

json data_from(const std::vector<api::TeamToolDescriptor>& descriptors) {
  json tools = json::array();
  for (const auto& d : descriptors) tools.push_back(tool_entry(d));
  return json{
      {"commands",
       {{"capabilities", {{"runtime_env_required", json::array()}}},
        {"context", {{"runtime_env_required", team_context_env()}}},
        {"help", {{"runtime_env_required", json::array()}}},
        {"tool_call", {{"runtime_env_required", team_context_env()}}}}},
      {"contract", "agent-facing-team-cli"},
      {"errors", team_error_codes()},
      {"output_envelope",
       {{"data", "object when success=true"},
        {"error", "object when success=false"},
        {"meta", {{"schema_version", 1}}},
        {"success", "boolean"}}},
      {"schema_version", 1},
      {"tools", std::move(tools)},
  };
}

std::string help_markdown_from(const std::vector<api::TeamToolDescriptor>& descriptors) {
  std::string out(kHelpHeader);
  for (const auto& d : descriptors) {
    out += "- `kalvexcore team";
    for (const auto& w : d.cli_command) {
      out += ' ';
      out += w;
    }
    out += "` -> `";
    out += d.name;
    out += "` (";
    out += lead_only(d) ? "lead only" : "any team agent";
    out += "): ";
    out += d.input_summary;
    out += '\n';
  }
  return out;
}

json data() { return data_from(api::team_tool_descriptors()); }

std::string help_markdown() { return help_markdown_from(api::team_tool_descriptors()); }

}  // namespace kalvex::app::team_capabilities

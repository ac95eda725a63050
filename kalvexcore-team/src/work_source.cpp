#include "kalvexcore-team/work_source.hpp"

#include <array>

namespace kalvexcore_team {

namespace {

struct SourceRow {
  std::string_view text;
  std::string_view debug;
  WorkPriority priority;
  bool needs_message;
};

constexpr std::array<SourceRow, 11> kSources{{
    {"user_message", "UserMessage", WorkPriority::Foreground, true},
    {"user_intervention", "UserIntervention", WorkPriority::Foreground, true},
    {"mcp_send_message", "McpSendMessage", WorkPriority::Background, true},
    {"mcp_shutdown_request", "McpShutdownRequest", WorkPriority::Control, true},
    {"spawn_welcome", "SpawnWelcome", WorkPriority::Background, true},
    {"team_membership_changed", "TeamMembershipChanged", WorkPriority::Background, false},
    {"spawn_attach_failure", "SpawnAttachFailure", WorkPriority::Background, true},
    {"idle_notification", "IdleNotification", WorkPriority::Background, false},
    {"interrupted_notification", "InterruptedNotification", WorkPriority::Background, true},
    {"shutdown_rejected", "ShutdownRejected", WorkPriority::Control, true},
    {"recovery_drain", "RecoveryDrain", WorkPriority::Background, true},
}};

const SourceRow& row(WorkSource s) { return kSources[static_cast<std::size_t>(s)]; }

}  // namespace

std::string_view work_source_text(WorkSource source) { return row(source).text; }
std::string_view work_source_debug_name(WorkSource source) { return row(source).debug; }
WorkPriority work_source_priority(WorkSource source) { return row(source).priority; }
bool work_source_needs_message(WorkSource source) { return row(source).needs_message; }
bool work_source_clears_pause(WorkSource source) {
  return source == WorkSource::UserMessage || source == WorkSource::UserIntervention;
}

std::string_view work_priority_debug_name(WorkPriority priority) {
  switch (priority) {
    case WorkPriority::Foreground: return "Foreground";
    case WorkPriority::Control: return "Control";
    case WorkPriority::Background: return "Background";
  }
  return "Background";
}

}  // namespace kalvexcore_team

#pragma once
// Why a unit of team work exists, and how it is tied to a team run.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kalvexcore-team/model.hpp"

namespace kalvexcore_team {

enum class WorkSource : std::uint8_t {
  UserMessage,
  UserIntervention,
  McpSendMessage,
  McpShutdownRequest,
  SpawnWelcome,
  TeamMembershipChanged,
  SpawnAttachFailure,
  IdleNotification,
  InterruptedNotification,
  ShutdownRejected,
  RecoveryDrain,
};

// The queue class; a lower value is always served first.
enum class WorkPriority : std::uint8_t { Foreground, Control, Background };

std::string_view work_source_text(WorkSource source);        // "user_message"
std::string_view work_source_debug_name(WorkSource source);  // "UserMessage"
WorkPriority work_source_priority(WorkSource source);
bool work_source_needs_message(WorkSource source);
// Only the user's own work lifts a slot's pause.
bool work_source_clears_pause(WorkSource source);
std::string_view work_priority_debug_name(WorkPriority priority);

struct RunCausality {
  enum class Kind : std::uint8_t {
    UserRequest,  // the run port starts a run or joins the active one
    FromSlot,     // inherits the first run of that slot's active batch
    ActiveRun,    // the run port joins the active run, if any
    Detached,     // no run
  };
  Kind kind = Kind::Detached;
  std::string slot_id;  // FromSlot only

  static RunCausality user_request() { return {Kind::UserRequest, {}}; }
  static RunCausality from_slot(std::string slot) { return {Kind::FromSlot, std::move(slot)}; }
  static RunCausality active_run() { return {Kind::ActiveRun, {}}; }
  static RunCausality detached() { return {Kind::Detached, {}}; }
  friend bool operator==(const RunCausality&, const RunCausality&) = default;
};

struct EnqueueRequest {
  std::string slot_id;
  RunCausality causality;
  TeammateRole role = TeammateRole::Teammate;
  WorkSource source = WorkSource::UserMessage;
};

struct RunBinding {
  std::optional<std::string> team_run_id;
  friend bool operator==(const RunBinding&, const RunBinding&) = default;
};

}  // namespace kalvexcore_team

#pragma once
// The realtime sender of one team: payloads become JSON values (keys in byte
// order) wrapped with their event name and handed to the bus; nothing waits.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api-types/team.hpp"
#include "kalvexcore-realtime/event_bus.hpp"

namespace kalvexcore_team {

class TeamEventEmitter {
 public:
  TeamEventEmitter(std::string team_id, std::shared_ptr<kalvex::realtime::EventBroadcaster> broadcaster)
      : team_id_(std::move(team_id)), broadcaster_(std::move(broadcaster)) {}

  const std::string& team_id() const { return team_id_; }
  const std::shared_ptr<kalvex::realtime::EventBroadcaster>& broadcaster() const { return broadcaster_; }

  void broadcast_team_run(std::string_view event_name, const kalvex::api::TeamRunPayload& payload) const;
  void broadcast_child_turn(std::string_view event_name, const kalvex::api::TeamChildTurnPayload& payload) const;
  void broadcast_agent_status(const std::string& slot_id, kalvex::api::TeammateStatus status) const;
  void broadcast_agent_removed(const std::string& slot_id) const;
  void broadcast_agent_renamed(const std::string& slot_id, const std::string& name) const;
  // "team.agentSpawned" with the member's response record, no icon.
  void broadcast_agent_spawned(const kalvex::api::TeamAgent& agent) const;
  void broadcast_agent_runtime_status(const kalvex::api::TeamAgent& agent, kalvex::api::TeamAgentRuntimeStatus status,
                                      std::optional<std::string> error) const;

  // Any event under `name` with `data` as it is.
  void send(std::string_view name, kalvex::json data) const;

 private:
  std::string team_id_;
  std::shared_ptr<kalvex::realtime::EventBroadcaster> broadcaster_;
};

}  // namespace kalvexcore_team

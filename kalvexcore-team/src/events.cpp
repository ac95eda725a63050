#include "kalvexcore-team/events.hpp"

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-team/model.hpp"
#include "kalvexcore-team/ports.hpp"

namespace kalvexcore_team {

namespace {
constexpr std::string_view kEventsTarget = "kalvexcore_team::events";
}

std::string AgentTurnExecutionError::message() const {
  return (kind_ == Kind::Skipped ? "agent turn skipped: " : "agent turn failed: ") + text_;
}

void TeamEventEmitter::send(std::string_view name, kalvex::json data) const {
  if (!broadcaster_) return;
  kalvex::realtime::WebSocketMessage msg;
  msg.name = std::string(name);
  msg.data = std::move(data);
  broadcaster_->broadcast(std::move(msg));
}

void TeamEventEmitter::broadcast_team_run(std::string_view event_name,
                                          const kalvex::api::TeamRunPayload& payload) const {
  if (kalvex::log::enabled(kalvex::log::Level::debug, kEventsTarget)) {
    kalvex::log::debug(kEventsTarget, "team websocket event emitted",
                       {{"event_name", event_name},
                        {"team_id", payload.team_id},
                        {"team_run_id", payload.team_run_id},
                        {"target_slot_id", payload.target_slot_id},
                        {"target_role", kalvex::enum_text(payload.target_role)},
                        {"status", kalvex::enum_text(payload.status)},
                        {"queued_intent_count", payload.queued_intent_count},
                        {"starting_batch_count", payload.starting_batch_count},
                        {"running_batch_count", payload.running_batch_count},
                        {"active_enqueue_lease_count", payload.active_enqueue_lease_count},
                        {"slot_work_count", payload.slot_work.size()}});
  }
  send(event_name, kalvex::to_json_value(payload));
}

void TeamEventEmitter::broadcast_child_turn(std::string_view event_name,
                                            const kalvex::api::TeamChildTurnPayload& payload) const {
  if (kalvex::log::enabled(kalvex::log::Level::debug, kEventsTarget)) {
    kalvex::log::debug(kEventsTarget, "team websocket event emitted",
                       {{"event_name", event_name},
                        {"team_id", payload.team_id},
                        {"team_run_id", payload.team_run_id},
                        {"slot_id", payload.slot_id},
                        {"role", kalvex::enum_text(payload.role)},
                        {"conversation_id", payload.conversation_id},
                        {"turn_id", payload.turn_id},
                        {"status", kalvex::enum_text(payload.status)}});
  }
  send(event_name, kalvex::to_json_value(payload));
}

void TeamEventEmitter::broadcast_agent_status(const std::string& slot_id, kalvex::api::TeammateStatus status) const {
  kalvex::api::TeamAgentStatusPayload p{team_id_, slot_id, std::string(kalvex::enum_text(status))};
  send("team.agentStatusChanged", kalvex::to_json_value(p));
}

void TeamEventEmitter::broadcast_agent_removed(const std::string& slot_id) const {
  kalvex::api::TeamAgentRemovedPayload p{team_id_, slot_id};
  send("team.agentRemoved", kalvex::to_json_value(p));
}

void TeamEventEmitter::broadcast_agent_renamed(const std::string& slot_id, const std::string& name) const {
  kalvex::api::TeamAgentRenamedPayload p{team_id_, slot_id, name};
  send("team.agentRenamed", kalvex::to_json_value(p));
}

void TeamEventEmitter::broadcast_agent_spawned(const kalvex::api::TeamAgent& agent) const {
  kalvex::api::TeamAgentSpawnedPayload p{team_id_, to_response_with_icon(agent, std::nullopt)};
  send("team.agentSpawned", kalvex::to_json_value(p));
}

void TeamEventEmitter::broadcast_agent_runtime_status(const kalvex::api::TeamAgent& agent,
                                                      kalvex::api::TeamAgentRuntimeStatus status,
                                                      std::optional<std::string> error) const {
  kalvex::api::TeamAgentRuntimeStatusPayload p{team_id_, agent.slot_id, agent.conversation_id, status,
                                               std::move(error)};
  send("team.agentRuntimeStatusChanged", kalvex::to_json_value(p));
}

}  // namespace kalvexcore_team

#include "kalvexcore-team/tool_executor.hpp"

#include <chrono>

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-team/provisioning.hpp"

namespace kalvexcore_team {

using kalvex::json;
using kalvex::api::TeamToolErrorCode;
using kalvex::api::TeamToolErrorPayload;

namespace {
constexpr std::string_view kExecutorTarget = "kalvexcore_team::tool_executor";

std::string_view code_log_name(TeamToolErrorCode code) {
  switch (code) {
    case TeamToolErrorCode::UnknownTool: return "UnknownTool";
    case TeamToolErrorCode::SchemaValidationFailed: return "SchemaValidationFailed";
    case TeamToolErrorCode::PermissionDenied: return "PermissionDenied";
    case TeamToolErrorCode::TeamNotFound: return "TeamNotFound";
    case TeamToolErrorCode::ConversationNotFound: return "ConversationNotFound";
    case TeamToolErrorCode::AgentNotFound: return "AgentNotFound";
    case TeamToolErrorCode::NotInTeam: return "NotInTeam";
    case TeamToolErrorCode::TransportUnavailable: return "TransportUnavailable";
    case TeamToolErrorCode::RuntimeContextMissing: return "RuntimeContextMissing";
    case TeamToolErrorCode::RuntimeAuthFailed: return "RuntimeAuthFailed";
  }
  return "RuntimeContextMissing";
}
}  // namespace

namespace tool_executor {

TeamToolErrorPayload map_tool_error(const ToolCallError& error) {
  const std::string_view m = error.message;
  TeamToolErrorCode code = TeamToolErrorCode::RuntimeContextMissing;
  const auto has = [&](std::string_view part) { return m.find(part) != std::string_view::npos; };
  if (m.starts_with("Unknown tool:")) {
    code = TeamToolErrorCode::UnknownTool;
  } else if (m.starts_with("Only Lead")) {
    code = TeamToolErrorCode::PermissionDenied;
  } else if (m.starts_with("Invalid params") || m.starts_with("Missing required field") ||
             has("does not accept arguments") || has("is no longer accepted")) {
    code = TeamToolErrorCode::SchemaValidationFailed;
  } else if (has("Invalid agent target")) {
    code = TeamToolErrorCode::AgentNotFound;
  } else if (has("No active session")) {
    code = TeamToolErrorCode::TeamNotFound;
  } else if (has("Team service not available")) {
    code = TeamToolErrorCode::TransportUnavailable;
  }
  auto payload = TeamToolErrorPayload::make(code, error.message);
  if (error.details) payload = std::move(payload).with_details(*error.details);
  return payload;
}

std::expected<std::pair<kalvex::api::TeamToolName, json>, TeamToolErrorPayload> team_tool_call_from_name(
    std::string_view name, json arguments) {
  auto tool = kalvex::api::parse_team_tool_name(name);
  if (!tool) return std::unexpected(TeamToolErrorPayload::make(TeamToolErrorCode::UnknownTool,
                                                               "Unknown tool: " + std::string(name)));
  return std::pair{*tool, std::move(arguments)};
}

}  // namespace tool_executor

boost::asio::awaitable<std::expected<json, TeamToolErrorPayload>> TeamToolExecutor::execute(
    TeamToolContext context, kalvex::api::TeamToolName tool, json arguments) const {
  const auto started = std::chrono::steady_clock::now();
  const std::string name(kalvex::enum_text(tool));
  ToolCallInputs inputs{roster_, service_, context.team_id, context.caller_slot_id, context.caller_role, options_};
  auto result = co_await mcp::dispatch_tool(std::move(inputs), name, std::move(arguments));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const auto duration_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  const std::string conversation_id = context.conversation_id.value_or(std::string());
  if (result) {
    auto parsed = kalvex::from_json_text<json>(*result);
    json value = parsed ? std::move(*parsed) : json(std::move(*result));
    kalvex::log::info(kExecutorTarget, "Team tool call completed",
                      {{"transport", transport_log_name(context.transport)},
                       {"team_id", context.team_id},
                       {"caller_slot_id", context.caller_slot_id},
                       {"conversation_id", conversation_id},
                       {"tool", name},
                       {"result", "success"},
                       {"duration_ms", duration_ms}});
    co_return value;
  }
  TeamToolErrorPayload payload = tool_executor::map_tool_error(result.error());
  std::string classification = "business_error";
  if (payload.details && payload.details->is_object()) {
    auto it = payload.details->find("classification");
    if (it != payload.details->end() && it->is_string()) classification = it->get<std::string>();
  }
  kalvex::log::warn(kExecutorTarget, "Team tool call failed",
                    {{"transport", transport_log_name(context.transport)},
                     {"team_id", context.team_id},
                     {"caller_slot_id", context.caller_slot_id},
                     {"conversation_id", conversation_id},
                     {"tool", name},
                     {"error_code", code_log_name(payload.code)},
                     {"error_message", payload.message},
                     {"classification", classification},
                     {"duration_ms", duration_ms}});
  co_return std::unexpected(std::move(payload));
}

}  // namespace kalvexcore_team

#pragma once
// The one entry through which a team tool call runs, whoever received it
// (the tool server's two forms, the runtime team-tools route): the dispatch,
// the result as a JSON value, a failure as a payload whose code is chosen
// from its text, and one log event per call.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kalvexcore-team/mcp/tools.hpp"

namespace kalvexcore_team {

struct TeamToolContext {
  std::string team_id;
  std::string caller_slot_id;
  std::optional<std::string> user_id;          // the runtime route's caller
  std::optional<std::string> conversation_id;  // the runtime route's caller
  TeammateRole caller_role = TeammateRole::Teammate;
  kalvex::api::TeamToolTransport transport = kalvex::api::TeamToolTransport::Mcp;
};

namespace tool_executor {

// The code by the first rule the text meets, in this order: it starts with
// "Unknown tool:", "Only Lead", "Invalid params" or "Missing required field";
// it contains "does not accept arguments", "is no longer accepted", "Invalid
// agent target", "No active session" or "Team service not available"; else
// runtime_context_missing. Message and details pass unchanged.
kalvex::api::TeamToolErrorPayload map_tool_error(const ToolCallError& error);

// The tool and its untouched arguments, or unknown_tool "Unknown tool: {}".
std::expected<std::pair<kalvex::api::TeamToolName, kalvex::json>, kalvex::api::TeamToolErrorPayload>
team_tool_call_from_name(std::string_view name, kalvex::json arguments);

}  // namespace tool_executor

class TeamToolExecutor {
 public:
  TeamToolExecutor(std::shared_ptr<TeammateManager> roster, std::weak_ptr<TeamToolService> service,
                   TeamToolOptions options = {})
      : roster_(std::move(roster)), service_(std::move(service)), options_(options) {}

  // A result text that is one JSON document comes back as that value, any
  // other text as a JSON string.
  boost::asio::awaitable<std::expected<kalvex::json, kalvex::api::TeamToolErrorPayload>> execute(
      TeamToolContext context, kalvex::api::TeamToolName tool, kalvex::json arguments) const;

 private:
  std::shared_ptr<TeammateManager> roster_;
  std::weak_ptr<TeamToolService> service_;
  TeamToolOptions options_;
};

}  // namespace kalvexcore_team

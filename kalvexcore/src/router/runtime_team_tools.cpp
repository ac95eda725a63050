#include "kalvexcore/router/runtime_team_tools.hpp"

#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-http/extract.hpp"

namespace kalvex::app::router {

namespace {

using api::TeamToolErrorCode;
using api::TeamToolErrorPayload;
using kalvexcore_ai_agent::RuntimeCapability;

constexpr std::string_view kContextCommand = "team context";
constexpr std::string_view kCallCommand = "team call";

template <class T>
http::Response envelope_response(std::uint16_t status, const api::TeamToolCliEnvelope<T>& envelope) {
  return http::Response::json_text(status, to_json_text(envelope));
}

http::Response failure_response(TeamToolErrorPayload payload, std::string_view command) {
  const std::uint16_t status = api::team_tool_error_status(payload.code);
  return envelope_response(status, api::TeamToolCliEnvelope<json>::failure(std::move(payload), std::string(command)));
}

http::Response auth_failed(std::string_view command) {
  return failure_response(TeamToolErrorPayload::make(TeamToolErrorCode::RuntimeAuthFailed, "runtime auth failed"),
                          command);
}

boost::asio::awaitable<http::Response> context_handler(RuntimeTeamToolsState& state, http::Request& req) {
  auto caller = runtime_team_tools::runtime_headers(req.headers, RuntimeCapability::TeamContextRead,
                                                    *state.runtime_tokens);
  if (!caller) co_return auth_failed(kContextCommand);
  auto resolved = co_await state.team_service->resolve_team_tool_context(caller->first, caller->second);
  if (auto* failed = std::get_if<TeamToolErrorPayload>(&resolved)) {
    co_return failure_response(std::move(*failed), kContextCommand);
  }
  auto& context = std::get<api::TeamToolContextResponse>(resolved);
  co_return envelope_response(200, api::TeamToolCliEnvelope<api::TeamToolContextResponse>::ok(
                                       std::move(context), std::string(kContextCommand)));
}

boost::asio::awaitable<http::Response> call_handler(RuntimeTeamToolsState& state, http::Request& req) {
  // The body first: a body the reader refuses is refused without a look at
  // the headers.
  auto body = http::record_body<api::TeamToolRuntimeCallRequest>(req);
  if (!body) co_return std::move(body.error());
  auto caller = runtime_team_tools::runtime_headers(req.headers, RuntimeCapability::TeamToolCall,
                                                    *state.runtime_tokens);
  if (!caller) co_return auth_failed(kCallCommand);
  auto resolved = co_await state.team_service->resolve_team_tool_context(caller->first, caller->second);
  if (auto* failed = std::get_if<TeamToolErrorPayload>(&resolved)) {
    co_return failure_response(std::move(*failed), kCallCommand);
  }
  const auto& context = std::get<api::TeamToolContextResponse>(resolved);
  if (!context.in_team || !context.team_id || !context.slot_id) {
    co_return failure_response(
        TeamToolErrorPayload::make(TeamToolErrorCode::NotInTeam, "conversation is not in a team"), kCallCommand);
  }
  auto roster = state.team_service->get_session_scheduler(*context.team_id);
  if (!roster) {
    co_return failure_response(
        TeamToolErrorPayload::make(TeamToolErrorCode::TeamNotFound, "active team session not found"), kCallCommand);
  }
  kalvexcore_team::TeamToolContext tool_context;
  tool_context.team_id = *context.team_id;
  tool_context.caller_slot_id = *context.slot_id;
  tool_context.user_id = caller->first;
  tool_context.conversation_id = caller->second;
  tool_context.caller_role = context.role == api::TeamToolRole::Lead ? kalvexcore_team::TeammateRole::Lead
                                                                      : kalvexcore_team::TeammateRole::Teammate;
  tool_context.transport = api::TeamToolTransport::CliAssumed;
  auto result = co_await state.team_service->execute_team_tool(std::move(roster), std::move(tool_context),
                                                               body->tool, std::move(body->arguments));
  if (!result) co_return failure_response(std::move(result.error()), kCallCommand);
  co_return envelope_response(200, api::TeamToolCliEnvelope<json>::ok(std::move(*result), std::string(kCallCommand)));
}

}  // namespace

namespace runtime_team_tools {

std::optional<std::string> required_header(const http::Headers& headers, std::string_view name) {
  auto value = headers.first(name);
  if (!value) return std::nullopt;
  for (const unsigned char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  const std::string_view trimmed = text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::pair<std::string, std::string>> runtime_headers(const http::Headers& headers,
                                                                   RuntimeCapability capability,
                                                                   const kalvexcore_ai_agent::RuntimeTokenService& tokens) {
  auto user_id = required_header(headers, "x-kalvexcore-user-id");
  if (!user_id) return std::nullopt;
  auto conversation_id = required_header(headers, "x-kalvexcore-conversation-id");
  if (!conversation_id) return std::nullopt;
  auto token = required_header(headers, "x-kalvexcore-runtime-token");
  if (!token) return std::nullopt;
  auto claims = tokens.validate(std::string_view(*token), *user_id, *conversation_id, capability,
                                std::string(kalvexcore_ai_agent::kDefaultRuntimeScope));
  if (!claims) return std::nullopt;
  return std::pair{std::move(*user_id), std::move(*conversation_id)};
}

}  // namespace runtime_team_tools

http::RouteGroup runtime_team_tools_routes(std::shared_ptr<kalvexcore_team::TeamSessionService> team_service,
                                           std::shared_ptr<kalvexcore_ai_agent::RuntimeTokenService> runtime_tokens) {
  auto state = std::make_shared<RuntimeTeamToolsState>(
      RuntimeTeamToolsState{std::move(team_service), std::move(runtime_tokens)});
  http::RouteGroup g;
  g.get("/api/runtime/team-tools/context", http::with_state(state, context_handler));
  g.post("/api/runtime/team-tools/call", http::with_state(state, call_handler));
  return g;
}

}  // namespace kalvex::app::router

// The team service as the team tools' port: the operations the tools run
// against a team's published session, the rename of a member, the assistant
// catalogue and descriptions, and the executor the runtime tool route uses
// (the rename is the team routes' one, service_api.cpp).
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-team/describe_support.hpp"
#include "kalvexcore-team/service.hpp"

namespace kalvexcore_team {

namespace {
constexpr std::string_view kServiceToolsTarget = "kalvexcore_team::service::tools";
using boost::asio::awaitable;
}  // namespace

awaitable<TeamResult<AgentMessageQueueResult>> TeamSessionService::send_agent_message_from_agent(
    std::string team_id, std::string from_slot_id, std::string to_slot_id, std::string message,
    std::optional<std::vector<std::string>> files) {
  auto session = published_session(team_id);
  if (!session) co_return std::unexpected(TeamError::session_not_found(team_id));
  co_return co_await session->send_agent_message_from_agent(std::move(from_slot_id), std::move(to_slot_id),
                                                            std::move(message), std::move(files));
}

awaitable<TeamResult<void>> TeamSessionService::wake_leader_after_recovery_message(std::string team_id,
                                                                                   std::string sender_slot_id,
                                                                                   WorkSource source) {
  auto session = published_session(team_id);
  if (!session) co_return std::unexpected(TeamError::session_not_found(team_id));
  co_return co_await session->wake_leader_after_recovery_message(std::move(sender_slot_id), source);
}

awaitable<TeamResult<void>> TeamSessionService::shutdown_agent_in_session(std::string team_id,
                                                                          std::string requester_slot_id,
                                                                          std::string target_slot_id,
                                                                          std::optional<std::string> reason) {
  auto session = published_session(team_id);
  if (!session) co_return std::unexpected(TeamError::session_not_found(team_id));
  co_return co_await session->shutdown_agent(std::move(requester_slot_id), std::move(target_slot_id),
                                             std::move(reason));
}

awaitable<TeamResult<std::vector<AvailableAssistant>>> TeamSessionService::list_team_selectable_assistants() {
  std::vector<AvailableAssistant> out;
  if (!deps_.assistant_catalog) co_return out;
  auto listed = co_await deps_.assistant_catalog->list_team_selectable_assistants();
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  for (auto& entry : *listed) {
    if (!entry.backend) continue;
    out.push_back(AvailableAssistant{std::move(entry.assistant_id), std::move(entry.name), std::move(*entry.backend),
                                     std::move(entry.description), std::move(entry.skills)});
  }
  co_return out;
}

awaitable<TeamResult<std::string>> TeamSessionService::describe_assistant(std::string assistant_id,
                                                                          std::string locale) {
  if (!deps_.assistant_definition_repository) {
    co_return std::unexpected(TeamError::invalid_request("Preset assistant not found: " + assistant_id));
  }
  auto definition = co_await deps_.assistant_definition_repository->get_by_assistant_id(assistant_id);
  if (!definition) co_return std::unexpected(TeamError::database(std::move(definition.error())));
  if (!*definition) co_return std::unexpected(TeamError::invalid_request("Preset assistant not found: " + assistant_id));
  // The back end the team would run it on, else the assistant's own agent.
  std::string backend = (*definition)->agent_id;
  if (deps_.assistant_catalog) {
    auto entry = co_await deps_.assistant_catalog->resolve_team_selectable_assistant(assistant_id);
    if (entry && *entry && (*entry)->backend) backend = *(*entry)->backend;
  }
  co_return describe_support::render_assistant_description_json(**definition, backend, locale);
}

awaitable<TeamResult<TeamAgent>> TeamSessionService::spawn_agent_in_session(std::string team_id,
                                                                           std::string caller_slot_id,
                                                                           std::string name,
                                                                           std::string assistant_id) {
  SpawnAgentRequest request{std::move(name), std::move(assistant_id)};
  co_return co_await spawn_agent_in_session(std::move(team_id), std::move(caller_slot_id), std::move(request));
}

awaitable<std::expected<kalvex::json, kalvex::api::TeamToolErrorPayload>> TeamSessionService::execute_team_tool(
    std::shared_ptr<TeammateManager> roster, TeamToolContext context, kalvex::api::TeamToolName tool,
    kalvex::json arguments) {
  std::weak_ptr<TeamToolService> self = std::static_pointer_cast<TeamToolService>(shared_from_this());
  TeamToolExecutor executor(std::move(roster), std::move(self), deps_.tool_options);
  co_return co_await executor.execute(std::move(context), tool, std::move(arguments));
}

}  // namespace kalvexcore_team

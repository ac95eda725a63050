#include "kalvexcore/app/team_adapters.hpp"

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-conversation/turn_orchestrator.hpp"

namespace kalvex::app {

namespace {

constexpr std::string_view kTeamAdapterTarget = "kalvexcore::app::team_adapters";

using kalvexcore_conversation::ConversationError;
using kalvexcore_team::AgentTurnExecutionError;
using kalvexcore_team::TeamError;

using TurnCallback = std::function<boost::asio::awaitable<void>(std::string conversation_id, std::string turn_id)>;

// Everything by value: the frame owns what the team's handler is given.
boost::asio::awaitable<void> forward_turn_started(std::shared_ptr<kalvexcore_team::TurnStartedHandler> handler,
                                                  std::string slot_id, std::optional<std::string> team_run_id,
                                                  kalvexcore_team::TeammateRole role, std::string conversation_id,
                                                  std::string turn_id) {
  kalvexcore_team::TurnStartedNotice notice;
  notice.slot_id = std::move(slot_id);
  notice.conversation_id = std::move(conversation_id);
  notice.turn_id = std::move(turn_id);
  notice.team_run_id = std::move(team_run_id);
  notice.role = role;
  co_await (*handler)(std::move(notice));
}

kalvex::json opt_field(const std::optional<std::string>& v) { return v ? kalvex::json(*v) : kalvex::json(nullptr); }

}  // namespace

AgentTurnExecutionError map_conversation_turn_error(const ConversationError& e) {
  if (e.kind() == ConversationError::Kind::Busy) return AgentTurnExecutionError::skipped(e.message());
  return AgentTurnExecutionError::failed(e.to_string());
}

TeamError map_conversation_error(const ConversationError& e) {
  using K = ConversationError::Kind;
  switch (e.kind()) {
    case K::NotFound: return TeamError::invalid_request("conversation not found: " + e.id());
    case K::ActiveAgentNotFound: return TeamError::agent_runtime_not_ready(e.id());
    case K::Forbidden: return TeamError::forbidden(e.message());
    case K::NotFoundReason: return TeamError::invalid_request(e.message());
    case K::WorkspacePathUnavailable: return TeamError::workspace_unavailable(e.path());
    case K::WorkspacePathRuntimeUnavailable: return TeamError::workspace_unavailable_during_execution(e.path());
    default: return TeamError::invalid_request(e.to_string());
  }
}

boost::asio::awaitable<std::expected<kalvexcore_team::AgentTurnOutcome, AgentTurnExecutionError>>
TeamConversationAdapters::run_agent_turn(kalvexcore_team::AgentTurnRequest request) {
  std::shared_ptr<TurnCallback> callback;
  if (request.on_turn_started) {
    callback = std::make_shared<TurnCallback>(
        [handler = request.on_turn_started, slot = request.slot_id, run = request.team_run_id,
         role = request.role](std::string conversation_id, std::string turn_id) {
          return forward_turn_started(handler, slot, run, role, std::move(conversation_id), std::move(turn_id));
        });
  }
  const std::string conversation_id = request.conversation_id;
  const kalvex::json run_field = opt_field(request.team_run_id);
  while (true) {
    kalvexcore_conversation::ConversationAgentTurnRequest turn;
    turn.user_id = request.user_id;
    turn.conversation_id = request.conversation_id;
    turn.content = request.prompt;
    turn.files = request.files;
    turn.on_turn_started = callback;
    // The wake prompt is the member's input, not a message of the conversation.
    turn.persist_user_message = false;
    turn.hidden = false;
    auto outcome = co_await service_.run_agent_turn(std::move(turn));
    if (outcome) {
      kalvexcore_team::AgentTurnOutcome out;
      out.conversation_id = std::move(outcome->conversation_id);
      out.turn_id = std::move(outcome->turn_id);
      out.runtime = std::move(outcome->runtime);
      out.failed = outcome->failed;
      co_return out;
    }
    const ConversationError& error = outcome.error();
    const auto& state = service_.runtime_state();
    if (error.kind() != ConversationError::Kind::Busy || error.message().find("already running") == std::string::npos ||
        !state) {
      co_return std::unexpected(map_conversation_turn_error(error));
    }
    kalvex::log::info(kTeamAdapterTarget, "team conversation turn waiting for active conversation turn to release",
                      {{"conversation_id", conversation_id}, {"team_run_id", run_field}, {"slot_id", request.slot_id}});
    co_await state->wait_until_unclaimed(conversation_id);
    kalvex::log::info(kTeamAdapterTarget, "team conversation turn retrying after active conversation turn released",
                      {{"conversation_id", conversation_id}, {"team_run_id", run_field}, {"slot_id", request.slot_id}});
  }
}

boost::asio::awaitable<std::expected<void, AgentTurnExecutionError>> TeamConversationAdapters::cancel_agent_turn(
    std::string user_id, std::string conversation_id, std::string turn_id) {
  auto done = co_await service_.cancel(task_manager_, std::move(user_id), std::move(conversation_id), std::move(turn_id));
  if (!done) co_return std::unexpected(map_conversation_turn_error(done.error()));
  co_return std::expected<void, AgentTurnExecutionError>{};
}

std::string TeamConversationAdapters::mint_message_id() {
  return kalvexcore_conversation::ConversationService::mint_msg_id();
}

boost::asio::awaitable<kalvexcore_team::TeamResult<std::optional<kalvex::db::MessageRow>>>
TeamConversationAdapters::find_projected_message(std::string conversation_id, std::string msg_id, std::string type) {
  auto found = co_await service_.conversation_repo()->get_message_by_msg_id(std::move(conversation_id),
                                                                            std::move(msg_id), std::move(type));
  if (!found) co_return std::unexpected(TeamError::database(std::move(found.error())));
  co_return std::move(*found);
}

boost::asio::awaitable<kalvexcore_team::TeamResult<void>> TeamConversationAdapters::insert_projected_message(
    kalvex::db::MessageRow row) {
  auto stored = co_await service_.insert_raw_message(std::move(row));
  if (!stored) co_return std::unexpected(map_conversation_error(stored.error()));
  co_return kalvexcore_team::TeamResult<void>{};
}

}  // namespace kalvex::app

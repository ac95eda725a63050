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

// Text that does not parse reads as null, so every key read from it is absent.
kalvex::json parse_extra(const std::string& text) {
  auto parsed = kalvex::json::parse(text, nullptr, false);
  return parsed.is_discarded() ? kalvex::json(nullptr) : parsed;
}

std::string_view trim_view(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
}

// The trimmed text of a JSON string value that is not blank.
std::optional<std::string> trimmed_text(const kalvex::json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  const auto t = trim_view(value->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

const kalvex::json* member(const kalvex::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A non-empty JSON string as stored, untrimmed.
std::optional<std::string> stored_text(const kalvex::json& object, const char* key) {
  const auto* v = member(object, key);
  if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) return std::nullopt;
  return v->get<std::string>();
}

template <class T>
using TeamResult = kalvexcore_team::TeamResult<T>;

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

boost::asio::awaitable<TeamResult<kalvexcore_team::TeamConversationCreated>>
TeamConversationAdapters::create_team_conversation(kalvexcore_team::TeamConversationCreateRequest request) {
  kalvex::api::CreateConversationRequest create;
  create.type = request.agent_type;
  create.name = std::move(request.name);
  create.model = std::move(request.provider);
  if (request.assistant_id) {
    kalvex::api::AssistantConversationRequest assistant;
    assistant.id = std::move(*request.assistant_id);
    create.assistant = std::move(assistant);
  }
  create.extra = std::move(request.extra);
  const std::string user_id = request.user_id;
  auto created = co_await service_.create(std::move(request.user_id), std::move(create));
  if (!created) {
    const ConversationError& e = created.error();
    if (e.kind() == ConversationError::Kind::WorkspacePathUnavailable) {
      co_return std::unexpected(TeamError::workspace_unavailable(e.path()));
    }
    if (e.kind() == ConversationError::Kind::WorkspacePathRuntimeUnavailable) {
      co_return std::unexpected(TeamError::workspace_unavailable_during_execution(e.path()));
    }
    co_return std::unexpected(TeamError::invalid_request("failed to create conversation: " + e.to_string()));
  }
  const auto* workspace = member(created->extra, "workspace");
  if (!trimmed_text(workspace)) {
    // The caller records a member's conversation only once it is made, so a
    // conversation given back as a failure is removed here or never.
    if (auto removed = co_await service_.delete_conversation(user_id, created->id); !removed) {
      kalvex::log::warn(kTeamAdapterTarget, "team conversation without a workspace could not be removed",
                        {{"conversation_id", created->id}, {"error", removed.error().to_string()}});
    }
    co_return std::unexpected(TeamError::invalid_request("created team conversation did not resolve a workspace"));
  }
  co_return kalvexcore_team::TeamConversationCreated{created->id, workspace->get<std::string>()};
}

boost::asio::awaitable<TeamResult<std::optional<std::string>>> TeamConversationAdapters::conversation_workspace(
    std::string conversation_id) {
  auto row = co_await conversations_->get(std::move(conversation_id));
  if (!row) co_return std::unexpected(TeamError::database(std::move(row.error())));
  if (!*row) co_return std::optional<std::string>{};
  const kalvex::json extra = parse_extra((*row)->extra);
  co_return trimmed_text(member(extra, "workspace"));
}

boost::asio::awaitable<TeamResult<std::optional<std::string>>> TeamConversationAdapters::conversation_assistant_id(
    std::string conversation_id) {
  auto snapshot = co_await conversations_->get_assistant_snapshot(conversation_id);
  if (!snapshot) co_return std::unexpected(TeamError::database(std::move(snapshot.error())));
  if (*snapshot) {
    const auto t = trim_view((*snapshot)->assistant_id);
    if (!t.empty()) co_return std::optional<std::string>(std::string(t));
  }
  auto row = co_await conversations_->get(std::move(conversation_id));
  if (!row) co_return std::unexpected(TeamError::database(std::move(row.error())));
  if (!*row) co_return std::optional<std::string>{};
  const kalvex::json extra = parse_extra((*row)->extra);
  // A present "assistant_id" decides, whatever it holds.
  const auto* id = member(extra, "assistant_id");
  if (!id) id = member(extra, "preset_assistant_id");
  co_return trimmed_text(id);
}

boost::asio::awaitable<TeamResult<std::string>> TeamConversationAdapters::create_team_temp_workspace(
    std::string team_id) {
  auto made = service_.create_team_temp_workspace(team_id);
  if (!made) co_return std::unexpected(map_conversation_error(made.error()));
  co_return std::move(*made);
}

boost::asio::awaitable<TeamResult<void>> TeamConversationAdapters::patch_runtime_config(std::string conversation_id,
                                                                                       kalvex::json patch) {
  auto done = co_await service_.update_extra(std::move(conversation_id), std::nullopt, std::move(patch));
  if (!done) co_return std::unexpected(map_conversation_error(done.error()));
  co_return TeamResult<void>{};
}

boost::asio::awaitable<TeamResult<void>> TeamConversationAdapters::save_acp_runtime_mode(std::string conversation_id,
                                                                                        std::string mode) {
  auto done = co_await service_.save_acp_runtime_mode(std::move(conversation_id), std::move(mode));
  if (!done) co_return std::unexpected(map_conversation_error(done.error()));
  co_return TeamResult<void>{};
}

boost::asio::awaitable<TeamResult<std::vector<kalvex::api::AcpConfigOptionDto>>>
TeamConversationAdapters::get_config_options(std::string conversation_id) {
  auto options = co_await service_.get_config_options(std::move(conversation_id));
  if (!options) co_return std::unexpected(map_conversation_error(options.error()));
  co_return std::move(*options);
}

boost::asio::awaitable<TeamResult<void>> TeamConversationAdapters::warmup_agent_process(std::string user_id,
                                                                                       std::string conversation_id) {
  auto done = co_await service_.warmup(task_manager_, std::move(user_id), std::move(conversation_id));
  if (!done) co_return std::unexpected(map_conversation_error(done.error()));
  co_return TeamResult<void>{};
}

boost::asio::awaitable<TeamResult<void>> TeamConversationAdapters::delete_team_conversation(
    std::string user_id, std::string conversation_id) {
  auto done = co_await service_.delete_conversation(std::move(user_id), std::move(conversation_id));
  if (!done) co_return std::unexpected(map_conversation_error(done.error()));
  co_return TeamResult<void>{};
}

boost::asio::awaitable<TeamResult<std::optional<kalvexcore_team::TeamConversationBindingLookup>>>
TeamConversationAdapters::lookup_team_binding_by_conversation(std::string conversation_id) {
  auto row = co_await conversations_->get(std::move(conversation_id));
  if (!row) co_return std::unexpected(TeamError::database(std::move(row.error())));
  if (!*row) co_return std::optional<kalvexcore_team::TeamConversationBindingLookup>{};
  const kalvex::json extra = parse_extra((*row)->extra);
  kalvexcore_team::TeamConversationBindingLookup lookup;
  lookup.conversation_id = (*row)->id;
  lookup.user_id = (*row)->user_id;
  lookup.team_id = stored_text(extra, "teamId");
  lookup.slot_id = stored_text(extra, "slot_id");
  lookup.role = stored_text(extra, "role");
  co_return lookup;
}

}  // namespace kalvex::app

// One user turn: its attempts (at most one automatic replay), each attempt's
// exchanges with their send tasks, and the end of the turn (availability
// report, claim release, one "turn.completed").
#include "kalvexcore-conversation/turn_orchestrator.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kalvexcore-common/id.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/oneshot.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-common/timestamp.hpp"
#include "kalvexcore-conversation/runtime_completion.hpp"
#include "kalvexcore-conversation/runtime_persistence.hpp"
#include "kalvexcore-conversation/turn_policy.hpp"

namespace kalvexcore_conversation {

namespace {

constexpr std::string_view kTurnTarget = "kalvexcore_conversation::turn_orchestrator";

using kalvex::json;
using kalvexcore_ai_agent::AgentError;
using kalvexcore_ai_agent::AgentInstance;
using kalvexcore_ai_agent::SendMessageData;
using kalvexcore_ai_agent::protocol::AgentSendError;

json orchestrator_code_json(const std::optional<kalvex::api::AgentErrorCode>& code) {
  return code ? json(kalvex::enum_text(*code)) : json();
}

json retryable_json(const RelayTerminal& terminal) {
  return terminal.is_error() && terminal.retryable ? json(*terminal.retryable) : json();
}

json terminal_code_json(const RelayTerminal& terminal) {
  return terminal.is_error() ? orchestrator_code_json(terminal.code) : json();
}

// The error that ended the attempt's last exchange, if it ended with one.
std::optional<kalvex::api::AgentStreamErrorData> terminal_error_of(const TurnAttemptResult& attempt) {
  if (!attempt.outcome.terminal.is_error()) return std::nullopt;
  return attempt.outcome.summary.error ? attempt.outcome.summary.error : attempt.summary.error;
}

// ---- the agent send task of one exchange

boost::asio::awaitable<void> agent_send_task(AgentInstance agent, ConversationService service,
                                             std::string conversation_id, std::string turn_id,
                                             std::optional<std::string> agent_id, SendMessageData data,
                                             kalvex::OneShotSender<AgentSendError> offer) {
  auto sent = co_await agent.send_message(std::move(data));
  if (sent) co_return;  // the dropped sender tells the relay that the send succeeded
  AgentSendError error = std::move(sent.error());
  std::string message = turn_orchestrator::send_error_display_message(error);
  co_await turn_orchestrator::record_agent_session_failure(service, "session_send_failed", std::move(message),
                                                           std::move(agent_id));
  const auto status = agent.status();
  const std::string_view agent_type = kalvex::enum_text(agent.agent_type());
  kalvex::log::error(kTurnTarget, "Engine send_message failed",
                     {{"conversation_id", conversation_id},
                      {"turn_id", turn_id},
                      {"agent_type", agent_type},
                      {"task_status", status ? json(kalvex::enum_text(*status)) : json()},
                      {"error", error.to_string()}});
  if (status == kalvex::ConversationStatus::Finished) {
    kalvex::log::debug(
        kTurnTarget,
        "Engine send_message failed on finished task; relay will prefer any runtime terminal before fallback",
        {{"conversation_id", conversation_id}, {"turn_id", turn_id}, {"agent_type", agent_type}});
  }
  const auto& data_ref = error.stream_error();
  kalvex::log::warn(kTurnTarget, "Engine send_message returned error; offering fallback stream error to relay",
                    {{"conversation_id", conversation_id},
                     {"turn_id", turn_id},
                     {"agent_type", agent_type},
                     {"code", orchestrator_code_json(data_ref.code)},
                     {"ownership", data_ref.ownership ? json(kalvex::enum_text(*data_ref.ownership)) : json()}});
  (void)offer.send(std::move(error));  // the exchange may be over: then nobody reads it
}

}  // namespace

namespace turn_orchestrator {

std::string send_error_display_message(const AgentSendError& error) {
  const auto& data = error.stream_error();
  return data.detail ? *data.detail : data.message;
}

std::optional<std::string> availability_agent_id(const kalvexcore_ai_agent::BuildTaskOptions& options) {
  const auto* acp = options.session.acp();
  if (acp == nullptr || !acp->extra.agent_id || acp->extra.agent_id->empty()) return std::nullopt;
  return acp->extra.agent_id;
}

std::optional<std::string> turn_attempt_error_message(const std::optional<kalvex::api::AgentStreamErrorData>& error) {
  if (!error) return std::nullopt;
  if (error->detail && !kalvex::text::is_blank(*error->detail)) return error->detail;
  return error->message;
}

std::string_view agent_error_code(const AgentError& error) {
  switch (error.kind()) {
    case AgentError::Kind::BadRequest: return "BAD_REQUEST";
    case AgentError::Kind::Unauthorized: return "UNAUTHORIZED";
    case AgentError::Kind::Forbidden: return "FORBIDDEN";
    case AgentError::Kind::NotFound: return "NOT_FOUND";
    case AgentError::Kind::Conflict: return "CONFLICT";
    case AgentError::Kind::BadGateway: return "BAD_GATEWAY";
    case AgentError::Kind::Timeout: return "TIMEOUT";
    case AgentError::Kind::RateLimited: return "RATE_LIMITED";
    case AgentError::Kind::ConversationArchived: return "CONVERSATION_ARCHIVED";
    case AgentError::Kind::WorkspacePathRuntimeUnavailable: return "WORKSPACE_PATH_RUNTIME_UNAVAILABLE";
    case AgentError::Kind::Internal: return "INTERNAL_ERROR";
    case AgentError::Kind::Acp: return "BAD_GATEWAY";
  }
  return "INTERNAL_ERROR";
}

boost::asio::awaitable<void> record_agent_session_success(ConversationService service,
                                                          std::optional<std::string> agent_id) {
  if (!agent_id) co_return;
  auto port = service.agent_availability_feedback();
  if (!port) co_return;
  auto recorded = co_await port->record_session_success(*agent_id);
  if (!recorded) {
    kalvex::log::warn(kTurnTarget, "Failed to record agent availability session success",
                      {{"agent_id", *agent_id}, {"error", recorded.error().to_string()}});
  }
}

boost::asio::awaitable<void> record_agent_session_failure(ConversationService service, std::string code,
                                                          std::string message, std::optional<std::string> agent_id) {
  if (!agent_id) co_return;
  auto port = service.agent_availability_feedback();
  if (!port) co_return;
  auto recorded = co_await port->record_session_failure(*agent_id, code, std::move(message));
  if (!recorded) {
    kalvex::log::warn(kTurnTarget, "Failed to record agent availability session failure",
                      {{"agent_id", *agent_id}, {"code", code}, {"error", recorded.error().to_string()}});
  }
}

}  // namespace turn_orchestrator

// ---- the user turn

void ConversationTurnOrchestrator::spawn_user_turn(boost::asio::any_io_executor executor,
                                                   ConversationTurnOrchestrator orchestrator, TurnStartInput input) {
  boost::asio::co_spawn(executor, run_user_turn(std::move(orchestrator), std::move(input)), boost::asio::detached);
}

boost::asio::awaitable<UserTurnResult> ConversationTurnOrchestrator::run_user_turn(
    ConversationTurnOrchestrator orchestrator, TurnStartInput input) {
  const std::string conversation_id = input.conversation.id;
  const std::string turn_id = input.turn_id;
  const auto runtime_state = orchestrator.service.runtime_state();
  const std::vector<std::string> skills = input.task_options.session.skills;
  const std::string msg_id = ConversationService::mint_msg_id();
  SendMessageData send_data{input.request.content, msg_id, input.request.files, input.request.inject_skills, turn_id,
                            input.before_prompt};
  bool replayed = false;
  std::optional<std::int64_t> replay_started_at;
  std::optional<std::string> last_error_message;
  bool failed = false;
  const auto held = std::make_shared<HeldTurnWrites>();
  kalvex::log::info(kTurnTarget, "conversation turn orchestrator started",
                    {{"conversation_id", conversation_id}, {"turn_id", turn_id}});

  while (true) {
    const int attempt_number = replayed ? 2 : 1;
    AttemptParams params{conversation_id, turn_id, input.task_options, input.workspace, send_data, msg_id, skills,
                         input.required_runtime_mode, 0, !replayed, held};
    TurnAttempt attempt = co_await orchestrator.run_attempt(std::move(params));
    if (auto* failure = std::get_if<TurnAttemptFailure>(&attempt)) {
      last_error_message = failure->message;
      failed = true;
      break;
    }
    auto& result = std::get<TurnAttemptResult>(attempt);
    const RuntimeLifecycleState lifecycle = runtime_state->lifecycle_for(conversation_id);
    const RelayTerminal& terminal = result.outcome.terminal;
    if (!terminal.is_error()) {
      last_error_message.reset();
      if (replayed) {
        kalvex::log::info(kTurnTarget, "conversation turn auto replay completed",
                          {{"conversation_id", conversation_id},
                           {"turn_id", turn_id},
                           {"attempt", attempt_number},
                           {"elapsed_ms", replay_started_at ? kalvex::timestamp::elapsed_ms_since(*replay_started_at) : 0}});
      }
      failed = false;
      break;
    }
    last_error_message = turn_orchestrator::turn_attempt_error_message(result.summary.error);
    if (replayed) {
      kalvex::log::warn(kTurnTarget, "conversation turn auto replay failed",
                        {{"conversation_id", conversation_id},
                         {"turn_id", turn_id},
                         {"attempt", attempt_number},
                         {"error_code", terminal_code_json(terminal)},
                         {"retryable", retryable_json(terminal)}});
    }
    RelayOutcome policy_input{result.outcome.system_responses, result.summary, terminal};
    const TurnRecoveryDecision decision =
        TurnRecoveryPolicy::decide(result.agent_type, result.backend, policy_input, lifecycle, replayed);
    if (std::holds_alternative<AutoReplayOnce>(decision)) {
      replay_started_at = kalvex::timestamp::now_ms();
      kalvex::log::info(kTurnTarget, "conversation turn auto replay starting",
                        {{"conversation_id", conversation_id},
                         {"turn_id", turn_id},
                         {"attempt", attempt_number},
                         {"next_attempt", attempt_number + 1},
                         {"backend", result.backend.value_or("unknown")},
                         {"error_code", terminal_code_json(terminal)},
                         {"retryable", retryable_json(terminal)},
                         {"reason", kalvex::enum_text(std::get<AutoReplayOnce>(decision).reason)}});
      co_await orchestrator.service.evict_acp_task_after_terminal_error(conversation_id, result.agent_type,
                                                                        terminal_error_of(result),
                                                                        orchestrator.task_manager);
      (void)co_await store_turn_end(orchestrator.service.conversation_repo(), conversation_id, held->take(),
                                    std::nullopt);
      replayed = true;
      continue;
    }
    if (result.outcome.summary.deferred_terminal_error && result.outcome.summary.error) {
      // The relay held this tip back for a replay that does not come.
      co_await orchestrator.service.persist_and_broadcast_send_failure_tip(conversation_id, turn_id,
                                                                   *result.outcome.summary.error, std::nullopt);
    }
    if (lifecycle != RuntimeLifecycleState::Deleting && lifecycle != RuntimeLifecycleState::ShuttingDown &&
        result.agent_type == kalvex::AgentType::Acp) {
      co_await orchestrator.service.evict_acp_task_after_terminal_error(conversation_id, result.agent_type,
                                                                        terminal_error_of(result),
                                                                        orchestrator.task_manager);
    }
    failed = true;
    break;
  }

  if (!failed) {
    co_await turn_orchestrator::record_agent_session_success(
        orchestrator.service, turn_orchestrator::availability_agent_id(input.task_options));
  }
  // The closing text goes into the completion's commit. Under a stop, a
  // delete or a cancel no completion follows the release, so it is stored
  // while the turn still holds its claim.
  std::vector<kalvex::db::MessageWrite> end_writes = held->take();
  if (!end_writes.empty() && runtime_state->lifecycle_for(conversation_id) != RuntimeLifecycleState::Active) {
    (void)co_await store_turn_end(orchestrator.service.conversation_repo(), conversation_id, std::move(end_writes),
                                  std::nullopt);
    end_writes.clear();
  }
  // The stop counts the turn until its completion is stored (its closing
  // text rides on that commit), though a new send may claim at once.
  TurnClaim::Released released = input.claim.release_into_completion(turn_id);
  co_await orchestrator.service.complete_released_turn(conversation_id, turn_id, released.was_deleting,
                                                       std::move(end_writes));
  released.completing.end();
  release_free_memory();
  UserTurnResult out;
  out.failed = failed;
  if (failed) out.error_message = std::move(last_error_message);
  co_return out;
}

// ---- one attempt

boost::asio::awaitable<TurnAttempt> ConversationTurnOrchestrator::run_attempt(AttemptParams p) const {
  const std::int64_t started_at = kalvex::timestamp::now_ms();
  const auto* acp_context = p.task_options.session.acp();
  const std::optional<std::string> backend = acp_context ? acp_context->extra.backend : std::nullopt;
  const std::optional<std::string> agent_id = turn_orchestrator::availability_agent_id(p.task_options);
  kalvex::log::info(kTurnTarget, "Engine task build started",
                    {{"conversation_id", p.conversation_id}, {"turn_id", p.turn_id}});

  auto built = co_await task_manager->get_or_build_task(p.conversation_id, std::move(p.task_options));
  if (!built) {
    const AgentError& error = built.error();
    AgentSendError classified = AgentSendError::from_agent_error_ref_for_backend(error, backend);
    const auto& data = classified.stream_error();
    std::string code(turn_orchestrator::agent_error_code(error));
    if (data.code == kalvex::api::AgentErrorCode::UserAgentOpenclawGatewayUnreachable) {
      code = "USER_AGENT_OPENCLAW_GATEWAY_UNREACHABLE";
      kalvex::log::warn(kTurnTarget, "OpenClaw Gateway unreachable during ACP startup",
                        {{"conversation_id", p.conversation_id},
                         {"turn_id", p.turn_id},
                         {"backend", "openclaw"},
                         {"error_kind", "openclaw_gateway_unreachable"},
                         {"port", 18789},
                         {"phase", "turn_build"}});
    }
    kalvex::log::error(kTurnTarget, "Engine task build failed",
                       {{"conversation_id", p.conversation_id},
                        {"turn_id", p.turn_id},
                        {"error_code", orchestrator_code_json(data.code)},
                        {"error", error.to_string()}});
    std::string message = turn_orchestrator::send_error_display_message(classified);
    co_await turn_orchestrator::record_agent_session_failure(service, "session_build_failed", message, agent_id);
    co_await service.persist_and_broadcast_send_failure_tip(p.conversation_id, p.turn_id, data, code);
    co_return TurnAttemptFailure{std::move(message)};
  }
  AgentInstance agent = std::move(*built);

  auto recorded = co_await service.maybe_persist_workspace(p.conversation_id, p.workspace, agent.workspace());
  if (!recorded) {
    const ConversationError& error = recorded.error();
    std::string message = error.to_string();
    std::string code(error.error_code());
    kalvex::log::error(kTurnTarget, "Failed to persist resolved workspace",
                       {{"conversation_id", p.conversation_id},
                        {"turn_id", p.turn_id},
                        {"error_code", code},
                        {"error", message}});
    auto failure = AgentSendError::from_agent_error(error.to_agent_error()).into_stream_error();
    co_await service.persist_and_broadcast_send_failure_tip(p.conversation_id, p.turn_id, std::move(failure),
                                                            std::move(code));
    co_return TurnAttemptFailure{std::move(message)};
  }
  const kalvex::AgentType agent_type = agent.agent_type();
  kalvex::log::info(kTurnTarget, "Engine task ready",
                    {{"conversation_id", p.conversation_id},
                     {"turn_id", p.turn_id},
                     {"agent_type", kalvex::enum_text(agent_type)},
                     {"elapsed_ms", kalvex::timestamp::elapsed_ms_since(started_at)}});

  const auto executor = co_await boost::asio::this_coro::executor;
  const auto runtime_state = service.runtime_state();
  const TurnContinuationPolicy continuation{4};
  std::uint32_t continuations_used = p.continuations_used;
  std::optional<std::pair<SendMessageData, std::string>> next{std::in_place, std::move(p.send_data), p.msg_id};
  TurnAttemptSummary summary;
  RelayOutcome latest;
  std::optional<std::string> mode;
  if (p.required_runtime_mode) {
    const std::string_view trimmed = kalvex::text::trim(*p.required_runtime_mode);
    if (!trimmed.empty()) mode.emplace(trimmed);
  }

  while (next) {
    auto [message, exchange_msg_id] = std::move(*next);
    next.reset();
    const RuntimeLifecycleState lifecycle = runtime_state->lifecycle_for(p.conversation_id);
    const bool auto_replay_eligible = p.replay_allowed && agent_type == kalvex::AgentType::Acp &&
                                      lifecycle == RuntimeLifecycleState::Active && !summary.saw_visible_output &&
                                      !summary.saw_tool_or_side_effect && !summary.persisted_assistant_output;
    StreamRelay relay = StreamRelay(p.conversation_id, exchange_msg_id, p.turn_id, service.conversation_repo(),
                                    service.broadcaster())
                            .with_skill_resolver(service.skill_resolver())
                            .with_allowed_skill_names(p.allowed_skill_names)
                            .with_runtime_state(runtime_state)
                            .with_persistence(runtime_state);
    if (p.held) relay = std::move(relay).with_held_closing_writes(p.held);
    relay.set_auto_replay_eligible(auto_replay_eligible);
    auto events = agent.subscribe();

    if (mode) {
      auto applied = co_await agent.set_config_option("mode", *mode);
      if (!applied) {
        const AgentError& error = applied.error();
        std::string text = error.to_string();
        kalvex::log::error(kTurnTarget, "Failed to apply required runtime mode before agent turn",
                           {{"conversation_id", p.conversation_id},
                            {"turn_id", p.turn_id},
                            {"mode", *mode},
                            {"error", text}});
        co_await service.persist_and_broadcast_send_failure_tip(p.conversation_id, p.turn_id,
                                                        AgentSendError::from_agent_error_ref(error).stream_error(),
                                                        std::string(turn_orchestrator::agent_error_code(error)));
        co_return TurnAttemptFailure{std::move(text)};
      }
      kalvex::log::info(kTurnTarget, "Confirmed required runtime mode before agent turn",
                        {{"conversation_id", p.conversation_id}, {"turn_id", p.turn_id}, {"mode", *mode}});
    }

    auto [offer, offered] = kalvex::OneShot<AgentSendError>::make();
    boost::asio::co_spawn(executor,
                          agent_send_task(agent, service, p.conversation_id, p.turn_id, agent_id, std::move(message),
                                          std::move(offer)),
                          boost::asio::detached);
    RelayOutcome outcome =
        co_await StreamRelay::consume_with_send_error(std::move(relay), std::move(events), std::move(offered));
    summary.merge(outcome.summary);
    auto decision = continuation.decide(p.conversation_id, continuations_used, outcome, lifecycle);
    if (auto* more = std::get_if<TurnContinue>(&decision)) {
      continuations_used = more->continuations_used;
      std::string id = ConversationService::mint_msg_id();
      SendMessageData follow_up{std::move(more->prompt), id, {}, {}, p.turn_id};
      next.emplace(std::move(follow_up), std::move(id));
      // The next exchange may take seconds: this one's text is stored first.
      if (p.held) (void)co_await store_turn_end(service.conversation_repo(), p.conversation_id, p.held->take(), std::nullopt);
    } else {
      latest = std::move(outcome);
    }
  }
  co_return TurnAttemptResult{std::move(latest), std::move(summary), backend, agent_type};
}

}  // namespace kalvexcore_conversation

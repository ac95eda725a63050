#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kalvexcore-ai-agent/protocol/send_error.hpp"
#include "kalvexcore-common/id.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/serialized.hpp"
#include "kalvexcore-common/shutdown.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-common/timestamp.hpp"
#include "kalvexcore-conversation/runtime_completion.hpp"
#include "kalvexcore-conversation/service.hpp"
#include "kalvexcore-conversation/session_context.hpp"
#include "kalvexcore-conversation/turn_orchestrator.hpp"

namespace kalvexcore_conversation {

namespace ai = kalvexcore_ai_agent;
namespace asio = boost::asio;
namespace log = kalvex::log;
using boost::asio::awaitable;
using kalvex::json;

namespace {

// The logging has no spans: the operation's fields go on each of its lines.
class OpLog {
 public:
  OpLog(std::string_view op, std::string_view user_id, std::string_view conversation_id)
      : op_(op), user_id_(user_id), conversation_id_(conversation_id) {}

  void write(log::Level level, std::string_view message, log::Fields fields = {}) const {
    if (!log::enabled(level, kConversationServiceTarget)) return;
    json object = json::object();
    object["span"] = op_;
    object["user_id"] = user_id_;
    object["conversation_id"] = conversation_id_;
    for (const auto& [key, value] : fields) object[std::string(key)] = value;
    log::write_object(level, kConversationServiceTarget, message, std::move(object));
  }
  void debug(std::string_view m, log::Fields f = {}) const { write(log::Level::debug, m, f); }
  void info(std::string_view m, log::Fields f = {}) const { write(log::Level::info, m, f); }
  void warn(std::string_view m, log::Fields f = {}) const { write(log::Level::warn, m, f); }
  void error(std::string_view m, log::Fields f = {}) const { write(log::Level::error, m, f); }

 private:
  std::string op_;
  std::string user_id_;
  std::string conversation_id_;
};

// The conversation when it exists and belongs to the user; a foreign one is
// reported exactly like a missing one.
awaitable<std::expected<kalvex::db::ConversationRow, ConversationError>> load_owned(
    std::shared_ptr<kalvex::db::IConversationRepository> repository, std::string conversation_id,
    std::string user_id) {
  auto row = co_await repository->get(conversation_id);
  if (!row) co_return std::unexpected(ConversationError::from(row.error()));
  if (!*row || (*row)->user_id != user_id) co_return std::unexpected(ConversationError::not_found(conversation_id));
  co_return std::move(**row);
}

// Inserts a message; an id that another message already holds (8-hex ids
// share one key space across conversations) is minted again. The stored row.
awaitable<std::expected<kalvex::db::MessageRow, kalvex::db::DbError>> insert_with_fresh_id(
    std::shared_ptr<kalvex::db::IConversationRepository> repository, kalvex::db::MessageRow row, int retries) {
  for (int attempt = 0;; ++attempt) {
    auto inserted = co_await repository->insert_message(row);
    if (inserted) co_return row;
    if (!inserted.error().is_unique_violation() || attempt >= retries) co_return std::unexpected(inserted.error());
    log::debug(kConversationServiceTarget, "Message id already taken; minting another",
               {{"conversation_id", row.conversation_id}, {"msg_id", row.id}});
    row.id = ConversationService::mint_msg_id();
    if (row.msg_id) row.msg_id = row.id;
  }
}

// The runtime summaries the turn completion publishes, read through a copy
// of the service.
class ServiceSummarySource final : public RuntimeSummarySource {
 public:
  explicit ServiceSummarySource(ConversationService service) : service_(std::move(service)) {}
  awaitable<kalvex::api::ConversationRuntimeSummary> runtime_summary_for(std::string conversation_id) override {
    co_return co_await service_.runtime_summary_for(std::move(conversation_id));
  }

 private:
  ConversationService service_;
};

// The session settings an agent offers right now.
awaitable<std::vector<kalvex::api::AcpConfigOptionDto>> config_options_of(const ai::AgentInstance& agent) {
  if (auto* engine = agent.as_kalvexng()) {
    co_return std::vector<kalvex::api::AcpConfigOptionDto>{ai::kalvexng_mode_config_option(engine->current_mode())};
  }
  if (auto* acp = agent.as_acp()) co_return co_await acp->config_options();
  co_return std::vector<kalvex::api::AcpConfigOptionDto>{};
}

// Kills the agent of a cancelled ACP turn that is still the claimed,
// cancelling turn once the grace period has passed. Ends early on shutdown.
awaitable<void> cancel_watchdog(std::shared_ptr<ConversationRuntimeStateService> state,
                                std::shared_ptr<ai::IWorkerTaskManager> tasks, std::string conversation_id,
                                std::string turn_id, std::chrono::milliseconds grace) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, grace);
  auto woke = co_await kalvex::serialized(timer.async_wait(asio::use_awaitable) ||
                                          kalvex::process_shutdown().async_wait());
  if (woke.index() == 1) co_return;
  auto active = state->active_turn_id_for(conversation_id);
  if (!active || *active != turn_id) co_return;
  if (!state->is_cancelling(conversation_id)) co_return;
  log::warn(kConversationServiceTarget, "ACP cancel did not drain before timeout; killing task",
            {{"conversation_id", conversation_id},
             {"turn_id", turn_id},
             {"timeout_ms", static_cast<std::uint64_t>(grace.count())}});
  co_await tasks->kill_and_wait(conversation_id, kalvex::AgentKillReason::UserCancelTimeout);
}

}  // namespace

ConversationService ConversationService::with_active_lease_registry(
    std::shared_ptr<ai::ActiveLeaseRegistry> leases) && {
  if (leases) active_leases_ = std::move(leases);
  return std::move(*this);
}

ConversationService ConversationService::with_extra_locks(std::shared_ptr<ConversationLocks> locks) && {
  if (locks) extra_locks_ = std::move(locks);
  return std::move(*this);
}

ConversationService ConversationService::with_send_settings(SendSettings settings) && {
  send_settings_ = settings;
  return std::move(*this);
}

std::string ConversationService::mint_msg_id() { return kalvex::id::generate_short_id(); }

asio::awaitable<std::expected<void, ConversationError>> ConversationService::insert_raw_message(
    kalvex::db::MessageRow row) const {
  auto stored = co_await conversation_repo_->insert_message(row);
  if (!stored) co_return std::unexpected(ConversationError::from(stored.error()));
  json data = message_stream_payload(row, {});
  data.erase("turn_id");
  if (broadcaster_) broadcaster_->broadcast(kalvex::realtime::WebSocketMessage::create(kMessageStreamEvent, std::move(data)));
  co_return std::expected<void, ConversationError>{};
}
std::string ConversationService::mint_turn_id() { return "turn_" + kalvex::id::generate_short_id(); }

// ---- Runtime summary and completion ---------------------------------------

awaitable<kalvex::api::ConversationRuntimeSummary> ConversationService::runtime_summary_for(
    std::string conversation_id) const {
  std::optional<kalvex::ConversationStatus> status;
  bool has_task = false;
  std::uint64_t pending = 0;
  if (task_manager_) {
    if (auto agent = task_manager_->get_task(conversation_id)) {
      has_task = true;
      status = agent->status();
      pending = agent->get_confirmations().size();
    }
  }
  co_return runtime_state_->summary_from_parts(conversation_id, status, has_task, pending);
}

awaitable<void> ConversationService::complete_released_turn(std::string conversation_id, std::string turn_id,
                                                            bool was_deleting,
                                                            std::vector<kalvex::db::MessageWrite> held) const {
  TurnCompletionContext context{conversation_repo_, broadcaster_, runtime_state_,
                                std::make_shared<ServiceSummarySource>(*this)};
  co_await kalvexcore_conversation::complete_released_turn(std::move(context), std::move(conversation_id),
                                                           std::move(turn_id), was_deleting, std::move(held));
}

awaitable<kalvex::api::SendMessageResponse> ConversationService::send_message_response(
    std::string msg_id, std::string turn_id, std::string conversation_id) const {
  auto runtime = co_await runtime_summary_for(std::move(conversation_id));
  co_return kalvex::api::SendMessageResponse{std::move(msg_id), std::move(turn_id), std::move(runtime)};
}

// ---- Tips ----------------------------------------------------------------------

awaitable<std::optional<kalvex::db::MessageRow>> ConversationService::persist_send_failure_tip(
    std::string conversation_id, const kalvex::api::AgentStreamErrorData& failure,
    std::optional<std::string> code) const {
  if (!write_policy().allows(conversation_id, RuntimeWriteKind::SendFailureTip)) co_return std::nullopt;
  json content = send_failure_tip_content(failure, code);
  kalvex::db::MessageRow row{.id = mint_msg_id(),
                             .conversation_id = conversation_id,
                             .msg_id = std::nullopt,
                             .type = "tips",
                             .content = kalvex::dump_json(content),
                             .position = "center",
                             .status = "error",
                             .hidden = false,
                             .created_at = kalvex::timestamp::now_ms()};
  auto stored = co_await insert_with_fresh_id(conversation_repo_, std::move(row), send_settings_.id_collision_retries);
  if (!stored) {
    log::warn(kConversationServiceTarget, "Failed to persist send failure error tip",
              {{"conversation_id", conversation_id}, {"error", stored.error().message()}});
    co_return std::nullopt;
  }
  co_return std::move(*stored);
}

awaitable<void> ConversationService::persist_and_broadcast_send_failure_tip(std::string conversation_id,
                                                                            std::string turn_id,
                                                                            kalvex::api::AgentStreamErrorData failure,
                                                                            std::optional<std::string> code) const {
  auto stored = co_await persist_send_failure_tip(std::move(conversation_id), failure, std::move(code));
  if (!stored) co_return;
  broadcaster_->broadcast(
      kalvex::realtime::WebSocketMessage::create(kMessageStreamEvent, message_stream_payload(*stored, turn_id)));
}

// ---- Task options ---------------------------------------------------------------

awaitable<std::expected<ai::BuildTaskOptions, ConversationError>> ConversationService::build_task_options(
    kalvex::db::ConversationRow row) const {
  if (auto refused = reject_deprecated_runtime_row(row); !refused) co_return std::unexpected(refused.error());
  SessionContextBuilder builder(work_dir_, agent_metadata_repo_, acp_session_repo_);
  co_return co_await builder.build_with_workspace_override(std::move(row), std::nullopt);
}

void ConversationService::apply_conversation_runtime_context(ai::BuildTaskOptions& options, const std::string& user_id,
                                                             const std::string& conversation_id) const {
  std::optional<std::string> token;
  if (options.session.team_binding && runtime_token_service_) {
    auto issued = runtime_token_service_->issue(user_id, conversation_id, std::string(ai::kDefaultRuntimeScope),
                                                ai::kAllRuntimeCapabilities);
    if (issued) {
      token = std::move(issued->token);
    } else {
      log::warn(kConversationServiceTarget, "Failed to issue runtime token",
                {{"conversation_id", conversation_id}, {"error", issued.error()}});
    }
  }
  options.apply_conversation_runtime_context(user_id, conversation_id, helper_bin_, base_url_, token);
}

std::expected<ai::AgentInstance, ConversationError> ConversationService::task(const std::string& conversation_id) const {
  if (task_manager_) {
    if (auto agent = task_manager_->get_task(conversation_id)) return std::move(*agent);
  }
  return std::unexpected(ConversationError::active_agent_not_found(conversation_id));
}

// ---- Sending ---------------------------------------------------------------------

awaitable<std::expected<kalvex::api::SendMessageResponse, ConversationError>> ConversationService::send_message(
    std::string user_id, std::string conversation_id, kalvex::api::SendMessageRequest request,
    std::shared_ptr<ai::IWorkerTaskManager> task_manager) const {
  auto sent = co_await send_message_once(std::move(user_id), std::move(conversation_id), std::move(request),
                                         std::move(task_manager), std::string());
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return std::move(**sent);
}

awaitable<std::expected<std::optional<kalvex::api::SendMessageResponse>, ConversationError>>
ConversationService::send_message_once(std::string user_id, std::string conversation_id,
                                       kalvex::api::SendMessageRequest request,
                                       std::shared_ptr<ai::IWorkerTaskManager> task_manager,
                                       std::string message_id) const {
  // A message stored under the id means the earlier send started its turn.
  auto sent = co_await send_message_named(std::move(user_id), std::move(conversation_id), std::move(request),
                                          std::move(task_manager), std::move(message_id), true, true);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  if (auto* response = std::get_if<kalvex::api::SendMessageResponse>(&*sent)) co_return std::move(*response);
  co_return std::nullopt;
}

namespace {

// The agent's visible text after `message` up to the next user message, and
// whether anything at all (a tip included) came after it.
struct AfterMessage {
  bool any = false;
  std::string answer;
};

awaitable<std::expected<AfterMessage, ConversationError>> read_after(
    std::shared_ptr<kalvex::db::IConversationRepository> repository, const kalvex::db::MessageRow& message) {
  AfterMessage out;
  kalvex::db::MessagePageRequest request{kalvex::db::MessagePageDirection::after(
                                             kalvex::db::MessagePageCursor::from(message)),
                                         200};
  auto page = co_await repository->list_messages_page(message.conversation_id, std::move(request));
  if (!page) co_return std::unexpected(ConversationError::from(page.error()));
  for (const auto& row : page->messages) {
    if (row.position == std::optional<std::string>("right")) break;
    out.any = true;
    if (row.type != "text" || row.hidden) continue;
    const auto body = kalvex::parse_json(row.content);
    if (!body || !body->is_object()) continue;
    const auto text = body->find("content");
    if (text == body->end() || !text->is_string()) continue;
    if (!out.answer.empty()) out.answer += "\n\n";
    out.answer += text->get_ref<const std::string&>();
  }
  co_return out;
}

}  // namespace

awaitable<std::expected<ConversationService::NamedSend, ConversationError>> ConversationService::send_message_named(
    std::string user_id, std::string conversation_id, kalvex::api::SendMessageRequest request,
    std::shared_ptr<ai::IWorkerTaskManager> task_manager, std::string message_id, bool resume,
    bool began_before, BeforeTurn before_turn) const {
  const OpLog op("send_message", user_id, conversation_id);
  if (kalvex::text::is_blank(request.content)) {
    co_return std::unexpected(ConversationError::bad_request("Message content must not be empty"));
  }
  const std::int64_t started = kalvex::timestamp::now_ms();

  auto row = co_await load_owned(conversation_repo_, conversation_id, user_id);
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (auto team_id = team_id_from_extra(row->extra)) {
    op.info("Ordinary send rejected for team-owned conversation",
            {{"team_id", *team_id}, {"outcome", "rejected"}, {"error_code", "FORBIDDEN"}});
    co_return std::unexpected(ConversationError::forbidden("Team-owned conversations must be sent through Team API"));
  }
  if (auto refused = reject_deprecated_runtime_row(*row); !refused) co_return std::unexpected(refused.error());

  const bool named = !message_id.empty();
  auto message = user_message_row(conversation_id, named ? std::move(message_id) : mint_msg_id(), request.content,
                                  request.hidden, kalvex::timestamp::now_ms());
  bool from_stored = false;
  if (named && resume) {
    // Checked before the claim: the earlier send's turn may still run.
    auto stored_before = co_await conversation_repo_->get_message(conversation_id, message.id);
    if (!stored_before) co_return std::unexpected(ConversationError::from(stored_before.error()));
    if (*stored_before && (*stored_before)->content == message.content && (*stored_before)->type == message.type) {
      if (runtime_state_->active_turn_id_for(conversation_id)) {
        op.info("User message stored before under its id; its turn runs", {{"msg_id", message.id}});
        co_return StoredSend{StoredSend::Kind::Running, {}};
      }
      auto after = co_await read_after(conversation_repo_, **stored_before);
      if (!after) co_return std::unexpected(std::move(after.error()));
      // Whether its turn ended is for the caller to say from what that turn
      // recorded for this message: the conversation's row is touched by
      // renames, pins and other turns, and proves nothing about this one.
      // The caller records the turn's beginning right before its prompt
      // leaves, so only that record or the agent's own text says the agent
      // saw it; a tip alone (a turn that failed before its prompt) does not.
      if (began_before || !after->answer.empty()) {
        op.info("User message stored before under its id, its turn cut short; no second turn",
                {{"msg_id", message.id}});
        co_return StoredSend{StoredSend::Kind::Interrupted, std::move(after->answer)};
      }
      // Stored, and the process ended before its turn began.
      from_stored = true;
      message = std::move(**stored_before);
    }
  }

  const std::string turn_id = mint_turn_id();
  auto claim = ConversationRuntimeStateService::try_claim_turn(runtime_state_, conversation_id, turn_id);
  if (!claim) co_return std::unexpected(std::move(claim.error()));

  auto decision = write_policy().decide(conversation_id, RuntimeWriteKind::UserMessage);
  if (decision.skipped_by == RuntimeLifecycleState::Cancelling) {
    // The claim was granted, so no turn of this conversation runs: a
    // cancelling mark left now belongs to a turn that has ended. Dropping the
    // message under it would answer "accepted" for a message never stored.
    runtime_state_->clear_cancelling(conversation_id);
    op.info("Stale cancelling mark cleared before storing user message", {{"turn_id", turn_id}});
    decision = write_policy().decide(conversation_id, RuntimeWriteKind::UserMessage);
  }
  if (!decision.allowed()) {
    const bool was_deleting = claim->release();
    co_await complete_released_turn(conversation_id, turn_id, was_deleting);
    co_return co_await send_message_response(message.id, turn_id, conversation_id);
  }

  std::string msg_id = message.id;
  if (from_stored) {
    op.info("User message stored before under its id; its turn starts now", {{"msg_id", msg_id}});
  } else {
    auto stored = co_await insert_with_fresh_id(conversation_repo_, std::move(message),
                                                send_settings_.id_collision_retries);
    if (!stored) {
      op.warn("Failed to insert user message", {{"msg_id", msg_id}, {"error", stored.error().message()}});
      co_return std::unexpected(ConversationError::from(stored.error()));
    }
    msg_id = stored->id;
    op.info("User message persisted", {{"msg_id", msg_id}});
    broadcaster_->broadcast(
        kalvex::realtime::WebSocketMessage::create(kUserCreatedEvent, user_created_payload(*stored, request.content)));
  }

  auto options = co_await build_task_options(*row);
  if (!options) {
    const ConversationError& e = options.error();
    op.error("Failed to build task options for message send", {{"error_code", e.error_code()}, {"error", e.to_string()}});
    auto failure = ai::protocol::AgentSendError::from_agent_error(e.to_agent_error());
    co_await persist_and_broadcast_send_failure_tip(conversation_id, turn_id, std::move(failure).into_stream_error(),
                                                    std::string(e.error_code()));
    const bool was_deleting = claim->release();
    co_await complete_released_turn(conversation_id, turn_id, was_deleting);
    co_return co_await send_message_response(msg_id, turn_id, conversation_id);
  }
  apply_conversation_runtime_context(*options, user_id, conversation_id);
  co_await ensure_workspace_skill_links(*row, *options);

  std::string recorded_workspace = options->session.workspace.extra_workspace;
  TurnStartInput input{.user_id = user_id,
                       .conversation = std::move(*row),
                       .request = std::move(request),
                       .required_runtime_mode = std::nullopt,
                       .task_options = std::move(*options),
                       .workspace = std::move(recorded_workspace),
                       .turn_id = turn_id,
                       .claim = std::move(*claim)};
  if (before_turn) {
    input.before_prompt = std::make_shared<const ai::PromptGate>(
        [before_turn = std::move(before_turn), msg_id]() -> awaitable<bool> { co_return co_await before_turn(msg_id); });
  }
  // Named first: a braced temporary inside an expression that awaits is
  // destroyed twice by g++ 12.
  auto executor = co_await asio::this_coro::executor;
  ConversationTurnOrchestrator orchestrator{*this, std::move(task_manager)};
  ConversationTurnOrchestrator::spawn_user_turn(executor, std::move(orchestrator), std::move(input));

  op.info("Message accepted, agent work scheduled",
          {{"msg_id", msg_id}, {"turn_id", turn_id}, {"elapsed_ms", kalvex::timestamp::elapsed_ms_since(started)}});
  co_return co_await send_message_response(msg_id, turn_id, conversation_id);
}

// ---- Internal turns -----------------------------------------------------------------

awaitable<std::expected<ConversationAgentTurnOutcome, ConversationError>> ConversationService::run_agent_turn(
    ConversationAgentTurnRequest request) const {
  const OpLog op("run_agent_turn", request.user_id, request.conversation_id);
  if (kalvex::text::is_blank(request.content)) {
    co_return std::unexpected(ConversationError::bad_request("Engine turn content must not be empty"));
  }
  const std::string conversation_id = request.conversation_id;
  auto row = co_await load_owned(conversation_repo_, conversation_id, request.user_id);
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (auto refused = reject_deprecated_runtime_row(*row); !refused) co_return std::unexpected(refused.error());

  const std::string turn_id = mint_turn_id();
  auto claim = ConversationRuntimeStateService::try_claim_turn(runtime_state_, conversation_id, turn_id);
  if (!claim) co_return std::unexpected(std::move(claim.error()));

  if (request.persist_user_message) {
    auto message = user_message_row(conversation_id, mint_msg_id(), request.content, request.hidden,
                                    kalvex::timestamp::now_ms());
    if (write_policy().allows(conversation_id, RuntimeWriteKind::UserMessage)) {
      const std::string minted_id = message.id;
      auto stored = co_await insert_with_fresh_id(conversation_repo_, std::move(message),
                                                  send_settings_.id_collision_retries);
      if (!stored) {
        op.warn("Failed to insert agent turn user message",
                {{"msg_id", minted_id}, {"error", stored.error().message()}});
        const bool was_deleting = claim->release();
        co_await complete_released_turn(conversation_id, turn_id, was_deleting);
        co_return std::unexpected(ConversationError::from(stored.error()));
      }
    }
  }
  if (request.on_turn_started && *request.on_turn_started) co_await (*request.on_turn_started)(conversation_id, turn_id);

  auto options = co_await build_task_options(*row);
  if (!options) {
    const ConversationError& e = options.error();
    auto failure = ai::protocol::AgentSendError::from_agent_error(e.to_agent_error()).into_stream_error();
    const std::string display = send_error_display_message(failure);
    co_await persist_and_broadcast_send_failure_tip(conversation_id, turn_id, std::move(failure),
                                                    std::string(e.error_code()));
    const bool was_deleting = claim->release();
    co_await complete_released_turn(conversation_id, turn_id, was_deleting);
    auto runtime = co_await runtime_summary_for(conversation_id);
    co_return ConversationAgentTurnOutcome{.conversation_id = conversation_id,
                                           .turn_id = turn_id,
                                           .error_message = display,
                                           .runtime = std::move(runtime),
                                           .failed = true};
  }
  apply_conversation_runtime_context(*options, request.user_id, conversation_id);
  co_await ensure_workspace_skill_links(*row, *options);

  std::string recorded_workspace = options->session.workspace.extra_workspace;
  TurnStartInput input{.user_id = request.user_id,
                       .conversation = std::move(*row),
                       .request = kalvex::api::SendMessageRequest{.content = std::move(request.content),
                                                                  .files = std::move(request.files),
                                                                  .inject_skills = std::move(request.inject_skills),
                                                                  .hidden = request.hidden},
                       .required_runtime_mode = std::move(request.required_runtime_mode),
                       .task_options = std::move(*options),
                       .workspace = std::move(recorded_workspace),
                       .turn_id = turn_id,
                       .claim = std::move(*claim)};
  ConversationTurnOrchestrator orchestrator{*this, task_manager_};
  auto result = co_await ConversationTurnOrchestrator::run_user_turn(std::move(orchestrator), std::move(input));
  auto runtime = co_await runtime_summary_for(conversation_id);
  co_return ConversationAgentTurnOutcome{.conversation_id = conversation_id,
                                         .turn_id = turn_id,
                                         .error_message = std::move(result.error_message),
                                         .runtime = std::move(runtime),
                                         .failed = result.failed};
}

// ---- Ensure, warm-up, lease -------------------------------------------------------

awaitable<std::expected<ConversationService::EnsuredAgent, ConversationError>> ConversationService::ensure_runtime_agent(
    std::shared_ptr<ai::IWorkerTaskManager> task_manager, std::string user_id, std::string conversation_id,
    std::string phase) const {
  const OpLog op("ensure_runtime_agent", user_id, conversation_id);
  auto row = co_await load_owned(conversation_repo_, conversation_id, user_id);
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (auto refused = reject_deprecated_runtime_row(*row); !refused) co_return std::unexpected(refused.error());

  if (auto agent = task_manager->get_task(conversation_id)) {
    op.debug("Conversation runtime already active", {{"phase", phase}});
    co_return EnsuredAgent{std::move(*agent), false};
  }

  auto options = co_await build_task_options(*row);
  if (!options) co_return std::unexpected(std::move(options.error()));
  apply_conversation_runtime_context(*options, user_id, conversation_id);
  co_await ensure_workspace_skill_links(*row, *options);

  std::string recorded_workspace = options->session.workspace.extra_workspace;
  std::optional<std::string> backend;
  if (const auto* acp = options->session.acp()) backend = acp->extra.backend;

  auto built = co_await task_manager->get_or_build_task(conversation_id, std::move(*options));
  if (!built) {
    const auto classified = ai::protocol::AgentSendError::from_agent_error_ref_for_backend(
        built.error(), backend ? std::optional<std::string_view>(*backend) : std::nullopt);
    const auto& data = classified.stream_error();
    if (data.code == kalvex::api::AgentErrorCode::UserAgentOpenclawGatewayUnreachable) {
      op.warn("OpenClaw Gateway unreachable during ACP startup",
              {{"backend", "openclaw"},
               {"error_kind", "openclaw_gateway_unreachable"},
               {"port", 18789},
               {"phase", phase}});
      co_return std::unexpected(ConversationError::openclaw_gateway_unreachable(data.detail.value_or(data.message)));
    }
    co_return std::unexpected(ConversationError::from(built.error()));
  }

  auto recorded = co_await maybe_persist_workspace(conversation_id, std::move(recorded_workspace), built->workspace());
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));
  op.info("Conversation runtime recovered", {{"phase", phase}});
  co_return EnsuredAgent{std::move(*built), true};
}

awaitable<std::expected<void, ConversationError>> ConversationService::warmup(
    std::shared_ptr<ai::IWorkerTaskManager> task_manager, std::string user_id, std::string conversation_id) const {
  auto ensured = co_await ensure_runtime_agent(std::move(task_manager), user_id, conversation_id, "warmup");
  if (!ensured) co_return std::unexpected(std::move(ensured.error()));
  OpLog("warmup", user_id, conversation_id).debug("Engine warmed up");
  co_return std::expected<void, ConversationError>{};
}

awaitable<std::expected<kalvex::api::EnsureConversationRuntimeResponse, ConversationError>>
ConversationService::ensure_runtime(std::string user_id, std::string conversation_id) const {
  const OpLog op("ensure_runtime", user_id, conversation_id);
  auto row = co_await load_owned(conversation_repo_, conversation_id, user_id);
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (auto team_id = team_id_from_extra(row->extra)) {
    op.info("Team-owned conversation runtime ensure (lazy member warmup)", {{"team_id", *team_id}});
  }
  auto ensured = co_await ensure_runtime_agent(task_manager_, user_id, conversation_id, "runtime_ensure");
  if (!ensured) co_return std::unexpected(std::move(ensured.error()));
  kalvex::api::EnsureConversationRuntimeResponse response;
  response.recovered = ensured->newly_built;
  response.config_options = co_await config_options_of(ensured->agent);
  response.runtime = co_await runtime_summary_for(conversation_id);
  co_return response;
}

awaitable<std::expected<void, ConversationError>> ConversationService::renew_active_lease(std::string conversation_id,
                                                                                          std::string user_id) const {
  auto row = co_await conversation_repo_->get(conversation_id);
  if (!row) {
    log::warn(kConversationServiceTarget, "Conversation active lease renew failed",
              {{"kind", "conversation"},
               {"conversation_id", conversation_id},
               {"user_id", user_id},
               {"error", row.error().message()}});
    co_return std::unexpected(ConversationError::from(row.error()));
  }
  if (!*row || (*row)->user_id != user_id) {
    log::debug(kConversationServiceTarget, "Conversation active lease renew rejected",
               {{"kind", "conversation"}, {"conversation_id", conversation_id}, {"user_id", user_id}});
    co_return std::unexpected(ConversationError::not_found(conversation_id));
  }
  const std::int64_t expires_at = active_leases_->renew(conversation_id);
  log::debug(kConversationServiceTarget, "Conversation active lease renewed",
             {{"kind", "conversation"}, {"conversation_id", conversation_id}, {"expires_at", expires_at}});
  co_return std::expected<void, ConversationError>{};
}

// ---- Cancel ------------------------------------------------------------------------

awaitable<std::expected<kalvex::api::ConversationRuntimeSummary, ConversationError>> ConversationService::cancel(
    std::shared_ptr<ai::IWorkerTaskManager> task_manager, std::string user_id, std::string conversation_id,
    std::string turn_id) const {
  const OpLog op("cancel", user_id, conversation_id);
  auto row = co_await load_owned(conversation_repo_, conversation_id, user_id);
  if (!row) co_return std::unexpected(std::move(row.error()));

  auto mismatch = [&](const std::optional<std::string>& active) {
    if (active) {
      op.info("cancel ignored because turn id mismatched",
              {{"requested_turn_id", turn_id}, {"active_turn_id", *active}});
    } else {
      op.info("cancel ignored because turn id mismatched", {{"requested_turn_id", turn_id}});
    }
  };
  auto active = runtime_state_->active_turn_id_for(conversation_id);
  if (!active || *active != turn_id) {
    mismatch(active);
    co_return co_await runtime_summary_for(conversation_id);
  }
  auto agent = task_manager->get_task(conversation_id);
  if (!agent) {
    op.info("No active agent to cancel; returning runtime summary", {{"turn_id", turn_id}});
    co_return co_await runtime_summary_for(conversation_id);
  }
  // Marked only while this turn is still the claimed one: a mark set after
  // its release would outlive it and refuse the next turn's writes.
  if (!runtime_state_->mark_cancelling(conversation_id, turn_id)) {
    mismatch(runtime_state_->active_turn_id_for(conversation_id));
    co_return co_await runtime_summary_for(conversation_id);
  }
  auto cancelled = co_await agent->cancel();
  if (!cancelled) {
    runtime_state_->clear_cancelling(conversation_id);
    op.warn("Failed to cancel agent", {{"turn_id", turn_id}, {"error", cancelled.error().to_string()}});
    co_return std::unexpected(ConversationError::from(cancelled.error()));
  }
  if (agent->agent_type() == kalvex::AgentType::Acp) {
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor,
                   cancel_watchdog(runtime_state_, task_manager, conversation_id, turn_id,
                                   send_settings_.cancel_watchdog_grace),
                   asio::detached);
  }
  op.info("Stream cancel acknowledged", {{"turn_id", turn_id}});
  co_return co_await runtime_summary_for(conversation_id);
}

}  // namespace kalvexcore_conversation

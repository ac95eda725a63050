// One user turn of the built-in engine.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kalvexcore-ai-agent/dev_prompt_dump.hpp"
#include "kalvexcore-ai-agent/manager/kalvexng/agent.hpp"
#include "kalvexcore-ai-agent/manager/kalvexng/content.hpp"
#include "kalvexcore-ai-agent/manager/kalvexng/error.hpp"
#include "kalvex-providers/provider.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/secret_mask.hpp"
#include "kalvexcore-common/serialized.hpp"
#include "kalvexcore-common/timestamp.hpp"
#include "manager/kalvexng/state.hpp"

namespace kalvexcore_ai_agent::kalvexng {

namespace asio = boost::asio;
using kalvex::json;

namespace {

constexpr std::string_view kFeedbackTarget = "kalvexcore_feedback_diagnostics";
constexpr const char* kAbortText = "Tool execution canceled by user";

// Ends the turn on every path: unregistered, its `done` latched.
class TurnScope {
 public:
  TurnScope(std::shared_ptr<KalvexngAgentManager::State> state, std::shared_ptr<TurnControl> turn)
      : state_(std::move(state)), turn_(std::move(turn)) {}
  TurnScope(const TurnScope&) = delete;
  TurnScope& operator=(const TurnScope&) = delete;
  ~TurnScope() { state_->end_turn(turn_); }

 private:
  std::shared_ptr<KalvexngAgentManager::State> state_;
  std::shared_ptr<TurnControl> turn_;
};

void dump_final_input(const KalvexngAgentManager::State& state, const SendMessageData& data) {
  const auto& ctx = *state.final_input_dump;
  dev_prompt_dump::AgentFinalInputDump dump;
  dump.input = json{{"system_prompt", ctx.system_prompt ? json(*ctx.system_prompt) : json(nullptr)},
                    {"user_content", data.content}};
  dump.resolved_context = final_input_resolved_context(ctx, state.runtime.workspace());
  dump.kind = "kalvexng-final-input";
  dump.backend = "kalvexng";
  dump.conversation_id = state.runtime.conversation_id();
  dump.msg_id = data.msg_id;
  if (data.turn_id) dump.turn_id = *data.turn_id;
  const auto written = dev_prompt_dump::dump_agent_final_input(ctx.dump_dir, std::move(dump));
  if (written) {
    kalvex::log::debug(kAgentTarget, "DEV agent final input dump written",
                       {{"conversation_id", state.runtime.conversation_id()},
                        {"msg_id", data.msg_id},
                        {"path", written->string()}});
  } else {
    kalvex::log::warn(kAgentTarget, "DEV agent final input dump failed",
                      {{"conversation_id", state.runtime.conversation_id()},
                       {"msg_id", data.msg_id},
                       {"error", written.error()}});
  }
}

void log_feedback(const KalvexngAgentManager::State& state, const SendMessageData& data, std::int64_t elapsed_ms,
                  const kalvex_agent::AgentError& error) {
  const auto d = error::engine_error_diagnostics(error);
  json fields = json::object();
  fields["diagnostic_event"] = "feedback.runtime.kalvexng_error";
  fields["conversation_id"] = state.runtime.conversation_id();
  fields["msg_id"] = data.msg_id;
  fields["turn_id"] = data.turn_id.value_or("none");
  fields["elapsed_ms"] = elapsed_ms;
  fields["error_kind"] = d.error_kind;
  if (d.provider_error_class) fields["provider_error_class"] = *d.provider_error_class;
  if (d.http_status) fields["http_status"] = *d.http_status;
  if (d.failure_count) fields["failure_count"] = *d.failure_count;
  if (d.failure_limit) fields["failure_limit"] = *d.failure_limit;
  kalvex::log::write_object(kalvex::log::Level::error, kFeedbackTarget, "feedback.runtime.kalvexng_error",
                            std::move(fields));
}

// The engine's error with the agent's credentials masked in its texts. The
// provider masks what it reports already; this also covers what reaches the
// turn another way (an engine fault's text).
kalvex_agent::AgentError masked(kalvex_agent::AgentError error, const std::vector<std::string>& secrets) {
  kalvex::secrets::mask_in_place(error.message, secrets);
  if (error.provider) kalvex_providers::mask_secrets(*error.provider, secrets);
  return error;
}

}  // namespace

asio::awaitable<std::expected<void, protocol::AgentSendError>> KalvexngAgentManager::send_message(
    SendMessageData data) {
  using namespace asio::experimental::awaitable_operators;
  // Everything below reads the shared state only: the manager object may be
  // dropped while the turn runs.
  auto state = state_;
  const auto& conversation_id = state->runtime.conversation_id();
  const std::string turn_text = data.turn_id.value_or("none");

  // 1-2.
  const std::int64_t started = kalvex::timestamp::now_ms();
  kalvex::log::info(kAgentTarget, "Kalvexng send_message started",
                    {{"conversation_id", conversation_id}, {"msg_id", data.msg_id}, {"turn_id", turn_text}});
  auto turn = state->begin_turn();
  TurnScope scope(state, turn);
  state->runtime.touch(started);
  state->runtime.set_status(kalvex::ConversationStatus::Running);

  // 3.
  if (state->final_input_dump) dump_final_input(*state, data);

  // 4.
  kalvex::log::debug(kAgentTarget, "Building structured Kalvexng content blocks",
                     {{"attachment_count", data.files.size()}});
  auto blocks = content::build_content_blocks(data.content, data.files);
  kalvex::log::debug(kAgentTarget, "Built structured Kalvexng content blocks", {{"block_count", blocks.size()}});

  // 5. The engine, unless the turn is stopped while it waits for it.
  kalvexcore_runtime::AsyncMutex::Guard guard;
  {
    auto waited = co_await kalvex::serialized(state->engine_mu.lock() || turn->stop->async_wait());
    if (waited.index() == 0) guard = std::move(std::get<0>(waited));
  }
  // A turn that waited behind another one re-arms the closing latch the other
  // turn's terminal event set.
  state->runtime.mark_turn_started();

  // 6-7.
  bool stopped = !guard.owns_lock() || turn->stop->triggered();
  std::optional<kalvex_agent::RunResult<kalvex_agent::AgentResult>> outcome;
  // The last step before the engine's run sends the message to its vendor.
  if (!stopped && data.before_prompt && *data.before_prompt && !co_await (*data.before_prompt)()) {
    outcome = std::unexpected(kalvex_agent::AgentError::api("Prompt withheld: its record could not be written"));
  } else if (!stopped) {
    auto& engine = *state->engine;
    try {
      auto raced = co_await kalvex::serialized(engine.run_with_blocks(std::move(blocks), data.msg_id) ||
                                               turn->stop->async_wait());
      if (raced.index() == 0) {
        outcome = std::move(std::get<0>(raced));
      } else {
        stopped = true;
      }
    } catch (const std::exception& e) {
      // An engine fault still ends the turn with one classified error.
      outcome = std::unexpected(kalvex_agent::AgentError::api(e.what()));
    }
    if (stopped) {
      kalvex::log::info(kAgentTarget, "Kalvexng engine.run() cancelled by stop signal",
                        {{"conversation_id", conversation_id}});
      co_await engine.abort_current_turn(kAbortText);
    }
  } else {
    kalvex::log::info(kAgentTarget, "Kalvexng turn stopped before the engine ran",
                      {{"conversation_id", conversation_id}, {"msg_id", data.msg_id}});
  }

  // 8.
  const std::int64_t elapsed = kalvex::timestamp::now_ms() - started;
  state->runtime.touch(kalvex::timestamp::now_ms());

  // 9-10.
  std::expected<void, protocol::AgentSendError> result;
  if (stopped) {
    state->runtime.emit_finish(std::nullopt);
  } else if (*outcome) {
    kalvex::log::info(kAgentTarget, "Kalvexng engine.run() completed, emitting Finish",
                      {{"conversation_id", conversation_id}, {"elapsed_ms", elapsed}});
    state->runtime.emit_finish(std::nullopt);
  } else {
    const auto failure = masked(std::move(outcome->error()), state->secrets);
    kalvex::log::error(kAgentTarget, "Kalvexng engine.run() failed, emitting Error",
                       {{"conversation_id", conversation_id}, {"elapsed_ms", elapsed}, {"error", failure.display()}});
    log_feedback(*state, data, elapsed, failure);
    auto send_error = protocol::AgentSendError::with_model(error::kalvexng_engine_error_to_send_error(failure),
                                                           state->model);
    state->runtime.emit_error_data(send_error.stream_error());
    result = std::unexpected(std::move(send_error));
  }
  co_return result;
}

}  // namespace kalvexcore_ai_agent::kalvexng

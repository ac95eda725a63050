#include "kalvexcore-ai-agent/manager/kalvexng/agent.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <limits>

#include "kalvex-agent/bootstrap.hpp"
#include "kalvex-config/compat.hpp"
#include "kalvex-providers/provider.hpp"
#include "kalvexcore-ai-agent/capability/backend_output_sink.hpp"
#include "kalvexcore-ai-agent/capability/image_input.hpp"
#include "kalvexcore-common/blocking.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/serialized.hpp"
#include "kalvexcore-common/text.hpp"
#include "manager/kalvexng/state.hpp"

namespace kalvexcore_ai_agent::kalvexng {

namespace asio = boost::asio;
using kalvex::json;

namespace {

// A turn that ignores its stop is given this long after a kill.
constexpr std::chrono::seconds kKillWait{5};

// The mask of secret values in dumps; the engine's MCP dump uses the same.
constexpr const char* kMasked = "[redacted]";

std::string reason_text(const std::optional<kalvex::AgentKillReason>& reason) {
  return reason ? "Some(" + std::string(kalvex::enum_text(*reason)) + ")" : "None";
}

}  // namespace

// ---- state ----

std::shared_ptr<TurnControl> KalvexngAgentManager::State::begin_turn() {
  auto turn = std::make_shared<TurnControl>();
  std::lock_guard lock(turns_mu);
  turns.push_back(turn);
  return turn;
}

void KalvexngAgentManager::State::end_turn(const std::shared_ptr<TurnControl>& turn) {
  {
    std::lock_guard lock(turns_mu);
    std::erase(turns, turn);
  }
  turn->done->trigger();
}

std::vector<std::shared_ptr<TurnControl>> KalvexngAgentManager::State::live_turns() {
  std::lock_guard lock(turns_mu);
  return turns;
}

bool KalvexngAgentManager::State::request_stop(std::optional<kalvex::AgentKillReason> reason,
                                               std::string_view operation) {
  const auto live = live_turns();
  const bool was_running = runtime.status() == kalvex::ConversationStatus::Running || !live.empty();
  confirmations->clear();
  for (const auto& turn : live) turn->stop->trigger();
  kalvex::log::info(kAgentTarget, "Kalvexng stop signal requested",
                    {{"conversation_id", runtime.conversation_id()},
                     {"reason", reason_text(reason)},
                     {"was_running", was_running},
                     {"operation", operation}});
  return was_running;
}

// ---- configuration ----

AgentResult<kalvex_config::Config> resolve_kalvex_config(const kalvex_config::CliArgs& args) {
  auto config = kalvex_config::Config::resolve(args);
  if (!config) return std::unexpected(AgentError::internal("Config resolve failed: " + config.error()));
  kalvex_config::ProviderCompat defaults;
  switch (config->provider_kind) {
    case kalvex_config::ProviderKind::OpenAi:
      defaults = kalvex_config::ProviderCompat::openai_defaults();
      break;
    case kalvex_config::ProviderKind::Bedrock:
      defaults = kalvex_config::ProviderCompat::bedrock_defaults();
      break;
    case kalvex_config::ProviderKind::Anthropic:
    case kalvex_config::ProviderKind::Vertex:
      defaults = kalvex_config::ProviderCompat::anthropic_defaults();
      break;
  }
  config->compat.transport.model_max_tokens = defaults.transport.model_max_tokens;
  config->compat.transport.default_max_tokens = defaults.transport.default_max_tokens;
  return std::move(*config);
}

kalvex::api::AcpConfigSelectOptionDto kalvexng_mode_select_option(std::string value, std::string name) {
  kalvex::api::AcpConfigSelectOptionDto option;
  option.value = std::move(value);
  option.name = std::move(name);
  return option;
}

json final_input_resolved_context(const KalvexngFinalInputDumpContext& context, const std::string& workspace) {
  json env = json::object();
  for (const auto& var : context.runtime_env) env[var.name] = kMasked;
  json out = json::object();
  out["provider"] = context.provider;
  out["model"] = context.model;
  out["base_url"] = context.base_url ? json(*context.base_url) : json(nullptr);
  out["workspace"] = json{{"path", workspace}};
  out["session_mode"] = context.session_mode ? json(*context.session_mode) : json(nullptr);
  out["skills"] = context.skills;
  out["mcp_servers"] = kalvex_config::redacted_mcp_servers_json(context.mcp_servers);
  out["runtime_env"] = std::move(env);
  return out;
}

// ---- construction ----

asio::awaitable<AgentResult<std::shared_ptr<KalvexngAgentManager>>> KalvexngAgentManager::create(
    std::string conversation_id, std::string workspace, KalvexngResolvedConfig config,
    std::optional<kalvex_agent::Session> resume) {
  // 1-2. The event hub and the output sink on its broadcast.
  auto state = std::make_shared<State>(conversation_id, workspace);
  state->model = config.model;
  state->provider_id = config.provider_id;
  state->secrets = kalvex_providers::config_secrets(config.api_key, config.bedrock);
  auto output = std::make_shared<capability::BackendOutputSink>(state->runtime);

  // 3. The image input the model takes.
  const auto image_input =
      capability::image_input::resolve_image_input_capability(config.provider, config.base_url, config.model);
  kalvex::log::info(kAgentTarget, "Resolved image input capability for Kalvexng model",
                    {{"conversation_id", conversation_id},
                     {"provider", config.provider},
                     {"model", config.model},
                     {"image_input_capability", kalvex::enum_text(image_input)}});

  // 4. What the final-input dumps of the turns read.
  if (config.prompt_dump_dir) {
    state->final_input_dump = KalvexngFinalInputDumpContext{
        *config.prompt_dump_dir, config.provider, config.model,  config.base_url,
        config.session_mode,     config.system_prompt, config.skills, config.env, config.mcp_servers};
  }

  // 5. The engine's own configuration, resolved like its command line. The
  // approval mode is not pinned here: it lives in the approval manager, so a
  // later switch away from "yolo" asks again.
  kalvex_config::CliArgs args;
  args.provider = config.provider;
  args.api_key = config.api_key;
  args.base_url = config.base_url;
  args.model = config.model;
  args.system_prompt = config.system_prompt;
  args.max_turns = config.max_turns;
  args.max_tool_call_malformed_turns = config.max_tool_call_malformed_turns;
  args.max_tool_call_failure_turns = config.max_tool_call_failure_turns;
  args.project_dir = std::filesystem::path(workspace);
  auto resolve = [&args] { return resolve_kalvex_config(args); };
  auto resolved = co_await kalvex::blocking(resolve);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  kalvex_config::Config engine_config = std::move(*resolved);

  // 6. What the server decides over the files.
  engine_config.bedrock = config.bedrock;
  engine_config.session.directory = kalvex::text::lossy_utf8(config.session_dir.native());
  // The server keeps every conversation's session: the store's clean-up would
  // delete the oldest conversation's history once a 21st one starts.
  engine_config.session.max_sessions = std::numeric_limits<std::uint64_t>::max();
  engine_config.compat.image_input = image_input;
  if (config.openai_api_mode) engine_config.compat.transport.openai_api_mode = config.openai_api_mode;
  if (config.max_tokens_field) engine_config.compat.transport.max_tokens_field = config.max_tokens_field;
  if (config.api_path) engine_config.compat.transport.api_path = config.api_path;
  for (auto& [name, server] : config.mcp_servers) engine_config.mcp_servers[name] = server;

  // 11-12 (made first: the bootstrap installs them into the tool rounds).
  state->approval = std::make_shared<kalvex_protocol::ToolApprovalManager>();
  if (config.session_mode) {
    state->approval->set_mode(kalvex_protocol::session_mode_from_name(*config.session_mode));
    kalvex::log::info(kAgentTarget, "Kalvexng initial session mode applied",
                      {{"conversation_id", conversation_id}, {"session_mode", *config.session_mode}});
  }
  state->confirmations = std::make_shared<capability::ConfirmationList>();
  auto protocol_sink = std::make_shared<capability::BackendProtocolSink>(state->runtime, state->confirmations);

  // 7-9. The engine.
  kalvex_agent::AgentBootstrap::Env env;
  for (const auto& var : config.env) env.emplace_back(var.name, var.value);
  auto bootstrap = kalvex_agent::AgentBootstrap(std::move(engine_config), std::filesystem::path(workspace), output)
                       .runtime_env(std::move(env))
                       .approval(state->approval, protocol_sink);
  const bool resuming = resume.has_value();
  if (resume) {
    kalvex::log::info(kAgentTarget, "Resuming kalvexng session",
                      {{"conversation_id", conversation_id},
                       {"session_id", resume->id},
                       {"message_count", resume->messages.size()}});
    bootstrap = std::move(bootstrap).resume(std::move(*resume));
  }
  std::optional<std::string> build_error;
  try {
    auto built = co_await std::move(bootstrap).build();
    if (built) {
      state->engine.emplace(std::move(built->engine));
      state->mcp_managers = std::move(built->mcp);
    } else {
      build_error = built.error().message();
    }
  } catch (const std::exception& e) {
    build_error = e.what();
  }
  if (build_error) co_return std::unexpected(AgentError::internal("Agent bootstrap failed: " + *build_error));

  // 10. A fresh conversation gets its session now; without one the agent
  // still runs, it only keeps nothing.
  if (!resuming) {
    auto session = co_await state->engine->init_session(config.provider, workspace, conversation_id);
    if (!session) {
      kalvex::log::error(kAgentTarget, "Failed to init session, continuing without persistence",
                         {{"conversation_id", conversation_id}, {"error", session.error().message}});
    }
  }

  // 13. The engine's slash commands.
  for (auto& [name, description] : state->engine->slash_command_list()) {
    kalvex::api::SlashCommandItem item;
    item.command = std::move(name);
    item.description = std::move(description);
    state->slash_commands.push_back(std::move(item));
  }

  // 14.
  if (state->runtime.status() != kalvex::ConversationStatus::Finished) {
    state->runtime.set_status(kalvex::ConversationStatus::Pending);
  }
  co_return std::make_shared<KalvexngAgentManager>(std::move(state));
}

KalvexngAgentManager::~KalvexngAgentManager() {
  // A turn still in progress would keep the engine and its MCP servers
  // alive; the agent is gone, so stop it.
  if (!state_->live_turns().empty()) state_->request_stop(std::nullopt, "drop");
}

// ---- operations ----

std::int64_t KalvexngAgentManager::last_activity_at() const { return state_->runtime.last_activity_at(); }

std::optional<kalvex::ConversationStatus> KalvexngAgentManager::status() const { return state_->runtime.status(); }

EventReceiver KalvexngAgentManager::subscribe() const { return state_->runtime.subscribe(); }

std::string KalvexngAgentManager::workspace() const { return state_->runtime.workspace(); }

const std::string& KalvexngAgentManager::conversation_id() const { return state_->runtime.conversation_id(); }

std::string KalvexngAgentManager::provider_id() const { return state_->provider_id; }

const std::string& KalvexngAgentManager::model() const { return state_->model; }

std::vector<kalvex::api::SlashCommandItem> KalvexngAgentManager::slash_commands() const {
  return state_->slash_commands;
}

bool KalvexngAgentManager::request_stop(std::optional<kalvex::AgentKillReason> reason, std::string_view operation) {
  return state_->request_stop(reason, operation);
}

AgentResult<> KalvexngAgentManager::kill(std::optional<kalvex::AgentKillReason> reason) {
  state_->request_stop(reason, "kill");
  return {};
}

asio::awaitable<AgentResult<>> KalvexngAgentManager::cancel() {
  state_->request_stop(std::nullopt, "cancel");
  co_return AgentResult<>{};
}

asio::awaitable<void> KalvexngAgentManager::kill_and_wait(std::optional<kalvex::AgentKillReason> reason) {
  using namespace asio::experimental::awaitable_operators;
  auto state = state_;
  // The turns are taken before the stop: one that ends in between has its
  // `done` latched, so no wake-up is missed.
  const auto live = state->live_turns();
  if (!state->request_stop(reason, "kill")) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(kKillWait);
  for (const auto& turn : live) {
    auto ended = co_await kalvex::serialized(turn->done->async_wait() || timer.async_wait(asio::use_awaitable));
    if (ended.index() == 1) {
      kalvex::log::warn(kAgentTarget, "Timed out waiting for kalvexng turn to finish after kill",
                        {{"conversation_id", state->runtime.conversation_id()}});
      co_return;
    }
  }
}

std::vector<kalvex::Confirmation> KalvexngAgentManager::get_confirmations() const {
  return state_->confirmations->snapshot();
}

asio::awaitable<AgentResult<>> KalvexngAgentManager::confirm(std::string, std::string call_id, json data,
                                                             bool always_allow) {
  auto state = state_;
  state->confirmations->remove_call(call_id);
  std::string value = "cancel";
  if (data.is_object()) {
    if (auto it = data.find("value"); it != data.end() && it->is_string()) value = it->get<std::string>();
  }
  kalvex::log::debug(kAgentTarget, "Kalvexng confirm",
                     {{"conversation_id", state->runtime.conversation_id()},
                      {"call_id", call_id},
                      {"value", value},
                      {"always_allow", always_allow}});
  // Only the two approving choices that were offered approve: a missing,
  // unknown or garbled answer must not run a tool. "Always" needs both the
  // choice and the flag.
  if (value == "proceed_once" || value == "proceed_always") {
    state->approval->approve(call_id, value == "proceed_always" && always_allow);
  } else {
    state->approval->resolve(call_id, kalvex_protocol::ToolApprovalResult::denied("User denied the tool request"));
  }
  co_return AgentResult<>{};
}

std::string KalvexngAgentManager::current_mode() const { return state_->approval->current_mode(); }

void KalvexngAgentManager::set_mode(const std::string& mode) {
  const std::string from = state_->approval->current_mode();
  state_->approval->set_mode(kalvex_protocol::session_mode_from_name(mode));
  kalvex::log::info(kAgentTarget, "Kalvexng session mode switched",
                    {{"conversation_id", state_->runtime.conversation_id()}, {"from", from}, {"to", mode}});
}

bool KalvexngAgentManager::is_auto_approved(const std::string& approval_key) const {
  return state_->approval->is_auto_approved(approval_key);
}

asio::awaitable<std::vector<kalvex::api::AcpConfigOptionDto>> KalvexngAgentManager::config_options() const {
  co_return std::vector<kalvex::api::AcpConfigOptionDto>{kalvexng_mode_config_option(state_->approval->current_mode())};
}

}  // namespace kalvexcore_ai_agent::kalvexng

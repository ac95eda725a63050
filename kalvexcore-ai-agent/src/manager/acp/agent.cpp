// AcpAgentManager: construction, background tasks, prompt turns, cancel,
// confirmations, status and kill.
#include "kalvexcore-ai-agent/manager/acp/agent.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include "kalvexcore-ai-agent/factory/acp_prompt_dump.hpp"
#include "kalvexcore-ai-agent/manager/acp/mode_normalize.hpp"
#include "kalvexcore-ai-agent/manager/process_registry.hpp"
#include "kalvexcore-ai-agent/protocol/frame_log.hpp"
#include "kalvexcore-ai-agent/protocol/translate.hpp"
#include "kalvexcore-common/case_convert.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/serialized.hpp"
#include "kalvexcore-common/shutdown.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-common/timestamp.hpp"
#include "util/text_util.hpp"

namespace kalvexcore_ai_agent::acp_agent {

namespace asio = boost::asio;
using kalvex::json;
using protocol::AcpError;
using protocol::AgentSendError;
using protocol::AgentStreamEvent;
using protocol::CloseReason;
using K = protocol::AgentStreamEventKind;

namespace {

constexpr std::string_view kAgentTarget = "kalvexcore_ai_agent::manager::acp::agent";
constexpr std::string_view kCloseTarget = "kalvexcore_ai_agent::manager::acp::agent_close";
constexpr std::size_t kStartupStderrLines = 64;
constexpr std::size_t kTurnStderrLines = 32;
// How long a crashed agent's standard error may still be read after its exit.
constexpr std::chrono::milliseconds kStderrDrainWait{1000};

struct ExitParts {
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> signal;
};

ExitParts exit_parts(const std::optional<ExitStatus>& status) {
  ExitParts out;
  if (!status) return out;
  if (status->exited) {
    out.exit_code = status->value;
  } else {
    out.signal = "signal:" + std::to_string(status->value);
  }
  return out;
}

std::string command_preview(const CommandSpec& command) {
  std::string out = command.program + " ";
  for (std::size_t i = 0; i < command.args.size(); ++i) {
    if (i) out += ' ';
    out += command.args[i];
  }
  return out;
}

std::string reason_debug(const std::optional<kalvex::AgentKillReason>& reason) {
  if (!reason) return "None";
  static constexpr std::string_view kNames[] = {"IdleTimeout",         "AgentErrorRecovery",     "TeamMcpRebuild",
                                                "TeamDeleted",         "ConversationDeleted",    "UserCancelTimeout",
                                                "RuntimeCapabilityChanged", "ProviderCredentialChanged"};
  const auto i = static_cast<std::size_t>(*reason);
  return "Some(" + std::string(i < std::size(kNames) ? kNames[i] : "Unknown") + ")";
}

// Reads a turn's events as they come, for the one question whether the turn
// showed anything: a receiver left unread for the whole prompt would be the
// slowest subscriber the notification handler paces the agent for
// (ReaderPace), and would stop that pacing. Runs until it is cancelled.
asio::awaitable<void> follow_turn_events(EventReceiver& turn, bool& shown) {
  for (;;) {
    auto next = co_await turn.async_recv();
    if (next) {
      shown = shown || agent_session_flow::shows_output(*next);
      continue;
    }
    if (next.error().code == kalvex::ChannelErrc::lagged) {
      shown = true;  // what was lost counts as shown, as is_empty_turn has it
      continue;
    }
    if (next.error().code == kalvex::ChannelErrc::cancelled) co_return;
    // Closed: nothing more will come; wait for the prompt's answer.
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }
}

}  // namespace

// ---- small helpers of the turn ----

AgentError AcpSendFailure::as_agent_error() const {
  if (const auto* a = std::get_if<AgentError>(&error)) return *a;
  return AgentError::acp(std::get<AcpError>(error));
}

kalvex::api::SlashCommandItem slash_command_item(const acp::AvailableCommand& command) {
  kalvex::api::SlashCommandItem item;
  item.command = command.name;
  item.description = command.description;
  if (command.meta) {
    const json& meta = command.meta->value;
    if (auto it = meta.find("completion_behavior"); it != meta.end() && it->is_string()) {
      if (*it == "normal") item.completion_behavior = kalvex::api::SlashCommandCompletionBehavior::Normal;
      if (*it == "neutral_tip_on_empty") {
        item.completion_behavior = kalvex::api::SlashCommandCompletionBehavior::NeutralTipOnEmpty;
      }
    }
    if (auto it = meta.find("empty_turn_tip_code"); it != meta.end() && it->is_string()) {
      item.empty_turn_tip_code = it->get<std::string>();
    }
    if (auto it = meta.find("empty_turn_tip_params"); it != meta.end() && it->is_object()) {
      item.empty_turn_tip_params = *it;
    }
  }
  return item;
}

std::vector<kalvex::api::SlashCommandItem> slash_command_items(const std::vector<acp::AvailableCommand>& commands) {
  std::vector<kalvex::api::SlashCommandItem> out;
  out.reserve(commands.size());
  for (const auto& c : commands) out.push_back(slash_command_item(c));
  return out;
}

std::string user_facing_message(const AgentError& error) {
  std::string text = error.to_string();
  const auto sep = text.find(": ");
  if (sep == std::string::npos) return text;
  return text.substr(sep + 2);
}

namespace agent_close {

void log_acp_process_exit(std::string_view conversation_id, std::string_view agent_id,
                          std::optional<std::int32_t> exit_code, const std::optional<std::string>& signal,
                          bool stderr_summary_present) {
  if (exit_code) {
    kalvex::log::warn(kCloseTarget, "feedback.runtime.acp_process_exit",
                      {{"diagnostic_event", "feedback.runtime.acp_process_exit"},
                       {"conversation_id", conversation_id},
                       {"agent_id", agent_id},
                       {"exit_code", *exit_code},
                       {"signal", signal.value_or("none")},
                       {"stderr_summary_present", stderr_summary_present}});
  } else {
    kalvex::log::warn(kCloseTarget, "feedback.runtime.acp_process_exit",
                      {{"diagnostic_event", "feedback.runtime.acp_process_exit"},
                       {"conversation_id", conversation_id},
                       {"agent_id", agent_id},
                       {"signal", signal.value_or("none")},
                       {"stderr_summary_present", stderr_summary_present}});
  }
}

}  // namespace agent_close

namespace error_mapping {

bool is_missing_resumed_session(const AcpError& error, std::string_view session_id) {
  if (error.kind() == AcpError::Kind::SessionNotFound) return true;
  return error.kind() == AcpError::Kind::ResourceNotFound && error.resource() && *error.resource() == session_id;
}

bool is_rebuildable_load_error(const AcpError& error, const std::string& cwd) {
  if (error.kind() == AcpError::Kind::SessionNotFound) return true;
  std::error_code ec;
  (void)std::filesystem::status(cwd, ec);
  if (ec || !std::filesystem::exists(cwd, ec) || ec) return false;
  switch (error.kind()) {
    case AcpError::Kind::AuthRequired:
    case AcpError::Kind::InvalidRequest:
    case AcpError::Kind::InvalidParams: return false;
    default: return true;
  }
}

}  // namespace error_mapping

// ---- the session-change outbox ----

SessionEventOutbox::SessionEventOutbox(SessionEventSender tx, asio::any_io_executor ex)
    : tx_(std::move(tx)), ex_(asio::make_strand(std::move(ex))) {}

std::size_t SessionEventOutbox::buffered() const {
  std::lock_guard lock(mu_);
  return overflow_.size();
}

void SessionEventOutbox::push(std::vector<AcpSessionEvent> events) {
  if (events.empty()) return;
  bool start = false;
  {
    std::lock_guard lock(mu_);
    for (auto& e : events) {
      if (overflow_.empty() && !pumping_) {
        auto sent = tx_.try_send(std::move(e));
        if (sent || sent.error().code == kalvex::ChannelErrc::closed) continue;  // a gone consumer drops it
        overflow_.push_back(std::move(sent.error().value));
      } else {
        overflow_.push_back(std::move(e));
      }
    }
    if (!overflow_.empty() && !pumping_) pumping_ = start = true;
  }
  if (start) asio::co_spawn(ex_, pump(shared_from_this()), asio::detached);
}

asio::awaitable<void> SessionEventOutbox::pump(std::shared_ptr<SessionEventOutbox> self) {
  using namespace asio::experimental::awaitable_operators;
  while (true) {
    std::optional<AcpSessionEvent> next;
    {
      std::lock_guard lock(self->mu_);
      if (self->overflow_.empty()) {
        self->pumping_ = false;
        co_return;
      }
      next.emplace(std::move(self->overflow_.front()));
      self->overflow_.pop_front();
    }
    auto outcome = co_await kalvex::serialized(self->tx_.async_send(std::move(*next)) ||
                                               kalvex::process_shutdown().async_wait());
    if (outcome.index() == 1) {
      std::lock_guard lock(self->mu_);
      self->overflow_.clear();
      self->pumping_ = false;
      co_return;
    }
  }
}

// ---- construction ----

AcpAgentManager::AcpAgentManager(std::shared_ptr<const AcpSessionParams> params, std::shared_ptr<SessionCell> session,
                                 AgentRuntime runtime, protocol::AcpProtocol protocol,
                                 std::shared_ptr<PermissionRouter> router,
                                 std::shared_ptr<AcpSkillManager> skill_manager,
                                 std::shared_ptr<SessionEventOutbox> outbox, std::shared_ptr<CliAgentProcess> process,
                                 std::optional<SessionConfigScratch> scratch, InternalReceiverCount internal_receivers,
                                 AcpManagerSettings settings, asio::any_io_executor ex)
    : params_(std::move(params)),
      session_(std::move(session)),
      runtime_(std::move(runtime)),
      protocol_(std::move(protocol)),
      router_(std::move(router)),
      skill_manager_(std::move(skill_manager)),
      outbox_(std::move(outbox)),
      prompt_pipeline_{std::make_shared<SessionNewPreludeHook>()},
      process_(std::move(process)),
      scratch_(std::move(scratch)),
      internal_receivers_(std::move(internal_receivers)),
      settings_(std::move(settings)),
      ex_(std::move(ex)) {}

AcpAgentManager::~AcpAgentManager() = default;

std::optional<std::string_view> AcpAgentManager::backend() const {
  if (params_->metadata.backend) return std::string_view(*params_->metadata.backend);
  return std::nullopt;
}

std::string AcpAgentManager::backend_or(std::string_view fallback) const {
  return std::string(backend().value_or(fallback));
}

namespace {

std::optional<std::string> initial_mode_from_params(const AcpSessionParams& p) {
  if (p.persisted_state && p.persisted_state->current_mode_id) {
    auto t = kalvex::text::trim(*p.persisted_state->current_mode_id);
    if (!t.empty()) return std::string(t);
  }
  if (p.extra.session_mode) {
    auto t = kalvex::text::trim(*p.extra.session_mode);
    if (!t.empty()) return std::string(t);
  }
  return std::nullopt;
}

void preload_metadata_catalogs(AcpSession& session, const kalvex::api::AgentMetadata& metadata) {
  std::optional<acp::SessionModeState> modes;
  std::optional<acp::SessionModelState> models;
  if (metadata.handshake.available_modes) {
    modes = config_option_catalog::extract_modes_from_value(*metadata.handshake.available_modes);
  }
  if (metadata.handshake.available_models) {
    models = config_option_catalog::extract_models_from_value(*metadata.handshake.available_models);
  }
  const auto r = session.preload_advertised_catalogs(std::move(modes), std::move(models));
  if (r.mode_preloaded || r.model_preloaded) {
    kalvex::log::info(kAgentTarget, "ACP session catalogs preloaded from agent metadata",
                      {{"agent_metadata_id", metadata.id},
                       {"agent_backend", metadata.backend.value_or("")},
                       {"mode_preloaded", r.mode_preloaded},
                       {"model_preloaded", r.model_preloaded},
                       {"mode_catalog_count", r.mode_catalog_count},
                       {"model_catalog_count", r.model_catalog_count}});
  }
}

void seed_startup_config_preferences(AcpSession& session, const AcpSessionParams& p, const ConfigValues& desired) {
  auto offer = [&](const std::optional<std::string>& field, acp::ConfigOptionCategory category,
                   std::initializer_list<std::string_view> skip_keys) {
    if (!field) return;
    const auto value = kalvex::text::trim(*field);
    if (value.empty()) return;
    for (auto key : skip_keys) {
      if (desired.contains(std::string(key))) return;
    }
    session.seed_pending_startup_config(std::move(category), std::string(value));
  };
  offer(p.extra.session_mode, acp::ConfigOptionCategory::mode(), {"mode"});
  offer(p.extra.current_model_id, acp::ConfigOptionCategory::model(), {"model"});
  offer(p.extra.thought_level, acp::ConfigOptionCategory::thought_level(),
        {"effort", "thinking", "thought_level", "thinking_budget", "reasoning_effort"});
}

}  // namespace

asio::awaitable<std::expected<AcpAgentManager::Created, AgentError>> AcpAgentManager::create(
    std::shared_ptr<const AcpSessionParams> params, std::shared_ptr<AcpSkillManager> skill_manager,
    std::optional<SessionConfigScratch> scratch, AcpManagerSettings settings) {
  using namespace asio::experimental::awaitable_operators;
  // `scratch` is released (and its directory removed) on every early return.
  const auto ex = co_await asio::this_coro::executor;
  const std::string& conversation_id = params->conversation_id;

  auto spawned = co_await CliAgentProcess::spawn_for_sdk(params->command);
  if (!spawned) co_return std::unexpected(std::move(spawned.error()));
  std::shared_ptr<CliAgentProcess> process = std::move(*spawned);
  const auto pid = process->pid();

  auto registered = co_await process_registry::register_session_process(
      params->data_dir, process, conversation_id, kalvex::AgentType::Acp, params->metadata.backend,
      command_preview(params->command));
  if (!registered) co_return std::unexpected(std::move(registered.error()));
  auto unregister = [&] { (void)process_registry::unregister_agent_process(params->data_dir, pid); };

  auto stdio = process->take_stdio();
  if (!stdio) {
    kalvex::log::error(kAgentTarget, "Failed to take stdio from CLI process", {{"conversation_id", conversation_id}});
    unregister();
    co_return std::unexpected(AgentError::internal("Failed to take stdio from CLI process"));
  }

  auto [notification_tx, notification_rx] =
      kalvex::Mpsc<acp::SessionNotification>::make(protocol::kNotificationQueueCapacity);
  auto [event_tx, event_rx] = kalvex::Mpsc<AcpSessionEvent>::make(kSessionEventQueueCapacity);
  auto [permission_tx, permission_rx] =
      kalvex::Mpsc<protocol::PermissionRequest>::make(protocol::kPermissionQueueCapacity);
  AgentRuntime runtime(conversation_id, params->cwd, kAcpEventCapacity);

  // The exit is tested first: an agent that ends while the handshake
  // completes is a crash.
  auto raced = co_await kalvex::serialized(
      process->wait_for_exit() ||
      protocol::AcpProtocol::connect(std::move(stdio->first), std::move(stdio->second), runtime.sender(),
                                     std::move(notification_tx), std::move(permission_tx), settings.acp));
  std::optional<protocol::AcpProtocol> connected;
  if (raced.index() == 1) {
    auto& result = std::get<1>(raced);
    if (!result) {
      // The connection may see the end of the agent's output before the
      // exit is observed: an agent that is gone is a crash, not a failed
      // connection.
      asio::steady_timer settle(ex, kStderrDrainWait);
      co_await kalvex::serialized(process->wait_for_exit() || settle.async_wait(asio::use_awaitable));
    }
    if (!result && !process->exit_status()) {
      kalvex::log::error(kAgentTarget, "Failed to establish ACP protocol connection",
                         {{"conversation_id", conversation_id}, {"error", result.error().to_string()}});
      unregister();
      co_return std::unexpected(AgentError::acp(std::move(result.error())));
    }
    // A failed connection to an agent that has exited is the crash below;
    // there is no protocol to keep.
    if (result) connected.emplace(std::move(*result));
  }
  if (!connected || process->exit_status()) {
    const auto status = process->exit_status();
    {
      // Let the reader take in what the agent wrote before it ended.
      asio::steady_timer drain(ex, kStderrDrainWait);
      co_await kalvex::serialized(process->wait_stderr_eof() || drain.async_wait(asio::use_awaitable));
    }
    const std::string tail = process->peek_stderr_tail(kStartupStderrLines);
    const ExitParts parts = exit_parts(status);
    kalvex::log::error(kAgentTarget, "Engine process exited before ACP handshake completed",
                       {{"conversation_id", conversation_id},
                        {"exit_code", parts.exit_code ? json(*parts.exit_code) : json()},
                        {"signal", parts.signal ? json(*parts.signal) : json()},
                        {"stderr", tail}});
    unregister();
    co_return std::unexpected(AgentError::acp(AcpError::startup_crash(parts.exit_code, parts.signal, tail)));
  }

  auto internal_receivers = std::make_shared<std::atomic<std::size_t>>(0);
  auto router = std::make_shared<PermissionRouter>(std::move(permission_rx), internal_receivers);

  const bool openclaw = params->metadata.backend && *params->metadata.backend == "openclaw";
  auto cell = std::make_shared<SessionCell>(openclaw);
  {
    AcpSession& s = cell->session;
    s.desired_mut().mode = initial_mode_from_params(*params);
    if (params->persisted_state && params->persisted_state->current_model_id) {
      s.desired_mut().model = *params->persisted_state->current_model_id;
    } else if (params->extra.current_model_id && !params->extra.current_model_id->empty()) {
      s.desired_mut().model = *params->extra.current_model_id;
    }
    if (params->persisted_state && params->persisted_state->config_selections) {
      auto parsed = kalvex::parse_json(*params->persisted_state->config_selections);
      if (parsed && parsed->is_object()) {
        for (auto it = parsed->begin(); it != parsed->end(); ++it) {
          if (it.value().is_string()) s.desired_mut().config_values[it.key()] = it.value().get<std::string>();
        }
      }
    }
    preload_metadata_catalogs(s, params->metadata);
    const ConfigValues desired = s.desired().config_values;
    seed_startup_config_preferences(s, *params, desired);
  }

  auto outbox = std::make_shared<SessionEventOutbox>(std::move(event_tx), ex);
  auto manager = std::make_shared<AcpAgentManager>(params, std::move(cell), std::move(runtime), std::move(*connected),
                                                   std::move(router), std::move(skill_manager), std::move(outbox),
                                                   std::move(process), std::move(scratch),
                                                   std::move(internal_receivers), std::move(settings), ex);
  Created created{std::move(manager), std::move(event_rx), std::move(notification_rx)};
  co_return created;
}

asio::awaitable<void> AcpAgentManager::init(const CatalogSender& catalog) {
  auto caps = protocol_.agent_capabilities();
  auto auth = protocol_.auth_methods();
  kalvex::api::AgentHandshake handshake;
  if (caps) {
    json v = kalvex::to_json_value(*caps);
    kalvex::case_convert::normalize_keys_to_snake_case(v);
    handshake.agent_capabilities = std::move(v);
  }
  if (auth) {
    json v = json::array();
    for (const auto& m : *auth) v.push_back(m);
    kalvex::case_convert::normalize_keys_to_snake_case(v);
    handshake.auth_methods = std::move(v);
  }
  if (handshake.agent_capabilities || handshake.auth_methods) {
    catalog.send_partial(params_->metadata.id, std::move(handshake));
  }
  auto guard = co_await session_->lock.write();
  if (params_->persisted_state) {
    session_->session.preload_persisted(*params_->persisted_state);
    (void)session_->session.take_pending_events();
  }
  if (caps) session_->session.set_agent_capabilities(std::move(*caps));
  if (auth) session_->session.apply_advertised_auth_methods(std::move(*auth));
}

void AcpAgentManager::start_permission_handler() {
  asio::co_spawn(ex_, PermissionRouter::start(router_, runtime_), asio::detached);
}

namespace {

// Applies the session parts of every "session/update" to the session state,
// holding only the state and the outbox (never the manager).
asio::awaitable<void> session_event_tracker(std::shared_ptr<SessionCell> cell,
                                            std::shared_ptr<SessionEventOutbox> outbox,
                                            protocol::NotificationReceiver notifications) {
  namespace cat = config_option_catalog;
  while (true) {
    auto next = co_await notifications.async_recv();
    if (!next) break;
    for (auto& event : protocol::session_notification_to_events(*next)) {
      std::function<void(AcpSession&)> change;
      switch (event.kind()) {
        case K::AcpModelInfo: {
          auto models = kalvex::from_json<acp::SessionModelState>(event.get<K::AcpModelInfo>());
          if (models) change = [m = std::move(*models)](AcpSession& s) mutable { s.apply_advertised_models(std::move(m)); };
          break;
        }
        case K::AcpModeInfo: {
          const json& payload = event.get<K::AcpModeInfo>();
          auto modes = kalvex::from_json<acp::SessionModeState>(payload);
          if (modes && modes->available_modes) {
            change = [m = std::move(*modes)](AcpSession& s) mutable { s.apply_advertised_modes(std::move(m)); };
          } else if (payload.is_object() && payload.contains("currentModeId") && payload["currentModeId"].is_string()) {
            change = [id = payload["currentModeId"].get<std::string>()](AcpSession& s) mutable {
              s.apply_observed_mode(std::move(id));
            };
          }
          break;
        }
        case K::AcpConfigOption: {
          auto options = cat::extract_config_options_from_value(event.get<K::AcpConfigOption>());
          if (options) {
            change = [o = std::move(*options)](AcpSession& s) mutable {
              s.apply_advertised_config_options(std::move(o));
            };
          }
          break;
        }
        case K::AcpContextUsage: {
          auto usage = kalvex::from_json<acp::UsageUpdate>(event.get<K::AcpContextUsage>());
          if (usage) change = [u = std::move(*usage)](AcpSession& s) mutable { s.apply_context_usage(std::move(u)); };
          break;
        }
        case K::AvailableCommands: {
          change = [c = event.get<K::AvailableCommands>().commands](AcpSession& s) mutable {
            s.apply_advertised_commands(std::move(c));
          };
          break;
        }
        default: break;
      }
      if (!change) continue;
      auto guard = co_await cell->lock.write();
      change(cell->session);
      outbox->push(cell->session.take_pending_events());
    }
  }
}

}  // namespace

void AcpAgentManager::start_session_event_tracker(protocol::NotificationReceiver notifications) {
  asio::co_spawn(ex_, session_event_tracker(session_, outbox_, std::move(notifications)), asio::detached);
}

asio::awaitable<std::expected<AcpAgentManager::Built, AgentError>> AcpAgentManager::build(
    std::shared_ptr<const AcpSessionParams> params, std::shared_ptr<AcpSkillManager> skill_manager,
    std::optional<SessionConfigScratch> scratch, CatalogSender catalog, AcpManagerSettings settings) {
  auto created = co_await create(std::move(params), std::move(skill_manager), std::move(scratch), std::move(settings));
  if (!created) co_return std::unexpected(std::move(created.error()));
  auto manager = std::move(created->manager);
  co_await manager->init(catalog);
  manager->start_permission_handler();
  manager->start_session_event_tracker(std::move(created->notifications));
  CatalogForwarder::spawn(manager->ex_, manager->params_->metadata.id, manager->runtime_.subscribe(),
                          std::move(catalog), manager->internal_receivers_);
  Built built{std::move(manager), std::move(created->session_events)};
  co_return built;
}

void AcpAgentManager::commit_session_changes(AcpSession& session) { outbox_->push(session.take_pending_events()); }

AgentResult<> AcpAgentManager::ensure_protocol_connected_for_operation(std::string_view operation) const {
  if (protocol_.connected()) return {};
  kalvex::log::warn(kAgentTarget, "ACP operation rejected because protocol is disconnected",
                    {{"conversation_id", params_->conversation_id},
                     {"agent_backend", backend_or("")},
                     {"operation", operation}});
  return std::unexpected(AgentError::acp(AcpError::not_connected()));
}

// ---- the prompt turn ----

std::optional<std::string> AcpAgentManager::model_for_errors() const {
  const auto& extra = params_->extra;
  if (extra.model_selection) {
    if (const auto* fixed = std::get_if<kalvex::api::OtherProviderModel>(&*extra.model_selection)) {
      if (fixed->model_id) return fixed->model_id;
    }
  }
  return extra.current_model_id;
}

asio::awaitable<std::expected<void, AgentSendError>> AcpAgentManager::send_message(SendMessageData data) {
  runtime_.touch(kalvex::timestamp::now_ms());
  const std::string& conversation_id = params_->conversation_id;
  kalvex::log::info(kAgentTarget, "ACP send_message started",
                    {{"conversation_id", conversation_id},
                     {"msg_id", data.msg_id},
                     {"turn_id", data.turn_id.value_or("none")}});
  auto outcome = co_await ensure_session_and_send(data);
  if (outcome) {
    PromptTurnOutcome& o = *outcome;
    switch (o.kind) {
      case PromptTurnOutcome::Kind::Completed:
        kalvex::log::info(kAgentTarget, "ACP send_message completed",
                          {{"conversation_id", conversation_id},
                           {"agent_type", "acp"},
                           {"terminal_kind", "finish"},
                           {"source", "prompt_outcome"}});
        runtime_.emit_finish(o.session_id);
        break;
      case PromptTurnOutcome::Kind::Cancelled:
        kalvex::log::info(kAgentTarget, "ACP send_message cancelled",
                          {{"conversation_id", conversation_id},
                           {"agent_type", "acp"},
                           {"terminal_kind", "finish"},
                           {"source", "prompt_cancelled"}});
        runtime_.emit_finish(o.session_id);
        break;
      case PromptTurnOutcome::Kind::EmptyTurnError: {
        const auto& err = o.error->stream_error();
        kalvex::log::info(kAgentTarget, "ACP send_message empty turn classified as terminal upstream error",
                          {{"conversation_id", conversation_id},
                           {"agent_type", "acp"},
                           {"terminal_kind", "error"},
                           {"source", "empty_response_stderr"},
                           {"session_id", o.session_id},
                           {"error_code", err.code ? json(kalvex::enum_text(*err.code)) : json()}});
        runtime_.emit_error_data(err);
        break;
      }
      case PromptTurnOutcome::Kind::EmptyTurnTip:
        kalvex::log::info(kAgentTarget, "ACP send_message completed without visible output",
                          {{"conversation_id", conversation_id},
                           {"agent_type", "acp"},
                           {"terminal_kind", "finish"},
                           {"source", "empty_response"},
                           {"session_id", o.session_id}});
        runtime_.emit(AgentStreamEvent::make<K::Tips>(std::move(*o.tip)));
        runtime_.emit_finish(o.session_id);
        break;
    }
    co_return std::expected<void, AgentSendError>{};
  }
  CloseReason reason = CloseReason::cancelled();
  AgentSendError error = fail_turn(outcome.error(), reason);
  {
    auto guard = co_await session_->lock.write();
    session_->session.set_last_close_reason(reason);
  }
  runtime_.emit_error_data(error.stream_error());
  co_return std::unexpected(std::move(error));
}

AgentSendError AcpAgentManager::fail_turn(const AcpSendFailure& failure, CloseReason& reason) {
  AgentSendError error = std::holds_alternative<AcpError>(failure.error)
                             ? AgentSendError::from_acp_error_ref_for_backend(std::get<AcpError>(failure.error), backend())
                             : AgentSendError::from_agent_error_ref_for_backend(std::get<AgentError>(failure.error),
                                                                                backend());
  if (auto model = model_for_errors()) error = AgentSendError::with_model(std::move(error), *model);
  const AgentError agent_error = failure.as_agent_error();
  if (auto status = process_->exit_status()) {
    const ExitParts parts = exit_parts(status);
    auto line = stderr_error_extractor::extract_error_message(process_->peek_stderr_tail(kTurnStderrLines));
    agent_close::log_acp_process_exit(params_->conversation_id, params_->metadata.id, parts.exit_code, parts.signal,
                                      line.has_value());
    reason = CloseReason::process_exited(parts.exit_code, parts.signal, line.value_or(""));
  } else {
    const std::string text = agent_error.to_string();
    constexpr std::string_view kInternal = "Bad gateway: Engine internal error (code ";
    std::optional<std::string> line;
    if (text.size() >= kInternal.size() && text.starts_with(kInternal) && text.ends_with(")")) {
      line = stderr_error_extractor::extract_error_message(process_->peek_stderr_tail(kTurnStderrLines));
    }
    reason = CloseReason::other(line ? *line : user_facing_message(agent_error));
  }
  kalvex::log::error(kAgentTarget, "ACP send_message failed",
                     {{"conversation_id", params_->conversation_id},
                      {"error", agent_error.to_string()},
                      {"close_reason_summary", reason.user_facing_message()}});
  return error;
}

asio::awaitable<std::expected<PromptTurnOutcome, AcpSendFailure>> AcpAgentManager::ensure_session_and_send(
    const SendMessageData& message) {
  auto opened = co_await ensure_session_opened();
  if (!opened) co_return std::unexpected(AcpSendFailure{std::move(opened.error())});
  std::string session_id = std::move(*opened);
  runtime_.set_status(kalvex::ConversationStatus::Running);

  std::optional<kalvex::api::SlashCommandItem> slash;
  {
    auto guard = co_await session_->lock.read();
    const auto& commands = session_->session.advertised().available_commands;
    auto words = detail::split_white_space(message.content);
    if (commands && !words.empty() && words.front().size() > 1 && words.front().starts_with('/')) {
      const std::string_view name = words.front().substr(1);
      for (const auto& c : *commands) {
        if (c.name == name) {
          slash = slash_command_item(c);
          break;
        }
      }
    }
  }

  std::string text = message.content;
  {
    auto guard = co_await session_->lock.write();
    PreSendContext context{session_->session, *params_, skill_manager_.get(), runtime_};
    for (const auto& hook : prompt_pipeline_) text = co_await hook->pre_send(context, std::move(text));
    commit_session_changes(session_->session);
  }
  factory::dump_acp_final_input(*params_, session_id, message, text);
  co_return co_await prompt_existing_session(std::move(session_id), std::move(text), std::move(slash),
                                             message.before_prompt);
}

asio::awaitable<std::expected<PromptTurnOutcome, AcpSendFailure>> AcpAgentManager::prompt_existing_session(
    std::string session_id, std::string final_text, std::optional<kalvex::api::SlashCommandItem> slash,
    std::shared_ptr<const PromptGate> gate) {
  if (session_id.empty()) {
    co_return std::unexpected(AcpSendFailure{AgentError::internal("Cannot prompt: no session ID available")});
  }
  EventReceiver turn = runtime_.subscribe();
  runtime_.emit(AgentStreamEvent::make<K::Start>(protocol::StartEventData{session_id}));
  process_->clear_stderr();
  acp::PromptRequest request;
  request.session_id = session_id;
  request.prompt.push_back(acp::ContentBlock::text_block(std::move(final_text)));
  if (!protocol_.connected()) co_return std::unexpected(AcpSendFailure{AcpError::not_connected()});
  // The last step before the prompt is written to the agent's input.
  if (gate && *gate && !co_await (*gate)()) {
    co_return std::unexpected(AcpSendFailure{AgentError::internal("Prompt withheld: its record could not be written")});
  }
  using namespace asio::experimental::awaitable_operators;
  bool shown = false;
  auto raced = co_await kalvex::serialized(protocol_.prompt(std::move(request)) || follow_turn_events(turn, shown));
  if (raced.index() != 0) co_return std::unexpected(AcpSendFailure{AgentError::internal("prompt abandoned")});
  auto answer = std::move(std::get<0>(raced));
  if (!answer) co_return std::unexpected(AcpSendFailure{std::move(answer.error())});
  const bool empty = !shown && agent_session_flow::is_empty_turn(turn);
  if (empty) {
    if (auto line = stderr_error_extractor::extract_error_message(process_->peek_stderr_tail(kTurnStderrLines))) {
      PromptTurnOutcome o;
      o.kind = PromptTurnOutcome::Kind::EmptyTurnError;
      o.session_id = std::move(session_id);
      o.error = agent_session_flow::classify_empty_turn_stderr_error(*line, model_for_errors());
      co_return o;
    }
  }
  co_return agent_session_flow::prompt_outcome_from_stop_reason(std::move(session_id), answer->stop_reason, empty,
                                                                slash);
}

// ---- cancel and confirm ----

asio::awaitable<AgentResult<>> AcpAgentManager::cancel() {
  const std::string& conversation_id = params_->conversation_id;
  kalvex::log::info(kAgentTarget, "Cancelling ACP session", {{"conversation_id", conversation_id}});
  std::optional<std::string> session_id;
  {
    auto guard = co_await session_->lock.read();
    session_id = session_->session.session_id();
  }
  if (session_id) protocol_.cancel(acp::CancelNotification{*session_id});
  router_->cancel_all();
  {
    auto guard = co_await session_->lock.write();
    session_->session.set_last_close_reason(CloseReason::cancelled());
    runtime_.touch(kalvex::timestamp::now_ms());
  }
  kalvex::log::info(kAgentTarget, "ACP cancel requested; waiting for prompt outcome before terminal finish",
                    {{"conversation_id", conversation_id},
                     {"agent_type", "acp"},
                     {"source", "cancel_request"},
                     {"session_id", session_id.value_or("none")}});
  co_return AgentResult<>{};
}

AgentResult<> AcpAgentManager::confirm_now(const std::string& call_id, const json& data) {
  std::optional<std::string> option_id;
  if (data.is_string()) {
    option_id = data.get<std::string>();
  } else if (data.is_object()) {
    for (const char* key : {"option_id", "optionId", "value"}) {
      auto it = data.find(key);
      if (it == data.end()) continue;
      if (it->is_string()) option_id = it->get<std::string>();
      break;
    }
  }
  if (!option_id) return std::unexpected(AgentError::bad_request("ACP confirmation requires an option_id string"));
  return router_->confirm(call_id, std::move(*option_id), params_->conversation_id);
}

asio::awaitable<AgentResult<>> AcpAgentManager::confirm(std::string msg_id, std::string call_id, json data,
                                                        bool always_allow) {
  (void)msg_id;
  (void)always_allow;
  co_return confirm_now(call_id, data);
}

// ---- kill ----

asio::awaitable<void> process_kill_task(std::shared_ptr<CliAgentProcess> process, std::string conversation_id,
                                        std::string backend, std::chrono::milliseconds grace, bool idle_kill) {
  const auto start = kalvex::timestamp::now_ms();
  const auto pid = process->pid();
  const auto group = process->process_group();
  auto result = co_await process->kill(grace);
  const auto elapsed = kalvex::timestamp::now_ms() - start;
  const json group_field = group ? json(*group) : json();
  if (!result) {
    kalvex::log::error(kAgentTarget, "Idle kill: ACP process shutdown completed",
                       {{"conversation_id", conversation_id},
                        {"backend", backend},
                        {"pid", pid},
                        {"process_group_id", group_field},
                        {"elapsed_ms", elapsed},
                        {"result", "error"},
                        {"error", result.error().to_string()}});
  } else if (idle_kill) {
    kalvex::log::info(kAgentTarget, "Idle kill: ACP process shutdown completed",
                      {{"conversation_id", conversation_id},
                       {"backend", backend},
                       {"pid", pid},
                       {"process_group_id", group_field},
                       {"elapsed_ms", elapsed},
                       {"result", "ok"}});
  } else {
    kalvex::log::debug(kAgentTarget, "ACP process kill completed",
                       {{"conversation_id", conversation_id}, {"pid", pid}, {"process_group_id", group_field}});
  }
}

AgentResult<> AcpAgentManager::kill(std::optional<kalvex::AgentKillReason> reason) {
  const std::string& conversation_id = params_->conversation_id;
  kalvex::log::info(kAgentTarget, "Killing ACP agent",
                    {{"conversation_id", conversation_id}, {"reason", reason_debug(reason)}});
  const std::string backend = backend_or("unknown");
  const auto pid = process_->pid();
  const bool idle = reason == kalvex::AgentKillReason::IdleTimeout;
  std::optional<std::string> session_id;
  if (auto guard = session_->lock.try_read(); guard.owns_lock()) session_id = session_->session.session_id();
  if (idle) {
    kalvex::log::info(kAgentTarget, "Idle kill: ACP shutdown started",
                      {{"conversation_id", conversation_id},
                       {"backend", backend},
                       {"session_id", session_id.value_or("none")},
                       {"pid", pid},
                       {"reason", "IdleTimeout"}});
  }
  // The kill's own terminal event goes out before anything reaches the
  // agent: the cancel, the closed input and the signal each make the running
  // prompt fail on the connection's threads, and only the first terminal
  // event of a turn counts.
  if (reason == kalvex::AgentKillReason::UserCancelTimeout) {
    if (auto guard = session_->lock.try_write(); guard.owns_lock()) {
      session_->session.set_last_close_reason(CloseReason::cancelled());
    }
    runtime_.emit_finish(std::nullopt);
  } else {
    CloseReason close = CloseReason::killed(reason);
    kalvex::api::AgentStreamErrorData data;
    data.message = close.user_facing_message();
    if (auto guard = session_->lock.try_write(); guard.owns_lock()) session_->session.set_last_close_reason(close);
    runtime_.emit_error_data(std::move(data));
  }
  if (session_id) {
    protocol_.cancel(acp::CancelNotification{*session_id});
    if (idle) {
      kalvex::log::info(kAgentTarget, "Idle kill: ACP session cancel sent",
                        {{"conversation_id", conversation_id},
                         {"backend", backend},
                         {"session_id", *session_id},
                         {"pid", pid}});
    }
  } else if (idle) {
    kalvex::log::info(kAgentTarget, "Idle kill: ACP session cancel skipped",
                      {{"conversation_id", conversation_id},
                       {"backend", backend},
                       {"pid", pid},
                       {"reason", "no_session_id"}});
  }
  // The connection holds the agent's input: closing it (after the cancel
  // already queued) lets the agent see end of file within the grace period.
  if (protocol_.close_input()) kalvex::log::debug(kAgentTarget, "Stdin closed", {{"pid", pid}});
  asio::co_spawn(ex_, process_kill_task(process_, conversation_id, backend, settings_.kill_grace, idle),
                 asio::detached);
  router_->cancel_all();
  return {};
}

namespace {
asio::awaitable<void> wait_process_killed(std::shared_ptr<CliAgentProcess> process, std::chrono::milliseconds grace) {
  (void)co_await process->kill(grace);
}
}  // namespace

// Not a coroutine: the kill happens at the call, the returned completion
// only waits for the process.
asio::awaitable<void> AcpAgentManager::kill_and_wait(std::optional<kalvex::AgentKillReason> reason) {
  (void)kill(reason);
  return wait_process_killed(process_, settings_.kill_grace);
}

}  // namespace kalvexcore_ai_agent::acp_agent

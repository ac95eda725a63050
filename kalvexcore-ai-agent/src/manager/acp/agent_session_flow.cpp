// AcpAgentManager: session opening, resume, rebuild, snapshot events, the
// first-message prelude and the small functions of the turn's outcome.
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kalvexcore-ai-agent/manager/acp/agent.hpp"
#include "kalvexcore-ai-agent/manager/acp/mode_normalize.hpp"
#include "kalvexcore-common/case_convert.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/record.hpp"

namespace kalvexcore_ai_agent::acp_agent {

namespace asio = boost::asio;
using kalvex::json;
using protocol::AcpError;
using protocol::AgentSendError;
using protocol::AgentStreamEvent;
using K = protocol::AgentStreamEventKind;

namespace {

constexpr std::string_view kFlowTarget = "kalvexcore_ai_agent::manager::acp::agent_session_flow";

json snake_value(json v) {
  kalvex::case_convert::normalize_keys_to_snake_case(v);
  return v;
}

// Applies what a "session/new" or "session/load" answered.
template <class Response>
void apply_catalogs(AcpSession& s, Response& r, const std::optional<std::string>& prior_mode) {
  if (r.models) s.apply_advertised_models(*r.models.value);
  if (r.modes) {
    acp::SessionModeState modes = *r.modes.value;
    if (prior_mode) modes.current_mode_id = *prior_mode;
    s.apply_advertised_modes(std::move(modes));
  }
  if (r.config_options) {
    std::vector<acp::SessionConfigOption> options;
    for (const auto& raw : *r.config_options.value) {
      if (auto o = acp::read_config_option(raw)) options.push_back(std::move(*o));
    }
    s.apply_advertised_config_options(std::move(options));
  }
}

}  // namespace

namespace agent_session_flow {

std::optional<json> claude_skills_options(const std::vector<std::string>& names) {
  if (names.empty()) return std::nullopt;
  json out = json::object();
  out["skills"] = names;
  return out;
}

bool shows_output(const AgentStreamEvent& event) {
  switch (event.kind()) {
    case K::Content:
    case K::ToolCall:
    case K::AcpToolCall:
    case K::ToolGroup:
    case K::Thinking:
    case K::Plan:
    case K::Permission:
    case K::AcpPermission: return true;
    default: return false;
  }
}

bool is_empty_turn(EventReceiver& receiver) {
  while (true) {
    auto next = receiver.try_recv();
    if (!next) return next.error().code != kalvex::ChannelErrc::lagged;
    if (shows_output(*next)) return false;
  }
}

PromptTurnOutcome prompt_outcome_from_stop_reason(std::string session_id, acp::StopReason stop_reason, bool is_empty,
                                                  const std::optional<kalvex::api::SlashCommandItem>& slash_command) {
  (void)slash_command;  // a command's own empty-turn tip is not applied
  PromptTurnOutcome o;
  o.session_id = std::move(session_id);
  if (stop_reason == acp::StopReason::Cancelled) {
    o.kind = PromptTurnOutcome::Kind::Cancelled;
    return o;
  }
  if (!is_empty) {
    o.kind = PromptTurnOutcome::Kind::Completed;
    return o;
  }
  protocol::TipsEventData tip;
  switch (stop_reason) {
    case acp::StopReason::MaxTokens:
      tip.type = protocol::TipType::Warning;
      tip.code = "ACP_EMPTY_TURN_MAX_TOKENS";
      break;
    case acp::StopReason::MaxTurnRequests:
      tip.type = protocol::TipType::Warning;
      tip.code = "ACP_EMPTY_TURN_MAX_TURN_REQUESTS";
      break;
    case acp::StopReason::Refusal:
      tip.type = protocol::TipType::Warning;
      tip.code = "ACP_EMPTY_TURN_REFUSAL";
      break;
    default:
      tip.type = protocol::TipType::Info;
      tip.code = "ACP_EMPTY_TURN";
      break;
  }
  o.kind = PromptTurnOutcome::Kind::EmptyTurnTip;
  o.tip = std::move(tip);
  return o;
}

AgentSendError classify_empty_turn_stderr_error(const std::string& line, const std::optional<std::string>& model) {
  AgentSendError error = AgentSendError::from_agent_error_ref(AgentError::bad_gateway(line));
  if (model) error = AgentSendError::with_model(std::move(error), *model);
  return error;
}

}  // namespace agent_session_flow

namespace first_message_injector {

std::string build_skills_index_text(const std::vector<SkillDefinition>& entries) {
  if (entries.empty()) return {};
  std::string out = "## Available Skills\nTo load a skill, include `[LOAD_SKILL: skill-name]` in your response.\n";
  for (const auto& e : entries) out += "\n- **" + e.name + "**: " + e.description;
  return out;
}

std::string prepare_first_message_with_skills_index(const std::string& message,
                                                    const std::vector<SkillDefinition>& entries,
                                                    const std::optional<std::string>& rules) {
  const std::string index = build_skills_index_text(entries);
  if (!rules && index.empty()) return message;
  std::string out = "[Assistant Rules]";
  if (rules && !rules->empty()) out += "\n" + *rules;
  if (!index.empty()) out += "\n" + index;
  out += "\n[/Assistant Rules]\n\n" + message;
  return out;
}

asio::awaitable<std::string> inject_first_message_prefix(AcpSkillManager* skills, std::string message,
                                                         std::vector<std::string> skill_names,
                                                         std::optional<std::string> rules, bool native_skills) {
  if (native_skills) {
    if (rules && !rules->empty()) co_return "[Assistant Rules]\n" + *rules + "\n[/Assistant Rules]\n\n" + message;
    co_return message;
  }
  std::vector<SkillDefinition> found;
  if (skills) found = co_await skills->discover_by_names(std::move(skill_names));
  if ((!rules || rules->empty()) && found.empty()) co_return message;
  co_return prepare_first_message_with_skills_index(message, found, rules);
}

}  // namespace first_message_injector

asio::awaitable<std::string> SessionNewPreludeHook::pre_send(PreSendContext& context, std::string text) {
  if (!context.session.take_session_new_prelude()) co_return text;
  const auto& dirs = context.params.metadata.native_skills_dirs;
  const bool native = dirs && !dirs->empty();
  co_return co_await first_message_injector::inject_first_message_prefix(
      context.skill_manager, std::move(text), context.params.extra.skills, context.params.preset_context, native);
}

// ---- opening ----

asio::awaitable<AgentResult<std::string>> AcpAgentManager::ensure_session_opened() {
  const std::string& conversation_id = params_->conversation_id;
  kalvex::log::debug(kFlowTarget, "Ensuring ACP session is opened", {{"conversation_id", conversation_id}});
  auto open_guard = co_await session_open_lock_.lock();
  if (auto ok = ensure_protocol_connected_for_operation("ensure_session_opened"); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  std::optional<std::string> recorded;
  bool opened = false;
  {
    auto guard = co_await session_->lock.read();
    recorded = session_->session.session_id();
    opened = session_->session.opened();
  }
  std::string session_id;
  if (!recorded) {
    auto r = co_await open_session_new();
    if (!r) co_return std::unexpected(std::move(r.error()));
    session_id = std::move(*r);
  } else if (opened) {
    session_id = std::move(*recorded);
  } else {
    auto r = co_await open_session_resume(std::move(*recorded));
    if (!r) co_return std::unexpected(std::move(r.error()));
    session_id = std::move(*r);
  }
  auto guard = co_await session_->lock.write();
  // The connection is read under the write lock, so nothing changes the
  // session between the check and the opened mark.
  if (!protocol_.connected()) {
    kalvex::log::warn(kFlowTarget, "ACP session open returned after protocol disconnected; rejecting opened transition",
                      {{"conversation_id", conversation_id}, {"backend", backend_or("-")}});
    commit_session_changes(session_->session);
    co_return std::unexpected(AgentError::acp(AcpError::not_connected()));
  }
  if (!session_->session.opened()) {
    session_->session.set_opened(true);
    AcpSessionEvent opened_event{AcpSessionEvent::SessionOpened{session_id}};
    outbox_->push({std::move(opened_event)});
  }
  commit_session_changes(session_->session);
  co_return session_id;
}

asio::awaitable<AgentResult<>> AcpAgentManager::warmup_session() {
  const std::string& conversation_id = params_->conversation_id;
  kalvex::log::info(kFlowTarget, "Warming up ACP session", {{"conversation_id", conversation_id}});
  auto r = co_await ensure_session_opened();
  if (!r) {
    kalvex::log::warn(kFlowTarget, "ACP session warmup failed",
                      {{"conversation_id", conversation_id}, {"error", r.error().to_string()}});
    co_return std::unexpected(std::move(r.error()));
  }
  kalvex::log::info(kFlowTarget, "ACP session warmed up", {{"conversation_id", conversation_id}});
  co_return AgentResult<>{};
}

asio::awaitable<void> AcpAgentManager::record_stored_session_id(std::string session_id) {
  auto guard = co_await session_->lock.write();
  session_->session.set_session_id(std::move(session_id));
  (void)session_->session.take_pending_events();
}

asio::awaitable<AgentResult<std::string>> AcpAgentManager::open_session_new() {
  acp::NewSessionRequest request = params_->new_session_request();
  if (params_->metadata.behavior_policy.session_load_via_meta_field) {
    if (auto options = agent_session_flow::claude_skills_options(params_->extra.skills)) {
      json meta = json::object();
      meta["claudeCode"]["options"] = std::move(*options);
      request.meta = std::move(meta);
    }
  }
  auto answer = co_await protocol_.new_session(std::move(request));
  if (!answer) co_return std::unexpected(AgentError::acp(std::move(answer.error())));
  std::string session_id = answer->session_id;
  {
    auto guard = co_await session_->lock.write();
    apply_catalogs(session_->session, *answer, std::nullopt);
    session_->session.set_session_id(session_id);
    session_->session.set_session_new_prelude_pending(true);
    commit_session_changes(session_->session);
  }
  co_await emit_snapshot_events();
  runtime_.emit(AgentStreamEvent::make<K::SessionAssigned>(protocol::SessionAssignedEventData{session_id}));
  if (auto r = co_await reconcile_session(session_id); !r) co_return std::unexpected(AgentError::acp(std::move(r.error())));
  co_return session_id;
}

asio::awaitable<AgentResult<std::string>> AcpAgentManager::rebuild_after_session_not_found(std::string stale_id,
                                                                                           const AcpError& error) {
  kalvex::log::warn(kFlowTarget,
                    "open_session_resume: stale session id rejected by CLI; clearing persisted session id and "
                    "rebuilding via session/new",
                    {{"conversation_id", params_->conversation_id},
                     {"stale_session_id", stale_id},
                     {"recovery_action", "clear_persisted_session_id_and_session_new"},
                     {"error", error.to_string()}});
  {
    auto guard = co_await session_->lock.write();
    session_->session.clear_session_id();
    commit_session_changes(session_->session);
  }
  co_return co_await open_session_new();
}

asio::awaitable<AgentResult<std::string>> AcpAgentManager::open_session_resume(std::string stored_id) {
  std::string route_id = stored_id;
  if (params_->metadata.behavior_policy.session_load_via_meta_field) {
    // Route M: resume through "session/new" with the id in the options.
    json options = json::object();
    options["resume"] = stored_id;
    if (auto skills = agent_session_flow::claude_skills_options(params_->extra.skills)) {
      for (auto it = skills->begin(); it != skills->end(); ++it) options[it.key()] = it.value();
    }
    acp::NewSessionRequest request = params_->new_session_request();
    json meta = json::object();
    meta["claudeCode"]["options"] = std::move(options);
    request.meta = std::move(meta);
    auto answer = co_await protocol_.new_session(std::move(request));
    if (!answer) {
      if (error_mapping::is_missing_resumed_session(answer.error(), stored_id)) {
        co_return co_await rebuild_after_session_not_found(stored_id, answer.error());
      }
      co_return std::unexpected(AgentError::acp(std::move(answer.error())));
    }
    route_id = answer->session_id;
    {
      auto guard = co_await session_->lock.write();
      apply_catalogs(session_->session, *answer, std::nullopt);
      // The agent's answer names the session from now on: it replaces the
      // stored id (cancel, prompts and persistence all use it).
      if (route_id != stored_id) session_->session.clear_session_id();
      session_->session.set_session_id(route_id);
      commit_session_changes(session_->session);
    }
    co_await emit_snapshot_events();
    if (route_id != stored_id) {
      runtime_.emit(AgentStreamEvent::make<K::SessionAssigned>(protocol::SessionAssignedEventData{route_id}));
    }
  } else {
    bool load_session = false;
    std::optional<std::string> prior_mode;
    {
      auto guard = co_await session_->lock.read();
      const auto& adv = session_->session.advertised();
      load_session = adv.agent_capabilities && adv.agent_capabilities->load_session;
      if (adv.modes) prior_mode = adv.modes->current_mode_id;
    }
    if (load_session) {
      // Route L: "session/load".
      acp::LoadSessionRequest request;
      request.session_id = stored_id;
      request.cwd = params_->cwd;
      request.mcp_servers = params_->mcp_servers;
      auto answer = co_await protocol_.load_session(std::move(request));
      if (!answer) {
        if (error_mapping::is_rebuildable_load_error(answer.error(), params_->cwd)) {
          co_return co_await rebuild_after_session_not_found(stored_id, answer.error());
        }
        co_return std::unexpected(AgentError::acp(std::move(answer.error())));
      }
      auto guard = co_await session_->lock.write();
      apply_catalogs(session_->session, *answer, prior_mode);
      session_->session.set_session_id(stored_id);
      commit_session_changes(session_->session);
    } else {
      // Route K: keep the stored id; nothing is sent.
      auto guard = co_await session_->lock.write();
      session_->session.set_session_id(stored_id);
      commit_session_changes(session_->session);
    }
    co_await emit_snapshot_events();
  }
  auto reconciled = co_await reconcile_session(route_id);
  if (!reconciled) {
    if (reconciled.error().kind() == AcpError::Kind::SessionNotFound) {
      co_return co_await rebuild_after_session_not_found(route_id, reconciled.error());
    }
    co_return std::unexpected(AgentError::acp(std::move(reconciled.error())));
  }
  co_return route_id;
}

asio::awaitable<void> AcpAgentManager::emit_snapshot_events() {
  std::vector<AgentStreamEvent> events;
  {
    auto guard = co_await session_->lock.read();
    const auto& adv = session_->session.advertised();
    try {
      if (adv.models) {
        json payload = snake_value(kalvex::to_json_value(map_sdk_model_to_payload(*adv.models)));
        events.push_back(AgentStreamEvent::make<K::AcpModelInfo>(std::move(payload)));
      }
      if (adv.modes) {
        events.push_back(AgentStreamEvent::make<K::AcpModeInfo>(snake_value(kalvex::to_json_value(*adv.modes))));
      }
      if (adv.config_options) {
        json payload = json::object();
        payload["config_options"] = acp::config_options_to_json(*adv.config_options);
        events.push_back(AgentStreamEvent::make<K::AcpConfigOption>(snake_value(std::move(payload))));
      }
    } catch (const std::exception& e) {
      kalvex::log::debug(kFlowTarget, "Skipping a catalog that does not convert to JSON", {{"error", e.what()}});
    }
    if (adv.available_commands) {
      protocol::AvailableCommandsEventData commands{*adv.available_commands};
      events.push_back(AgentStreamEvent::make<K::AvailableCommands>(std::move(commands)));
    }
  }
  for (auto& e : events) runtime_.emit(std::move(e));
}

}  // namespace kalvexcore_ai_agent::acp_agent

// AcpAgentManager: bringing the session's settings in line with what the
// conversation wants (reconcile) and confirmed setting changes.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <deque>

#include "kalvexcore-ai-agent/manager/acp/agent.hpp"
#include "kalvexcore-ai-agent/manager/acp/mode_normalize.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/text.hpp"

namespace kalvexcore_ai_agent::acp_agent {

namespace asio = boost::asio;
using kalvex::json;
using protocol::AcpError;

namespace {

constexpr std::string_view kReconcileTarget = "kalvexcore_ai_agent::manager::acp::agent_reconcile";
constexpr std::string_view kConfigTarget = "kalvexcore_ai_agent::manager::acp::agent";

std::string_view category_text(const acp::ConfigOptionCategory& c) {
  switch (c.kind) {
    case acp::ConfigOptionCategory::Kind::Mode: return "mode";
    case acp::ConfigOptionCategory::Kind::Model: return "model";
    case acp::ConfigOptionCategory::Kind::ThoughtLevel: return "thought_level";
    case acp::ConfigOptionCategory::Kind::Other: break;
  }
  return c.text;
}

std::vector<acp::SessionConfigOption> read_options(const std::vector<json>& raw) {
  std::vector<acp::SessionConfigOption> out;
  for (const auto& r : raw) {
    if (auto o = acp::read_config_option(r)) out.push_back(std::move(*o));
  }
  return out;
}

asio::awaitable<void> clear_in_progress(std::shared_ptr<SessionCell> cell) {
  auto guard = co_await cell->lock.write();
  cell->session.set_config_update_in_progress(false);
}

// Clears the in-progress mark of a change that was abandoned (its caller
// stopped waiting and the coroutine was destroyed): the mark never outlives
// the change. The normal end clears it under the lock itself.
struct InProgressMark {
  std::shared_ptr<SessionCell> cell;
  asio::any_io_executor ex;
  ~InProgressMark() {
    if (!cell) return;
    if (auto guard = cell->lock.try_write(); guard.owns_lock()) {
      cell->session.set_config_update_in_progress(false);
      return;
    }
    asio::co_spawn(ex, clear_in_progress(std::move(cell)), asio::detached);
  }
};

}  // namespace

ModeNormalizer AcpAgentManager::mode_normalizer() const {
  auto params = params_;
  return [params](std::string_view requested, const std::vector<std::string>& values) {
    return mode_normalize::normalize_requested_mode_for_available_values(params->metadata, requested, values);
  };
}

std::vector<ReconcileAction> AcpAgentManager::plan_locked(AcpSession& session,
                                                          std::vector<PendingStartupConfigSeedResult>& seeds,
                                                          std::optional<std::string>& dropped_mode,
                                                          std::optional<std::string>& dropped_model) const {
  seeds = session.resolve_pending_startup_config_seeds_with_mode_normalizer(mode_normalizer());
  dropped_mode = session.clear_invalid_desired_mode();
  dropped_model = session.clear_invalid_desired_model();
  return session.plan_reconcile();
}

void AcpAgentManager::log_plan_results(const std::vector<PendingStartupConfigSeedResult>& seeds,
                                       const std::optional<std::string>& dropped_mode,
                                       const std::optional<std::string>& dropped_model) const {
  const std::string& conversation_id = params_->conversation_id;
  if (dropped_mode) {
    kalvex::log::warn(kReconcileTarget, "reconcile_session: dropped unavailable desired mode",
                      {{"conversation_id", conversation_id}, {"mode_id", *dropped_mode}});
  }
  if (dropped_model) {
    kalvex::log::warn(kReconcileTarget, "reconcile_session: dropped unavailable desired model",
                      {{"conversation_id", conversation_id}, {"model_id", *dropped_model}});
  }
  for (const auto& r : seeds) {
    if (r.kind == PendingStartupConfigSeedResult::Kind::Applied) continue;
    kalvex::log::warn(kReconcileTarget, "reconcile_session: startup config seed not applied",
                      {{"conversation_id", conversation_id},
                       {"agent_backend", backend_or("")},
                       {"category", category_text(r.category)},
                       {"reason", r.reason()}});
  }
}

asio::awaitable<std::optional<AcpError>> AcpAgentManager::reconcile_legacy_outcome(
    std::string session_id, bool model, std::string id, std::expected<acp::MetaOnlyResponse, AcpError> answer) {
  const std::string what = model ? "model" : "mode";
  const std::string field = what + "_id";
  const std::string method = "session/set_" + what;
  const std::string& conversation_id = params_->conversation_id;
  if (answer) {
    ConfigSetPath path{model ? ConfigSetPath::Kind::LegacyModel : ConfigSetPath::Kind::LegacyMode, {}, true};
    auto ack = co_await apply_legacy_config_ack(session_id, what, id, method, path);
    if (!ack) {
      kalvex::log::warn(kReconcileTarget, "reconcile_session: set_" + what + " state confirm failed",
                        {{"conversation_id", conversation_id}, {field, id}, {"error", ack.error().to_string()}});
    }
    co_return std::nullopt;
  }
  if (answer.error().kind() == AcpError::Kind::SessionNotFound) {
    kalvex::log::warn(kReconcileTarget, "reconcile_session: set_" + what + " hit SessionNotFound; aborting reconcile",
                      {{"conversation_id", conversation_id}, {field, id}, {"error", answer.error().to_string()}});
    co_return std::move(answer.error());
  }
  kalvex::log::error(kReconcileTarget, "reconcile_session: set_" + what + " failed",
                     {{"conversation_id", conversation_id}, {field, id}, {"error", answer.error().to_string()}});
  co_return std::nullopt;
}

asio::awaitable<std::expected<void, AcpError>> AcpAgentManager::reconcile_session(std::string session_id) {
  const std::string& conversation_id = params_->conversation_id;
  std::deque<ReconcileAction> queue;
  {
    std::vector<PendingStartupConfigSeedResult> seeds;
    std::optional<std::string> dropped_mode, dropped_model;
    {
      auto guard = co_await session_->lock.write();
      auto plan = plan_locked(session_->session, seeds, dropped_mode, dropped_model);
      queue.assign(plan.begin(), plan.end());
      commit_session_changes(session_->session);
    }
    log_plan_results(seeds, dropped_mode, dropped_model);
  }
  std::size_t count = 0;
  while (!queue.empty()) {
    ReconcileAction action = std::move(queue.front());
    queue.pop_front();
    if (++count > settings_.max_reconcile_actions) {
      kalvex::log::warn(kReconcileTarget, "reconcile_session: stopping after action limit",
                        {{"conversation_id", conversation_id}, {"max_actions", settings_.max_reconcile_actions}});
      break;
    }
    switch (action.kind) {
      case ReconcileAction::Kind::SetModel: {
        std::string model_id = agent_reconcile::strip_provider_ref_prefix(action.value);
        acp::SetSessionModelRequest request{session_id, model_id};
        auto r = co_await protocol_.set_model(std::move(request));
        auto abort = co_await reconcile_legacy_outcome(session_id, true, std::move(model_id), std::move(r));
        if (abort) co_return std::unexpected(std::move(*abort));
        break;
      }
      case ReconcileAction::Kind::SetMode: {
        std::vector<std::string> values;
        {
          auto guard = co_await session_->lock.read();
          values = session_->session.config_snapshot().selectable_values("mode");
        }
        std::string mode_id =
            mode_normalize::normalize_requested_mode_for_available_values(params_->metadata, action.value, values);
        if (mode_id.empty()) break;
        acp::SetSessionModeRequest request{session_id, mode_id};
        auto r = co_await protocol_.set_mode(std::move(request));
        auto abort = co_await reconcile_legacy_outcome(session_id, false, std::move(mode_id), std::move(r));
        if (abort) co_return std::unexpected(std::move(*abort));
        break;
      }
      case ReconcileAction::Kind::SetConfigOption: {
        std::string desired;
        if (action.key == "mode") {
          auto guard = co_await session_->lock.write();
          const auto values = session_->session.config_snapshot().selectable_values("mode");
          desired =
              mode_normalize::normalize_requested_mode_for_available_values(params_->metadata, action.value, values);
          if (desired != action.value) {
            session_->session.set_desired_config("mode", desired);
            commit_session_changes(session_->session);
          }
        } else {
          desired = std::string(kalvex::text::trim(action.value));
        }
        kalvex::log::info(kReconcileTarget, "acp_reconcile_config_option_requested",
                          {{"conversation_id", conversation_id},
                           {"agent_backend", backend_or("")},
                           {"config_id", action.key},
                           {"desired", desired}});
        acp::SetSessionConfigOptionRequest request{session_id, action.key, desired};
        auto r = co_await protocol_.set_config_option(std::move(request));
        if (r) {
          kalvex::log::info(kReconcileTarget, "acp_reconcile_config_option_ack",
                            {{"conversation_id", conversation_id},
                             {"agent_backend", backend_or("")},
                             {"config_id", action.key},
                             {"desired", desired}});
          std::vector<PendingStartupConfigSeedResult> seeds;
          std::optional<std::string> dropped_mode, dropped_model;
          std::vector<ReconcileAction> plan;
          {
            auto guard = co_await session_->lock.write();
            session_->session.apply_advertised_config_options(read_options(r->config_options));
            plan = plan_locked(session_->session, seeds, dropped_mode, dropped_model);
            commit_session_changes(session_->session);
          }
          log_plan_results(seeds, dropped_mode, dropped_model);
          queue.clear();
          for (auto& a : plan) {
            if (!(a == action)) queue.push_back(std::move(a));
          }
        } else if (r.error().kind() == AcpError::Kind::SessionNotFound) {
          kalvex::log::warn(kReconcileTarget,
                            "reconcile_session: set_config_option hit SessionNotFound; aborting reconcile",
                            {{"conversation_id", conversation_id},
                             {"config_id", action.key},
                             {"desired", desired},
                             {"error", r.error().to_string()}});
          co_return std::unexpected(std::move(r.error()));
        } else {
          kalvex::log::info(kReconcileTarget, "reconcile_session: set_config_option failed; skipping",
                            {{"conversation_id", conversation_id},
                             {"config_id", action.key},
                             {"desired", desired},
                             {"error", r.error().to_string()}});
        }
        break;
      }
    }
  }
  co_return std::expected<void, AcpError>{};
}

// ---- confirmed setting changes ----

asio::awaitable<ConfigSnapshot> AcpAgentManager::config_snapshot() {
  auto guard = co_await session_->lock.read();
  co_return session_->session.config_snapshot();
}

asio::awaitable<std::vector<kalvex::api::AcpConfigOptionDto>> AcpAgentManager::config_options() {
  auto snapshot = co_await config_snapshot();
  co_return std::move(snapshot.options);
}

asio::awaitable<std::optional<kalvex::api::ModelInfoPayload>> AcpAgentManager::model_info() {
  auto guard = co_await session_->lock.read();
  const auto& models = session_->session.advertised().models;
  if (!models) co_return std::nullopt;
  co_return map_sdk_model_to_payload(*models);
}

asio::awaitable<std::optional<kalvex::json>> AcpAgentManager::context_usage() {
  std::optional<acp::UsageUpdate> usage;
  {
    auto guard = co_await session_->lock.read();
    usage = session_->session.advertised().context_usage;
  }
  if (!usage) co_return std::nullopt;
  co_return kalvex::to_json_value(*usage);
}

asio::awaitable<std::vector<kalvex::api::SlashCommandItem>> AcpAgentManager::slash_commands() {
  auto guard = co_await session_->lock.read();
  const auto& commands = session_->session.advertised().available_commands;
  if (!commands) co_return std::vector<kalvex::api::SlashCommandItem>{};
  co_return slash_command_items(*commands);
}

asio::awaitable<AgentResult<kalvex::api::SetConfigOptionResponse>> AcpAgentManager::set_config_option_confirmed(
    std::string option_id, std::string value) {
  {
    auto guard = co_await session_->lock.write();
    if (session_->session.config_update_in_progress()) {
      guard.unlock();
      kalvex::log::info(kConfigTarget, "acp_config_option_update_rejected_in_progress",
                        {{"conversation_id", params_->conversation_id},
                         {"agent_backend", backend_or("")},
                         {"requested_option_id", option_id},
                         {"requested_value", value}});
      co_return std::unexpected(AgentError::conflict("ACP config update is already in progress"));
    }
    session_->session.set_config_update_in_progress(true);
  }
  InProgressMark mark{session_, ex_};
  auto result = co_await set_config_option_confirmed_inner(std::move(option_id), std::move(value));
  {
    auto guard = co_await session_->lock.write();
    session_->session.set_config_update_in_progress(false);
    mark.cell.reset();
  }
  co_return result;
}

asio::awaitable<AgentResult<kalvex::api::SetConfigOptionResponse>>
AcpAgentManager::set_config_option_confirmed_inner(std::string option_id, std::string value) {
  const std::string& conversation_id = params_->conversation_id;
  if (auto ok = ensure_protocol_connected_for_operation("set_config_option"); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  std::string normalized;
  ConfigSetPath path;
  std::string session_id;
  const std::string trimmed(kalvex::text::trim(value));
  {
    auto guard = co_await session_->lock.read();
    const ConfigSnapshot snapshot = session_->session.config_snapshot();
    normalized = option_id == "mode" ? mode_normalize::normalize_requested_mode_for_available_values(
                                           params_->metadata, trimmed, snapshot.selectable_values("mode"))
                                     : trimmed;
    path = config_options::resolve_set_path(snapshot, option_id, normalized);
    if (path.kind == ConfigSetPath::Kind::Unsupported) {
      if (!path.option_exists) {
        co_return std::unexpected(AgentError::bad_request("Config option '" + option_id + "' is not available"));
      }
      co_return std::unexpected(AgentError::bad_request("Value '" + normalized + "' is not selectable for config option '" +
                                                        option_id + "'"));
    }
    if (!session_->session.session_id()) {
      kalvex::log::warn(kConfigTarget, "acp_config_option_set_missing_session",
                        {{"conversation_id", conversation_id},
                         {"agent_backend", backend_or("")},
                         {"config_id", option_id}});
      co_return std::unexpected(AgentError::bad_request("No active session"));
    }
    session_id = *session_->session.session_id();
  }
  if (option_id == "mode" && normalized != trimmed) {
    kalvex::log::info(kConfigTarget, "acp_mode_request_remapped",
                      {{"conversation_id", conversation_id},
                       {"agent_backend", backend_or("")},
                       {"requested", trimmed},
                       {"resolved", normalized}});
  }
  const std::string set_path(path.label());
  const std::string method(path.method());
  kalvex::log::info(kConfigTarget, "acp_config_option_set_requested",
                    {{"conversation_id", conversation_id},
                     {"agent_backend", backend_or("")},
                     {"config_id", option_id},
                     {"requested", normalized},
                     {"set_path", set_path},
                     {"method", method}});
  std::optional<AcpError> failure;
  std::vector<json> answered_options;
  switch (path.kind) {
    case ConfigSetPath::Kind::LegacyMode: {
      acp::SetSessionModeRequest request{session_id, normalized};
      auto r = co_await protocol_.set_mode(std::move(request));
      if (!r) failure = std::move(r.error());
      break;
    }
    case ConfigSetPath::Kind::LegacyModel: {
      acp::SetSessionModelRequest request{session_id, normalized};
      auto r = co_await protocol_.set_model(std::move(request));
      if (!r) failure = std::move(r.error());
      break;
    }
    default: {
      acp::SetSessionConfigOptionRequest request{session_id, path.option_id, normalized};
      auto r = co_await protocol_.set_config_option(std::move(request));
      if (!r) {
        failure = std::move(r.error());
      } else {
        answered_options = std::move(r->config_options);
      }
      break;
    }
  }
  if (failure) {
    kalvex::log::warn(kConfigTarget, "acp_config_option_command_failed",
                      {{"conversation_id", conversation_id},
                       {"agent_backend", backend_or("")},
                       {"config_id", option_id},
                       {"requested", normalized},
                       {"set_path", set_path},
                       {"method", method},
                       {"error", failure->to_string()}});
    co_return std::unexpected(AgentError::acp(std::move(*failure)));
  }
  kalvex::log::info(kConfigTarget, "acp_config_option_command_ack",
                    {{"conversation_id", conversation_id},
                     {"agent_backend", backend_or("")},
                     {"config_id", option_id},
                     {"requested", normalized},
                     {"set_path", set_path},
                     {"method", method}});
  AgentResult<ConfigSnapshot> confirmed;
  if (path.kind != ConfigSetPath::Kind::ConfigOption) {
    confirmed = co_await apply_legacy_config_ack(session_id, option_id, normalized, method, path);
  } else {
    {
      auto guard = co_await session_->lock.write();
      if (session_->session.session_id() != session_id) {
        co_return std::unexpected(AgentError::conflict("Active ACP session changed while applying config option"));
      }
      session_->session.apply_advertised_config_options(read_options(answered_options));
      commit_session_changes(session_->session);
    }
    confirmed = co_await wait_for_observed_config_option(option_id, normalized, set_path, method);
  }
  if (!confirmed) co_return std::unexpected(std::move(confirmed.error()));
  kalvex::api::SetConfigOptionResponse response;
  response.confirmation = kalvex::api::ConfigOptionConfirmation::Observed;
  response.config_options = std::move(confirmed->options);
  co_return response;
}

asio::awaitable<AgentResult<ConfigSnapshot>> AcpAgentManager::wait_for_observed_config_option(
    std::string option_id, std::string expected, std::string_view set_path, std::string_view method) {
  const auto start = std::chrono::steady_clock::now();
  const std::string& conversation_id = params_->conversation_id;
  while (true) {
    ConfigSnapshot snapshot;
    {
      auto guard = co_await session_->lock.read();
      snapshot = session_->session.config_snapshot();
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (snapshot.observed_matches(option_id, expected)) {
      kalvex::log::info(kConfigTarget, "acp_config_option_observed_confirmed",
                        {{"conversation_id", conversation_id},
                         {"agent_backend", backend_or("")},
                         {"config_id", option_id},
                         {"requested", expected},
                         {"set_path", set_path},
                         {"method", method},
                         {"elapsed_ms", elapsed.count()}});
      co_return snapshot;
    }
    if (elapsed >= settings_.confirm_timeout) {
      auto last = snapshot.option_current(option_id);
      kalvex::log::warn(kConfigTarget, "acp_config_option_confirmation_timeout",
                        {{"conversation_id", conversation_id},
                         {"agent_backend", backend_or("")},
                         {"config_id", option_id},
                         {"requested", expected},
                         {"set_path", set_path},
                         {"method", method},
                         {"timeout_ms", settings_.confirm_timeout.count()},
                         {"last_observed", last ? json(*last) : json()}});
      co_return std::unexpected(AgentError::timeout("ACP config option confirmation timed out"));
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, settings_.confirm_poll);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<AgentResult<ConfigSnapshot>> AcpAgentManager::apply_legacy_config_ack(std::string confirmed_session_id,
                                                                                      std::string config_id,
                                                                                      std::string value,
                                                                                      std::string_view method,
                                                                                      const ConfigSetPath& path) {
  auto guard = co_await session_->lock.write();
  AcpSession& s = session_->session;
  if (s.session_id() && *s.session_id() == confirmed_session_id) {
    if (path.kind == ConfigSetPath::Kind::LegacyModel) {
      s.confirm_model(value);
    } else if (path.kind == ConfigSetPath::Kind::LegacyMode) {
      s.confirm_mode(value);
    } else {
      co_return std::unexpected(AgentError::conflict("apply_legacy_config_ack invoked for a non-legacy set path"));
    }
    ConfigSnapshot snapshot = s.config_snapshot();
    commit_session_changes(s);
    guard.unlock();
    kalvex::log::info(kConfigTarget, "acp_legacy_config_ack_applied",
                      {{"conversation_id", params_->conversation_id},
                       {"agent_backend", backend_or("")},
                       {"config_id", config_id},
                       {"resolved_value", value},
                       {"set_path", path.label()},
                       {"method", method}});
    co_return snapshot;
  }
  const auto active = s.session_id();
  guard.unlock();
  kalvex::log::warn(kConfigTarget, "acp_config_option_session_changed",
                    {{"conversation_id", params_->conversation_id},
                     {"agent_backend", backend_or("")},
                     {"config_id", config_id},
                     {"set_path", path.label()},
                     {"method", method},
                     {"confirmed_session_id", confirmed_session_id},
                     {"active_session_id", active ? json(*active) : json()}});
  co_return std::unexpected(AgentError::conflict("Active ACP session changed while applying config option"));
}

asio::awaitable<AgentResult<>> AcpAgentManager::set_model_direct(std::string model_id) {
  if (auto ok = ensure_protocol_connected_for_operation("set_model"); !ok) co_return std::unexpected(std::move(ok.error()));
  std::optional<std::string> session_id;
  {
    auto guard = co_await session_->lock.read();
    session_id = session_->session.session_id();
  }
  if (!session_id) co_return std::unexpected(AgentError::bad_request("No active session"));
  acp::SetSessionModelRequest request{*session_id, agent_reconcile::strip_provider_ref_prefix(std::move(model_id))};
  auto r = co_await protocol_.set_model(std::move(request));
  if (!r) co_return std::unexpected(AgentError::acp(std::move(r.error())));
  co_return AgentResult<>{};
}

}  // namespace kalvexcore_ai_agent::acp_agent

// Extra updates, live model and provider switches and configuration option
// changes.
#include "kalvexcore-ai-agent/cc_switch/cc_switch.hpp"
#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-common/timestamp.hpp"
#include "kalvexcore-conversation/service.hpp"
#include "kalvexcore-conversation/service_ops.hpp"
#include "kalvexcore-conversation/workspace.hpp"

namespace kalvexcore_conversation {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kSwitchTarget = "kalvexcore_conversation::service";
constexpr std::string_view kConfigTarget = "kalvexcore_conversation::service_ops";

template <class T = void>
using SwitchResult = std::expected<T, ConversationError>;

enum class WriteBackRole_sw { Model, Mode, ThoughtLevel };

std::optional<WriteBackRole_sw> write_back_role_sw(std::string_view key) {
  if (key == "model") return WriteBackRole_sw::Model;
  if (key == "mode") return WriteBackRole_sw::Mode;
  if (key == "thought_level" || key == "reasoning_effort") return WriteBackRole_sw::ThoughtLevel;
  return std::nullopt;
}

// The value in its role's place of the write-back (model, permission,
// thought level); the other two stay absent.
std::optional<std::string> in_role_sw(WriteBackRole_sw role, WriteBackRole_sw wanted, const std::string& value) {
  return role == wanted ? std::optional<std::string>(value) : std::nullopt;
}

// The current model id a live agent reports, decoded; empty when none.
asio::awaitable<std::string> live_model_id_sw(const kalvexcore_ai_agent::AgentInstance& agent) {
  auto* acp = agent.as_acp();
  if (acp == nullptr) co_return std::string();
  auto info = co_await acp->model_info();
  if (acp->build_extra().backend && *acp->build_extra().backend == "claude") {
    info = kalvexcore_ai_agent::merge_model_info(std::move(info), kalvexcore_ai_agent::cc_switch::model_info::read_claude_model_info());
  }
  if (!info || !info->current_model_id) co_return std::string();
  co_return decode_provider_ref(*info->current_model_id);
}

}  // namespace

asio::awaitable<SwitchResult<>> ConversationService::update_extra(std::string conversation_id,
                                                            std::optional<std::string> user_id,
                                                            kalvex::json patch) const {
  ExtraModelSelectionChange change;
  std::string owner;
  {
    auto guard = co_await lock_extra(conversation_id);
    auto row = co_await conversation_repo_->get(conversation_id);
    if (!row) co_return std::unexpected(ConversationError::from(row.error()));
    if (!*row || (user_id && (*row)->user_id != *user_id)) {
      co_return std::unexpected(ConversationError::not_found(conversation_id));
    }
    owner = (*row)->user_id;
    kalvex::json extra = kalvex::json::object();
    if (auto parsed = kalvex::parse_json((*row)->extra)) extra = std::move(*parsed);
    change = classify_selection_change(extra, patch);
    merge_json(extra, patch);
    if (patch.is_object() && patch.contains("workspace")) {
      if (auto normalized = normalize_workspace_extra(extra); !normalized) {
        co_return std::unexpected(std::move(normalized.error()));
      }
    }
    kalvex::db::ConversationRowUpdate update;
    update.extra = kalvex::dump_json(extra);
    update.updated_at = kalvex::timestamp::now_ms();
    auto written = co_await conversation_repo_->update(conversation_id, std::move(update));
    if (!written) co_return std::unexpected(ConversationError::from(written.error()));
  }
  if (auto live = co_await apply_live_selection_change(conversation_id, owner, change); !live) {
    co_return std::unexpected(std::move(live.error()));
  }
  kalvex::log::debug(kSwitchTarget, "Conversation extra merged");
  co_return SwitchResult<>{};
}

asio::awaitable<SwitchResult<>> ConversationService::apply_live_selection_change(std::string conversation_id,
                                                                           std::string owner_id,
                                                                           ExtraModelSelectionChange change) const {
  if (change.provider_switch) {
    auto rebuilt = co_await recycle_engine_for_switch(conversation_id);
    if (rebuilt) co_return SwitchResult<>{};
    kalvex::log::warn(kSwitchTarget, "ACP provider switch rejected by engine; reverting selection",
                      {{"conversation_id", conversation_id}, {"error", rebuilt.error().to_string()}});
    auto guard = co_await lock_extra(conversation_id);
    auto row = co_await conversation_repo_->get(conversation_id);
    if (row && *row) {
      kalvex::db::ConversationRowUpdate update;
      update.extra = kalvex::dump_json(change.previous_extra);
      update.updated_at = kalvex::timestamp::now_ms();
      (void)co_await conversation_repo_->update(conversation_id, std::move(update));
    }
    co_return std::unexpected(std::move(rebuilt.error()));
  }
  if (change.acp_model_target) {
    const std::string model = *change.acp_model_target;
    auto agent = task_manager_->get_task(conversation_id);
    if (!agent) {
      if (auto rebuilt = co_await recycle_engine_for_switch(conversation_id); !rebuilt) {
        kalvex::log::warn(kSwitchTarget, "engine rebuild for same-provider switch failed; applies on next attach",
                          {{"conversation_id", conversation_id}, {"model", model}, {"error", rebuilt.error().to_string()}});
      }
      co_return SwitchResult<>{};
    }
    auto set = co_await set_config_option(conversation_id, owner_id, "model", model);
    if (set) {
      kalvex::log::info(kSwitchTarget, "ACP model switched immediately after extra update",
                        {{"conversation_id", conversation_id}, {"model", model}});
      co_return SwitchResult<>{};
    }
    const auto error_text = set.error().to_string();
    if (!is_model_catalog_rejection(error_text)) {
      kalvex::log::warn(kSwitchTarget, "immediate ACP model switch skipped; applied on next attach",
                        {{"conversation_id", conversation_id}, {"model", model}, {"error", error_text}});
      co_return SwitchResult<>{};
    }
    auto again = task_manager_->get_task(conversation_id);
    if (!again) {
      kalvex::log::warn(kSwitchTarget, "immediate ACP model switch skipped (no active agent); applied on next attach",
                        {{"conversation_id", conversation_id}, {"model", model}});
      co_return SwitchResult<>{};
    }
    auto direct = co_await again->set_model(model);
    if (direct) {
      kalvex::log::info(kSwitchTarget, "ACP model switched immediately via session/set_model",
                        {{"conversation_id", conversation_id}, {"model", model}});
    } else {
      kalvex::log::warn(kSwitchTarget, "immediate ACP model switch via session/set_model skipped; applied on next attach",
                        {{"conversation_id", conversation_id}, {"model", model}, {"error", direct.error().to_string()}});
    }
    co_return SwitchResult<>{};
  }
  if (change.selection_in_patch && !change.selection_changed) {
    auto agent = task_manager_->get_task(conversation_id);
    if (!agent) {
      if (auto rebuilt = co_await recycle_engine_for_switch(conversation_id); !rebuilt) {
        kalvex::log::warn(kSwitchTarget, "engine rebuild after unchanged selection failed; will retry on next attach",
                          {{"conversation_id", conversation_id}, {"error", rebuilt.error().to_string()}});
      }
      co_return SwitchResult<>{};
    }
    std::string target;
    if (auto selection = change.patch_model_id) target = decode_provider_ref(*selection);
    if (target.empty()) co_return SwitchResult<>{};
    const auto current = co_await live_model_id_sw(*agent);
    if (target == current) co_return SwitchResult<>{};
    kalvex::log::info(kSwitchTarget, "Engine model differs from selected provider model; rebuilding",
                      {{"conversation_id", conversation_id}, {"target", target}, {"current", current}});
    if (auto rebuilt = co_await recycle_engine_for_switch(conversation_id); !rebuilt) {
      kalvex::log::warn(kSwitchTarget, "engine rebuild to realign model selection failed; will retry on next attach",
                        {{"conversation_id", conversation_id},
                         {"target", target},
                         {"current", current},
                         {"error", rebuilt.error().to_string()}});
    }
  }
  co_return SwitchResult<>{};
}

asio::awaitable<SwitchResult<>> ConversationService::recycle_engine_for_switch(std::string conversation_id) const {
  if (task_manager_->get_task(conversation_id)) {
    (void)task_manager_->kill(conversation_id, kalvex::AgentKillReason::ProviderCredentialChanged);
  }
  auto cleared = co_await acp_session_repo_->clear_session_id(conversation_id);
  if (cleared) {
    kalvex::log::debug(kSwitchTarget, "Persisted ACP session id cleared for engine switch",
                       {{"conversation_id", conversation_id}});
  } else {
    kalvex::log::warn(kSwitchTarget, "Failed to clear persisted ACP session id; engine may resume stale model state",
                      {{"conversation_id", conversation_id}, {"error", cleared.error().message()}});
  }
  auto row = co_await conversation_repo_->get(conversation_id);
  if (!row || !*row) co_return SwitchResult<>{};
  const auto user_id = (*row)->user_id;
  auto options = co_await build_task_options(std::move(**row));
  if (!options) co_return SwitchResult<>{};
  apply_conversation_runtime_context(*options, user_id, conversation_id);
  auto built = co_await task_manager_->get_or_build_task(conversation_id, std::move(*options));
  if (!built) {
    co_return std::unexpected(
        ConversationError::bad_request("failed to rebuild engine for provider switch: " + built.error().to_string()));
  }
  kalvex::log::info(kSwitchTarget, "ACP engine rebuilt for provider change", {{"conversation_id", conversation_id}});
  co_return SwitchResult<>{};
}

asio::awaitable<SwitchResult<kalvex::api::SetConfigOptionResponse>> ConversationService::set_config_option(
    std::string conversation_id, std::string user_id, std::string option_id, std::string value) const {
  if (kalvex::text::trim(option_id).empty()) {
    co_return std::unexpected(ConversationError::bad_request("option_id must not be empty"));
  }
  if (kalvex::text::trim(value).empty()) co_return std::unexpected(ConversationError::bad_request("value must not be empty"));
  auto row = co_await conversation_repo_->get(conversation_id);
  if (!row) co_return std::unexpected(ConversationError::from(row.error()));
  if (!*row || (*row)->user_id != user_id) co_return std::unexpected(ConversationError::not_found(conversation_id));

  auto agent = task_manager_->get_task(conversation_id);
  if (!agent) {
    auto ensured = co_await ensure_runtime_agent(task_manager_, user_id, conversation_id, "set_config_option");
    if (!ensured) co_return std::unexpected(std::move(ensured.error()));
    agent = std::move(ensured->agent);
  }
  auto response = co_await agent->set_config_option(option_id, value);
  if (!response) {
    const auto& error = response.error();
    const auto* acp_error = error.acp_error();
    if (acp_error && acp_error->kind() == kalvexcore_ai_agent::protocol::AcpError::Kind::NotConnected) {
      kalvex::log::warn(kConfigTarget, "ACP config option failed because protocol is disconnected; evicting task",
                        {{"conversation_id", conversation_id},
                         {"option_id", option_id},
                         {"reason", kalvex::enum_text(kalvex::AgentKillReason::AgentErrorRecovery)},
                         {"error", error.to_string()}});
      co_await task_manager_->kill_and_wait(conversation_id, kalvex::AgentKillReason::AgentErrorRecovery);
      co_return std::unexpected(ConversationError::from(error));
    }
    if (is_catalog_rejection(error) && option_id == "model") {
      kalvex::log::warn(kConfigTarget, "model not in engine catalog; falling back to session/set_model",
                        {{"conversation_id", conversation_id},
                         {"option_id", option_id},
                         {"value", value},
                         {"error", error.to_string()}});
      auto direct = co_await agent->set_model(value);
      if (!direct) co_return std::unexpected(ConversationError::from(direct.error()));
      kalvex::api::SetConfigOptionResponse ack;
      ack.confirmation = kalvex::api::ConfigOptionConfirmation::CommandAck;
      co_return ack;
    }
    co_return std::unexpected(ConversationError::from(error));
  }
  if (response->confirmation != kalvex::api::ConfigOptionConfirmation::Observed) co_return std::move(*response);

  std::string key = option_id;
  for (const auto& option : response->config_options) {
    if (option.id != option_id) continue;
    if (option.category) key = *option.category;
    break;
  }
  const auto role = write_back_role_sw(key);
  if (!role) co_return std::move(*response);
  auto snapshot = co_await persist_runtime_assistant_snapshot(conversation_id, in_role_sw(*role, WriteBackRole_sw::Model, value),
                                                              in_role_sw(*role, WriteBackRole_sw::Mode, value),
                                                              in_role_sw(*role, WriteBackRole_sw::ThoughtLevel, value));
  if (!snapshot) {
    kalvex::log::warn(kConfigTarget, "Failed to persist runtime assistant snapshot after set_config_option",
                      {{"conversation_id", conversation_id}, {"option_id", option_id}, {"error", snapshot.error().to_string()}});
  }
  auto preferences = co_await persist_runtime_assistant_preferences(
      conversation_id, in_role_sw(*role, WriteBackRole_sw::Model, value), in_role_sw(*role, WriteBackRole_sw::Mode, value),
      in_role_sw(*role, WriteBackRole_sw::ThoughtLevel, value));
  if (!preferences) {
    kalvex::log::warn(kConfigTarget, "Failed to persist runtime assistant preferences after set_config_option",
                      {{"conversation_id", conversation_id},
                       {"option_id", option_id},
                       {"error", preferences.error().to_string()}});
  }
  co_return std::move(*response);
}

}  // namespace kalvexcore_conversation

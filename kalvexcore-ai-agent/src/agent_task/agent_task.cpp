#include "kalvexcore-ai-agent/agent_task.hpp"

#include <algorithm>

#include "kalvexcore-ai-agent/manager/kalvexng/agent.hpp"
#include "kalvexcore-common/text.hpp"

namespace kalvexcore_ai_agent {

namespace {

constexpr const char* kEngineModes[] = {"default", "auto_edit", "yolo"};

}  // namespace

boost::asio::awaitable<std::vector<kalvex::api::AcpConfigOptionDto>> IAcpAgentTask::config_options() {
  co_return std::vector<kalvex::api::AcpConfigOptionDto>{};
}

boost::asio::awaitable<std::optional<kalvex::api::ModelInfoPayload>> IAcpAgentTask::model_info() {
  co_return std::nullopt;
}

kalvex::api::AcpConfigOptionDto kalvexng_mode_config_option(const std::string& current_mode) {
  kalvex::api::AcpConfigOptionDto option;
  option.id = "mode";
  option.name = "Mode";
  option.category = "mode";
  option.type = "select";
  option.current_value = current_mode;
  const char* names[] = {"Default", "Auto Edit", "YOLO"};
  for (std::size_t i = 0; i < std::size(kEngineModes); ++i) {
    option.options.push_back(kalvexng::kalvexng_mode_select_option(kEngineModes[i], names[i]));
  }
  return option;
}

IAcpAgentTask* AgentInstance::as_acp() const {
  const auto* acp = std::get_if<Acp>(&v_);
  return acp ? acp->agent.get() : nullptr;
}

IKalvexngAgentTask* AgentInstance::as_kalvexng() const {
  const auto* engine = std::get_if<Kalvexng>(&v_);
  return engine ? engine->agent.get() : nullptr;
}

IAgentTask& AgentInstance::task() const {
  if (auto* acp = as_acp()) return *acp;
  return *as_kalvexng();
}

bool AgentInstance::check_approval(const std::string& approval_key) const {
  if (auto* engine = as_kalvexng()) return engine->is_auto_approved(approval_key);
  return false;
}

std::vector<kalvex::Confirmation> AgentInstance::get_confirmations() const {
  if (auto* acp = as_acp()) return acp->get_confirmations();
  return as_kalvexng()->get_confirmations();
}

boost::asio::awaitable<AgentResult<>> AgentInstance::confirm(std::string msg_id, std::string call_id,
                                                             kalvex::json data, bool always_allow) const {
  if (auto* acp = as_acp()) co_return co_await acp->confirm(std::move(msg_id), std::move(call_id), std::move(data),
                                                            always_allow);
  co_return co_await as_kalvexng()->confirm(std::move(msg_id), std::move(call_id), std::move(data), always_allow);
}

boost::asio::awaitable<std::expected<void, protocol::AgentSendError>> AgentInstance::send_message(
    SendMessageData data) const {
  co_return co_await task().send_message(std::move(data));
}

boost::asio::awaitable<AgentResult<>> AgentInstance::cancel() const { co_return co_await task().cancel(); }

boost::asio::awaitable<void> AgentInstance::kill_and_wait(std::optional<kalvex::AgentKillReason> reason) const {
  // Hold the agent for the whole wait: the caller's handle may be the last.
  const AgentInstance self = *this;
  if (auto* acp = self.as_acp()) {
    co_await acp->kill_and_wait(reason);
  } else {
    co_await self.as_kalvexng()->kill_and_wait(reason);
  }
}

boost::asio::awaitable<AgentResult<kalvex::api::SetConfigOptionResponse>> AgentInstance::set_config_option(
    std::string option_id, std::string value) const {
  const std::string id(kalvex::text::trim(option_id));
  const std::string wanted(kalvex::text::trim(value));
  if (id.empty()) co_return std::unexpected(AgentError::bad_request("option_id must not be empty"));
  if (wanted.empty()) co_return std::unexpected(AgentError::bad_request("value must not be empty"));
  const AgentInstance self = *this;
  if (auto* acp = self.as_acp()) co_return co_await acp->set_config_option_confirmed(id, wanted);

  auto* engine = self.as_kalvexng();
  if (id != "mode") co_return std::unexpected(AgentError::bad_request("Config option '" + id + "' is not available"));
  if (std::none_of(std::begin(kEngineModes), std::end(kEngineModes), [&](const char* m) { return wanted == m; })) {
    co_return std::unexpected(
        AgentError::bad_request("Value '" + wanted + "' is not selectable for config option '" + id + "'"));
  }
  engine->set_mode(wanted);
  kalvex::api::SetConfigOptionResponse response;
  response.confirmation = kalvex::api::ConfigOptionConfirmation::Observed;
  response.config_options.push_back(kalvexng_mode_config_option(engine->current_mode()));
  co_return response;
}

boost::asio::awaitable<AgentResult<>> AgentInstance::set_model(std::string model_id) const {
  const AgentInstance self = *this;
  if (auto* acp = self.as_acp()) co_return co_await acp->set_model_direct(std::move(model_id));
  co_return AgentResult<>{};
}

std::optional<std::string> AgentInstance::built_with_provider() const {
  if (auto* engine = as_kalvexng()) return engine->provider_id();
  const auto& selection = as_acp()->build_extra().model_selection;
  if (!selection) return std::nullopt;
  if (const auto* other = std::get_if<kalvex::api::OtherProviderModel>(&*selection)) return other->provider_id;
  return std::nullopt;
}

}  // namespace kalvexcore_ai_agent

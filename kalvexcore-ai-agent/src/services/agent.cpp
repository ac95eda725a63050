#include "kalvexcore-ai-agent/services/agent.hpp"

#include "kalvexcore-ai-agent/services/provider_health.hpp"

#include <algorithm>
#include <set>

#include "kalvexcore-common/record.hpp"
#include "kalvexcore-common/text.hpp"

namespace kalvexcore_ai_agent::services::agent {

namespace asio = boost::asio;
using kalvex::api::AgentLogoEntry;
using kalvex::api::AgentManagementRow;
using kalvex::api::AgentMetadata;
using kalvex::api::AgentOverridesResponse;
using kalvex::api::SetAgentOverridesRequest;

namespace {

AgentError agent_not_found(const std::string& id) { return AgentError::not_found("Agent '" + id + "' not found"); }

availability::ProbeContext probe_context(std::shared_ptr<registry::AgentRegistry> registry,
                                         std::shared_ptr<kalvex::db::IProviderRepository> providers,
                                         std::filesystem::path data_dir, std::array<std::uint8_t, 32> key,
                                         availability::AvailabilitySettings settings) {
  return availability::ProbeContext{std::move(registry), std::move(providers), std::move(data_dir), key,
                                    std::move(settings)};
}

}  // namespace

std::shared_ptr<AgentService> AgentService::create(std::shared_ptr<registry::AgentRegistry> registry,
                                                   std::shared_ptr<kalvex::realtime::EventBroadcaster> events,
                                                   std::shared_ptr<kalvex::db::IProviderRepository> providers,
                                                   std::array<std::uint8_t, 32> key, std::filesystem::path data_dir,
                                                   availability::AvailabilitySettings settings) {
  return std::make_shared<AgentService>(std::move(registry), std::move(events), std::move(providers), key,
                                        std::move(data_dir), std::move(settings));
}

AgentService::AgentService(std::shared_ptr<registry::AgentRegistry> registry,
                           std::shared_ptr<kalvex::realtime::EventBroadcaster> events,
                           std::shared_ptr<kalvex::db::IProviderRepository> providers,
                           std::array<std::uint8_t, 32> key, std::filesystem::path data_dir,
                           availability::AvailabilitySettings settings)
    : data_dir_(std::move(data_dir)),
      registry_(std::move(registry)),
      providers_(std::move(providers)),
      key_(key),
      events_(std::move(events)),
      settings_(std::move(settings)) {
  availability_ = std::make_shared<availability::AgentAvailabilityService>(
      probe_context(registry_, providers_, data_dir_, key_, settings_));
  provider_health_ = std::make_shared<provider_health::ProviderHealthCheckService>(data_dir_, providers_, key_);
}

std::shared_ptr<AgentAvailabilityFeedbackPort> AgentService::availability_feedback_port() const {
  return std::make_shared<availability::AgentAvailabilityService>(
      probe_context(registry_, providers_, data_dir_, key_, settings_));
}

std::vector<AgentLogoEntry> AgentService::list_agent_logos() const {
  auto entries = registry_->list_all_including_hidden();
  std::stable_sort(entries.begin(), entries.end(), [](const AgentMetadata& a, const AgentMetadata& b) {
    if (a.sort_order != b.sort_order) return a.sort_order < b.sort_order;
    return std::lexicographical_compare(a.name.begin(), a.name.end(), b.name.begin(), b.name.end(),
                                        [](char x, char y) {
                                          return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
                                        });
  });
  std::vector<AgentLogoEntry> out;
  std::set<std::string> seen;
  for (const auto& e : entries) {
    if (!e.icon || e.icon->empty()) continue;
    std::string key = e.backend && !e.backend->empty() ? *e.backend : std::string(kalvex::enum_text(e.agent_type));
    if (!seen.insert(key).second) continue;
    out.push_back(AgentLogoEntry{std::move(key), *e.icon});
  }
  return out;
}

asio::awaitable<std::expected<AgentOverridesResponse, AgentError>> AgentService::get_agent_overrides(
    std::string id) const {
  auto row = co_await registry_->repository()->get(id);
  if (!row) co_return std::unexpected(AgentError::internal("repo.get: " + row.error().message()));
  if (!*row) co_return std::unexpected(agent_not_found(id));
  AgentOverridesResponse out;
  if (const auto& text = (*row)->env_override; text && !text->empty()) {
    if (auto list = kalvex::from_json_text<std::vector<kalvex::api::AgentEnvEntry>>(*text))
      out.env_override = std::move(*list);
  }
  if (!registry::is_internal_kalvex_cli_row(**row)) out.command_override = (*row)->command_override;
  co_return out;
}

asio::awaitable<std::expected<AgentManagementRow, AgentError>> AgentService::set_agent_overrides(
    std::string id, SetAgentOverridesRequest request) const {
  auto& repo = *registry_->repository();
  auto row = co_await repo.get(id);
  if (!row) co_return std::unexpected(AgentError::internal("repo.get: " + row.error().message()));
  if (!*row) co_return std::unexpected(agent_not_found(id));
  std::optional<std::string> command;
  if (request.command_override) {
    auto trimmed = kalvex::text::trim(*request.command_override);
    if (!trimmed.empty()) command = std::string(trimmed);
  }
  const bool named_env =
      request.env_override &&
      std::any_of(request.env_override->begin(), request.env_override->end(),
                  [](const kalvex::api::AgentEnvEntry& e) { return !kalvex::text::trim(e.name).empty(); });
  if ((command || named_env) && registry::is_internal_kalvex_cli_row(**row))
    co_return std::unexpected(AgentError::bad_request("Internal Kalvex CLI does not support overrides"));
  std::optional<std::string> env;
  if (request.env_override && !request.env_override->empty())
    env = kalvex::to_json_text(*request.env_override);
  auto written = co_await repo.update_agent_overrides(id, std::move(command), std::move(env));
  if (!written)
    co_return std::unexpected(AgentError::internal("repo.update_agent_overrides: " + written.error().message()));
  co_return co_await availability_->run_manual_health_check(std::move(id), true);
}

boost::asio::awaitable<std::expected<kalvex::api::ProviderHealthCheckResponse, AgentError>>
AgentService::provider_health_check(kalvex::api::ProviderHealthCheckRequest request) const {
  auto answer = co_await provider_health_->check(std::move(request));
  co_return answer;
}

}  // namespace kalvexcore_ai_agent::services::agent

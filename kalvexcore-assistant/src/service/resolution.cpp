// The service's agent resolution: agent references to agent ids and back
// ends, the default agent, the class of an assistant id, and the projection
// of one definition.
#include "kalvexcore-assistant/service.hpp"
#include "kalvexcore-common/text.hpp"
#include "kalvexcore-db/agent_binding.hpp"

namespace kalvexcore_assistant {

namespace {

using kalvex::api::AssistantSource;

AssistantError binding_failure(const kalvex::db::DbError& e) {
  return AssistantError::internal("resolve agent binding: " + e.message());
}

constexpr std::string_view kNoProviderText =
    "Cannot create assistant: no providers configured. Add a provider before creating an assistant, or pass an "
    "explicit `agent_id` in the request body.";

}  // namespace

std::shared_ptr<AssistantService> AssistantService::create(AssistantServiceDeps deps) {
  return std::make_shared<AssistantService>(std::move(deps));
}

AssistantService::AssistantService(AssistantServiceDeps deps) : deps_(std::move(deps)) {
  if (!deps_.builtin) deps_.builtin = std::make_shared<const BuiltinAssistantRegistry>();
}

bool AssistantService::enabled_without_overlay(const kalvex::db::AssistantDefinitionRow& definition) const {
  return assistant_state_for_definition(definition, std::nullopt, *deps_.builtin).enabled;
}

Result<AssistantRuntimeProjection> AssistantService::project_definition(
    const kalvex::db::AssistantDefinitionRow& definition, const std::optional<kalvex::db::AssistantOverlayRow>& overlay,
    std::span<const kalvex::api::AgentManagementRow> agents) {
  std::string reference(projection_agent_reference(definition, overlay));
  auto binding = co_await kalvex::db::resolve_agent_binding(deps_.db, std::move(reference));
  if (!binding) co_return std::unexpected(binding_failure(binding.error()));
  std::optional<std::string_view> backend;
  if (*binding) backend = (*binding)->runtime_backend;
  co_return assistant_projection_for_definition(definition, overlay, agents, backend,
                                                enabled_without_overlay(definition));
}

Result<std::string> AssistantService::resolve_agent_id_for_agent_ref(std::string agent_ref) {
  std::string trimmed(kalvex::text::trim(agent_ref));
  auto binding = co_await kalvex::db::resolve_agent_binding(deps_.db, trimmed);
  if (!binding) co_return std::unexpected(binding_failure(binding.error()));
  if (!*binding) co_return std::unexpected(AssistantError::bad_request("Unknown agent_ref '" + trimmed + "'"));
  co_return std::move((*binding)->agent_id);
}

Result<std::string> AssistantService::resolve_runtime_backend_for_agent_id(std::string agent_id) {
  std::string trimmed(kalvex::text::trim(agent_id));
  if (trimmed.empty()) co_return std::unexpected(AssistantError::bad_request("agent_id is required"));
  auto binding = co_await kalvex::db::resolve_agent_binding(deps_.db, trimmed);
  if (!binding) co_return std::unexpected(binding_failure(binding.error()));
  if (!*binding) co_return std::unexpected(AssistantError::bad_request("Unknown agent_id '" + trimmed + "'"));
  co_return std::move((*binding)->runtime_backend);
}

Result<std::string> AssistantService::resolve_default_agent_id() {
  auto providers = co_await deps_.providers->list();
  if (!providers) {
    co_return std::unexpected(AssistantError::internal("failed to list providers: " + providers.error().message()));
  }
  bool any_enabled = false;
  for (const auto& p : *providers) any_enabled = any_enabled || p.enabled;
  if (!any_enabled) co_return std::unexpected(AssistantError::bad_request(std::string(kNoProviderText)));
  // The built-in engine runs every assistant made without an agent.
  co_return co_await resolve_agent_id_for_agent_ref("kalvexng");
}

boost::asio::awaitable<AssistantSource> AssistantService::classify_source(std::string assistant_id) {
  if (deps_.builtin->has(assistant_id)) co_return AssistantSource::Builtin;
  auto definition = co_await deps_.definitions->get_by_assistant_id(std::move(assistant_id));
  if (!definition || !*definition) co_return AssistantSource::User;
  if ((*definition)->source == "generated") co_return AssistantSource::Generated;
  if ((*definition)->source == "builtin") co_return AssistantSource::Builtin;
  co_return AssistantSource::User;
}

}  // namespace kalvexcore_assistant

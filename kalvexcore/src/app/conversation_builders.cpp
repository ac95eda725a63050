#include "kalvexcore-ai-agent/factory/kalvexng.hpp"
#include "kalvexcore-conversation/skill_resolver.hpp"
#include "kalvexcore-db/repos/sqlite_acp_sessions.hpp"
#include "kalvexcore-db/repos/sqlite_agent_metadata.hpp"
#include "kalvexcore-db/repos/sqlite_assistants.hpp"
#include "kalvexcore-db/repos/sqlite_mcp_servers.hpp"
#include "kalvexcore-db/repos/sqlite_providers.hpp"
#include "kalvexcore/app/module_builders.hpp"

namespace kalvex::app {

kalvexcore_conversation::ConversationService build_conversation_service(
    const AppServices& services, std::shared_ptr<const kalvexcore_ai_agent::SkillPaths> skill_paths) {
  using kalvexcore_conversation::ConversationService;
  auto resolver = std::make_shared<kalvexcore_conversation::ExtensionSkillResolver>(std::move(skill_paths),
                                                                                     services.skill_repo);
  ConversationService service =
      ConversationService(services.work_dir, services.event_bus, std::move(resolver), services.worker_task_manager,
                          services.conversation_repo, std::make_shared<db::SqliteAgentMetadataRepository>(services.db),
                          std::make_shared<db::SqliteAcpSessionRepository>(services.db))
          .with_runtime_state(services.runtime_state)
          .with_runtime_helper_context(services.backend_binary_path, services.local_base_url)
          .with_runtime_token_service(services.runtime_tokens)
          .with_engine_session_store(kalvexcore_ai_agent::factory::kalvexng::session_store_dir(services.data_dir))
          .with_active_lease_registry(services.active_leases);
  service.with_mcp_server_repo(std::make_shared<db::SqliteMcpServerRepository>(services.db));
  service.with_provider_repo(services.provider_repo);
  service.with_assistant_definition_repo(std::make_shared<db::SqliteAssistantDefinitionRepository>(services.db));
  service.with_assistant_state_repo(std::make_shared<db::SqliteAssistantOverlayRepository>(services.db));
  service.with_assistant_preference_repo(std::make_shared<db::SqliteAssistantPreferenceRepository>(services.db));
  if (services.conversation_delete_hook) service.with_delete_hook(services.conversation_delete_hook);
  return service;
}

std::shared_ptr<kalvexcore_conversation::ConversationRouterState> build_conversation_state(
    const AppServices& services, std::shared_ptr<kalvexcore_conversation::AssistantRuleDispatcher> assistant_dispatcher,
    std::shared_ptr<kalvex::hooks::OnConversationDelete> cron_delete_hook) {
  return std::make_shared<kalvexcore_conversation::ConversationRouterState>(
      kalvexcore_conversation::build_conversation_state(*services.conversation_service, services.worker_task_manager,
                                                        services.active_leases, std::move(assistant_dispatcher),
                                                        std::move(cron_delete_hook)));
}

}  // namespace kalvex::app

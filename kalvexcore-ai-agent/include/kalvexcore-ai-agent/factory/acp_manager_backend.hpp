#pragma once
// The ACP agent manager as the factory drives it: construction with the
// shared skill manager and catalogue queue, the remembered session id, the
// warm-up and the session persistence.
#include <memory>

#include "kalvexcore-ai-agent/capability/skill_manager.hpp"
#include "kalvexcore-ai-agent/factory/factory.hpp"
#include "kalvexcore-ai-agent/manager/acp/agent.hpp"
#include "kalvexcore-ai-agent/manager/acp/catalog_forwarder.hpp"
#include "kalvexcore-ai-agent/manager/acp/session_sync.hpp"

namespace kalvexcore_ai_agent::factory {

std::shared_ptr<IAcpManagerBackend> make_acp_manager_backend(
    std::shared_ptr<AcpSkillManager> skill_manager, acp_agent::CatalogSender catalog,
    std::shared_ptr<acp_agent::AcpSessionSyncService> session_sync, acp_agent::AcpManagerSettings settings = {});

}  // namespace kalvexcore_ai_agent::factory

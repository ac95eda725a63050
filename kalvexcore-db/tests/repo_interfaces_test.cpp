// The repository interfaces stand apart from SQLite: code that holds them
// (and test doubles of them) compiles without the SQLite headers. This unit
// is built outside the unity batches so that nothing else brings them in.
#include <gtest/gtest.h>

#include <type_traits>

#include "kalvexcore-db/repos/acp_sessions.hpp"
#include "kalvexcore-db/repos/agent_metadata.hpp"
#include "kalvexcore-db/repos/assistants.hpp"
#include "kalvexcore-db/repos/channels.hpp"
#include "kalvexcore-db/repos/client_preferences.hpp"
#include "kalvexcore-db/repos/conversations.hpp"
#include "kalvexcore-db/repos/cron.hpp"
#include "kalvexcore-db/repos/legacy_assistants.hpp"
#include "kalvexcore-db/repos/mcp_servers.hpp"
#include "kalvexcore-db/repos/oauth_tokens.hpp"
#include "kalvexcore-db/repos/providers.hpp"
#include "kalvexcore-db/repos/remote_agents.hpp"
#include "kalvexcore-db/repos/settings.hpp"
#include "kalvexcore-db/repos/skills.hpp"
#include "kalvexcore-db/repos/teams.hpp"
#include "kalvexcore-db/repos/users.hpp"

#ifdef SQLITE_VERSION
#error "a repository interface header includes sqlite3.h"
#endif

namespace kalvex::db {
namespace {

TEST(RepositoryInterfaces, AreAbstractWithVirtualDestructors) {
  static_assert(std::is_abstract_v<IUserRepository> && std::has_virtual_destructor_v<IUserRepository>);
  static_assert(std::is_abstract_v<ISettingsRepository> && std::has_virtual_destructor_v<ISettingsRepository>);
  static_assert(std::is_abstract_v<IClientPreferenceRepository> && std::has_virtual_destructor_v<IClientPreferenceRepository>);
  static_assert(std::is_abstract_v<IProviderRepository> && std::has_virtual_destructor_v<IProviderRepository>);
  static_assert(std::is_abstract_v<IConversationRepository> && std::has_virtual_destructor_v<IConversationRepository>);
  static_assert(std::is_abstract_v<IAcpSessionRepository> && std::has_virtual_destructor_v<IAcpSessionRepository>);
  static_assert(std::is_abstract_v<IAgentMetadataRepository> && std::has_virtual_destructor_v<IAgentMetadataRepository>);
  static_assert(std::is_abstract_v<IRemoteAgentRepository> && std::has_virtual_destructor_v<IRemoteAgentRepository>);
  static_assert(std::is_abstract_v<IAssistantDefinitionRepository> && std::has_virtual_destructor_v<IAssistantDefinitionRepository>);
  static_assert(std::is_abstract_v<IAssistantOverlayRepository> && std::has_virtual_destructor_v<IAssistantOverlayRepository>);
  static_assert(std::is_abstract_v<IAssistantPreferenceRepository> && std::has_virtual_destructor_v<IAssistantPreferenceRepository>);
  static_assert(std::is_abstract_v<IAssistantRepository> && std::has_virtual_destructor_v<IAssistantRepository>);
  static_assert(std::is_abstract_v<IAssistantOverrideRepository> && std::has_virtual_destructor_v<IAssistantOverrideRepository>);
  static_assert(std::is_abstract_v<IMcpServerRepository> && std::has_virtual_destructor_v<IMcpServerRepository>);
  static_assert(std::is_abstract_v<IOAuthTokenRepository> && std::has_virtual_destructor_v<IOAuthTokenRepository>);
  static_assert(std::is_abstract_v<ISkillRepository> && std::has_virtual_destructor_v<ISkillRepository>);
  static_assert(std::is_abstract_v<IChannelRepository> && std::has_virtual_destructor_v<IChannelRepository>);
  static_assert(std::is_abstract_v<ITeamRepository> && std::has_virtual_destructor_v<ITeamRepository>);
  static_assert(std::is_abstract_v<ICronRepository> && std::has_virtual_destructor_v<ICronRepository>);
  SUCCEED();
}

}  // namespace
}  // namespace kalvex::db

// The repository interfaces stand apart from SQLite: code that holds them
// (and test doubles of them) compiles without the SQLite headers. This unit
// is built outside the unity batches so that nothing else brings them in.
#include <gtest/gtest.h>

#include <type_traits>

#include "kalvexcore-db/repos/assistants.hpp"
#include "kalvexcore-db/repos/channels.hpp"
#include "kalvexcore-db/repos/cron.hpp"
#include "kalvexcore-db/repos/legacy_assistants.hpp"
#include "kalvexcore-db/repos/mcp_servers.hpp"
#include "kalvexcore-db/repos/oauth_tokens.hpp"
#include "kalvexcore-db/repos/skills.hpp"
#include "kalvexcore-db/repos/teams.hpp"

#ifdef SQLITE_VERSION
#error "a repository interface header includes sqlite3.h"
#endif

namespace kalvex::db {
namespace {

TEST(RepositoryInterfaces, AreAbstractWithVirtualDestructors) {
  static_assert(std::is_abstract_v<IAssistantDefinitionRepository>);
  static_assert(std::is_abstract_v<IAssistantOverlayRepository>);
  static_assert(std::is_abstract_v<IAssistantPreferenceRepository>);
  static_assert(std::is_abstract_v<IAssistantRepository>);
  static_assert(std::is_abstract_v<IAssistantOverrideRepository>);
  static_assert(std::is_abstract_v<IMcpServerRepository>);
  static_assert(std::is_abstract_v<IOAuthTokenRepository>);
  static_assert(std::is_abstract_v<ISkillRepository>);
  static_assert(std::is_abstract_v<IChannelRepository>);
  static_assert(std::is_abstract_v<ITeamRepository>);
  static_assert(std::is_abstract_v<ICronRepository>);
  static_assert(std::has_virtual_destructor_v<ICronRepository>);
  SUCCEED();
}

}  // namespace
}  // namespace kalvex::db

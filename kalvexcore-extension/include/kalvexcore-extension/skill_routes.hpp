#pragma once
// The skill routes under /api/skills (23, one group; the application puts
// the sign-in check around it). Skills are shared by every user: no
// handler reads the caller.
//
//   auto state = std::make_shared<SkillRouterState>(SkillRouterState{paths, repo, external, dispatcher});
//   router.merge(skill_routes::skill_routes(state));
#include <memory>

#include "kalvexcore-conversation/assistant_dispatch.hpp"
#include "kalvexcore-extension/external_paths.hpp"
#include "kalvexcore-extension/skill_service.hpp"
#include "kalvexcore-http/router.hpp"

namespace kalvexcore_extension {

struct SkillRouterState {
  std::shared_ptr<const skill_service::SkillPaths> paths;
  std::shared_ptr<kalvex::db::ISkillRepository> repo;
  std::shared_ptr<ExternalPathsManager> external_paths;
  // The assistant service; when absent the texts are files of the two
  // assistant folders.
  std::shared_ptr<kalvexcore_conversation::AssistantRuleDispatcher> dispatcher;
};

namespace skill_routes {
kalvex::http::RouteGroup skill_routes(std::shared_ptr<SkillRouterState> state);
}  // namespace skill_routes

}  // namespace kalvexcore_extension

#pragma once
#include <memory>
#include <string>
#include <vector>

#include "kalvexcore-conversation/response_middleware.hpp"
#include "kalvexcore-conversation/skill_resolver.hpp"

namespace kalvexcore_conversation {

// A resolver restricted to the skill names a conversation allows; the stream
// relay loads the skills an agent asks for through it.
class SharedSkillResolver final : public ISkillLoadService {
 public:
  SharedSkillResolver(std::vector<std::string> allowed_skill_names, std::shared_ptr<SkillResolver> resolver)
      : allowed_skill_names_(std::move(allowed_skill_names)), resolver_(std::move(resolver)) {}

  // The requested names that equal an allowed one exactly, in request order;
  // nothing at all when no name is allowed.
  boost::asio::awaitable<std::vector<LoadedAgentSkill>> load_skill_bodies(std::vector<std::string> requested) override;

 private:
  std::vector<std::string> allowed_skill_names_;
  std::shared_ptr<SkillResolver> resolver_;
};

}  // namespace kalvexcore_conversation

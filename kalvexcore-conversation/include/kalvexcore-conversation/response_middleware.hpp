#pragma once
// Cleans an exchange's final assistant text and answers the agent's requests
// to load skills. Think blocks ("<think>...</think>", "<thinking>...</thinking>",
// either closing word) are removed; "[LOAD_SKILL: name]" requests are read
// from what remains and answered with the skills' bodies.
//
// Both patterns run on agent text, so they are compiled once with RE2 (linear
// time whatever the agent writes).
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kalvexcore-conversation/skill_resolver.hpp"

namespace kalvexcore_conversation {

// What the middleware needs of a skill source.
class ISkillLoadService {
 public:
  virtual ~ISkillLoadService() = default;
  // One entry per readable skill, in the source's order.
  virtual boost::asio::awaitable<std::vector<LoadedAgentSkill>> load_skill_bodies(std::vector<std::string> names) = 0;
};

struct MiddlewareResult {
  std::string cleaned_text;
  std::vector<std::string> system_responses;
};

namespace response_middleware {

// Every think block removed; the rest, white space included, as it was.
std::string strip_think_tags(std::string_view text);
// The requested names, trimmed, in order of first appearance, without
// duplicates (exact comparison) and without empty ones.
std::vector<std::string> detect_skill_load_requests(std::string_view text);

}  // namespace response_middleware

class MessageMiddleware {
 public:
  explicit MessageMiddleware(std::shared_ptr<ISkillLoadService> skill_loader = nullptr)
      : skill_loader_(std::move(skill_loader)) {}

  boost::asio::awaitable<MiddlewareResult> process(std::string text) const;
  // "[Skill: <name>]\n<body>" per loaded skill, in the loader's order.
  boost::asio::awaitable<std::vector<std::string>> load_requested_skills(std::vector<std::string> names) const;

 private:
  std::shared_ptr<ISkillLoadService> skill_loader_;
};

}  // namespace kalvexcore_conversation

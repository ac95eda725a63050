#include "kalvexcore-conversation/response_middleware.hpp"

#include <re2/re2.h>

#include <algorithm>

#include "kalvexcore-common/log.hpp"
#include "kalvexcore-common/text.hpp"

namespace kalvexcore_conversation {

namespace {

constexpr std::string_view kMiddlewareTarget = "kalvexcore_conversation::response_middleware";

// Compiled once, shared read-only by every exchange.
const RE2& think_tag_re() {
  static const RE2 re("(?s)<think(?:ing)?>.*?</think(?:ing)?>");
  return re;
}
const RE2& load_skill_re() {
  static const RE2 re(R"((?i)\[LOAD_SKILL:\s*([^\]]+)\])");
  return re;
}

}  // namespace

namespace response_middleware {

std::string strip_think_tags(std::string_view text) {
  std::string out(text);
  RE2::GlobalReplace(&out, think_tag_re(), "");
  return out;
}

std::vector<std::string> detect_skill_load_requests(std::string_view text) {
  std::vector<std::string> names;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece name;
  while (RE2::FindAndConsume(&input, load_skill_re(), &name)) {
    const std::string_view trimmed = kalvex::text::trim(std::string_view(name.data(), name.size()));
    if (trimmed.empty()) continue;
    if (std::find(names.begin(), names.end(), trimmed) != names.end()) continue;
    names.emplace_back(trimmed);
  }
  return names;
}

}  // namespace response_middleware

boost::asio::awaitable<MiddlewareResult> MessageMiddleware::process(std::string text) const {
  MiddlewareResult result;
  result.cleaned_text = response_middleware::strip_think_tags(text);
  auto requests = response_middleware::detect_skill_load_requests(result.cleaned_text);
  if (!requests.empty()) result.system_responses = co_await load_requested_skills(std::move(requests));
  co_return result;
}

boost::asio::awaitable<std::vector<std::string>> MessageMiddleware::load_requested_skills(
    std::vector<std::string> names) const {
  std::vector<std::string> responses;
  if (!skill_loader_) {
    kalvex::log::debug(kMiddlewareTarget, "Skill load requests detected but no skill loader configured",
                       {{"count", names.size()}});
    co_return responses;
  }
  auto loaded = co_await skill_loader_->load_skill_bodies(std::move(names));
  responses.reserve(loaded.size());
  for (auto& skill : loaded) {
    std::string text = "[Skill: ";
    text += skill.name;
    text += "]\n";
    text += skill.body;
    responses.push_back(std::move(text));
  }
  co_return responses;
}

}  // namespace kalvexcore_conversation

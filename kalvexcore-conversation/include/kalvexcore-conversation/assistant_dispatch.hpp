#pragma once
// What conversation creation needs of the assistants: the rules text of an
// assistant in a locale. The assistant service implements it.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

namespace kalvexcore_conversation {

class AssistantRuleDispatcher {
 public:
  virtual ~AssistantRuleDispatcher() = default;

  // The rules text, possibly empty; the error is the text shown to the user.
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> read_rule(
      std::string assistant_id, std::optional<std::string> locale) = 0;
};

}  // namespace kalvexcore_conversation

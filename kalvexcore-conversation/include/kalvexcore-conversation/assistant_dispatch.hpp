#pragma once
// The assistants' rule and skill texts as other modules reach them:
// conversation creation reads an assistant's rules in a locale, the skill
// routes read, write and delete both kinds of text. The assistant service
// implements it; the skill library maps AssistantDispatchError onto its own
// extension error (the three kinds and display texts are that error's).
//
//   auto rules = co_await dispatcher->read_rule(id, locale);
//   if (!rules) show(rules.error().to_string());   // "Invalid request: …"
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>

namespace kalvexcore_conversation {

class AssistantDispatchError {
 public:
  enum class Kind : std::uint8_t { NotFound, InvalidRequest, Internal };

  AssistantDispatchError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  static AssistantDispatchError not_found(std::string m) { return {Kind::NotFound, std::move(m)}; }
  static AssistantDispatchError invalid_request(std::string m) { return {Kind::InvalidRequest, std::move(m)}; }
  static AssistantDispatchError internal(std::string m) { return {Kind::Internal, std::move(m)}; }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // "Extension not found: …", "Invalid request: …", "Internal extension error: …".
  std::string to_string() const {
    switch (kind_) {
      case Kind::NotFound: return "Extension not found: " + message_;
      case Kind::InvalidRequest: return "Invalid request: " + message_;
      case Kind::Internal: break;
    }
    return "Internal extension error: " + message_;
  }

  friend bool operator==(const AssistantDispatchError&, const AssistantDispatchError&) = default;
  friend std::ostream& operator<<(std::ostream& os, const AssistantDispatchError& e) { return os << e.to_string(); }

 private:
  Kind kind_;
  std::string message_;
};

class AssistantRuleDispatcher {
 public:
  template <class T>
  using DispatchResult = boost::asio::awaitable<std::expected<T, AssistantDispatchError>>;

  virtual ~AssistantRuleDispatcher() = default;

  // In this order (the slot order of the interface). Reads answer the text,
  // empty when there is none; deletes answer whether a file was removed.
  // An absent or empty locale means the text without locale.
  virtual DispatchResult<std::string> read_rule(std::string assistant_id, std::optional<std::string> locale) = 0;
  virtual DispatchResult<void> write_rule(std::string assistant_id, std::optional<std::string> locale,
                                  std::string content) = 0;
  virtual DispatchResult<bool> delete_rule(std::string assistant_id) = 0;
  virtual DispatchResult<std::string> read_skill(std::string assistant_id, std::optional<std::string> locale) = 0;
  virtual DispatchResult<void> write_skill(std::string assistant_id, std::optional<std::string> locale,
                                   std::string content) = 0;
  virtual DispatchResult<bool> delete_skill(std::string assistant_id) = 0;
};

}  // namespace kalvexcore_conversation

#pragma once
// AssistantError: the one error of the assistant service. Every operation of
// the service fails with it; the routes turn it into the HTTP envelope.
// Repository failures come in through from_db, so service code passes them
// on unchanged or wraps their display text under a prefix of its own.
//
//   if (!row) co_return std::unexpected(AssistantError::from_db(row.error()));
//   log::warn(target, "...", {{"error", error.to_string()}});   // "Bad request: ..."
#include <string>

#include "kalvexcore-db/error.hpp"

namespace kalvexcore_assistant {

class AssistantError {
 public:
  enum class Kind { NotFound, BadRequest, Forbidden, Conflict, Internal };

  AssistantError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  static AssistantError not_found(std::string m) { return {Kind::NotFound, std::move(m)}; }
  static AssistantError bad_request(std::string m) { return {Kind::BadRequest, std::move(m)}; }
  static AssistantError forbidden(std::string m) { return {Kind::Forbidden, std::move(m)}; }
  static AssistantError conflict(std::string m) { return {Kind::Conflict, std::move(m)}; }
  static AssistantError internal(std::string m) { return {Kind::Internal, std::move(m)}; }

  // A missing or duplicate record keeps its kind and the data layer's own
  // text (without its "Record not found: " prefix); every other failure is
  // Internal with the data layer's display text.
  static AssistantError from_db(const kalvex::db::DbError& e);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // "Not found: …", "Bad request: …", "Forbidden: …", "Conflict: …",
  // "Internal error: …".
  std::string to_string() const;

  friend bool operator==(const AssistantError&, const AssistantError&) = default;

 private:
  Kind kind_;
  std::string message_;
};

}  // namespace kalvexcore_assistant

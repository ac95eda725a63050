#pragma once
// SystemError: the one error of the system services (settings, preferences,
// providers, runtime preparation, keep-awake), turned into the HTTP error
// envelope at the handler.
#include <string>
#include <string_view>

#include "kalvexcore-common/crypto.hpp"
#include "kalvexcore-common/error.hpp"
#include "kalvexcore-db/error.hpp"

namespace kalvexcore_system {

class SystemError {
 public:
  enum class Kind { NotFound, BadRequest, Conflict, Internal, BadGateway, RequestTimeout, UnprocessableEntity };

  SystemError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  static SystemError not_found(std::string m) { return {Kind::NotFound, std::move(m)}; }
  static SystemError bad_request(std::string m) { return {Kind::BadRequest, std::move(m)}; }
  static SystemError conflict(std::string m) { return {Kind::Conflict, std::move(m)}; }
  static SystemError internal(std::string m) { return {Kind::Internal, std::move(m)}; }
  static SystemError bad_gateway(std::string m) { return {Kind::BadGateway, std::move(m)}; }
  static SystemError request_timeout(std::string m) { return {Kind::RequestTimeout, std::move(m)}; }
  static SystemError unprocessable(std::string m) { return {Kind::UnprocessableEntity, std::move(m)}; }

  // Database failures: query, migration and init errors are internal; a
  // missing or duplicate record keeps its kind and text.
  static SystemError from_db(const kalvex::db::DbError& e);
  // Caller faults (key length, Base64, short or unauthenticated ciphertext)
  // are bad requests; cipher, RNG, encryption and UTF-8 failures internal.
  static SystemError from_crypto(const kalvex::crypto::CryptoError& e);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // "Not found: …", "Internal error: …", …: what logs show.
  std::string to_string() const;
  // The envelope error carrying the message (not the display form).
  kalvex::ApiError to_api_error() const;

  friend bool operator==(const SystemError&, const SystemError&) = default;

 private:
  Kind kind_;
  std::string message_;
};

}  // namespace kalvexcore_system

#include "kalvexcore-system/error.hpp"

namespace kalvexcore_system {

SystemError SystemError::from_db(const kalvex::db::DbError& e) {
  using K = kalvex::db::DbError::Kind;
  switch (e.kind()) {
    case K::Query:
      return internal("Database error: " + e.detail());
    case K::Migration:
      return internal("Migration error: " + e.detail());
    case K::NotFound:
      return not_found(e.detail());
    case K::Conflict:
      return conflict(e.detail());
    case K::Init:
      return internal("Database init error: " + e.detail());
  }
  return internal(e.message());
}

SystemError SystemError::from_crypto(const kalvex::crypto::CryptoError& e) {
  using K = kalvex::crypto::CryptoError::Kind;
  switch (e.kind()) {
    case K::InvalidKeyLength:
    case K::InvalidBase64:
    case K::CiphertextTooShort:
    case K::DecryptionFailed:
      return bad_request(e.message());
    case K::CipherInit:
    case K::Rng:
    case K::Encryption:
    case K::InvalidUtf8:
      return internal(e.message());
  }
  return internal(e.message());
}

std::string SystemError::to_string() const {
  std::string_view prefix;
  switch (kind_) {
    case Kind::NotFound: prefix = "Not found: "; break;
    case Kind::BadRequest: prefix = "Bad request: "; break;
    case Kind::Conflict: prefix = "Conflict: "; break;
    case Kind::Internal: prefix = "Internal error: "; break;
    case Kind::BadGateway: prefix = "Bad gateway: "; break;
    case Kind::RequestTimeout: prefix = "Request timeout: "; break;
    case Kind::UnprocessableEntity: prefix = "Unprocessable entity: "; break;
  }
  return std::string(prefix) + message_;
}

kalvex::ApiError SystemError::to_api_error() const {
  using kalvex::ApiError;
  switch (kind_) {
    case Kind::NotFound: return ApiError::not_found(message_);
    case Kind::BadRequest: return ApiError::bad_request(message_);
    case Kind::Conflict: return ApiError::conflict(message_);
    case Kind::Internal: return ApiError::internal(message_);
    case Kind::BadGateway: return ApiError::bad_gateway(message_);
    case Kind::RequestTimeout: return ApiError::timeout(message_);
    case Kind::UnprocessableEntity: return ApiError::unprocessable(message_);
  }
  return ApiError::internal(message_);
}

}  // namespace kalvexcore_system

#include "kalvexcore-file/error.hpp"

#include <cerrno>
#include <cstring>

namespace kalvexcore_file {

kalvex::ApiError FileError::to_api_error() const {
  switch (kind) {
    case Kind::BadRequest: return kalvex::ApiError::bad_request(message);
    case Kind::Forbidden: return kalvex::ApiError::forbidden(message);
    case Kind::PathOutsideSandbox: return kalvex::ApiError::path_outside_sandbox(message, field, operation);
    case Kind::NotFound: return kalvex::ApiError::not_found(message);
    case Kind::StorageFull: return kalvex::ApiError::custom(message, "INSUFFICIENT_STORAGE", 507);
    case Kind::Internal: break;
  }
  return kalvex::ApiError::internal(message);
}

std::string os_error(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error(ec.value());
  return ec.message();
}

bool is_storage_full(const std::error_code& ec) {
  const auto cond = ec.default_error_condition();
  return cond == std::errc::no_space_on_device || cond == std::error_condition(EDQUOT, std::generic_category());
}

std::string os_error(int errnum) {
  char buf[256];
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

}  // namespace kalvexcore_file

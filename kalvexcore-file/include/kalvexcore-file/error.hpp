#pragma once
// The error of every file, watch and snapshot operation, and its one mapping
// onto the HTTP error envelope.
#include <expected>
#include <string>
#include <system_error>
#include <variant>

#include "kalvexcore-common/error.hpp"

namespace kalvexcore_file {

struct FileError {
  // StorageFull: a write the disk or the user's quota had no room for, told
  // to the client as such (507 "INSUFFICIENT_STORAGE" with the message)
  // instead of a bare internal error.
  enum class Kind { BadRequest, Forbidden, PathOutsideSandbox, NotFound, Internal, StorageFull };
  Kind kind = Kind::Internal;
  std::string message;
  std::string field;      // PathOutsideSandbox: "path" or "directory"
  std::string operation;  // PathOutsideSandbox: "access", "write" or "browse"

  static FileError bad_request(std::string m) { return {Kind::BadRequest, std::move(m), {}, {}}; }
  static FileError forbidden(std::string m) { return {Kind::Forbidden, std::move(m), {}, {}}; }
  static FileError not_found(std::string m) { return {Kind::NotFound, std::move(m), {}, {}}; }
  static FileError internal(std::string m) { return {Kind::Internal, std::move(m), {}, {}}; }
  static FileError storage_full(std::string m) { return {Kind::StorageFull, std::move(m), {}, {}}; }
  static FileError outside(std::string m, std::string field, std::string operation) {
    return {Kind::PathOutsideSandbox, std::move(m), std::move(field), std::move(operation)};
  }

  // The text form is the message alone, for every kind.
  const std::string& to_string() const { return message; }
  kalvex::ApiError to_api_error() const;
  friend bool operator==(const FileError&, const FileError&) = default;
};

template <class T>
using FileResult = std::expected<T, FileError>;

// "No such file or directory (os error 2)": the system's description and its
// number, as every message of this package shows an operating-system error.
std::string os_error(const std::error_code& ec);
std::string os_error(int errnum);

// Whether a failed write found no room: the disk is full or the quota spent.
bool is_storage_full(const std::error_code& ec);

}  // namespace kalvexcore_file
